# Helpers that keep the per-folder CMake files one line long.
#
# sc_library(NAME DIR deps...): a static library of every .cpp in DIR
# (tests and benchmarks excluded). Files ending in _windows.cpp are built
# only on Windows and files ending in _posix.cpp only elsewhere.
function(sc_library name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(WIN32)
    list(FILTER _srcs EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER _srcs EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  list(FILTER _srcs EXCLUDE REGEX "/main\\.cpp$")
  if(NOT _srcs)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARGN})
    return()
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

# sc_tests(NAME DIR deps...): one GoogleTest executable of every *_test.cpp
# in DIR, registered with CTest case by case.
function(sc_tests name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARGN} sc_testing GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    SC_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    SC_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
