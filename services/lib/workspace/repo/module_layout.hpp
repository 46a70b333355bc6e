#pragma once
// Whether a directory holds a module source tree of the current layout:
// exactly one declaration, at system/declaration.json, and nothing but build
// output left in the top-level folders older layouts used. Schema apply,
// child placement, module creation and the web app build run it before they
// trust a tree.

#include <filesystem>
#include <string>

namespace kavro::repo {

struct LayoutCheck {
  enum class Kind { kDeclared, kNotDeclared, kInvalidLayout };
  Kind kind = Kind::kDeclared;
  // Empty for kDeclared; "no declaration.json"; or one of "declaration.json
  // is a symlink", "both declaration.json and system/declaration.json",
  // "declaration.json at the module root", "\tleftover <folder>/".
  std::string message;
};

// Never fails: errors on the declaration files count as absence, errors in a
// legacy folder make it left over. Reports the first problem only. No link is
// followed inside a legacy folder.
[[nodiscard]] LayoutCheck check_module_layout(const std::filesystem::path& module_dir);

}  // namespace kavro::repo
