#pragma once
// Reading the golden documents under test/fixtures.

#include <fstream>
#include <sstream>
#include <string>

namespace kavro::deployment::testing {

inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KAVRO_DEPLOYMENT_FIXTURES) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace kavro::deployment::testing
