# The version is part of the source; a build may name another one
# (-DSC_VERSION=v0.15.0), so that tests can make two releases of one tree.
# The revision and build time are fixed when CMake configures the build
# (from git when available).
set(SC_VERSION "v0.14.3" CACHE STRING "The release version the executable reports")
execute_process(COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  OUTPUT_VARIABLE SC_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET RESULT_VARIABLE _git_rc)
if(NOT _git_rc EQUAL 0 OR NOT SC_REVISION MATCHES "^[0-9a-f]+$")
  set(SC_REVISION "0000000000000000000000000000000000000000")
endif()
string(LENGTH "${SC_REVISION}" _len)
if(NOT _len EQUAL 40)
  set(SC_REVISION "0000000000000000000000000000000000000000")
endif()
string(TIMESTAMP SC_BUILD_TIME "%Y-%m-%dT%H:%M:%SZ" UTC)
configure_file(${PROJECT_SOURCE_DIR}/src/app/build_info.cpp.in
  ${PROJECT_BINARY_DIR}/generated/build_info.cpp @ONLY)
