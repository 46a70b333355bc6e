/*
 * Judges a module tree by two declaration paths first and its legacy folders second, returning at
 * the first problem found. check_module_layout takes file types from lstat, so a symlinked
 * declaration is told apart from a regular one. left_over then walks a legacy folder through
 * directory handles with a stack of its own instead of recursion. Only snapshots below database is
 * ever descended; elsewhere one unexpected entry settles the answer.
 */
#include "repo/module_layout.hpp"

#include <sys/stat.h>

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fs/dir_fd.hpp"

namespace kavro::repo {
namespace {

// The top-level folders of older layouts, in the order they are reported.
constexpr std::array<std::string_view, 8> kLegacyFolders = {
    "cortex", "database", "tools", "techniques", "templates", "web-app", "e2e", "extensions",
};

// Build and tool output that may remain in a legacy folder.
constexpr std::array<std::string_view, 11> kTolerated = {
    "dist",        ".env",         ".vite",        "target",        "dist-verify",       ".pnpm-store",
    ".playwright", "node_modules", "test-results", "e2e-artifacts", "playwright-report",
};

bool tolerated(std::string_view name) {
  for (auto t : kTolerated) {
    if (name == t) return true;
  }
  // The list holds the exact name ".env"; this prefix adds variants such as ".env.local", while
  // ".envrc" matches neither.
  return name.starts_with(".env.");
}

// nullopt covers every lstat failure, not only a missing path, which is how an unreadable
// declaration ends up counted as absent.
std::optional<struct stat> lstat_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool is_regular(const std::filesystem::path& p) {
  auto st = lstat_of(p);
  return st && S_ISREG(st->st_mode);
}

bool is_link(const std::filesystem::path& p) {
  auto st = lstat_of(p);
  return st && S_ISLNK(st->st_mode);
}

// True when the legacy folder `name` still holds something other than
// tolerated output (or, for database, snapshot files).
bool left_over(const std::filesystem::path& module_dir, std::string_view name) {
  auto path = module_dir / name;
  struct stat followed {};
  if (::stat(path.c_str(), &followed) != 0) return false;  // missing, or a dangling link
  auto own = lstat_of(path);
  if (!own) return false;
  if (!S_ISDIR(own->st_mode)) return true;  // a file, or a link even to a directory

  auto top = fs::open_directory(path);
  if (!top) return true;
  bool database = name == "database";
  bool kept = false;  // a snapshot file or a tolerated entry was met
  std::vector<std::pair<fs::DirFd, std::string>> stack;
  stack.emplace_back(std::move(*top), std::string());
  while (!stack.empty()) {
    // The pair is moved out before the pop because the loop below pushes onto the same vector,
    // which may reallocate and would invalidate a reference into it.
    auto [dir, relative] = std::move(stack.back());
    stack.pop_back();
    auto names = fs::list_names(dir);
    if (!names) return true;
    for (const auto& entry : *names) {
      auto st = fs::status_at(dir, entry);
      if (!st || !st->has_value()) return true;
      mode_t mode = (*st)->st_mode;
      // Tested before the tolerated names, so a link called node_modules still makes the folder
      // left over.
      if (S_ISLNK(mode)) return true;
      if (tolerated(entry)) {
        kept = true;
        continue;
      }
      std::string rel = relative.empty() ? entry : relative + "/" + entry;
      // rel is relative to the legacy folder: database/snapshots/a/b gives "snapshots/a/b" and is
      // accepted, whereas "snapshots-old" fails both tests and falls to the return below.
      if (database && (rel == "snapshots" || rel.starts_with("snapshots/"))) {
        if (S_ISDIR(mode)) {
          auto child = fs::open_directory_at(dir, entry);
          if (!child) return true;
          stack.emplace_back(std::move(*child), std::move(rel));
        } else if (S_ISREG(mode)) {
          kept = true;
        } else {
          return true;
        }
        continue;
      }
      return true;
    }
  }
  // Reaching the end means nothing objectionable was met, yet an empty folder, or a snapshots tree
  // without files, leaves kept false and still counts as left over.
  return !kept;
}

}  // namespace

LayoutCheck check_module_layout(const std::filesystem::path& module_dir) {
  using Kind = LayoutCheck::Kind;
  auto root_decl = module_dir / "declaration.json";
  auto system_decl = module_dir / "system" / "declaration.json";
  // Links go first: is_regular is false for a link, so without this test a symlinked declaration
  // would be reported as no declaration.
  if (is_link(root_decl) || is_link(system_decl)) return {Kind::kInvalidLayout, "declaration.json is a symlink"};
  bool root_declared = is_regular(root_decl);
  bool system_declared = is_regular(system_decl);
  if (root_declared && system_declared) {
    return {Kind::kInvalidLayout, "both declaration.json and system/declaration.json"};
  }
  if (root_declared) return {Kind::kInvalidLayout, "declaration.json at the module root"};
  // Returned before the legacy folders are looked at, so a tree with no declaration is
  // kNotDeclared whatever they hold.
  if (!system_declared) return {Kind::kNotDeclared, "no declaration.json"};
  for (auto folder : kLegacyFolders) {
    if (left_over(module_dir, folder)) return {Kind::kInvalidLayout, fmt::format("\tleftover {}/", folder)};
  }
  return {Kind::kDeclared, {}};
}

}  // namespace kavro::repo
