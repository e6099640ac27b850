# Project-wide compile settings: warnings (private to our targets) and the
# optional sanitizer build.

function(vardo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(VARDO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(VARDO_SANITIZE)
  string(REPLACE ";" "," _san "${VARDO_SANITIZE}")
  add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${_san})
  if(_san MATCHES "undefined")
    # A UBSan finding fails the test instead of scrolling past.
    add_compile_options(-fno-sanitize-recover=all)
  endif()
endif()

# -Wl,--no-undefined for the shared libraries, except in a clang sanitizer
# build: clang leaves the sanitizer runtime to the executable, so there a
# sanitized shared library refers to it undefined by design.
set(VARDO_NO_UNDEFINED -Wl,--no-undefined)
if(VARDO_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(VARDO_NO_UNDEFINED "")
endif()

# One layer of vardo.so as an OBJECT library (lib/util, lib/device,
# lib/service): position-independent objects with hidden symbols, the
# public headers and the folder's own headers on the include path.
#
# g++ marks some inline statics of the standard library STB_GNU_UNIQUE,
# which makes dlclose keep the library mapped for good: a host that unloads
# vardo.so must really get its service stopped and its memory back.
function(vardo_layer target)
  add_library(${target} OBJECT ${ARGN})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>)
  target_compile_definitions(${target} PUBLIC VARDO_BUILDING)
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  vardo_warnings(${target})
endfunction()
