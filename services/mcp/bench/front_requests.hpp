#pragma once
// What the benches count on the database front's side: its request lines.

#include <chrono>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "db_front.hpp"

namespace kavro::bench {

inline std::string front_log_text() {
  std::ifstream in(test::db_front_log());
  std::stringstream read;
  read << in.rdbuf();
  return read.str();
}

// The front's request lines so far (one debug line per HTTP request: verb,
// path, principal kind, status, the front's time for it), without timestamps.
inline std::vector<std::string> front_request_lines() {
  static const std::regex line(R"( DEBUG ((GET|POST|PUT|DELETE) /[^\n]*))");
  const std::string text = front_log_text();
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

// One request line taken apart. `statement` is there when the front logs at
// trace; `finished` is the wall-clock time the line was written (the answer
// was out), to the millisecond.
struct FrontRequest {
  std::chrono::system_clock::time_point finished;
  std::string request;  // verb and path
  std::string principal;
  double front_ms = 0;
  double engine_ms = 0;
  std::string statement;
};

inline std::optional<FrontRequest> parse_front_request(const std::string& stamp, const std::string& rest) {
  static const std::regex fields(
      R"(^((?:GET|POST|PUT|DELETE) \S+) principal=(\S+) status=\d+ time=([0-9.]+)ms(?: session=[0-9.]+ms engine=([0-9.]+)ms)?(?: sql=(.*))?$)");
  std::smatch m;
  if (!std::regex_match(rest, m, fields)) return std::nullopt;
  std::tm tm{};
  int millis = 0;
  std::istringstream in(stamp);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  if (in.fail()) return std::nullopt;
  if (in.peek() == '.') {
    in.get();
    in >> millis;
  }
  FrontRequest out;
  out.finished = std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(millis);
  out.request = m[1].str();
  out.principal = m[2].str();
  out.front_ms = std::stod(m[3].str());
  if (m[4].matched) out.engine_ms = std::stod(m[4].str());
  if (m[5].matched) out.statement = m[5].str();
  return out;
}

// Every request line so far, taken apart, in the order the front wrote them.
inline std::vector<FrontRequest> front_requests() {
  static const std::regex line(R"((\S+) DEBUG ((GET|POST|PUT|DELETE) /[^\n]*))");
  const std::string text = front_log_text();
  std::vector<FrontRequest> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
    if (auto parsed = parse_front_request((*it)[1].str(), (*it)[2].str())) out.push_back(std::move(*parsed));
  }
  return out;
}

}  // namespace kavro::bench
