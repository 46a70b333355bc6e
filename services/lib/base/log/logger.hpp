#pragma once
// The process-wide structured logger. Events carry a target (the subsystem),
// a stable upper-case code and key=value fields; the filter comes from
// KAVRO_LOG (default "info") and NO_COLOR turns colour off.

#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "log/log_filter.hpp"

namespace kavro::log {

// The variable the filter is read from.
inline constexpr std::string_view kFilterVariable = "KAVRO_LOG";

struct InstallOptions {
  // Filter text, usually from KAVRO_LOG. An empty, non-UTF-8 or unparsable
  // filter means `fallback`.
  std::string filter;
  // A program's own default directives (for example its target at info and
  // everything else at warn).
  std::string fallback = "info";
  // Colour on unless NO_COLOR is set to a non-empty value.
  bool colour = true;
};

// The options a program gets from its environment.
[[nodiscard]] InstallOptions options_from_environment();

// Installs the process-wide logger (stderr). Fails with
// "Unable to install global subscriber" when one is installed already.
[[nodiscard]] std::expected<void, std::string> install(const InstallOptions& options);

// Replaces the filter of the installed logger (tests, reloads).
void set_filter(LogFilter filter);

[[nodiscard]] bool enabled(Level level, std::string_view target);

struct Field {
  std::string_view key;
  std::string value;
};

// Writes "<CODE> key=value …" for `target` when the filter lets it through.
// Values with blanks, quotes or '=' are quoted so a line stays parseable.
// The span form takes fields gathered at run time (some left out).
void event(Level level, std::string_view target, std::string_view code, std::initializer_list<Field> fields = {});
void event(Level level, std::string_view target, std::string_view code, std::span<const Field> fields);

// The text event() writes after the time and level; pure, for tests.
[[nodiscard]] std::string format_event(std::string_view target, std::string_view code,
                                       std::initializer_list<Field> fields);
[[nodiscard]] std::string format_event(std::string_view target, std::string_view code, std::span<const Field> fields);

inline void info(std::string_view target, std::string_view code, std::initializer_list<Field> fields = {}) {
  event(Level::kInfo, target, code, fields);
}
inline void warn(std::string_view target, std::string_view code, std::initializer_list<Field> fields = {}) {
  event(Level::kWarn, target, code, fields);
}
inline void error(std::string_view target, std::string_view code, std::initializer_list<Field> fields = {}) {
  event(Level::kError, target, code, fields);
}
inline void debug(std::string_view target, std::string_view code, std::initializer_list<Field> fields = {}) {
  event(Level::kDebug, target, code, fields);
}

}  // namespace kavro::log
