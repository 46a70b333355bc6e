/*
 * Turns a comma-separated filter text into a default level and a list of target directives, then
 * answers whether an event passes. parse() sorts the directives by target length once, so that
 * level_for() can stop at its first match. enabled() compares the event's level with that answer,
 * relying on the numeric order of Level.
 */
#include "log/log_filter.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>

#include "text/ascii.hpp"

namespace kavro::log {
namespace {

constexpr std::array<std::pair<std::string_view, Level>, 7> kLevelNames{{
    {"trace", Level::kTrace},
    {"debug", Level::kDebug},
    {"info", Level::kInfo},
    {"warn", Level::kWarn},
    {"warning", Level::kWarn},
    {"error", Level::kError},
    {"off", Level::kOff},
}};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<Level> parse_level(std::string_view word) {
  const std::string lower = text::ascii_lower(word);
  for (const auto& [name, level] : kLevelNames) {
    if (lower == name) return level;
  }
  return std::nullopt;
}

// What follows the prefix must be empty or start with "::", so kavro_mcp covers kavro_mcp::auth
// but not kavro_mcp2.
bool target_matches(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

std::string_view to_string(Level level) {
  switch (level) {
    case Level::kTrace:
      return "TRACE";
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
    case Level::kOff:
      return "OFF";
  }
  return "?";
}

std::expected<LogFilter, std::string> LogFilter::parse(std::string_view spec) {
  LogFilter filter;
  while (!spec.empty()) {
    const auto comma = spec.find(',');
    const auto item = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    // Blank items, as in "info,,warn" or after a trailing comma, are skipped without error.
    if (item.empty()) continue;

    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      // A bare level word sets the default, and the last one wins; any other bare word is taken as
      // a target.
      if (auto level = parse_level(item)) {
        filter.default_level_ = *level;
      } else {
        filter.directives_.push_back({std::string(item), Level::kTrace});
      }
      continue;
    }
    const auto target = trim(item.substr(0, eq));
    const auto level = parse_level(trim(item.substr(eq + 1)));
    if (target.empty()) return std::unexpected("empty target in \"" + std::string(item) + "\"");
    if (!level) return std::unexpected("unknown level in \"" + std::string(item) + "\"");
    filter.directives_.push_back({std::string(target), *level});
  }
  // Stable, so of two directives for the same target the earlier one wins.
  std::ranges::stable_sort(filter.directives_,
                           [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

Level LogFilter::level_for(std::string_view target) const {
  for (const auto& d : directives_) {
    if (target_matches(d.target, target)) return d.level;
  }
  return default_level_;
}

bool LogFilter::enabled(Level level, std::string_view target) const {
  // kOff is the highest value, so without this test an event at that level would pass whatever the
  // threshold. As a threshold it blocks even kError, since 4 >= 5 is false.
  if (level == Level::kOff) return false;
  return static_cast<int>(level) >= static_cast<int>(level_for(target));
}

}  // namespace kavro::log
