#pragma once
// Reading the bytes of an exported source's stamp file (".kavro-source.json"),
// shared by source binding (strict) and release snapshots (lenient), which
// then judge its members each in their own way.

#include <filesystem>
#include <optional>
#include <string>

namespace kavro::deployment::detail {

// The file's bytes; nothing when it cannot be opened or read, or when it is
// larger than a stamp can be (a few short members; 64 KiB at most).
[[nodiscard]] std::optional<std::string> read_stamp_bytes(const std::filesystem::path& file);

}  // namespace kavro::deployment::detail
