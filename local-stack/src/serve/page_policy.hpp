#pragma once
// The browser policy of the app server's answers: the app's page runs its
// own files and the inline loader of its index.html (named by hash, so no
// other inline script runs), talks to the service it is configured with,
// and renders only inside frames of its own origin. Every answer also
// carries nosniff and a same-origin referrer policy.

#include <string>
#include <string_view>

#include "http/header_map.hpp"
#include "serve/app_server_state.hpp"

namespace kavro::serve {

// "'sha256-<base64>'" for each <script> element without a src attribute,
// space separated, in document order.
[[nodiscard]] std::string inline_script_hashes(std::string_view html);

// The Content-Security-Policy of the app: `html` is the page's markup (its
// inline scripts are allowed by hash), or empty for any other answer.
[[nodiscard]] std::string app_content_policy(const ServingConfig& serving, std::string_view html);

// Sets the policy, nosniff and the referrer policy where the answer has
// none of its own (a relayed answer of the service keeps the service's).
void add_app_security_headers(http::HeaderMap& headers, const ServingConfig& serving, std::string_view html);

}  // namespace kavro::serve
