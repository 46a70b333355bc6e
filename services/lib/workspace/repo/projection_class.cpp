/*
 * Classifies a path by running ordered text rules over its lower-cased form, where the first match
 * wins. projection_exclusion works on whole segments for most rules and on the end of the path for
 * the last few. Moving a rule changes the class of paths that match several, and with it the
 * per-class storage counts. ensure_not_excluded turns every class but kCanonical into an error.
 */
#include "repo/projection_class.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "text/ascii.hpp"

namespace kavro::repo {
namespace {

// Build and tool output that a module tree may hold but never publishes.
constexpr std::array<std::string_view, 12> kBuildOutput = {
    "dist",        ".vite",        "target",       ".kavro",        ".pnpm-store",      "dist-verify",
    ".playwright", "node_modules", "test-results", "e2e-artifacts", ".kavro-placement", "playwright-report",
};

// Gives at least one piece even for an empty path, so segments[0] below exists. "a//b" gives "a",
// "" and "b". The views point into the caller's text.
std::vector<std::string_view> split_all(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// The slash test makes "system/.env" match ".env" but not "my.env".
bool is_or_ends_with_segment(std::string_view path, std::string_view name) {
  return path == name ||
         (path.size() > name.size() && path.ends_with(name) && path[path.size() - name.size() - 1] == '/');
}

}  // namespace

ProjectionClass projection_exclusion(std::string_view given) {
  if (given.empty()) return ProjectionClass::kOtherExcluded;
  // The database keys a file by its lower-cased path: ".ENV" is the key of
  // ".env", so every rule sees the path folded.
  const std::string path = text::ascii_lower(given);
  auto segments = split_all(path);
  auto any = [&](auto pred) { return std::any_of(segments.begin(), segments.end(), pred); };
  // First of the rules, so "node_modules/x/.git/config" is git metadata, not build output.
  if (any([](std::string_view s) { return s == ".git"; })) return ProjectionClass::kGitMetadata;
  for (std::string_view prefix :
       {std::string_view("database/snapshots"), std::string_view("system/database/snapshots")}) {
    if (path == prefix || (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/')) {
      return ProjectionClass::kDatabaseSnapshots;
    }
  }
  if (any([](std::string_view s) { return s == "surrealdb-data-rocksdb"; })) return ProjectionClass::kDatabaseData;
  // Matches at any depth and before the child module rule: "modules/a/dist/x" is build output,
  // "modules/a/src/x" is kOtherExcluded.
  if (any([](std::string_view s) {
        return std::find(kBuildOutput.begin(), kBuildOutput.end(), s) != kBuildOutput.end();
      })) {
    return ProjectionClass::kBuildOutput;
  }
  // Child modules are projected as modules of their own.
  if (segments[0] == "modules" || (segments.size() >= 2 && segments[0] == "system" && segments[1] == "modules")) {
    return ProjectionClass::kOtherExcluded;
  }
  if (is_or_ends_with_segment(path, ".ds_store") || is_or_ends_with_segment(path, ".env")) {
    return ProjectionClass::kOtherExcluded;
  }
  if (path.ends_with('~') || path.ends_with(".tmp")) return ProjectionClass::kOtherExcluded;
  return ProjectionClass::kCanonical;
}

std::expected<void, RepoCommitError> ensure_not_excluded(std::string_view path) {
  if (projection_exclusion(path) != ProjectionClass::kCanonical) {
    // The error carries the path as given, not its lower-cased form.
    return std::unexpected(RepoCommitError::excluded_path(std::string(path)));
  }
  return {};
}

}  // namespace kavro::repo
