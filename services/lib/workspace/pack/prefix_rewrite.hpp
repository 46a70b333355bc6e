#pragma once
// Moving a fetched pack from its declared prefix to the bound one: the
// `<prefix>__` names and `/<prefix>/` API paths of its schema files and the
// `handler:` lines of its tool files, rewritten in place. Deliberately
// narrow: whatever it leaves alone is judged by the content checks after it.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kavro::pack {

// Each `<old>__` at the start or after a character that is not an ASCII
// letter, digit or "_" becomes `<new>__`.
[[nodiscard]] std::string rewrite_prefix_in_text(std::string_view text, std::string_view old_prefix,
                                                 std::string_view new_prefix);

// The pack's schema files, names and then quoted or spaced "/<old>/" API
// paths; an unchanged file is not written. Refusals: "a prefix rewrite needs
// two pack prefixes", the schema listing's texts, the system's text.
[[nodiscard]] std::expected<void, std::string> rewrite_pack_schema_prefix(const std::filesystem::path& pack_folder,
                                                                          std::string_view old_prefix,
                                                                          std::string_view new_prefix);

// The `handler:` lines of the `.md` files below the pack's `tools` (links
// skipped); an unchanged file is not written. Refusals as above.
[[nodiscard]] std::expected<void, std::string> rewrite_pack_tool_prefix(const std::filesystem::path& pack_folder,
                                                                        std::string_view old_prefix,
                                                                        std::string_view new_prefix);

}  // namespace kavro::pack
