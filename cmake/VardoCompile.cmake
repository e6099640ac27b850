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
