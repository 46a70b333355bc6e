#pragma once
// Headers that keep a browser from misreading or misplacing an answer: no
// type sniffing, no address leaked to the next site, and no framing by
// another page. An answer that names its own policy keeps it.

#include <string_view>

#include "http/header_map.hpp"
#include "http/router.hpp"

namespace kavro::http {

// The policy of an answer that names none of its own: no page may frame
// it. It restricts nothing else, so a page of the origin (a JSON answer
// opened as a document included) still reaches the origin's APIs.
inline constexpr std::string_view kNoFramingPolicy = "frame-ancestors 'none'";

// Sets X-Content-Type-Options "nosniff", Referrer-Policy `referrer` and
// Content-Security-Policy `policy` where the answer carries none of its own.
void add_security_headers(HeaderMap& headers, std::string_view policy, std::string_view referrer = "no-referrer");

// A layer doing the same for every answer of the handlers below it.
[[nodiscard]] Layer security_headers_layer();

}  // namespace kavro::http
