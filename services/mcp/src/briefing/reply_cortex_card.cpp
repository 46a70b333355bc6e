#include "briefing/reply_cortex_card.hpp"

#include <utility>

#include <fmt/format.h>

#include "limit_settings/bot_settings.hpp"
#include "repo/repo_access.hpp"
#include "text/utf8.hpp"

namespace kavro::briefing {
namespace {

constexpr std::string_view kGrantCheck =
    "RETURN $auth != NONE AND $auth.enabled = true AND ($auth.is_admin = true OR fn::has_grant($path, 'file'));";

// Only the value true admits.
boost::asio::awaitable<std::expected<bool, std::string>> may_read(const session::RequestSession& session,
                                                                 const std::string& path) {
  const session::Bindings bindings{{"path", json::Value::string(path)}};
  auto answer = co_await session::request_query(session, std::string(kGrantCheck), bindings);
  if (!answer) co_return std::unexpected(answer.error().text());
  co_return answer->is_bool() && answer->as_bool();
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, std::string>> read_reply_cortex_card(
    const session::RequestSession& session, std::string path, bool strict) {
  auto before = co_await may_read(session, path);
  if (!before) co_return std::unexpected(std::move(before.error()));
  if (!*before) co_return std::string();
  auto settings = co_await limit_settings::load_bot_settings(session);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  const auto chars = settings->repo_context_chars;
  const auto bound = strict ? 4 * chars : kLenientCardBytes;

  auto read = repo::read_repo_file(session.repo_target(), path, bound);

  // A grant withdrawn while the file was read hides what was read.
  auto after = co_await may_read(session, path);
  if (!after) co_return std::unexpected(std::move(after.error()));
  if (!*after) co_return std::string();

  if (!read) {
    if (!strict) co_return std::string();
    co_return std::unexpected(fmt::format("Could not read complete reply Cortex card: {}", read.error().text()));
  }
  if (!*read) co_return std::string();
  std::string text = std::move(**read);
  if (!text::is_valid_utf8(text)) {
    if (!strict) co_return std::string();
    co_return std::unexpected(std::string("Reply Cortex card is not UTF-8 text."));
  }
  if (text::code_point_count(text) > chars) {
    if (strict) {
      co_return std::unexpected(
          std::string("The reply Cortex card exceeds File context size in Settings → Bots; no context was discarded."));
    }
    co_return fmt::format("{}\n\n[\u2026 context truncated \u2026]", text::first_code_points(text, chars));
  }
  co_return text;
}

}  // namespace kavro::briefing
