#pragma once
// The one length rule for a password a person signs in with: the password
// change on the sign-in page and the operator's `kavro user-add` both apply
// it, so no account is made with a password the change would refuse.

#include <cstddef>
#include <string_view>

namespace kavro::oauth {

// Counted in code points, so a password of eight accented letters passes.
inline constexpr std::size_t kMinPasswordChars = 8;

// Whether `password` has at least kMinPasswordChars code points.
[[nodiscard]] bool password_long_enough(std::string_view password);

}  // namespace kavro::oauth
