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

#include "limit_settings/bot_settings.hpp"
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

// The same with the grants asked before the reads already answered (one per
// path, as bot_settings_with_card_grants gives them): only the check after
// the reads is asked here.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> read_granted_cortex_cards(
    const request::RequestSession& session, std::vector<std::string> paths, std::vector<bool> before, bool strict,
    std::uint64_t chars);

// Settings → Bots and the grants of `paths` before their read, in one
// request: the settings, or their error text as load_bot_settings gives
// it; then, when the settings were read, the grants (one per path) or the
// grant check's error text.
struct SettingsWithGrants {
  std::expected<limit_settings::BotSettings, std::string> settings;
  std::expected<std::vector<bool>, std::string> grants;
};
[[nodiscard]] boost::asio::awaitable<SettingsWithGrants> bot_settings_with_card_grants(
    const request::RequestSession& session, const std::vector<std::string>& paths);

}  // namespace kavro::briefing
