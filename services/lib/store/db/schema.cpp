/*
 * Runs the external schema tool against a module's database and sends plain SQL for the schema
 * code. run_deruvudira_sync checks its inputs, has the binary's version verified, then starts the
 * tool in a loop that reruns it after transient errors and turns a final failure into a redacted
 * log entry and a one-line summary. run_schema_probe_sql returns the parsed answer of a query, and
 * run_schema_sql_checked builds on it by refusing an answer in which a statement failed. The list
 * of verified binaries is shared by the whole process and guarded by a mutex.
 */
#include "db/schema.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "async/timer.hpp"
#include "db/signin.hpp"
#include "db/transport.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "log/logger.hpp"
#include "proc/async_run.hpp"
#include "proc/process_runner.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kavro::db {
namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using error::LibError;

namespace {

// Characters of the tool's outputs kept in the failure log.
constexpr std::size_t kLoggedStderrChars = 2000;
constexpr std::size_t kLoggedStdoutChars = 500;
// The version probe prints one line; it has no business taking longer.
constexpr std::chrono::seconds kToolVersionProbeTimeout{30};
// The retry count, 0 to 4, indexes kDeruvudiraRetryPauses, so raising this number needs as many
// pauses there.
constexpr std::size_t kMaxTransientRetries = 5;

// Guards the list that verified_binaries hands out by reference: hold it for as long as that
// reference is used. It is not held while a probe runs.
std::mutex g_verified_mutex;
std::vector<std::string>& verified_binaries() {
  static std::vector<std::string> list;
  return list;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

using text::ascii_lower;

bool mentions_secret(std::string_view line) {
  // Lower-casing first lets "Password" and "TOKEN" match. The test looks for substrings, so a line
  // such as "unexpected token" counts as well.
  const auto lower = ascii_lower(line);
  return contains(lower, "password") || contains(lower, "token");
}

// The returned views point into `text`, which must outlive them. Example: "a\r\nb\n" gives "a" and
// "b": the carriage return goes with its newline, and a final newline adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Lines of a source snippet the parser prints under its complaint.
bool is_snippet_line(std::string_view line) {
  // The caller passes trimmed lines, so an indented "  | ^^^" starts with the bar here. Any other
  // character after the bar makes it an ordinary line.
  if (line.starts_with('|')) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == '|' || c == '^' || is_blank(c); });
  }
  if (line.empty() || !is_ascii_digit(line.front())) return false;
  std::size_t i = 0;
  while (i < line.size() && is_ascii_digit(line[i])) ++i;
  while (i < line.size() && is_blank(line[i])) ++i;
  // Example: "12 | DEFINE" gets past the number and the blank to the bar and counts; "401
  // Unauthorized" stops at the U and does not.
  return i < line.size() && line[i] == '|';
}

// A message that already ends in " at l:c" (optionally with a full stop).
bool ends_with_position(std::string_view message) {
  const auto m = text::trim_unicode(message);
  // Example: for "Parse error at 3:14." the text after the last " at " is "3:14.", which parses
  // once the full stop is removed. deruvudira_failure_summary uses this to avoid adding a second
  // position.
  const auto at = m.rfind(" at ");
  if (at == std::string_view::npos) return false;
  auto tail = text::trim_unicode(m.substr(at + 4));
  if (tail.ends_with('.')) tail.remove_suffix(1);
  if (tail.empty() || std::any_of(tail.begin(), tail.end(), is_blank)) return false;
  return parse_line_column(tail).has_value();
}

bool is_transient(std::string_view joined) {
  // Both texts of a pair must appear, so "already contains" without by_ns_key, or a conflict not
  // said to be retriable, is not retried.
  return (contains(joined, "by_ns_key") && contains(joined, "already contains")) || contains(joined, "Resource busy") ||
         (contains(joined, "Transaction conflict") && contains(joined, "can be retried"));
}

bool is_auth_refusal(std::string_view joined) {
  // A 401 whose output also says "signin failed" does not count, so it gets no rerun.
  return contains(joined, "HTTP status client error (401 Unauthorized)") && !contains(joined, "signin failed");
}

asio::awaitable<void> pause_for(const DeruvudiraRunLimits& limits, std::chrono::milliseconds d) {
  // A caller can supply its own pause in the limits; it then replaces the timer for every wait
  // between runs.
  if (limits.pause) {
    co_await limits.pause(d);
  } else {
    co_await async::sleep_for(d);
  }
}

}  // namespace

std::string pinned_deruvudira_version() {
  const char* set = std::getenv(std::string(kDeruvudiraVersionSetting).c_str());
  // An empty setting counts as unset and falls back to the built-in version.
  const std::string_view raw = set != nullptr && *set != '\0' ? std::string_view(set) : kPinnedDeruvudiraVersion;
  return std::string(text::trim_unicode(raw));
}

