// The collector whose update helper reports each step it reaches, and can
// wait at one of them, for the tests that end the helper at every step
// (the same program as site-collector but for the step hook, which only
// this test program sets).
//
// SC_UPDATE_STEP_REPORT names a file that gets one line per step, written
// before the step's wait; SC_UPDATE_PAUSE_AT names the step to wait at,
// until a file of the report's name + ".continue" exists (or forever,
// until the test ends the process).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/entry.h"
#include "app/update.h"

namespace {

bool FileExists(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* report = std::getenv("SC_UPDATE_STEP_REPORT");
  const char* pauseAt = std::getenv("SC_UPDATE_PAUSE_AT");
  if (report && *report) {
    sc::app::setUpdateStepHookForTests(
        [report = std::string(report), pauseAt = std::string(pauseAt ? pauseAt : "")](std::string_view step) {
          // The test reads the report now and then, and while it has it
          // open the file may refuse to be opened for writing.
          for (int attempt = 0; attempt < 500; ++attempt) {
            if (std::FILE* f = std::fopen(report.c_str(), "ab")) {
              std::fprintf(f, "%.*s\n", static_cast<int>(step.size()), step.data());
              std::fclose(f);
              break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          if (step != pauseAt) return;
          while (!FileExists(report + ".continue")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
  }
  return sc::app::Main(argc, argv);
}
