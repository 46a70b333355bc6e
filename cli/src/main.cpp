// kavro: the operator's command line.

#include <string>
#include <vector>

#include "main/run_main.hpp"
#include "proc/broken_pipes.hpp"

int main(int argc, char** argv) {
  // Comes first, so later writes to a closed pipe fail instead of killing kavro.
  kavro::proc::ignore_broken_pipes();
  return kavro::main::run_program(std::vector<std::string>(argv, argv + argc));
}
