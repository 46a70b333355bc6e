#pragma once
// One small repository text read into a model's or client's context: only
// what the caller may read, bounded by the File context size of Settings →
// Bots. Strict mode refuses what does not fit whole; lenient mode shortens
// or leaves out such a file without an error.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "request/request_session.hpp"

namespace kavro::briefing {

// The read bound of lenient mode, in bytes, whatever the setting says.
inline constexpr std::uint64_t kLenientCardBytes = 32000;

// The text; the empty text when there is no card for this caller (a missing
// file, no read right, or in lenient mode an unusable file). Errors: the
// grant check's session text, the settings read's text, and in strict mode
// the file's own faults.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> read_reply_cortex_card(
    const request::RequestSession& session, std::string path, bool strict);

// The cards of `paths` in order, each as read_reply_cortex_card reads it,
// with `chars` the File context size already read: the grants of all are
// asked in one request before the reads and one after. The first card's
// error in path order, when any.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> read_reply_cortex_cards(
    const request::RequestSession& session, std::vector<std::string> paths, bool strict, std::uint64_t chars);

}  // namespace kavro::briefing
