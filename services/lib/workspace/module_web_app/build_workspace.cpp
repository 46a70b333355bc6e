/*
 * Carries a Web App build from a map of paths to contents through to the generation named in
 * `active.json`. The path and output checks decide what a build may contain, staging writes the
 * files and syncs them before their directories, and activation renames a finished directory into
 * place before switching the record that names it. Work on disk goes through directory handles
 * opened one segment at a time, and failures come back as texts with a common prefix. A failed
 * staging leaves what it has written so far in place.
 */
#include "module_web_app/build_workspace.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include "crypto/sha256.hpp"
#include "crypto/sha256_stream.hpp"
#include "fs/atomic_file_write.hpp"
#include "fs/dir_fd.hpp"
#include "fs/directory_chain.hpp"
#include "fs/file_fd.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "request/request_session.hpp"
#include "text/plain_segments.hpp"
#include "text/split.hpp"
#include "text/utf8.hpp"

namespace kavro::module_web_app {
namespace {

constexpr std::size_t kMaxBuildPathBytes = 4096;
// 1 MiB, inclusive: a document of exactly this size still passes.
constexpr std::size_t kMaxWebAppDocumentBytes = 1048576;
// Tries for a free temporary name before the activation gives up.
constexpr int kActivationNameAttempts = 16;

std::unexpected<std::string> workspace_failure(std::string_view text) {
  return std::unexpected(std::string("build_web_app: ") + std::string(text));
}

// Feeds the length as eight big-endian bytes whatever the host's byte order, so 258 becomes six
// zero bytes, then 1 and 2. Changing the width or order changes every digest built on it.
void feed_length(crypto::Sha256Stream& digest, std::uint64_t length) {
  std::array<char, 8> be{};
  for (int i = 7; i >= 0; --i) {
    be[static_cast<std::size_t>(i)] = static_cast<char>(length & 0xFF);
    length >>= 8;
  }
  digest.update(std::string_view(be.data(), be.size()));
}

// Works depth first: each child directory is synced before the directory that holds it, and `dir`
// itself comes last. The first failure ends the walk.
std::expected<void, std::string> sync_staged_tree(const fs::DirFd& dir) {
  auto names = fs::list_names(dir);
  if (!names) {
    return workspace_failure(names.error().stage == fs::ListNamesError::Stage::kOpen ? "cannot read staged directory"
                                                                                     : "cannot read staged entry");
  }
  for (const auto& name : *names) {
    auto st = fs::status_at(dir, name);
    if (!st || !st->has_value()) return workspace_failure("cannot inspect staged entry");
    // Only directories are synced here. The contents of files must already have been synced by
    // whoever wrote them, as stage_file_map does.
    if (!S_ISDIR((*st)->st_mode)) continue;
    auto child = fs::open_directory_at(dir, name);
    if (!child) return workspace_failure("cannot read staged directory");
    if (auto synced = sync_staged_tree(*child); !synced) return synced;
  }
  if (!fs::sync_directory(dir)) return workspace_failure("cannot persist build directory");
  return {};
}

// Opens (creating what is missing) the directory that will hold `path`'s
// last segment; the path was validated, so every segment is a plain name.
// The result is `root` itself or `holder`, which keeps the opened handle.
std::expected<const fs::DirFd*, std::string> open_staging_parent(const fs::DirFd& root,
                                                                 const std::vector<std::string_view>& segments,
                                                                 fs::DirFd& holder) {
  const fs::DirFd* current = &root;
  // Stops before the last segment: "a/b/c.js" opens `a`, then `b`, and leaves "c.js" to the
  // caller. A single segment skips the loop and returns `root`.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    const std::string name(segments[i]);
    auto st = fs::status_at(*current, name);
    if (!st) return workspace_failure("cannot stage build directory");
    if (!st->has_value()) {
      // EEXIST is accepted because the directory may have appeared after the status call; the open
      // below then decides whether it is usable.
      if (auto made = fs::create_directory_at(*current, name, 0777); !made && made.error().os_error != EEXIST) {
        return workspace_failure("cannot stage build directory");
      }
    }
    auto next = fs::open_directory_at(*current, name);
    if (!next) return workspace_failure("cannot stage build directory");
    // `current` may already point at `holder`, so the next directory has to be opened before this
    // assignment replaces the handle. The caller must keep `holder` alive as long as it uses the
    // result.
    holder = std::move(*next);
    current = &holder;
  }
  return current;
}

}  // namespace

// An empty chain gives "/"; keys "a" and "b" give "/modules/a/modules/b/". Keys are inserted as
// they are, without escaping.
std::string module_web_app_path(const registry::ModuleChain& chain) {
  std::string path = "/";
  for (const auto& entry : chain) path += "modules/" + entry.key + "/";
  return path;
}

std::string module_web_app_path(const request::RequestSession& session) { return module_web_app_path(session.chain); }

std::filesystem::path join_path3(const std::filesystem::path& base, std::string_view first, std::string_view second,
                                 std::string_view third) {
  return base / first / second / third;
}

