/*
 * Builds git command lines with a hardened environment, runs them and turns their output into
 * checked values or a SourcePayloadError. git_absolute_dir() finds the repository directory that
 * the other functions take as git_dir. git_output() is the general runner beneath
 * read_git_object_text() and git_ls_tree_blobs(), while read_blobs() runs its own command so that
 * it can size the output cap and parse before looking at the exit status. The object ids from a
 * tree listing have the form that read_blobs() sends to git. No state is kept between calls.
 */
#include "deployment/detail/git_source.hpp"

#include <charconv>
#include <limits>

#include "deployment/value_rules.hpp"
#include "hosted_git/hardened_git.hpp"
#include "proc/process_runner.hpp"
#include "text/utf8.hpp"

namespace kavro::deployment::detail {
namespace {

using E = SourcePayloadError;

// Removes the whole run of trailing CR and LF, not just one line end; other trailing blanks stay.
std::string trim_line_ends(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Accepts both letter cases and also an empty string, so the caller checks the length itself.
bool is_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

proc::Command git_command(std::vector<std::string> args) {
  proc::Command c;
  c.program = "git";
  c.args = std::move(args);
  c.env = hosted_git::hardened_git_environment();
  return c;
}

}  // namespace

proc::Command git_dir_command(const std::filesystem::path& git_dir, std::vector<std::string> args) {
  // These are options of git itself and must stand before the subcommand in args. Replacement refs
  // are ignored, so an id yields the object it names, and characters such as "*" in a path match
  // only themselves.
  std::vector<std::string> full{"--no-replace-objects", "--literal-pathspecs", "--git-dir", git_dir.string()};
  full.insert(full.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return git_command(std::move(full));
}

std::expected<std::filesystem::path, SourcePayloadError> git_absolute_dir(const std::filesystem::path& dir) {
  // The repository directory is not known yet, so this uses -C and git's own discovery instead of
  // git_dir_command().
  auto out = proc::run(git_command({"-C", dir.string(), "rev-parse", "--absolute-git-dir"}));
  if (!out || !out->success() || out->out_truncated || !text::is_valid_utf8(out->out)) {
    return std::unexpected(E::kRepositoryUnavailable);
  }
  std::error_code ec;
  // Resolves symbolic links and requires the directory to exist, so two routes to one repository
  // give the same path.
  auto canonical = std::filesystem::canonical(trim_line_ends(out->out), ec);
  if (ec) return std::unexpected(E::kRepositoryUnavailable);
  return canonical;
}

std::expected<std::string, SourcePayloadError> git_output(const std::filesystem::path& git_dir,
                                                          const std::vector<std::string>& args,
                                                          std::string_view stdin_data, std::size_t output_cap) {
  auto c = git_dir_command(git_dir, args);
  c.stdin_data = std::string(stdin_data);
  c.output_cap = output_cap;
  c.timeout = std::chrono::minutes(5);
  auto out = proc::run(c);
  if (!out) return std::unexpected(E::kRepositoryUnavailable);
  // Truncated output counts as a failure even after a successful exit, since a cut listing could
  // otherwise pass for a complete one.
  if (!out->success() || out->out_truncated) return std::unexpected(E::kUnreadable);
  return std::move(out->out);
}

std::expected<std::string, SourcePayloadError> read_git_object_text(const std::filesystem::path& git_dir,
                                                                    const std::vector<std::string>& args) {
  auto out = git_output(git_dir, args);
  if (!out) return out;
  if (!text::is_valid_utf8(*out)) return std::unexpected(E::kUnreadable);
  return trim_line_ends(std::move(*out));
}

std::expected<std::vector<TreeBlob>, SourcePayloadError> git_ls_tree_blobs(const std::filesystem::path& git_dir,
                                                                           std::string_view commit, bool recursive,
                                                                           const std::string* path, bool skip_links) {
  std::vector<std::string> args{"ls-tree", "-z"};
  if (recursive) args.emplace_back("-r");
  args.emplace_back(commit);
  if (path != nullptr) {
    // The separator keeps a path that begins with a dash from being read as an option.
    args.emplace_back("--");
    args.push_back(*path);
  }
  auto out = git_output(git_dir, args);
  if (!out) return std::unexpected(out.error());
  std::vector<TreeBlob> blobs;
  std::string_view rest = *out;
  while (!rest.empty()) {
    // A record has the form "100644 blob <id>", a tab, then the path, and ends in NUL. With -z git
    // does not quote paths, so the bytes after the tab are the real name.
    std::size_t nul = rest.find('\0');
    std::string_view record = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    if (record.empty()) continue;
    // The first tab ends the head, so a later tab would remain part of the path and be judged by
    // the path check.
    std::size_t tab = record.find('\t');
    if (tab == std::string_view::npos) return std::unexpected(E::kNotRegularFile);
    std::string_view head = record.substr(0, tab);
    std::string_view entry_path = record.substr(tab + 1);
    // This runs before links are skipped, so a link with an unsafe path is refused even when
    // skip_links is set.
    if (!text::is_valid_utf8(entry_path) || !is_safe_manifest_path(entry_path)) return std::unexpected(E::kUnsafePath);
    std::size_t s1 = head.find(' ');
    // The missing first space is passed on as npos; npos + 1 would wrap to 0 and search from the
    // start again. In "100644 blob <id>" the spaces are at 6 and 11.
    std::size_t s2 = s1 == std::string_view::npos ? s1 : head.find(' ', s1 + 1);
    if (s2 == std::string_view::npos || head.find(' ', s2 + 1) != std::string_view::npos) {
      return std::unexpected(E::kNotRegularFile);
    }
    std::string_view mode = head.substr(0, s1);
    std::string_view type = head.substr(s1 + 1, s2 - s1 - 1);
    std::string_view id = head.substr(s2 + 1);
    if (skip_links && mode == "120000" && type == "blob") continue;
    // An id has 40 digits for SHA-1 or 64 for SHA-256. Without recursion a directory is listed as
    // type "tree" and ends here as well.
    if (type != "blob" || (mode != "100644" && mode != "100755") || (id.size() != 40 && id.size() != 64) ||
        !is_hex(id)) {
      return std::unexpected(E::kNotRegularFile);
    }
    blobs.push_back(TreeBlob{std::string(entry_path), std::string(id)});
  }
  return blobs;
}

std::expected<void, SourcePayloadError> read_blobs(const std::filesystem::path& git_dir,
                                                   const std::vector<std::string>& object_ids,
                                                   std::uint64_t total_budget, BlobBatch& sink) {
  // All ids go in at once and the answer is read in order. The captured
  // output is capped at the byte budget plus the headers, so git can never
  // hand over more than the caller allowed; a blob beyond the remaining limit
  // is refused from its header, which always lies inside that cap.
  constexpr std::size_t kHeaderMax = 128;
  std::string input;
  for (const auto& id : object_ids) {
    input += id;
    input += '\n';
  }
  // Per blob this allows 128 bytes for the header with its line feed and 1 for the line feed after
  // the content. Two ids and a budget of 1000 give 2 * 129 + 1000 = 1258.
  const std::uint64_t overhead = static_cast<std::uint64_t>(object_ids.size()) * (kHeaderMax + 1);
  const std::uint64_t max_cap = std::numeric_limits<std::size_t>::max() / 2;
  // Comparing against the difference avoids overflow in the sum; a huge budget is clamped to half
  // the size_t range.
  std::uint64_t cap = total_budget > max_cap - overhead ? max_cap : total_budget + overhead;
  auto c = git_dir_command(git_dir, {"cat-file", "--batch"});
  c.stdin_data = std::move(input);
  c.output_cap = static_cast<std::size_t>(cap);
  c.timeout = std::chrono::minutes(5);
  auto out = proc::run(c);
  if (!out) return std::unexpected(E::kUnreadable);
  std::string_view rest = out->out;
  for (const auto& id : object_ids) {
    // The line feed must lie within the first 128 bytes, which matches the allowance made in the
    // cap.
    std::size_t lf = rest.substr(0, kHeaderMax).find('\n');
    if (lf == std::string_view::npos) return std::unexpected(E::kUnreadable);
    std::string_view header = rest.substr(0, lf);
    rest = rest.substr(lf + 1);
    while (!header.empty() && (header.back() == ' ' || header.back() == '\t' || header.back() == '\r')) {
      header.remove_suffix(1);
    }
    if (!text::is_valid_utf8(header)) return std::unexpected(E::kUnreadable);
    std::size_t s1 = header.find(' ');
    std::size_t s2 = s1 == std::string_view::npos ? s1 : header.find(' ', s1 + 1);
    // Comparing the id ties each answer to its request, so answers out of step are refused. "<id>
    // missing" has a single space and fails too.
    if (s2 == std::string_view::npos || header.find(' ', s2 + 1) != std::string_view::npos ||
        header.substr(0, s1) != id || header.substr(s1 + 1, s2 - s1 - 1) != "blob") {
      return std::unexpected(E::kUnreadable);
    }
    std::string_view size_text = header.substr(s2 + 1);
    std::uint64_t size = 0;
    auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
    if (ec != std::errc() || end != size_text.data() + size_text.size() || size_text.empty()) {
      return std::unexpected(E::kUnreadable);
    }
    // The limit is asked once per blob, after earlier ones were taken, so a sink can lower it as
    // its budget is used up.
    if (size > sink.next_limit()) return std::unexpected(E::kOverLimit);
    // Output cut short by the cap shows up here as too few bytes or a missing line feed.
    if (rest.size() < size + 1 || rest[size] != '\n') return std::unexpected(E::kUnreadable);
    sink.take(std::string(rest.substr(0, size)));
    rest = rest.substr(size + 1);
  }
  // The exit status is tested last, so a blob over its limit is reported as kind 6 even when git
  // also failed. By then the sink has already taken the blobs, so an error does not mean it
  // received nothing.
  if (!out->success()) return std::unexpected(E::kUnreadable);
  return {};
}

}  // namespace kavro::deployment::detail
