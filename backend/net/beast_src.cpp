// Beast's compiled functions, once for the program: the sources that use Beast are built with
// BOOST_BEAST_SEPARATE_COMPILATION (see cmake/Beast.cmake) and call these.
#include <boost/beast/src.hpp>
