#pragma once
// The bound prefixes of a module's installed packs as schema apply needs
// them: those the pack lock lists (read before anything is written, so an
// unreadable lock stops an apply early) and those of the install records,
// and the "unpacked" notice on an apply report.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace kavro::pack {

// 1 to 64 bytes: an ASCII lowercase letter, then lowercase letters and digits.
[[nodiscard]] bool is_lowercase_word(std::string_view text);

// The lowercase-word "bound_prefix" values of the pack lock's "packs" array
// (the file `pack_lock_path` names), sorted in byte order, a prefix listed
// twice given twice; empty when the file does not exist. Errors:
// "schema apply: {could not read the pack lock | the pack lock is not JSON |
// the pack lock does not list packs | the lock path's refusal} ({path}).
// Apply stopped before prune."
[[nodiscard]] std::expected<std::vector<std::string>, std::string> read_pack_lock_prefixes(
    const std::filesystem::path& module_root);

// Sets report["unpacked"] = true when the schema folder holds schema of no
// installed pack. Unreadable install records are reported on standard error
// and skipped; fails only with the pack lock reader's text.
[[nodiscard]] std::expected<void, std::string> installed_pack_prefixes(const std::filesystem::path& module_root,
                                                                       json::Value& report);

}  // namespace kavro::pack
