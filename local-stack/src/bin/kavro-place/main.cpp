// kavro-place: places the host's root module instance (no argument) or
// serves it (`serve`). Configured by process environment variables only.

#include <string>
#include <vector>

#include "modes/run_mode.hpp"
#include "proc/broken_pipes.hpp"

int main(int argc, char** argv) {
  kavro::proc::ignore_broken_pipes();
  return kavro::modes::run_place_program(std::vector<std::string>(argv, argv + argc));
}
