# Build helpers shared by every folder.

set(VORN_TESTS_DIR ${PROJECT_SOURCE_DIR}/tests)

# A library whose symbols stay inside whatever links it: the components'
# cores and the support libraries each component links its own static copy
# of. Hidden visibility keeps that copy private when the component is a
# shared library loaded with RTLD_LOCAL.
function(vorn_hidden_library name)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden
                                           VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# A component: an in-process COM server loaded with dlopen(RTLD_LOCAL). It
# exports only its Dll* entry points and type-library descriptor, and keeps
# its own static copy of the support libraries.
function(vorn_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "")
  vorn_hidden_library(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} vorn_platform)
  # clang links the sanitizer runtimes only into programs, where a component
  # finds them when it is loaded: under sanitizers its references to them are
  # undefined at link time.
  if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (VORN_SANITIZE OR VORN_FUZZ)))
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  # Components built for tests stay beside their tests: lib/ holds only what
  # `vorn-regsvr --all` registers for a user.
  cmake_path(IS_PREFIX VORN_TESTS_DIR "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE in_tests)
  if(in_tests)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
endfunction()

# A unit-test program: GoogleTest with our main (a fresh temporary prefix for
# every run), registered with CTest under the "unit" label.
function(vorn_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} vorn_testmain GTest::gtest GTest::gmock)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}"
                       ENVIRONMENT "VORN_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

function(vorn_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()
