/*
 * Finds pack tool declarations on disk in two ways: a scan that collects the member tools of the
 * installed packs, and a lookup of one tool by name. Both gather candidates from each pack's tools
 * folder, order them so that the outcome does not depend on listing order, and then read the file
 * through the no-follow reader and parse it. They differ when a file is unusable: the scan moves
 * on to the next pack with that name, while the lookup settles on the first path and does not fall
 * back.
 */
#include "pack/pack_tool_loader.hpp"

#include <algorithm>
#include <filesystem>
#include <tuple>

#include <fmt/format.h>

#include "capability_markdown/frontmatter.hpp"
#include "fs/dir_fd.hpp"
#include "fs/regular_file_read.hpp"
#include "fs/relative_open.hpp"
#include "pack/pack_folder.hpp"
#include "text/utf8.hpp"

namespace kavro::pack {
namespace {

std::optional<fs::DirFd> open_module_folder(std::string_view module_root, std::string_view relative) {
  auto dir = fs::open_below_nofollow(std::filesystem::path(module_root), relative);
  if (!dir) return std::nullopt;
  return std::move(*dir);
}

std::optional<std::string> read_declaration_at(const fs::DirFd& dir, std::string_view name) {
  auto bytes = fs::read_whole_regular_file_at(dir, name, kDeclarationFileMax);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// The stem of a well-named declaration file ("<lower_snake>.md", not README).
std::optional<std::string> declaration_stem(std::string_view file_name) {
  // The last dot decides, so `a.b.md` has the stem `a.b`. The npos test matters: npos + 1 wraps to
  // 0, and a file called just `md` would otherwise pass as having the extension `md`. A dot at 0,
  // as in `.md`, would leave an empty stem.
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  if (file_name.substr(dot + 1) != "md") return std::nullopt;
  const auto stem = file_name.substr(0, dot);
  if (!capability_markdown::is_lower_snake_name(stem) || stem == "readme") return std::nullopt;
  return std::string(stem);
}

// `path` is relative to the module root. `owner` points into the caller's InstalledPacks, so a
// candidate must not outlive it.
struct Candidate {
  std::string id;
  std::string stem;
  std::filesystem::path path;
  std::string audience;
  const pack::InstalledPack* owner = nullptr;
};

// Replaces the audience the file declares with the effective one, so callers do not see the
// declared value.
PackToolDeclaration pack_declaration(std::string_view id, capability_markdown::DeclaredTool tool,
                                     std::string audience) {
  tool.audience = std::move(audience);
  return PackToolDeclaration{fmt::format("system/packs/{}/tools/", id), std::move(tool)};
}

}  // namespace

// Splits at the last slash: `a/b/c.md` opens the folder `a/b` and reads `c.md`, and a path without
// a slash passes an empty folder. The bytes are not checked for UTF-8 here; both loaders do that
// themselves.
std::optional<std::string> read_module_file_nofollow(std::string_view module_root, std::string_view relative) {
  const auto slash = relative.rfind('/');
  const auto folder = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
  const auto name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  auto dir = open_module_folder(module_root, folder);
  if (!dir) return std::nullopt;
  auto bytes = fs::read_whole_regular_file_at(*dir, name, kDeclarationFileMax);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

PackToolScan load_tool_declarations(const pack::InstalledPacks& packs, std::string_view module_root,
                                    const std::set<std::string, std::less<>>& held) {
  PackToolScan scan;
  if (!packs.available) return scan;
  std::vector<Candidate> candidates;
  for (const auto& entry : packs.packs) {
    if (entry.name.empty()) continue;
    auto folder = pack::pack_directory(module_root, entry.id);
    if (!folder) continue;
    const auto tools_folder = *folder + "/tools";
    auto dir = open_module_folder(module_root, tools_folder);
    if (!dir) continue;
    auto names = fs::list_names(*dir);
    if (!names) continue;
    for (const auto& file_name : *names) {
      auto stem = declaration_stem(file_name);
      if (!stem) continue;
      // Recorded before the file is read, so unreadable, held and non-member files count as seen
      // too. Files of packs without a name do not, as those packs were skipped above.
      scan.seen.insert(*stem);
      auto text = read_declaration_at(*dir, file_name);
      if (!text) continue;
      auto audience = pack::effective_tool_audience(entry, *stem, capability_markdown::pack_screen_audience(*text));
      // Filtering before the names are shared out means a tool hidden in one pack does not block a
      // member tool of the same name in another.
      if (audience != "member" || held.contains(*stem)) continue;
      candidates.push_back(
          Candidate{entry.id, *stem, std::filesystem::path(tools_folder) / file_name, std::move(audience), &entry});
    }
  }
  // Ordering by id first is what makes the lowest id win a shared name below; it also fixes the
  // order of `scan.tools`.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.id, a.stem, a.path, a.audience) < std::tie(b.id, b.stem, b.path, b.audience);
  });
  std::set<std::string, std::less<>> taken;
  for (auto& candidate : candidates) {
    if (taken.contains(candidate.stem)) continue;
    auto text = read_module_file_nofollow(module_root, candidate.path.string());
    if (!text || !text::is_valid_utf8(*text)) continue;
    auto parsed = capability_markdown::parse_tool_declaration(candidate.stem, *text);
    if (!parsed) continue;
    // A name is taken only once its file has parsed. If packs `a` and `b` both hold `find.md` and
    // the one in `a` does not parse, the one in `b` is used.
    taken.insert(candidate.stem);
    scan.tools.push_back(pack_declaration(candidate.id, std::move(*parsed), std::move(candidate.audience)));
  }
  return scan;
}

// Unlike the scan, this keeps packs without a name as candidates, so that such a pack can answer
// "withheld" and not be passed over. `name` is checked before it becomes part of a file name.
PackToolLookup load_tool_declaration(const pack::InstalledPacks& packs, std::string_view module_root,
                                     std::string_view name, bool is_admin) {
  PackToolLookup lookup;
  if (!packs.available || !capability_markdown::is_lower_snake_name(name) || packs.packs.empty()) return lookup;
  const auto file_name = fmt::format("{}.md", name);
  std::vector<Candidate> candidates;
  for (const auto& entry : packs.packs) {
    auto folder = pack::pack_directory(module_root, entry.id);
    if (!folder) continue;
    const auto tools_folder = *folder + "/tools";
    auto dir = open_module_folder(module_root, tools_folder);
    if (!dir) continue;
    auto status = fs::status_at(*dir, file_name);
    if (!status || !*status || !S_ISREG((*status)->st_mode)) continue;
    // The audience stays empty here; it is worked out below for the winning candidate alone.
    candidates.push_back(
        Candidate{entry.id, std::string(name), std::filesystem::path(tools_folder) / file_name, {}, &entry});
  }
  if (candidates.empty()) return lookup;
  const auto first = std::min_element(candidates.begin(), candidates.end(),
                                      [](const Candidate& a, const Candidate& b) { return a.path < b.path; });
  if (first->owner->name.empty()) {
    lookup.kind = PackToolLookup::Kind::kWithheld;
    return lookup;
  }
  auto text = read_module_file_nofollow(module_root, first->path.string());
  // Returns with the kind still kAbsent, even if another pack has a usable file of that name.
  if (!text || !text::is_valid_utf8(*text)) return lookup;
  auto audience =
      pack::effective_tool_audience(*first->owner, first->stem, capability_markdown::pack_screen_audience(*text));
  auto parsed = capability_markdown::parse_tool_declaration(name, *text);
  // An administrator skips the audience test but not the parse. Both refusals give the same kind,
  // so the caller cannot tell which one applied.
  if ((!is_admin && audience != "member") || !parsed) {
    lookup.kind = PackToolLookup::Kind::kWithheld;
    return lookup;
  }
  lookup.kind = PackToolLookup::Kind::kFound;
  lookup.found = pack_declaration(first->id, std::move(*parsed), std::move(audience));
  return lookup;
}

}  // namespace kavro::pack
