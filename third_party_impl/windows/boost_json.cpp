// Boost.JSON compiled into the tree (Debian ships no Windows library of it).
#include <boost/json/src.hpp>
