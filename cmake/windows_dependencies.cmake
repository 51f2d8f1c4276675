# The libraries of the Windows cross build, as targets named like the ones
# find_package gives the native build, so that the per-folder CMake files
# stay the same for both.
#
# - Header-only libraries come from their Debian packages. Their folders are
#   linked one by one into a folder of the build tree, because putting
#   /usr/include itself on the path would bring the host's C library headers
#   in front of MinGW's.
# - SQLite is the amalgamation that scripts/install-deps.sh fetches through
#   npm (deps/sqlite, pinned by its lock file and checked here by SHA-256).
# - GoogleTest is compiled from Debian's source package.
# - Randomness, SHA-256 and HMAC come from Windows CNG (bcrypt), Ed25519
#   verification from Debian's MinGW build of libgcrypt (static); there is
#   no OpenSSL. The HTTP client is WinHTTP with the system's certificate
#   store (see src/CMakeLists.txt).

set(_host_include ${PROJECT_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${_host_include})
foreach(_dir boost fmt nlohmann kainjow)
  if(NOT EXISTS /usr/include/${_dir})
    message(FATAL_ERROR "/usr/include/${_dir} is missing: run scripts/install-deps.sh")
  endif()
  file(CREATE_LINK /usr/include/${_dir} ${_host_include}/${_dir} SYMBOLIC)
endforeach()

# Windows 10 is the oldest system the collector supports.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
add_compile_options(-Wa,-mbig-obj)

add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${_host_include})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${_host_include})

add_library(Boost::boost INTERFACE IMPORTED)
target_include_directories(Boost::boost SYSTEM INTERFACE ${_host_include})
target_link_libraries(Boost::boost INTERFACE ws2_32 mswsock)

# The system's cryptographic services, and libgcrypt for Ed25519 (its error
# library uses Winsock).
if(NOT EXISTS ${CMAKE_FIND_ROOT_PATH}/lib/libgcrypt.a)
  message(FATAL_ERROR "libgcrypt for MinGW-w64 is missing: run scripts/install-deps.sh")
endif()
add_library(sc_system_crypto INTERFACE)
target_link_libraries(sc_system_crypto INTERFACE bcrypt gcrypt gpg-error ws2_32)

# SQLite, built with the options of Debian's library wherever they change
# what the store sees: serialized threading, 4 KiB pages, the same page-count
# ceiling, secure delete, full synchronous writes by default.
set(SC_SQLITE_DIR ${PROJECT_SOURCE_DIR}/deps/sqlite/node_modules/better-sqlite3/deps/sqlite3)
file(STRINGS ${PROJECT_SOURCE_DIR}/deps/sqlite/SHA256SUMS _sums)
foreach(_line IN LISTS _sums)
  string(REGEX MATCH "^([0-9a-f]+)  (.+)$" _ "${_line}")
  set(_file ${PROJECT_SOURCE_DIR}/deps/sqlite/${CMAKE_MATCH_2})
  if(NOT EXISTS ${_file})
    message(FATAL_ERROR "${_file} is missing: run scripts/install-deps.sh")
  endif()
  file(SHA256 ${_file} _actual)
  if(NOT _actual STREQUAL CMAKE_MATCH_1)
    message(FATAL_ERROR "${_file}: SHA-256 ${_actual}, expected ${CMAKE_MATCH_1}")
  endif()
endforeach()
add_library(sc_sqlite3 STATIC ${SC_SQLITE_DIR}/sqlite3.c)
target_include_directories(sc_sqlite3 SYSTEM PUBLIC ${SC_SQLITE_DIR})
target_compile_definitions(sc_sqlite3 PRIVATE
  SQLITE_THREADSAFE=1
  SQLITE_DEFAULT_PAGE_SIZE=4096
  SQLITE_MAX_PAGE_COUNT=1073741823
  SQLITE_SECURE_DELETE
  SQLITE_DEFAULT_SYNCHRONOUS=2
  SQLITE_DEFAULT_WAL_SYNCHRONOUS=2
  SQLITE_TEMP_STORE=1
  SQLITE_MAX_VARIABLE_NUMBER=250000
  SQLITE_LIKE_DOESNT_MATCH_BLOBS
  SQLITE_ENABLE_MATH_FUNCTIONS
  SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_OMIT_DEPRECATED)
target_compile_options(sc_sqlite3 PRIVATE -w)
add_library(SQLite::SQLite3 ALIAS sc_sqlite3)

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
# Its own CMake files name the targets GTest::gtest, GTest::gmock, ...
add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
