/*
 * Walks the nested system/modules folders below a module root with an explicit stack and judges
 * each child before listing it. A child's configured identity selects its files in the state
 * directory: a central record used as fallback, and the captured release descriptor from which its
 * prior tree is built. The layout on disk, the recorded layout and the captured one are checked
 * along the way, and the first refusal ends the whole walk with an error. Nothing is written here,
 * so a caller can run the walk purely as a check.
 */
#include "module_refresh/children/child_discovery.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "deployment/release_package.hpp"
#include "fs/dir_fd.hpp"
#include "json/reader.hpp"
#include "module_git/official_repository.hpp"
#include "repo/module_layout.hpp"
#include "text/utf8.hpp"

namespace kavro::module_refresh::children {
namespace {

namespace stdfs = std::filesystem;
using module_refresh::PackageLayout;
using module_refresh::PriorTree;
using module_refresh::RefreshError;
using module_refresh::TreeDigests;

// A folder at this depth may hold no child module.
constexpr int kMaxChildDepth = 32;

// The first segments that moved under system/ besides the legacy folders.
constexpr std::string_view kRehomedTops[] = {"NOTICE", "LICENSE", "system-docs", "database-docs"};

// Takes the errno value as an argument, so nothing done while the message is built can change it.
std::unexpected<RefreshError> os_failure(std::string_view step, const stdfs::path& path, int number) {
  return std::unexpected(RefreshError::at(step, path, fs::Error::from_errno(number)));
}

// Configuration files and release descriptors are small; a larger file is
// not one of them.
constexpr std::uint64_t kSmallFileLimit = 16ULL << 20;

// Follows symlinks, so a dangling link counts as absent, and so does a path whose stat fails for
// another reason.
bool exists_following(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Works on the path text alone, without touching the disk. The conversion to UTF-8 is lossy, so
// files are opened through the directory path and not through the label.
std::string label_of(const stdfs::path& module_root, const stdfs::path& path) {
  return text::to_utf8_lossy(path.lexically_relative(module_root).generic_string());
}

// A source root that is present decides alone. Only when it is empty does the repository address
// decide, through the kind official_module_kind gives it.
bool is_core_release(const deployment::ReleaseDescriptor& release) {
  const auto& source = release.specification.manifest.source;
  if (source.root == "repo/modules/core") return true;
  return source.root.empty() && module_git::official_module_kind(source.repository) == std::string_view("core");
}

// The identity the child's configuration names, when it names one.
std::expected<std::optional<std::string>, RefreshError> child_identity(const stdfs::path& child) {
  const auto path = child / "system" / "module.config.json";
  auto bytes = module_refresh::read_optional_file(path, kSmallFileLimit);
  if (!bytes) return std::unexpected(bytes.error());
  // No configuration file means no identity, which is not an error: the child is then examined
  // without a prior tree.
  if (!*bytes) return std::nullopt;
  auto config = json::read(**bytes);
  if (!config) return std::unexpected(RefreshError{fmt::format("parse {}", path.string()), config.error().text()});
  const auto* configure = config->is_object() ? config->find("configure") : nullptr;
  const auto* module = configure != nullptr && configure->is_object() ? configure->find("module") : nullptr;
  // A missing object on the way, a missing name and a name that is not a string all count as
  // unnamed. Only a file that does not parse or a string that fails the check below is refused.
  if (module == nullptr || !module->is_string()) return std::nullopt;
  // The identity becomes a folder name under child-generations and a file name under child-trees,
  // so it is checked before a path is built from it.
  if (!is_valid_child_identity(module->as_string())) {
    return std::unexpected(RefreshError::plain("invalid child module identity"));
  }
  return module->as_string();
}

// The prior tree of a child placed from the core module, its layout
// brought to the one on disk.
std::expected<std::optional<PriorTree>, RefreshError> child_prior(const stdfs::path& child, const std::string& identity,
                                                                  const stdfs::path& state_dir) {
  const auto path = state_dir / "child-generations" / identity / "descriptor.json";
  auto bytes = module_refresh::read_optional_file(path, kSmallFileLimit);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::nullopt;
  auto release = deployment::read_release_descriptor(**bytes);
  if (!release) {
    return std::unexpected(
        RefreshError::plain(fmt::format("child {} descriptor: {}", identity, release.error().text())));
  }
  // The folder was chosen by identity, and the manifest inside must agree. Otherwise another
  // module's digests would serve as this child's base.
  if (release->specification.manifest.identity != identity) {
    return std::unexpected(RefreshError::plain(fmt::format("child {} descriptor identity differs", identity)));
  }
  if (!is_core_release(*release)) return std::nullopt;
  auto prior = prior_tree_of_release(*release);
  // A top-level declaration.json marks a release captured in the old layout. Its paths are moved
  // only when the child on disk has the declared layout.
  if (prior.files.contains("declaration.json")) {
    auto on_disk = repo::check_module_layout(child);
    if (on_disk.kind != repo::LayoutCheck::Kind::kDeclared)
      return std::unexpected(RefreshError::plain(on_disk.message));
    // Old and new paths may not stand side by side: moving NOTICE to system/NOTICE could land on
    // an entry that is already there and replace its digest.
    for (const auto& [path_in_release, digest] : prior.files) {
      if (path_in_release.starts_with("system/")) {
        return std::unexpected(RefreshError::plain(fmt::format("child {} captured layout is mixed", identity)));
      }
    }
    prior.files = rehome_legacy_paths(prior.files);
  }
  // Judged after the move, so an old capture is measured by its new paths. Here only kClean
  // passes.
  auto layout = module_refresh::classify_package_layout(module_refresh::paths_of(prior.files));
  if (layout.kind != PackageLayout::Kind::kClean) return std::unexpected(RefreshError::plain(layout.message));
  return prior;
}

std::expected<module_refresh::children::ChildTree, RefreshError> examine_child(const stdfs::path& module_root,
                                                                               const stdfs::path& child,
                                                                               const stdfs::path& state_dir) {
  ChildTree out;
  out.directory = child;
  out.label = label_of(module_root, child);
  const auto metadata = child / ".kavro";
  struct stat st {};
  // lstat does not follow links, so a symlink named .kavro is refused as well. A missing folder is
  // fine at this point; refresh_child creates it.
  if (::lstat(metadata.c_str(), &st) != 0) {
    if (errno != ENOENT) return os_failure("inspect", metadata, errno);
  } else if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(
        RefreshError::plain(fmt::format("child metadata {} must be a plain directory", metadata.string())));
  }
  auto identity = child_identity(child);
  if (!identity) return std::unexpected(identity.error());
  const auto own_record = metadata / "engine-tree.json";
  out.record = own_record;
  if (*identity) {
    // The child's own record wins. The central one is taken only when the own one is absent and
    // the central one exists; with neither, the path stays at the child's own place.
    const auto central = state_dir / "child-trees" / (**identity + ".json");
    if (!exists_following(own_record) && exists_following(central)) out.record = central;
    auto prior = child_prior(child, **identity, state_dir);
    if (!prior) return std::unexpected(prior.error());
    out.prior = std::move(*prior);
  }
  auto on_disk = repo::check_module_layout(child);
  // Only an invalid layout is refused here. child_prior asks for more, but only when it has to
  // move old paths.
  if (on_disk.kind == repo::LayoutCheck::Kind::kInvalidLayout) {
    return std::unexpected(
        RefreshError::plain(fmt::format("child {} module layout is mixed: {}", out.label, on_disk.message)));
  }
  auto record = module_refresh::read_tree_record(out.record);
  if (!record) return std::unexpected(record.error());
  // A child without a record passes. A recorded layout is refused only when mixed, a looser test
  // than the kClean demanded of a captured release.
  if (*record) {
    auto layout = module_refresh::classify_package_layout(module_refresh::paths_of((*record)->files));
    if (layout.kind == PackageLayout::Kind::kMixed) {
      return std::unexpected(
          RefreshError::plain(fmt::format("child {} recorded layout is mixed: {}", out.label, layout.message)));
    }
  }
  return out;
}

}  // namespace

// Bytes from 0x80 up pass, so UTF-8 names are allowed. The loop reads unsigned char because as
// negative signed values those bytes would fall below 0x20 and be refused. Dots inside a name are
// fine: "a..b" passes, ".." does not.
bool is_valid_child_identity(std::string_view identity) {
  if (identity.empty() || identity == "." || identity == "..") return false;
  for (unsigned char c : identity) {
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

module_refresh::PriorTree prior_tree_of_release(const deployment::ReleaseDescriptor& release) {
  const auto& manifest = release.specification.manifest;
  PriorTree prior;
  prior.commit = manifest.source.commit;
  for (const auto* list : {&manifest.schema, &manifest.repo}) {
    // The repo list is read second, so for a path in both lists its digest replaces the one from
    // schema.
    for (const auto& payload : *list) prior.files.insert_or_assign(payload.path, payload.sha256);
  }
  return prior;
}

module_refresh::TreeDigests rehome_legacy_paths(const module_refresh::TreeDigests& files) {
  TreeDigests out;
  for (const auto& [path, digest] : files) {
    // Without a slash, find gives npos and substr takes the whole path, so NOTICE is its own first
    // segment; system-docs/a.md gives system-docs.
    const std::string_view first = std::string_view(path).substr(0, path.find('/'));
    bool rehome = deployment::is_placeable_relative_path(path);
    for (auto top : kRehomedTops) rehome = rehome || first == top;
    out.insert_or_assign(rehome ? fmt::format("system/{}", path) : path, digest);
  }
  return out;
}

std::expected<std::vector<ChildTree>, module_refresh::RefreshError> discover_child_trees(
    const std::filesystem::path& module_root, const std::filesystem::path& state_dir) {
  std::vector<ChildTree> found;
  std::vector<std::pair<stdfs::path, int>> stack{{module_root, 0}};
  while (!stack.empty()) {
    // Moved into local values before pop_back destroys the element. References into the stack
    // would also break once children are pushed below.
    auto [directory, depth] = std::move(stack.back());
    stack.pop_back();
    const auto modules = directory / "system" / "modules";
    struct stat st {};
    // lstat shows a symlink as a link, so a linked modules folder fails the directory test below.
    // A missing folder just means that this module has no children.
    if (::lstat(modules.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return os_failure("inspect", modules, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
      return std::unexpected(
          RefreshError::plain(fmt::format("child module directory {} is not a plain directory", modules.string())));
    }
    auto dir = fs::open_directory(modules);
    if (!dir) {
      // The folder may vanish between lstat and the open; that counts as having no children too.
      if (dir.error().os_error == ENOENT) continue;
      return std::unexpected(RefreshError::at("read children at", modules, dir.error()));
    }
    auto names = fs::list_names(*dir);
    if (!names) return std::unexpected(RefreshError::at("read children at", modules, names.error().error));
    for (const auto& name : *names) {
      const auto path = modules / name;
      auto entry = fs::status_at(*dir, name);
      if (!entry) return std::unexpected(RefreshError::at("inspect", path, entry.error()));
      if (!entry->has_value()) continue;
      const mode_t mode = (*entry)->st_mode;
      // Tested before the directory check, which would skip a link silently together with plain
      // files.
      if (S_ISLNK(mode)) {
        return std::unexpected(
            RefreshError::plain(fmt::format("child module {} is a symlink; left unchanged", path.string())));
      }
      if (!S_ISDIR(mode)) continue;
      // The root has depth 0 and its children are pushed with depth 1, so 32 levels fit. The error
      // comes when a folder at depth 32 holds a directory of its own here.
      if (depth >= kMaxChildDepth) {
        return std::unexpected(
            RefreshError::plain(fmt::format("module update exceeds 32 child levels at {}", path.string())));
      }
      // Examined before it is pushed, so the walk never descends into a refused child.
      auto child = examine_child(module_root, path, state_dir);
      if (!child) return std::unexpected(child.error());
      stack.emplace_back(path, depth + 1);
      // A parent is listed before the children nested in it, and refresh_module_trees works
      // through them in this order.
      found.push_back(std::move(*child));
    }
  }
  return found;
}

}  // namespace kavro::module_refresh::children
