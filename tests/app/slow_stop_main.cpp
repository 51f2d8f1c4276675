// The collector with a stop that takes far longer than the service
// manager allows (a minute), for the tests of the stop limit: the same
// program as site-collector but for the stop hook, which only this test
// program sets.
#include <chrono>
#include <thread>

#include "app/collector_start.h"
#include "app/entry.h"

int main(int argc, char** argv) {
  sc::app::setStopHookForTests([] { std::this_thread::sleep_for(std::chrono::minutes(1)); });
  return sc::app::Main(argc, argv);
}
