#pragma once
// The log filter: which events of which target are written. Read from one
// environment variable as "level" and "target=level" directives, comma separated.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::log {

enum class Level : int { kTrace = 0, kDebug, kInfo, kWarn, kError, kOff };

std::string_view to_string(Level level);

class LogFilter {
 public:
  // Everything at "info" and above.
  LogFilter() = default;

  // Parses "info", "warn,live_waker=debug", "kavro_mcp::auth=trace".
  // A bare target ("live_waker") enables every level for it. Fails with a
  // one-line reason on an unknown level or an empty target.
  [[nodiscard]] static std::expected<LogFilter, std::string> parse(std::string_view spec);

  // The most specific directive wins: the longest target that equals `target`
  // or is a "::"-separated prefix of it; otherwise the default level.
  [[nodiscard]] bool enabled(Level level, std::string_view target) const;
  [[nodiscard]] Level level_for(std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  Level default_level_ = Level::kInfo;
  std::vector<Directive> directives_;  // longest target first
};

}  // namespace kavro::log
