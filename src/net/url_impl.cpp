// Boost.URL's own sources, compiled once here: Debian has no Boost.URL
// library for the mingw build, so both targets build it the same way.
#include <boost/url/src.hpp>
