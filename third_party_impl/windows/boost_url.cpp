// Boost.URL compiled into the tree (Debian ships no Windows library of it).
#include <boost/url/src.hpp>
