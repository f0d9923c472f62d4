# Conventions shared by every folder:
#   qo_library(NAME DIR [DEPS ...])    one library per source folder, its sources globbed
#   qo_test_suite(NAME DIR LABEL [DEPS ...])  one GoogleTest program per test folder
# Every test runs through tests/isolate.sh, which gives it a machine folder, HOME and
# configuration of its own.

function(qo_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  foreach(ex ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

set(QO_ISOLATE ${PROJECT_SOURCE_DIR}/tests/isolate.sh)

function(qo_test_suite name dir label)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} qo_testsupport GTest::gtest GTest::gmock)
  # The isolating wrapper exports the leading NAME=VALUE arguments before it runs the test.
  set_target_properties(${name} PROPERTIES
      CROSSCOMPILING_EMULATOR "${QO_ISOLATE};QO_BIN_DIR=${PROJECT_BINARY_DIR}/bin;QO_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label} TIMEOUT ${ARG_TIMEOUT})
endfunction()
