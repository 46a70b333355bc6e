// kavro-place: places the host's root module instance (no argument) or
// serves it (`serve`). Configured by process environment variables only.

#include <string>
#include <vector>

#include "modes/run_mode.hpp"

int main(int argc, char** argv) { return kavro::modes::run_place_program(std::vector<std::string>(argv, argv + argc)); }
