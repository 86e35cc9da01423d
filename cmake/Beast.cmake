# Beast's own functions (error categories, the HTTP parser, SHA-1 and base64, WebSocket framing, zlib) are
# compiled once, in backend/net/beast_src.cpp, instead of again in every source that uses Beast. Every source
# that includes a Beast header is compiled with BOOST_BEAST_SEPARATE_COMPILATION too, so that it calls that
# one copy: this marks the ones among the given sources, found by their includes when CMake configures.
function(quorvia_beast_separate)
  foreach(source ${ARGN})
    file(STRINGS ${source} beast REGEX "^#include <boost/beast/" LIMIT_COUNT 1)
    if(beast)
      set_property(SOURCE ${source} APPEND PROPERTY COMPILE_DEFINITIONS BOOST_BEAST_SEPARATE_COMPILATION)
    endif()
  endforeach()
endfunction()
