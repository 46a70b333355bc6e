#pragma once
// The npm package specs a pack's web app packages and a Web App's package
// changes may name: a package name (scoped or not, lower case), with a
// version range after '@' where a range is allowed.

#include <string_view>

namespace kavro::pack {

[[nodiscard]] bool is_valid_npm_package_spec(std::string_view text, bool allow_range);

}  // namespace kavro::pack
