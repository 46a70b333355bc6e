#pragma once
// The files of one module of a release, as tree entries ready for
// import_hosted_tree: from a git checkout at a release commit (archived and
// unpacked into a private temporary folder), or from an unpacked release
// image without git metadata. Blocking.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/lib_error.hpp"
#include "fs/temp_tree.hpp"
#include "hosted_git/hosted_objects.hpp"

namespace kavro::hosted_git {

struct ExportedModuleTree {
  // Regular files only, sorted by path bytes, never empty. Mode "100755" when
  // any execute bit is set, else "100644".
  std::vector<HostedTreeEntry> entries;
  // The folder the entries point into when they came from a checkout; it goes
  // with everything in it when the result is dropped, so import the entries
  // while holding the result.
  std::optional<fs::TempTree> workspace;
};

// Db "release commit for <module> is not in this checkout" (before any
// temporary folder exists), "release image has no repo/modules/<module>",
// "release image repo/modules/<module> is empty", "release archive of
// <module> failed: <summary>", "release path is not utf-8"; Io for file-system
// failures and programs that cannot start. A module name that is not one plain
// path component is refused as missing from the image.
[[nodiscard]] std::expected<ExportedModuleTree, error::LibError> export_module_tree(const std::filesystem::path& source,
                                                                                    std::string_view module,
                                                                                    std::string_view commit);

// A failed command's standard error for a message: lossy UTF-8, no control
// characters, cut once 160 bytes are reached; "git failed" when nothing is left.
[[nodiscard]] std::string git_failure_summary(std::string_view bytes);

}  // namespace kavro::hosted_git
