#pragma once
// Reading the golden documents under test/fixtures.

#include <filesystem>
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

// The whole content of a file on disk ("" when it cannot be read).
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace kavro::deployment::testing