// Walks down from "/" and creates what is missing. Directories that already exist keep their mode;
// only those created here are set to 0700.
std::expected<void, std::string> ensure_private_artifact_dir(std::string_view path) {
  if (path.empty() || path.front() != '/') return workspace_failure("host artifact directory must be absolute");
  std::vector<std::string_view> components;
  for (auto part : text::split_at(path.substr(1), '/')) {
    if (part == "..") return workspace_failure("host artifact directory must be absolute");
    // Empty and "." parts are dropped, so "/a//./b/" walks `a` and then `b`, and "/" alone
    // succeeds without creating anything.
    if (!part.empty() && part != ".") components.push_back(part);
  }
  auto current = fs::open_directory("/");
  if (!current) return workspace_failure("cannot inspect artifact directory");
  for (auto part : components) {
    const std::string name(part);
    auto st = fs::status_at(*current, name);
    if (!st) return workspace_failure("cannot inspect artifact directory");
    if (st->has_value() && !S_ISDIR((*st)->st_mode)) {
      return workspace_failure("artifact path is not an ordinary directory");
    }
    if (!st->has_value()) {
      // Unlike in open_staging_parent, EEXIST is a failure here: only a directory this call made
      // itself may have its mode changed.
      if (!fs::create_directory_at(*current, name, 0777)) return workspace_failure("cannot create artifact directory");
      auto created = fs::open_directory_at(*current, name);
      // The mode given at creation is subject to the umask, so it is set explicitly through the
      // opened handle.
      if (!created || !fs::set_directory_mode(*created, 0700)) {
        return workspace_failure("cannot protect artifact directory");
      }
      current = std::move(created);
      continue;
    }
    auto next = fs::open_directory_at(*current, name);
    if (!next) {
      // Replaced by a link or file since it was examined.
      return workspace_failure(next.error().os_error == ELOOP || next.error().os_error == ENOTDIR
                                   ? "artifact path is not an ordinary directory"
                                   : "cannot inspect artifact directory");
    }
    current = std::move(next);
  }
  return {};
}

bool is_valid_build_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxBuildPathBytes) return false;
  // The explicit length 4 is needed because the set starts with a NUL, which would otherwise end
  // the string at once and leave nothing to search for.
  if (path.find_first_of(std::string_view("\0#?\\", 4)) != std::string_view::npos) return false;
  return text::has_plain_segments(path);
}

// Each path and content is preceded by its length, so bytes cannot shift between them unnoticed:
// {"ab": "c"} and {"a": "bc"} join to the same text but hash differently. The result also depends
// on the map's iteration order.
std::string file_map_sha256(const WebAppFiles& files) {
  crypto::Sha256Stream digest;
  for (const auto& [path, content] : files) {
    feed_length(digest, path.size());
    digest.update(path);
    feed_length(digest, content.size());
    digest.update(content);
  }
  return crypto::hex_lower(digest.finish());
}

// Paths are checked one by one as they are written, so an invalid path can fail the call after
// earlier files were staged.
std::expected<void, std::string> stage_file_map(const std::filesystem::path& dir, const WebAppFiles& files) {
  auto root = fs::open_or_create_path_nofollow(dir, 0777);
  if (!root) return workspace_failure("cannot stage build files");
  for (const auto& [path, content] : files) {
    if (!is_valid_build_path(path)) return workspace_failure("invalid build path");
    const auto segments = text::split_at(path, '/');
    fs::DirFd holder;
    auto parent = open_staging_parent(*root, segments, holder);
    if (!parent) return std::unexpected(parent.error());
    // Exclusive creation fails if the name exists, so `dir` must not already hold any of these
    // files.
    auto file = fs::create_exclusive_at(**parent, segments.back(), 0600);
    if (!file) return workspace_failure("cannot stage build file");
    if (!fs::write_all(*file, content) || !fs::sync_file(*file)) return workspace_failure("cannot persist build file");
    file->close();
  }
  // Directories are synced once, after the last file, so that every new entry is covered.
  return sync_staged_tree(*root);
}

std::expected<void, std::string> sync_staged_directories(const std::filesystem::path& dir) {
  auto root = fs::open_directory(dir);
  if (!root) return workspace_failure("cannot read staged directory");
  return sync_staged_tree(*root);
}

std::string versioned_asset_prefix(std::string_view generation) {
  return "__web_app/" + std::string(generation) + "/assets/";
}

// "config.js" is reserved only at the top, whereas ".env", ".env.local" or ".kavro" is reserved as
// a segment at any depth; ".environment" is not. Under "__web_app/", only the assets of the given
// generation are allowed, so "__web_app/g1/assets/x.js" is reserved when the generation is "g2".
bool is_reserved_host_path(std::string_view path, std::string_view generation) {
  if (path == "config.js") return true;
  for (auto segment : text::split_at(path, '/')) {
    if (segment == ".env" || segment.starts_with(".env.") || segment == ".kavro") return true;
  }
  return path.starts_with("__web_app/") && !path.starts_with(versioned_asset_prefix(generation));
}

