#pragma once
// Fresh unguessable identifiers: a prefix, a hyphen and 32 random bytes in
// URL-safe base64 without padding (43 characters).

#include <string>
#include <string_view>

namespace kavro::oauth {

[[nodiscard]] std::string random_prefixed_token(std::string_view prefix);

}  // namespace kavro::oauth
