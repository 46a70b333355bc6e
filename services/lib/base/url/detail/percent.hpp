#pragma once
// Percent-encoding sets and code-point classes of the URL parser.

#include <string>
#include <string_view>

namespace kavro::url::detail {

enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

[[nodiscard]] std::string percent_encode(std::string_view in, EncodeSet set);
[[nodiscard]] std::string percent_decode(std::string_view in);
[[nodiscard]] bool forbidden_host_code_point(char c);
[[nodiscard]] bool forbidden_domain_code_point(char c);

}  // namespace kavro::url::detail
