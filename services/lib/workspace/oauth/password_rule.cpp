/*
 * Compares a password's code point count, not its bytes, with the minimum.
 */
#include "oauth/password_rule.hpp"

#include "text/utf8.hpp"

namespace kavro::oauth {

bool password_long_enough(std::string_view password) { return text::code_point_count(password) >= kMinPasswordChars; }

}  // namespace kavro::oauth