std::string expected_deruvudira_version_line() {
  std::string version = pinned_deruvudira_version();
  // Every leading "v" is dropped, so "v1.2.3" gives "deruvudira 1.2.3", the line judge_version
  // compares with the tool's output.
  const auto digits = version.find_first_not_of('v');
  version.erase(0, digits == std::string::npos ? version.size() : digits);
  return "deruvudira " + version;
}

namespace {

// DERUVUDIRA_BINARY, or "deruvudira" on PATH. A relative path is made
// absolute here, once, against this process's working directory: the
// version check runs from there but the tool runs in the project folder,
// where the same relative path names another file (or none).
std::string deruvudira_binary() {
  const char* from_env = std::getenv(std::string(kDeruvudiraBinaryVariable).c_str());
  if (from_env == nullptr) return "deruvudira";
  const std::string set(from_env);
  // A bare name is looked up on PATH, wherever the tool runs.
  if (set.empty() || set.find('/') == std::string::npos || set.front() == '/') return set;
  std::error_code ec;
  auto absolute = stdfs::absolute(set, ec);
  // If no absolute path can be formed, the value is used as it was set.
  return ec ? set : absolute.string();
}

bool already_verified(const std::string& binary) {
  std::lock_guard lock(g_verified_mutex);
  auto& list = verified_binaries();
  return std::find(list.begin(), list.end(), binary) != list.end();
}

proc::Command version_probe(const std::string& binary) {
  proc::Command cmd;
  cmd.program = binary;
  cmd.args = {"--version"};
  cmd.env = proc::base_environment();
  cmd.timeout = kToolVersionProbeTimeout;
  return cmd;
}

// The probe's verdict; a verified binary is remembered (once).
VersionCheck judge_version(const std::string& binary, const std::expected<proc::Output, proc::Error>& r) {
  if (!r) return VersionCheck::kNotRunnable;
  const auto out = text::to_utf8_lossy(r->out);
  // The whole trimmed output must equal the expected line. A search for the version inside it
  // would let 1.2.30 pass for 1.2.3.
  if (!r->success() || text::trim_unicode(out) != expected_deruvudira_version_line())
    return VersionCheck::kWrongVersion;
  std::lock_guard lock(g_verified_mutex);
  auto& list = verified_binaries();
  // Two callers can both find the binary unverified and probe it at the same time, so the list is
  // searched again under the lock before adding. Failed probes are not stored and are repeated on
  // the next call.
  if (std::find(list.begin(), list.end(), binary) == list.end()) list.push_back(binary);
  return VersionCheck::kVerified;
}

// As check_deruvudira_version, without holding the awaiting thread.
asio::awaitable<VersionCheck> check_version_async(const std::string& binary) {
  // `binary` is a reference and is used again after the await, so the caller's string must live
  // until this completes. run_deruvudira_sync keeps it in its own frame.
  if (already_verified(binary)) co_return VersionCheck::kVerified;
  auto r = co_await proc::run_async(version_probe(binary));
  co_return judge_version(binary, r);
}

}  // namespace

// Blocks the calling thread while the probe runs. A success is shared with the coroutine path
// through the same list.
VersionCheck check_deruvudira_version(const std::string& binary) {
  if (already_verified(binary)) return VersionCheck::kVerified;
  return judge_version(binary, proc::run(version_probe(binary)));
}

std::optional<SourcePosition> parse_line_column(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto number = [](std::string_view part) -> std::optional<std::uint32_t> {
    if (part.empty() || part.size() > 6 || !std::all_of(part.begin(), part.end(), is_ascii_digit)) return std::nullopt;
    std::uint32_t n = 0;
    for (char c : part) n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n == 0) return std::nullopt;
    return n;
  };
  const auto line = number(text.substr(0, colon));
  const auto column = number(text.substr(colon + 1));
  if (!line || !column) return std::nullopt;
  return SourcePosition{*line, *column};
}

