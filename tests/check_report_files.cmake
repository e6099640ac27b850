# Reports name a fixed file per unit (lib/util/report_file.h), never the
# compiler's path of the source: no unit of lib/ uses __FILE__, so a new
# report cannot bring the build directory's layout back into what hosts see.
#
# SOURCE_DIR: the project's source directory.
file(GLOB_RECURSE sources ${SOURCE_DIR}/lib/*.cpp ${SOURCE_DIR}/lib/*.h)
set(fail FALSE)
foreach(src ${sources})
  file(STRINGS ${src} lines REGEX "__FILE__")
  foreach(line ${lines})
    string(STRIP "${line}" line)
    if(line MATCHES "^//")
      continue()  # a comment that speaks of it
    endif()
    file(RELATIVE_PATH rel ${SOURCE_DIR} ${src})
    message(SEND_ERROR "${rel}: ${line}")
    set(fail TRUE)
  endforeach()
endforeach()
if(fail)
  message(FATAL_ERROR "__FILE__ in lib/: reports must name their unit with report_file.h")
endif()