// Checks run from path form to content, and the first failure decides the text. The map is only
// read, so a rejected build leaves nothing to undo.
std::expected<void, std::string> check_build_output(const WebAppFiles& output, std::string_view generation) {
  for (const auto& entry : output) {
    if (!is_valid_build_path(entry.first)) return workspace_failure("invalid output path");
  }
  const auto index = output.find("index.html");
  if (index == output.end()) return workspace_failure("build produced no index.html");
  const std::string& document = index->second;
  if (document.empty() || document.size() > kMaxWebAppDocumentBytes) {
    return workspace_failure("invalid Web App document");
  }
  if (!text::is_valid_utf8(document)) return workspace_failure("Web App document is not UTF-8");
  const std::string assets = versioned_asset_prefix(generation);
  bool has_script = false;
  // Paths sharing a prefix stand together in the sorted map, so the scan starts at the first
  // candidate and ends at the first path without the prefix.
  for (auto it = output.lower_bound(assets); it != output.end() && it->first.starts_with(assets); ++it) {
    if (it->first.ends_with(".js")) has_script = true;
  }
  // The document only has to contain the prefix somewhere; it need not name the script that was
  // found.
  if (document.find(assets) == std::string::npos || !has_script) {
    return workspace_failure("Vite output must retain the host's versioned asset directory");
  }
  for (const auto& entry : output) {
    if (is_reserved_host_path(entry.first, generation)) {
      return workspace_failure("build output contains a reserved host path");
    }
  }
  return {};
}

// Publishes in two steps: the directory `ready` becomes `generation` inside the build directory,
// then "active.json" is replaced to name it. In this order the record never names a generation
// that has not been moved in. If a later step fails, the moved directory stays, and another call
// with the same generation fails at the first rename.
std::expected<void, std::string> activate_generation(const std::filesystem::path& module_build_dir,
                                                     const std::filesystem::path& ready, std::string_view generation) {
  const std::string& build_dir_text = module_build_dir.native();
  const std::string& ready_text = ready.native();
  // A path handed to the system as a C string ends at its first NUL, so such names are refused
  // before they could point elsewhere.
  if (build_dir_text.find('\0') != std::string::npos || ready_text.find('\0') != std::string::npos ||
      generation.find('\0') != std::string_view::npos) {
    return workspace_failure("cannot publish completed Web App");
  }
  auto build_dir = fs::open_path_nofollow(module_build_dir);
  auto ready_parent = fs::open_path_nofollow(ready.parent_path());
  if (!build_dir || !ready_parent || !ready.has_filename()) {
    return workspace_failure("cannot publish completed Web App");
  }
  if (!fs::rename_at(*ready_parent, ready.filename().native(), *build_dir, generation, fs::RenameMode::kNoReplace)) {
    return workspace_failure("cannot publish completed Web App");
  }
  // Makes the new directory entry durable before any record can refer to it.
  if (!fs::sync_directory(*build_dir)) return workspace_failure("cannot persist completed Web App");

  std::optional<fs::FileFd> temp;
  std::string temp_name;
  for (int attempt = 0; attempt < kActivationNameAttempts && !temp; ++attempt) {
    temp_name = ".tmp" + fs::random_name_suffix();
    auto created = fs::create_exclusive_at(*build_dir, temp_name, 0600);
    if (created) {
      temp = std::move(*created);
    } else if (created.error().os_error != EEXIST) {
      // Only a name collision is worth another try; any other error would likely repeat, so the
      // loop ends with `temp` empty.
      break;
    }
  }
  if (!temp) return workspace_failure("cannot stage activation");
  // The temporary file goes on every failure until the rename took it.
  const auto abandon = [&](std::string_view text) {
    temp->close();
    (void)fs::remove_file_at(*build_dir, temp_name);
    return workspace_failure(text);
  };
  const std::string record = json::write_compact(
      json::Value::object({json::Member{"generation", json::Value::string(std::string(generation))}}));
  if (!fs::write_all(*temp, record)) return abandon("cannot write activation");
  // The contents must reach the disk before the rename, or a crash could leave "active.json" in
  // place with its text missing.
  if (!fs::sync_file(*temp)) return abandon("cannot persist activation");
  temp->close();
  // The rename swaps the record in one step, so a reader finds either the previous record or the
  // complete new one.
  if (!fs::rename_at(*build_dir, temp_name, *build_dir, "active.json", fs::RenameMode::kReplace)) {
    (void)fs::remove_file_at(*build_dir, temp_name);
    return workspace_failure("activation failed; previous Web App remains selected");
  }
  // The new record is already visible at this point, so nothing is rolled back. The distinct text
  // tells the caller that only survival across a crash is uncertain.
  if (!fs::sync_directory(*build_dir)) {
    return workspace_failure(
        "activation_visible_durability_unknown: inspect the existing Web App URL; do not assume activation failed");
  }
  return {};
}

}  // namespace kavro::module_web_app
