#pragma once
// The kernel schema as a module template holds it on disk: its `.surql`
// files in the order the schema-sync tool applies them, with the module's
// root folder put in for the template variable. What provisioning a module
// database from a template (and the fixtures that do the same) reads.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/lib_error.hpp"

namespace kavro::kernel {

inline constexpr std::string_view kModuleRootPlaceholder = "${MODULE_ROOT}";

// One kernel file: its path relative to the schema folder ("020_tables/user.surql")
// and its text, the module root already in place.
struct KernelSourceFile {
  std::string path;
  std::string text;
};

// Every `.surql` file below `schema_dir`, in ascending byte order of the
// relative path, each `${MODULE_ROOT}` replaced by `module_root`. Other
// regular files are passed over. A config error, naming the entry, when the
// folder cannot be opened or read, or when it holds a symbolic link or any
// other entry that is neither a folder nor a regular file: a link could
// point the schema at files outside the template.
[[nodiscard]] std::expected<std::vector<KernelSourceFile>, error::LibError> read_kernel_source(
    const std::filesystem::path& schema_dir, std::string_view module_root);

// `text` with every `${MODULE_ROOT}` replaced by `module_root` (a root that
// itself holds the placeholder is not expanded again).
[[nodiscard]] std::string with_module_root(std::string text, std::string_view module_root);

}  // namespace kavro::kernel
