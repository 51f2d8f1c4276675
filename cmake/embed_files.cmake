# Writes a C++ source that holds files as byte arrays, run as a build step:
#   cmake -DOUTPUT=file.cpp -DBASE=dir -DFILES="a;b" -P embed_files.cmake
# Each file is named by its path relative to BASE's parent folder (so the
# files of BASE=.../ui are "ui/setup.html" and so on) and found through
# `sc::EmbeddedFile(name)` (collector/ui/embedded_files.h).
get_filename_component(_root "${BASE}" DIRECTORY)
set(_arrays "")
set(_table "")
set(_i 0)
foreach(_file IN LISTS FILES)
  file(RELATIVE_PATH _name "${_root}" "${_file}")
  file(READ "${_file}" _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _size "${_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n" _bytes "${_bytes}")
  string(APPEND _arrays "const unsigned char kFile${_i}[] = {\n${_bytes}0};\n")
  string(APPEND _table "    {\"${_name}\", {reinterpret_cast<const char*>(kFile${_i}), ${_size}}},\n")
  math(EXPR _i "${_i} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from the files under ${BASE}; do not edit.
#include \"collector/ui/embedded_files.h\"

#include <map>

namespace sc {
namespace {
${_arrays}
}  // namespace

std::optional<std::string_view> EmbeddedFile(std::string_view name) {
  static const std::map<std::string_view, std::string_view> files = {
${_table}  };
  auto it = files.find(name);
  if (it == files.end()) return std::nullopt;
  return it->second;
}

}  // namespace sc
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
