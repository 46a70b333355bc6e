/*
 * Writes structured events to stderr through one spdlog logger shared by the whole process.
 * install() puts the filter and the logger into a single locked state; until then event() drops
 * what it is given and enabled() answers false. An event takes a shared lock for the filter check
 * and is formatted and written after the lock is released, while install() and set_filter() take
 * it exclusively.
 */
#include "log/logger.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "text/utf8.hpp"

namespace kavro::log {
namespace {

struct State {
  std::shared_mutex mutex;
  LogFilter filter;
  std::shared_ptr<spdlog::logger> logger;
};

State& state() {
  static State s;
  return s;
}

std::atomic<bool> g_installed{false};

// An empty value is quoted too, so it shows as key="" rather than a bare key=.
bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (char c : v) {
    if (c == ' ' || c == '"' || c == '=' || c == '\n' || c == '\t' || c == '\\') return true;
  }
  return false;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::kTrace:
      return spdlog::level::trace;
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
    case Level::kOff:
      return spdlog::level::off;
  }
  return spdlog::level::info;
}

}  // namespace

InstallOptions options_from_environment() {
  InstallOptions options;
  // getenv needs a terminated C string, which a string_view does not promise, hence the temporary
  // std::string.
  if (const char* f = std::getenv(std::string(kFilterVariable).c_str())) options.filter = f;
  const char* no_colour = std::getenv("NO_COLOR");
  options.colour = no_colour == nullptr || *no_colour == '\0';
  return options;
}

std::expected<void, std::string> install(const InstallOptions& options) {
  // The exchange is atomic, so of several concurrent callers just one goes on. The flag is never
  // cleared, so a later install fails for the rest of the process.
  if (g_installed.exchange(true)) return std::unexpected("Unable to install global subscriber");

  // Starts at the built-in info default; the fallback and then the given filter replace it only if
  // they parse. A mistake in the text therefore does not stop installation.
  LogFilter filter;
  if (auto fallback = LogFilter::parse(options.fallback)) filter = std::move(*fallback);
  if (!options.filter.empty() && text::is_valid_utf8(options.filter)) {
    if (auto parsed = LogFilter::parse(options.filter)) filter = std::move(*parsed);
  }
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(options.colour ? spdlog::color_mode::always
                                                                                   : spdlog::color_mode::never);
  auto logger = std::make_shared<spdlog::logger>("kavro", std::move(sink));
  // Level filtering is ours (per target); spdlog passes everything through.
  logger->set_level(spdlog::level::trace);
  // The Z is literal text and is right only because the time type is UTC.
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v", spdlog::pattern_time_type::utc);
  logger->flush_on(spdlog::level::warn);

  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.filter = std::move(filter);
  s.logger = std::move(logger);
  return {};
}

void set_filter(LogFilter filter) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.filter = std::move(filter);
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  std::shared_lock lock(s.mutex);
  return s.logger != nullptr && s.filter.enabled(level, target);
}

std::string format_event(std::string_view target, std::string_view code, std::initializer_list<Field> fields) {
  return format_event(target, code, std::span<const Field>(fields.begin(), fields.size()));
}

// Target kavro_mcp, code DONE and a field why holding a b give: kavro_mcp: DONE why="a b". Only
// values are quoted; target, code and keys are copied as they stand.
std::string format_event(std::string_view target, std::string_view code, std::span<const Field> fields) {
  std::string line;
  line.reserve(64);
  line.append(target).append(": ").append(code);
  for (const auto& f : fields) {
    line.push_back(' ');
    line.append(f.key).push_back('=');
    if (!needs_quotes(f.value)) {
      line.append(f.value);
      continue;
    }
    line.push_back('"');
    for (char c : f.value) {
      switch (c) {
        case '"':
          line.append("\\\"");
          break;
        case '\\':
          line.append("\\\\");
          break;
        case '\n':
          line.append("\\n");
          break;
        case '\t':
          line.append("\\t");
          break;
        default:
          line.push_back(c);
      }
    }
    line.push_back('"');
  }
  return line;
}

void event(Level level, std::string_view target, std::string_view code, std::initializer_list<Field> fields) {
  event(level, target, code, std::span<const Field>(fields.begin(), fields.size()));
}

void event(Level level, std::string_view target, std::string_view code, std::span<const Field> fields) {
  auto& s = state();
  std::shared_ptr<spdlog::logger> logger;
  {
    std::shared_lock lock(s.mutex);
    if (s.logger == nullptr || !s.filter.enabled(level, target)) return;
    // The copied shared_ptr keeps the logger alive once the lock is gone, so slow output does not
    // hold up set_filter().
    logger = s.logger;
  }
  // The line goes in as a finished message, so braces in a value are not read as format
  // placeholders.
  logger->log(to_spdlog(level), format_event(target, code, fields));
}

}  // namespace kavro::log
