/*
 * Decides which module paths are withheld from source and translates between module and repository
 * paths. The predicates compare path text only, except the module configuration check, which opens
 * the file. The tracked-path listing builds the sorted set that the prefix search relies on, with
 * each repository path already translated to a module path.
 */
#include "module_git/source_paths.hpp"

#include <fcntl.h>

#include "fs/file_fd.hpp"
#include "git_run/git_runner.hpp"
#include "json/reader.hpp"
#include "module/module_config_format.hpp"
#include "text/utf8.hpp"

namespace kavro::module_git {
namespace {

// The module configuration is a small file; a larger one is not it.
constexpr std::uint64_t kConfigReadLimit = 16 << 20;

// Compares whole segments: "modules/x" lies below "modules", "modules2" does not.
bool is_or_below(std::string_view path, std::string_view dir) {
  return path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

// Calls `pred` on the segments from left to right until one is accepted. Empty segments are passed
// too: "a//b" gives "a", "" and "b", and an empty path gives one empty segment.
template <typename Pred>
bool any_segment(std::string_view path, Pred pred) {
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    const std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (pred(segment)) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

bool is_private_source_path(std::string_view path) {
  // ".env.local" matches and ".envrc" does not, because the prefix includes the second dot.
  if (any_segment(path, [](std::string_view s) { return s == ".git" || s == ".env" || s.starts_with(".env."); })) {
    return true;
  }
  // Anchored at the module root, unlike the segment rules above: "src/modules" stays ordinary
  // source.
  return is_or_below(path, "modules") || is_or_below(path, "system/modules") || is_or_below(path, ".kavro/module-git");
}

bool is_unlisted_worktree_path(std::string_view path) {
  if (is_private_source_path(path)) return true;
  if (any_segment(path, [](std::string_view s) {
        return s == "surrealdb-data-rocksdb" || s == ".kavro-placement" || s == ".kavro";
      })) {
    return true;
  }
  return is_or_below(path, "database/snapshots") || is_or_below(path, "system/database/snapshots");
}

// In a sorted set all members sharing a prefix are adjacent, so the first one not less than "src/"
// settles the question. With {"src/a.c", "src2/b"}, "src" finds "src/a.c" and is true, while "sr"
// finds the same member, which lacks the prefix "sr/", and is false.
bool has_known_path_under(const KnownPaths& known, std::string_view directory) {
  const std::string prefix = std::string(directory) + "/";
  auto it = known.lower_bound(prefix);
  return it != known.end() && it->starts_with(prefix);
}

// `key` must be spelled as it was asked, with a trailing slash for a directory.
bool is_literal_ignore_match(const IgnoreMatches& matches, std::string_view key) {
  auto it = matches.find(key);
  if (it == matches.end()) return false;
  const std::string& pattern = it->second;
  if (pattern.starts_with("!")) return false;
  return pattern.find_first_of("*?[") == std::string::npos;
}

bool is_present_module_config(const std::filesystem::path& root, std::string_view relative) {
  if (relative != "module.config.json" && relative != "system/module.config.json") return false;
  const std::string path = (root / relative).string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // A missing file is simply not a configuration. Any other failure to open counts as present, so
  // the path stays protected when its contents cannot be judged; the failed read below is treated
  // the same way.
  if (fd < 0) return errno != ENOENT;
  fs::FileFd file(fd);
  auto bytes = fs::read_up_to(file, kConfigReadLimit);
  if (!bytes) return true;
  auto value = json::read(*bytes);
  // Text that is not JSON makes the path an ordinary file.
  if (!value) return false;
  return module::config_keys_check(*value);
}

// With directory "app", "app/x" gives "x", while "app" and "apple/x" give nothing. Without a
// directory the two path forms are identical.
std::optional<std::string> strip_published_directory(const GitSettings& settings, std::string_view repository_path) {
  if (repository_path.empty()) return std::nullopt;
  if (!settings.directory) return std::string(repository_path);
  const std::string prefix = *settings.directory + "/";
  if (!repository_path.starts_with(prefix)) return std::nullopt;
  return std::string(repository_path.substr(prefix.size()));
}

std::string add_published_directory(const GitSettings& settings, std::string_view module_path) {
  if (!settings.directory) return std::string(module_path);
  return *settings.directory + "/" + std::string(module_path);
}

std::expected<KnownPaths, git_run::ModuleGitError> tracked_module_paths(const git_run::ModuleGitPaths& paths,
                                                                        const GitSettings& settings) {
  KnownPaths known;
  // ls-tree would fail on a HEAD without a commit, as in a new repository.
  if (!git_run::has_head_commit(paths)) return known;
  // -z ends names with NUL and turns off git's quoting, so names with unusual characters arrive as
  // their raw bytes.
  auto listed =
      git_run::run_git_output(paths, git_run::default_identity(), {"ls-tree", "-r", "--name-only", "-z", "HEAD"});
  if (!listed) return std::unexpected(listed.error());
  std::string_view rest = listed->out;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    const std::string_view piece = rest.substr(0, nul);
    // The last piece may lack its NUL; emptying `rest` then ends the loop.
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    if (piece.empty()) continue;
    if (auto module_path = strip_published_directory(settings, text::to_utf8_lossy(std::string(piece)))) {
      known.insert(std::move(*module_path));
    }
  }
  return known;
}

}  // namespace kavro::module_git
