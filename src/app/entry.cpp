#include "app/entry.h"

namespace sc::app {

int Main(int, char**) { return 0; }

Status run(const std::vector<std::string>&, std::FILE*) { return Ok(); }

}  // namespace sc::app
