// Boost.URL's compiled part, built once for the whole library.
#include <boost/url/src.hpp>
