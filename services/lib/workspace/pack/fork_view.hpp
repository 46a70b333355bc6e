#pragma once
// The registrations of forked pack views in the module web app's
// `src/fork.ts`: each a call of registerView whose object argument carries
// the view's id. A lexical scan (strings, template literals, comments and
// parentheses only), linear in the text, so adoption can cut a view's
// registration out without parsing TypeScript.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::pack {

struct ViewRegistration {
  std::optional<std::string> id;
  std::size_t start = 0;  // byte offset of "registerView"
  std::size_t end = 0;    // just past the call (and its semicolon)
  friend bool operator==(const ViewRegistration&, const ViewRegistration&) = default;
};

// The index just past a string, template literal or comment that starts at
// `index` (at most the text's length); nothing when none starts there.
[[nodiscard]] std::optional<std::size_t> skip_literal_or_comment(std::string_view text, std::size_t index);

// Every registration in text order; an unfinished call ends the scan.
[[nodiscard]] std::vector<ViewRegistration> scan_view_registrations(std::string_view text);

// The ids of the registrations that have one, in text order.
[[nodiscard]] std::vector<std::string> registered_view_ids(std::string_view text);

}  // namespace kavro::pack
