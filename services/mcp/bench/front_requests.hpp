#pragma once
// What the benches count on the database front's side: its request lines.

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "db_front.hpp"

namespace kavro::bench {

// The front's request lines so far (one debug line per HTTP request: verb,
// path, principal kind, status, the front's time for it), without timestamps.
inline std::vector<std::string> front_request_lines() {
  static const std::regex line(R"( DEBUG ((GET|POST|PUT|DELETE) /[^\n]*))");
  std::ifstream in(test::db_front_log());
  std::stringstream read;
  read << in.rdbuf();
  const std::string text = read.str();
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

}  // namespace kavro::bench