// Takes the first usable message and the first position, which may stand on different lines.
// Example: "Parse error: Unexpected token" followed by "--> [3:14]" gives "Parse error at 3:14".
std::string deruvudira_failure_summary(std::string_view out, std::string_view err) {
  std::optional<SourcePosition> position;
  std::optional<std::string> message;
  // Lines of the error stream come first, so a message found there wins over one in the normal
  // output.
  auto lines = split_lines(err);
  for (auto l : split_lines(out)) lines.push_back(l);
  for (auto raw : lines) {
    const auto line = text::trim_unicode(raw);
    if (line.empty()) continue;
    if (line.size() >= 5 && line.starts_with("--> [")) {
      const auto close = line.find(']', 5);
      if (close != std::string_view::npos) {
        // The marker "--> [" is 5 characters long, so for "--> [3:14]" the bracket closes at 9 and
        // the 4 characters from 5 are "3:14". A marker without a valid position falls through and
        // is treated as an ordinary line.
        if (auto p = parse_line_column(line.substr(5, close - 5))) {
          if (!position) position = p;
          continue;
        }
      }
    }
    // The loop goes on once a message is found, because the position is usually still to come on a
    // later line.
    if (message || is_snippet_line(line)) continue;
    std::string_view candidate = line;
    constexpr std::string_view kParse = "Parse error";
    constexpr std::string_view kDbParse = "There was a problem with the database: Parse";
    // The text after the known phrase is dropped, as it can quote the schema source.
    if (const auto at = line.find(kParse); at != std::string_view::npos) {
      candidate = line.substr(0, at + kParse.size());
    } else if (const auto at2 = line.find(kDbParse); at2 != std::string_view::npos) {
      candidate = line.substr(0, at2 + kDbParse.size());
    }
    // Tested after the cut, so "Parse error: Unexpected token" still yields "Parse error",
    // although the full line contains "token".
    if (mentions_secret(candidate)) continue;
    message = std::string(candidate);
  }
  std::string summary = message.value_or("inspect the target before continuing");
  if (!position || ends_with_position(summary)) return summary;
  return fmt::format("{} at {}:{}", summary, position->line, position->column);
}

std::string redacted_excerpt(std::string_view text, std::size_t max_chars) {
  // The limit applies to the input. Since "[redacted]" can be longer than the line it replaces,
  // the result may exceed max_chars.
  const auto cut = text::first_code_points(text, max_chars);
  std::string out;
  std::size_t pos = 0;
  while (pos < cut.size()) {
    auto nl = cut.find('\n', pos);
    const auto line = cut.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    out += mentions_secret(line) ? std::string_view("[redacted]") : line;
    if (nl == std::string_view::npos) break;
    out += '\n';
    pos = nl + 1;
  }
  return out;
}

asio::awaitable<std::expected<DeruvudiraOutput, LibError>> run_deruvudira_sync(const DbClient& client,
                                                                               const stdfs::path& module_repo,
                                                                               const stdfs::path& project_dir,
                                                                               std::vector<std::string> leading,
                                                                               DeruvudiraRunLimits limits) {
  // The credentials are dereferenced in the loop below without another test, so this has to come
  // first.
  if (!client.credentials)
    co_return std::unexpected(LibError::db("schema apply requires the selected system authority"));
  std::error_code ec;
  if (!stdfs::is_regular_file(project_dir / "database/deruvudira.toml", ec)) {
    co_return std::unexpected(LibError::db("module has no DeruvudIra project"));
  }
  const std::string repo = module_repo.native();
  if (!text::is_valid_utf8(repo)) co_return std::unexpected(LibError::db("module repo is not UTF-8"));
  // The tool renders MODULE_ROOT into quoted SurrealQL strings (the kernel's
  // bucket uses double quotes), so no quote of either kind and no backslash.
  if (contains(repo, "'") || contains(repo, "\\") || contains(repo, "\"")) {
    co_return std::unexpected(LibError::db("module repo cannot be rendered safely"));
  }
  const std::string binary = deruvudira_binary();
  switch (co_await check_version_async(binary)) {
    case VersionCheck::kVerified:
      break;
    case VersionCheck::kNotRunnable:
      co_return std::unexpected(LibError::db(
          fmt::format("DeruvudIra is required; install {} or set DERUVUDIRA_BINARY", pinned_deruvudira_version())));
    case VersionCheck::kWrongVersion:
      co_return std::unexpected(
          LibError::db(fmt::format("module schema requires DeruvudIra {}", pinned_deruvudira_version())));
  }

  // Transient retries and the single rerun after a 401 are counted apart, so the tool runs at most
  // 1 + 5 + 1 = 7 times.
  std::size_t retries = 0;
  bool auth_rerun_used = false;
  for (;;) {
    // Built anew in each round, because the command is moved into run_async. `leading` is copied
    // for the same reason: a rerun needs it again.
    proc::Command cmd;
    cmd.program = binary;
    cmd.cwd = project_dir;
    cmd.args = leading;
    cmd.args.insert(cmd.args.end(),
                    {"--auth-level", "root", "--host", client.endpoint, "--ns", client.ns, "--db", client.database,
                     "--user", client.credentials->user, "--var", "MODULE_ROOT=" + repo});
    // A cleared environment: the tool gets its password and the proxy
    // bypass, never the service's other secrets.
    cmd.env = proc::base_environment();
    // The password travels in the environment and not among the arguments, which other processes
    // can usually list.
    proc::set_env(cmd.env, "SURREALDB_PASSWORD", client.credentials->password);
    proc::set_env(cmd.env, "NO_PROXY", kProxyBypass);
    proc::set_env(cmd.env, "no_proxy", kProxyBypass);
    cmd.timeout = limits.run_timeout;
    auto run = co_await proc::run_async(std::move(cmd));
    if (!run) co_return std::unexpected(LibError::db("could not run DeruvudIra"));
    // A run that timed out is not repeated, since it may have applied part of the schema before it
    // was stopped.
    if (run->timed_out) {
      co_return std::unexpected(LibError::db("DeruvudIra timed out; inspect the staged target before continuing"));
    }
    DeruvudiraOutput output{text::to_utf8_lossy(std::move(run->out)), text::to_utf8_lossy(std::move(run->err))};
    if (run->exit_code == 0 && run->term_signal == 0) co_return output;

    // Both streams are searched together, so it does not matter on which one the tool reports the
    // error.
    const std::string joined = output.out + "\n" + output.err;
    if (retries < kMaxTransientRetries && is_transient(joined)) {
      co_await pause_for(limits, kDeruvudiraRetryPauses[retries]);
      ++retries;
      continue;
    }
    if (!auth_rerun_used && is_auth_refusal(joined)) {
      auth_rerun_used = true;
      co_await pause_for(limits, kDeruvudiraAuthRerunPause);
      continue;
    }
    // A run ended by a signal is logged without a status, as it has no exit code of its own.
    if (run->term_signal == 0) {
      log::error("kavro_lib::db", "DERUVUDIRA_FAILED",
                 {{"message", "DeruvudIra failed"},
                  {"namespace", client.ns},
                  {"database", client.database},
                  {"status", std::to_string(run->exit_code)},
                  {"stderr", redacted_excerpt(output.err, kLoggedStderrChars)},
                  {"stdout", redacted_excerpt(output.out, kLoggedStdoutChars)}});
    } else {
      log::error("kavro_lib::db", "DERUVUDIRA_FAILED",
                 {{"message", "DeruvudIra failed"},
                  {"namespace", client.ns},
                  {"database", client.database},
                  {"stderr", redacted_excerpt(output.err, kLoggedStderrChars)},
                  {"stdout", redacted_excerpt(output.out, kLoggedStdoutChars)}});
    }
    co_return std::unexpected(
        LibError::db("DeruvudIra apply failed: " + deruvudira_failure_summary(output.out, output.err)));
  }
}

