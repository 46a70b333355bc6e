#pragma once
// The kinds of sealed token and their text prefixes. The prefix is also the
// cipher's associated data, so a token of one kind never opens as another.

#include <string_view>

namespace kavro::sealing {

enum class SealedKind { kAccess, kRefresh, kBrowser };

// "kavro-at.", "kavro-rt." or "kavro-browser.".
[[nodiscard]] std::string_view kind_prefix(SealedKind kind);
// The JSON value of the kind: "Access", "Refresh" or "Browser".
[[nodiscard]] std::string_view kind_name(SealedKind kind);

}  // namespace kavro::sealing
