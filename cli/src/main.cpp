// kavro: the operator's command line.

#include <string>
#include <vector>

#include "main/run_main.hpp"

int main(int argc, char** argv) { return kavro::main::run_program(std::vector<std::string>(argv, argv + argc)); }
