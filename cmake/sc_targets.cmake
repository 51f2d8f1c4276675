# Helpers that keep the per-folder CMake files one line long.
#
# sc_library(NAME DIR deps... [EXCLUDE file.cpp...]): a static library of
# every .cpp in DIR but the excluded ones (tests and benchmarks excluded).
# Files ending in _windows.cpp are built only on Windows, files ending in
# _posix.cpp only elsewhere.
function(sc_platform_sources out)
  set(_srcs ${ARGN})
  if(WIN32)
    list(FILTER _srcs EXCLUDE REGEX "_posix(_test)?\\.cpp$")
  else()
    list(FILTER _srcs EXCLUDE REGEX "_windows(_test)?\\.cpp$")
  endif()
  set(${out} ${_srcs} PARENT_SCOPE)
endfunction()

function(sc_library name dir)
  cmake_parse_arguments(PARSE_ARGV 2 _arg "" "" "EXCLUDE")
  file(GLOB _srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  sc_platform_sources(_srcs ${_srcs})
  list(FILTER _srcs EXCLUDE REGEX "/main\\.cpp$")
  foreach(_excluded IN LISTS _arg_EXCLUDE)
    list(FILTER _srcs EXCLUDE REGEX "/${_excluded}$")
  endforeach()
  if(NOT _srcs)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${_arg_UNPARSED_ARGUMENTS})
    return()
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${_arg_UNPARSED_ARGUMENTS})
endfunction()

# The test executables share one precompiled header of the test framework,
# the JSON library and the standard headers every test uses.
function(sc_test_pch)
  if(TARGET sc_test_pch)
    return()
  endif()
  file(WRITE ${PROJECT_BINARY_DIR}/generated/test_pch.cpp "// precompiled header holder\n")
  add_library(sc_test_pch OBJECT ${PROJECT_BINARY_DIR}/generated/test_pch.cpp)
  target_link_libraries(sc_test_pch PRIVATE GTest::gmock GTest::gtest fmt::fmt nlohmann_json::nlohmann_json)
  target_compile_definitions(sc_test_pch PRIVATE
    SC_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    SC_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_precompile_headers(sc_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/core.h>
    <chrono> <functional> <map> <memory> <mutex> <optional> <string>
    <string_view> <thread> <vector>)
endfunction()

# sc_tests(NAME DIR [EXCLUDE regex] deps...): one GoogleTest executable of
# every *_test.cpp in DIR (with the same platform suffixes as sc_library;
# EXCLUDE leaves out the files it matches), registered with CTest case by
# case. A cross build registers each executable as one test, so that the
# build never has to start the emulator to list the cases. In the
# ThreadSanitizer flavour only the executables named in SC_TSAN_TESTS are
# built.
function(sc_tests name dir)
  if(SC_TSAN AND NOT name IN_LIST SC_TSAN_TESTS)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 2 _opt "" "EXCLUDE" "")
  file(GLOB _srcs CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  sc_platform_sources(_srcs ${_srcs})
  if(_opt_EXCLUDE)
    list(FILTER _srcs EXCLUDE REGEX "${_opt_EXCLUDE}")
  endif()
  if(NOT _srcs)
    return()
  endif()
  sc_test_pch()
  add_executable(${name} ${_srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${_opt_UNPARSED_ARGUMENTS} sc_testing GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    SC_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    SC_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_precompile_headers(${name} REUSE_FROM sc_test_pch)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
