# One GoogleTest program and its cases as CTest tests.
#
#   vardo_gtest(NAME name [SOURCES src...] [LINKS target...] LABELS label
#               [TIMEOUT seconds] [SERIAL] [DEFINITIONS def...]
#               [OUTPUT_DIR dir] [DEPENDS target...])
#
# SOURCES defaults to name.cpp. Every program sees tests/support/ and
# VARDO_TEST_DATA_DIR; it links GoogleTest with its main and the thread
# library. Each case is one CTest test with the program's label and
# timeout (120 s unless given); SERIAL runs the cases one at a time, for
# programs whose cases share files beside the executable. OUTPUT_DIR puts
# the program in a directory of its own below the current binary directory
# (the service reads its configuration file beside the executable).
include(GoogleTest)

function(vardo_gtest)
  cmake_parse_arguments(T "SERIAL" "NAME;TIMEOUT;OUTPUT_DIR;LABELS"
                        "SOURCES;LINKS;DEFINITIONS;DEPENDS" ${ARGN})
  if(NOT T_NAME OR NOT T_LABELS)
    message(FATAL_ERROR "vardo_gtest: NAME and LABELS are required")
  endif()
  if(NOT T_SOURCES)
    set(T_SOURCES ${T_NAME}.cpp)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LINKS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(${T_NAME} PRIVATE
    VARDO_TEST_DATA_DIR="${VARDO_TEST_DATA_DIR}" ${T_DEFINITIONS})
  if(T_OUTPUT_DIR)
    set_target_properties(${T_NAME} PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${T_OUTPUT_DIR})
  endif()
  if(T_DEPENDS)
    add_dependencies(${T_NAME} ${T_DEPENDS})
  endif()
  vardo_warnings(${T_NAME})
  set(props TIMEOUT ${T_TIMEOUT} LABELS ${T_LABELS})
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# vardo_gtest for every file matching a pattern below the current source
# directory (e.g. "unit/*_test.cpp"): one program per file, named after it,
# so a new test file in such a folder needs no CMake change.
#   vardo_gtest_each(pattern <vardo_gtest options but NAME and SOURCES>)
function(vardo_gtest_each pattern)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    vardo_gtest(NAME ${name} SOURCES ${src} ${ARGN})
  endforeach()
endfunction()
