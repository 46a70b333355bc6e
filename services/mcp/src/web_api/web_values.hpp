#pragma once
// Small checks and shapes the web API shares: the text, address and list
// values of an outbound connection write and the bad_path refusal with its
// uncertain form.

#include <string>
#include <string_view>
#include <vector>

#include "http/response.hpp"
#include "json/value.hpp"

namespace kavro::web_api {

inline constexpr std::string_view kUncertainCompletion = " Completion is uncertain; inspect effects before retrying.";

// No control character (U+0000..U+001F, U+007F..U+009F) and no Unicode white
// space; text that is not UTF-8 fails.
[[nodiscard]] bool has_no_space_or_control(std::string_view text);
// At most 8192 bytes without a control character (white space allowed).
[[nodiscard]] bool is_plain_text_value(std::string_view text);
// 1..2048 bytes, "https://" or "http://" first, no white space or control.
[[nodiscard]] bool is_http_address(std::string_view text);
// At most 64 items of 1..128 bytes without white space or control.
[[nodiscard]] bool is_token_list(const std::vector<std::string>& items);

// 400 "bad_path" with the message, and the uncertain suffix once when set.
[[nodiscard]] http::Response bad_path_error(std::string_view message, bool uncertain);

}  // namespace kavro::web_api
