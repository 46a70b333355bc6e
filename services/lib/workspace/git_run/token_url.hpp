#pragma once
// The one rule for sending a git token to a remote, which module git and the
// bots packs declare share.

#include <string_view>

namespace kavro::git_run {

// Whether a token may be sent to `url`: false only for plain http to a host
// that is not loopback (127.0.0.0/8, ::1, localhost), which would carry the
// token in the clear.
[[nodiscard]] bool url_may_carry_token(std::string_view url);

}  // namespace kavro::git_run
