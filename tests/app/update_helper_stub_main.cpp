// A harmless stand-in for the update helper, for the tests of its launch:
// started as the helper copy, it writes the arguments it got, one a line,
// to the file named by SC_UPDATE_STUB_REPORT (written beside it and then
// renamed, so that a reader finds all of it or nothing) and ends.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* report = std::getenv("SC_UPDATE_STUB_REPORT");
  if (!report) return 2;
  const std::string path = report;
  const std::string temp = path + ".part";
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) return 3;
  for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
  if (std::fclose(f) != 0) return 4;
  return std::rename(temp.c_str(), path.c_str()) == 0 ? 0 : 5;
}
