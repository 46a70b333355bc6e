#pragma once
// The check that no symbolic link lies on the way from a tree's root to a
// path inside it, run before anything at that path is written or removed.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kavro::pack {

// "a unit path escaped its tree" for a path outside `root` (compared by
// components after dropping "." components; `root` itself is accepted);
// `refusal` when a component below `root` is a link; the system error text
// when a component cannot be examined. A missing component ends the check
// with success. `root` itself is not examined.
[[nodiscard]] std::expected<void, std::string> check_unit_path(const std::filesystem::path& root,
                                                               const std::filesystem::path& path,
                                                               std::string_view refusal);

}  // namespace kavro::pack