asio::awaitable<std::expected<json::Value, LibError>> run_schema_probe_sql(const DbClient& client,
                                                                           std::string_view text) {
  if (!client.credentials)
    co_return std::unexpected(LibError::db("schema probe requires the selected system authority"));
  auto answer = co_await send_query(client, text, {});
  if (!answer) {
    // Transport failures get the name of the request in front; other errors are passed on as they
    // are.
    if (const auto* h = answer.error().http())
      co_return std::unexpected(LibError::db("POST /sql failed: " + h->message));
    co_return std::unexpected(answer.error());
  }
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected(LibError::db(
        fmt::format("SurrealDB /sql returned HTTP {}", status_text(static_cast<unsigned>(answer->status)))));
  }
  auto value = json::read(answer->body);
  if (!value) co_return std::unexpected(LibError::db("SurrealDB /sql response was not JSON"));
  // Only the HTTP status and the JSON syntax have been checked by now. A statement that failed
  // inside a 2xx answer is still in the value, and the caller has to look for it.
  co_return std::move(*value);
}

asio::awaitable<std::expected<std::string, LibError>> run_schema_sql_checked(const DbClient& client,
                                                                             std::string_view text) {
  auto answer = co_await run_schema_probe_sql(client, text);
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->is_array()) {
    std::vector<std::string> errors;
    // All failed statements are gathered before returning, so the error lists each on its own
    // line. Items that are not objects, or whose status is not ERR, are passed over here, and
    // read_live_info applies the stricter test.
    for (const auto& s : answer->items()) {
      if (!s.is_object()) continue;
      const auto* status = s.find("status");
      if (!status || !status->is_string() || status->as_string() != "ERR") continue;
      const auto* result = s.find("result");
      errors.push_back(result && result->is_string() ? result->as_string() : std::string("unknown error"));
    }
    if (!errors.empty()) {
      std::string text_out = "SurrealDB statement error(s):";
      for (const auto& e : errors) text_out += "\n" + e;
      co_return std::unexpected(LibError::db(std::move(text_out)));
    }
  }
  // The answer goes back as text, so a caller that needs the values parses it again, as
  // read_live_info does. An answer that is not an array comes through here unchecked.
  co_return json::write_compact(*answer);
}

}  // namespace kavro::db
