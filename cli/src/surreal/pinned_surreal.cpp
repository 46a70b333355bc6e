/*
 * Finds a SurrealDB executable and runs it to compare its version with the pin. An override in
 * SURREAL_BIN comes first; when that is unset or blank, the list from candidates() is walked in
 * order. Except for an honoured override, the chosen path goes through check_surreal_pin, which
 * probes, parses and compares. Nothing is cached: the environment is read again on each call, and
 * each resolution that finds a file runs it again.
 */
#include "surreal/pinned_surreal.hpp"

#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/process_env.hpp"
#include "error/lib_error.hpp"
#include "proc/process_runner.hpp"
#include "surreal/surreal_pin.hpp"
#include "text/utf8.hpp"

namespace kavro::surreal {
namespace {

namespace stdfs = std::filesystem;

// A value that is not valid UTF-8 counts as not set.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<stdfs::path> current_dir() {
  std::error_code ec;
  auto dir = stdfs::current_path(ec);
  if (ec) return std::nullopt;
  return dir;
}

// The error_code overload keeps a path that cannot be examined from throwing; it counts as absent.
// Symbolic links are followed.
bool regular_file(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_regular_file(path, ec);
}

// The places to look, most preferred first: the pinned relative path in the working directory and
// each parent, then two places under HOME, then PATH. From /a/b the walk tries /a/b, /a and /.
// Only the PATH entry is known to exist; the caller has to check the others.
std::vector<stdfs::path> candidates() {
  const auto relative = pinned_surreal_relative_path();
  std::vector<stdfs::path> out;
  if (auto dir = current_dir()) {
    for (stdfs::path at = *dir;; at = at.parent_path()) {
      out.push_back(at / relative);
      // The root is its own parent, which ends the walk; pushing first means the root is tried
      // too.
      if (at == at.parent_path()) break;
    }
  }
  if (const char* home = std::getenv("HOME")) {
    out.push_back(stdfs::path(home) / relative);
    out.push_back(stdfs::path(home) / ".surrealdb/surreal");
  }
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (true) {
      const auto colon = rest.find(':');
      const auto entry = rest.substr(0, colon);
      // An empty PATH entry stands for the working directory, like the middle one in "/bin::/opt".
      const auto candidate =
          (entry.empty() ? current_dir().value_or(stdfs::path(".")) : stdfs::path(entry)) / "surreal";
      // Only the first hit on PATH is listed; later entries are not tried even if this one has the
      // wrong version.
      if (regular_file(candidate)) {
        out.push_back(candidate);
        break;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return out;
}

}  // namespace

std::string pinned_surreal_relative_path() { return ".kavro/bin/surreal-" + pinned_surreal_version(); }

std::string surreal_fetch_hint() {
  const auto pin = pinned_surreal_version();
  std::string base = env_text(std::string(kSurrealDownloadSetting).c_str()).value_or("");
  if (text::trim_unicode(base).empty()) base = std::string(kSurrealDownloadDefault);
  return fmt::format(
      "mkdir -p .kavro/bin && curl -fsSL {}/v{}/surreal-v{}.linux-amd64.tgz | tar -xz -C .kavro/bin && mv "
      ".kavro/bin/surreal .kavro/bin/surreal-{}",
      text::trim_unicode(base), pin, pin, pin);
}

std::expected<std::string, std::string> probe_surreal_version(const stdfs::path& path) {
  proc::Command command;
  command.program = path.string();
  command.args = {"version"};
  command.env = common::inherited_environment();
  command.timeout = std::chrono::hours(24);
  auto ran = proc::run(command);
  if (!ran) return std::unexpected(fmt::format("running `{} version`: {}", path.string(), ran.error().detail));
  if (!ran->success()) {
    // A negative exit_code marks a child ended by a signal, whose number is reported instead.
    const auto status = ran->exit_code >= 0 ? fmt::format("exit status: {}", ran->exit_code)
                                            : fmt::format("signal: {}", ran->term_signal);
    return std::unexpected(fmt::format("`{} version` exited with {}", path.string(), status));
  }
  if (!text::is_valid_utf8(ran->out)) {
    return std::unexpected(
        fmt::format("`{} version` printed non-UTF-8 output: {}", path.string(), error::kInvalidUtf8Stream));
  }
  return std::move(ran->out);
}

std::string parse_surreal_version(std::string_view output) {
  auto word = common::first_word(output);
  // "v2.1.0+abc" becomes "v2.1.0" here and "2.1.0" below. Without a "+", find gives npos and the
  // whole word stays.
  word = word.substr(0, word.find('+'));
  while (word.starts_with('v')) word.remove_prefix(1);
  return std::string(word);
}

std::expected<stdfs::path, std::string> check_surreal_pin(const stdfs::path& path) {
  const auto pin = surreal_pin();
  auto probed = probe_surreal_version(path);
  if (!probed) {
    return std::unexpected(
        fmt::format("refusing `{}`: could not verify SurrealDB version ({}). Fetch the pinned binary with:\n  {}",
                    path.string(), probed.error(), surreal_fetch_hint()));
  }
  const auto version = parse_surreal_version(*probed);
  // An exact text comparison: "2.1.0" does not match a pin of "2.1". Only the reported version
  // goes through the parser, so the pin has to be written bare, with no "v".
  if (version != pin.version) {
    return std::unexpected(fmt::format(
        "refusing `{}`: SurrealDB version `{}` does not match pinned `{}` from {}. Fetch the pinned binary with:\n  {}",
        path.string(), version, pin.version, pin.source, surreal_fetch_hint()));
  }
  return path;
}

std::expected<PinnedSurreal, std::string> resolve_pinned_surreal(bool honor_override) {
  std::optional<stdfs::path> override_path;
  if (auto set = env_text("SURREAL_BIN")) {
    const auto trimmed = std::string(text::trim_unicode(*set));
    if (!trimmed.empty()) {
      const stdfs::path given = trimmed;
      // A relative override is joined to the working directory, so it still names the same file
      // for a child started elsewhere. If that directory is unknown, the path is used as given.
      const auto dir = given.is_absolute() ? std::nullopt : current_dir();
      override_path = dir ? *dir / given : given;
    }
  }
  if (override_path && honor_override) {
    auto probed = probe_surreal_version(*override_path);
    // A failed probe is an outcome here and not an error, so the caller still gets the path and
    // can warn.
    if (!probed) return PinnedSurreal{*override_path, OverrideUnverified{probed.error()}};
    if (parse_surreal_version(*probed) == pinned_surreal_version()) return PinnedSurreal{*override_path, PinVerified{}};
    return PinnedSurreal{*override_path, OverrideMismatch{std::move(*probed)}};
  }
  // An override that is not honoured is not skipped either: it must match the pin, and a refusal
  // does not fall back to the search.
  if (override_path) {
    auto checked = check_surreal_pin(*override_path);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return PinnedSurreal{std::move(*checked), PinVerified{}};
  }
  for (const auto& candidate : candidates()) {
    if (!regular_file(candidate)) continue;
    auto checked = check_surreal_pin(candidate);
    // The first existing candidate decides. A wrong version near the working directory ends the
    // search instead of giving way to a matching one under HOME.
    if (!checked) return std::unexpected(std::move(checked.error()));
    return PinnedSurreal{std::move(*checked), PinVerified{}};
  }
  return std::unexpected(fmt::format("could not find pinned SurrealDB {} binary `{}`. Fetch it with:\n  {}",
                                     pinned_surreal_version(), pinned_surreal_relative_path(), surreal_fetch_hint()));
}

}  // namespace kavro::surreal
