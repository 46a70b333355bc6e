#pragma once
// What the library knows about the kernel schema every module database
// carries: the texts of the carried kernel files, the registry texts, the
// sorted list of every kernel path and the module_service seed text. The
// texts are compiled in from the module template's files.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace kavro::kernel {

// One carried kernel file: its path ("database/schema/" + relative path)
// and its text.
struct KernelSchemaFile {
  std::string_view path;
  std::string_view text;
};

// The 40 carried kernel files; their order carries no meaning.
extern const std::array<KernelSchemaFile, 40> KERNEL_SCHEMA_FILES;

// The registry texts in slot order: module_service (slots 1 and 2), the
// registry form of the account table, the home key, the root account
// events, the module table, the events on module and module_grant.
extern const std::array<std::string_view, 8> KERNEL_REGISTRY_TEXTS;

// Every kernel path relative to "database/schema", in ascending byte order
// (so binary search finds a path).
extern const std::array<std::string_view, 88> KERNEL_SCHEMA_PATHS;

// The module_service text, written as a seed file into every new child
// module; the same bytes as registry slots 1 and 2.
inline constexpr std::string_view MODULE_SERVICE_SCHEMA_PATH = "database/schema/020_tables/module_service.surql";
extern const std::string_view MODULE_SERVICE_SCHEMA;

// Whether `relative` (a path below "database/schema") is a kernel path.
[[nodiscard]] bool is_kernel_schema_path(std::string_view relative);

// A kernel file as this release ships it: its path relative to
// "database/schema" and the SHA-256 of its text (lower-case hex).
struct KernelShippedDigest {
  std::string_view path;
  std::string_view sha256;
};

// Every kernel file of the module template this library was built from, in
// ascending byte order of the path.
[[nodiscard]] std::span<const KernelShippedDigest> kernel_shipped_digests();

// Whether `text` is the text this release ships at `relative` (a path below
// "database/schema"): a module's kernel file nobody changed.
[[nodiscard]] bool is_shipped_kernel_text(std::string_view relative, std::string_view text);

// The carried text of a full path ("database/schema/..."), or empty when
// the library does not carry that path.
[[nodiscard]] std::string_view carried_kernel_text(std::string_view full_path);

}  // namespace kavro::kernel
