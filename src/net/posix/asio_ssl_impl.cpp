// The one translation unit that compiles Asio's TLS layer. Only the Linux
// client speaks TLS itself; on Windows it belongs to WinHTTP.
#include <boost/asio/ssl/impl/src.hpp>
