#pragma once
// Pack tool declarations read straight from disk, for callers the database
// projection cannot serve (a member whose grants hide a pack's files, a
// module not yet reconciled). Every folder and file is opened through the
// safe file layer: no link is followed at any level.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "capability_markdown/declared_tool.hpp"
#include "pack/installed_packs.hpp"

namespace kavro::pack {

// The most bytes a declaration file may have.
inline constexpr std::uint64_t kDeclarationFileMax = 1'048'576;

struct PackToolDeclaration {
  std::string dir;                         // "system/packs/<id>/tools/"
  capability_markdown::DeclaredTool tool;  // its audience is the effective one
};

struct PackToolScan {
  std::vector<PackToolDeclaration> tools;
  std::set<std::string, std::less<>> seen;  // every well-named file found, whatever became of it
};

struct PackToolLookup {
  enum class Kind { kAbsent, kWithheld, kFound };
  Kind kind = Kind::kAbsent;
  std::optional<PackToolDeclaration> found;
};

// The member tools of every installed pack with a name (effective audience
// exactly "member"), skipping names in `held`; one per name, the pack whose
// id sorts first winning. Never fails: what cannot be used is passed over.
[[nodiscard]] PackToolScan load_tool_declarations(const pack::InstalledPacks& packs, std::string_view module_root,
                                                  const std::set<std::string, std::less<>>& held);

// One pack tool by name: the installed pack whose file path sorts first;
// withheld when that pack has no install name, the caller is not an
// administrator and the effective audience is not "member", or the file does
// not parse; absent when no pack has a readable file of that name.
[[nodiscard]] PackToolLookup load_tool_declaration(const pack::InstalledPacks& packs, std::string_view module_root,
                                                   std::string_view name, bool is_admin);

// The whole file at a module-relative path, opened one component at a time
// without following a link, at most kDeclarationFileMax bytes; nothing on
// any failure.
[[nodiscard]] std::optional<std::string> read_module_file_nofollow(std::string_view module_root,
                                                                   std::string_view relative);

}  // namespace kavro::pack
