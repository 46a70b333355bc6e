/*
 * Writes test files below a given root and swaps environment variables, restoring their earlier
 * state when the guard goes away.
 */
#include "fixture_tree.hpp"

#include <cstdlib>
#include <fstream>

namespace kavro::schema_guard::testing {

void put(const std::filesystem::path& root, std::string_view relative, std::string_view content) {
  const auto path = root / relative;
  std::filesystem::create_directories(path.parent_path());
  // Binary mode keeps CRLF and odd bytes exactly as the test wrote them.
  std::ofstream out(path, std::ios::binary);
  out << content;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  had_ = old != nullptr;
  // Copied because setenv may invalidate the pointer that getenv returned.
  if (had_) old_ = old;
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_, old_.c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

}  // namespace kavro::schema_guard::testing
