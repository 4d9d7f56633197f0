// The one translation unit that compiles Asio and Beast; every other file uses
// their headers only (they take ~20 s each to compile).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
