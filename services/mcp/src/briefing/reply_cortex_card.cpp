/*
 * Reads Cortex cards for a session between two grant checks in the database, one before the files
 * are read and one after. A path that either check denies, or whose file is absent, gives an empty
 * text at its own position, so the results line up with the paths asked for.
 * read_reply_cortex_cards makes the first check itself; bot_settings_with_card_grants fetches it
 * in one request with the bot settings, for a caller that goes on to read_granted_cortex_cards.
 * With `strict`, a card that cannot be given whole is an error; without it, the card comes back
 * empty or cut.
 */
#include "briefing/reply_cortex_card.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "limit_settings/bot_settings.hpp"
#include "limit_settings/query_settings_value.hpp"
#include "limit_settings/settings_value.hpp"
#include "repo/repo_access.hpp"
#include "request/request_each.hpp"
#include "text/utf8.hpp"

namespace kavro::briefing {
namespace {

// A SELECT over the paths, not array::map: the engine runs a closure several
// times slower than the same expression per row (about 40 ms against 13 for
// four paths), and the check runs twice on the path before every reply.
constexpr std::string_view kGrantChecks =
    "RETURN (SELECT VALUE $auth != NONE AND $auth.enabled = true AND ($auth.is_admin = true OR "
    "fn::has_grant($this, 'file')) FROM $paths);";

// The order of the paths matters: the answers carry no path and are matched by position.
request::Bindings grant_bindings(const std::vector<std::string>& paths) {
  std::vector<json::Value> listed;
  listed.reserve(paths.size());
  for (const auto& path : paths) listed.push_back(json::Value::string(path));
  return request::Bindings{{"paths", json::Value::array(std::move(listed))}};
}

// One answer per path; only the value true admits.
std::vector<bool> grants_from(const json::Value& answer, std::size_t paths) {
  std::vector<bool> out(paths, false);
  if (answer.is_array()) {
    const auto& items = answer.items();
    // Whatever is missing or not a boolean stays denied: three paths answered with [true, null]
    // give true, false, false.
    for (std::size_t i = 0; i < out.size() && i < items.size(); ++i) out[i] = items[i].is_bool() && items[i].as_bool();
  }
  return out;
}

boost::asio::awaitable<std::expected<std::vector<bool>, std::string>> may_read(const request::RequestSession& session,
                                                                               const std::vector<std::string>& paths) {
  const request::Bindings bindings = grant_bindings(paths);
  auto answer = co_await request::request_query(session, std::string(kGrantChecks), bindings);
  if (!answer) co_return std::unexpected(answer.error().text());
  co_return grants_from(*answer, paths.size());
}

// One card's text from what was read, as read_reply_cortex_cards gives it.
std::expected<std::string, std::string> card_text(std::expected<std::optional<std::string>, repo::RepoCommitError> read,
                                                  bool strict, std::uint64_t chars) {
  if (!read) {
    // A lenient caller cannot tell this from an absent card, as both are empty text.
    if (!strict) return std::string();
    return std::unexpected(fmt::format("Could not read complete reply Cortex card: {}", read.error().text()));
  }
  if (!*read) return std::string();
  std::string text = std::move(**read);
  if (!text::is_valid_utf8(text)) {
    if (!strict) return std::string();
    return std::unexpected(std::string("Reply Cortex card is not UTF-8 text."));
  }
  // Counts code points, not bytes: with a limit of 10, ten "é" in 20 bytes pass whole. The UTF-8
  // check has to come first for the count to mean anything.
  if (text::code_point_count(text) > chars) {
    if (strict) {
      return std::unexpected(
          std::string("The reply Cortex card exceeds File context size in Settings → Bots; no context was discarded."));
    }
    // The notice is added after the cut, so the result is longer than `chars` by its length.
    return fmt::format("{}\n\n[\u2026 context truncated \u2026]", text::first_code_points(text, chars));
  }
  return text;
}

}  // namespace

boost::asio::awaitable<SettingsWithGrants> bot_settings_with_card_grants(const request::RequestSession& session,
                                                                         const std::vector<std::string>& paths) {
  const auto label = limit_settings::kBotsSection.label;
  // The order fixes the meaning of the answers below: 0 is the settings, 1 the grants. A further
  // statement would also change the count that is checked.
  const std::string statements = std::string(limit_settings::kBotsSection.query) + "\n" + std::string(kGrantChecks);
  const request::Bindings bindings = grant_bindings(paths);
  SettingsWithGrants out;
  auto answers = co_await request::request_query_each(session, statements, bindings);
  // When the request as a whole fails, only `settings` gets the error and `grants` is left
  // untouched, so a caller has to look at `settings` first.
  if (!answers) {
    out.settings = std::unexpected(limit_settings::settings_query_failed(label, answers.error().text()));
    co_return out;
  }
  if (answers->size() != 2) {
    out.settings = std::unexpected(limit_settings::settings_not_an_object(label));
    co_return out;
  }
  auto& settings = (*answers)[0];
  if (!settings) {
    out.settings = std::unexpected(
        limit_settings::settings_query_failed(label, module::lib_error_into_substrate(settings.error()).text()));
    co_return out;
  }
  auto row = limit_settings::single_row_value(*settings);
  if (!row) {
    out.settings = std::unexpected(limit_settings::settings_not_an_object(label));
    co_return out;
  }
  out.settings = limit_settings::bot_settings_from(*row);
  auto& grants = (*answers)[1];
  // A failure of the grant statement alone is kept in `grants`, and the settings read beside it
  // remain usable.
  if (grants) {
    out.grants = grants_from(*grants, paths.size());
  } else {
    out.grants = std::unexpected(module::lib_error_into_substrate(grants.error()).text());
  }
  co_return out;
}

boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> read_reply_cortex_cards(
    const request::RequestSession& session, std::vector<std::string> paths, bool strict, std::uint64_t chars) {
  auto before = co_await may_read(session, paths);
  if (!before) co_return std::unexpected(std::move(before.error()));
  co_return co_await read_granted_cortex_cards(session, std::move(paths), std::move(*before), strict, chars);
}

boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> read_granted_cortex_cards(
    const request::RequestSession& session, std::vector<std::string> paths, std::vector<bool> before, bool strict,
    std::uint64_t chars) {
  // A code point takes at most four bytes in UTF-8, so a limit of 1000 needs no more than 4000
  // bytes for any card that strict mode accepts. Lenient mode has a bound of its own, since it
  // must take in longer cards to cut them.
  const auto bound = strict ? 4 * chars : kLenientCardBytes;
  using Read = std::expected<std::optional<std::string>, repo::RepoCommitError>;
  // Three layers: the outer optional is empty for a path that was not read, the expected holds a
  // read error, and the inner optional is empty for an absent file.
  std::vector<std::optional<Read>> reads(paths.size());
  bool any = false;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // `before` must stem from the same paths in the same order; if it is shorter, the remaining
    // paths count as denied.
    if (i >= before.size() || !before[i]) continue;
    reads[i].emplace(repo::read_repo_file(session.repo_target(), paths[i], bound));
    any = true;
  }
  std::vector<std::string> out(paths.size());
  // With nothing read there is nothing to hide, so the second query is saved.
  if (!any) co_return out;

  // A grant withdrawn while the file was read hides what was read.
  auto after = co_await may_read(session, paths);
  // If the second check cannot be made, the texts already read are dropped and only the error is
  // returned.
  if (!after) co_return std::unexpected(std::move(after.error()));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // `after` needs no bounds check, as grants_from returns one entry per path. Skipping here,
    // before card_text, also keeps a strict error about a card from a caller whose grant is gone.
    if (!reads[i] || !(*after)[i]) continue;
    auto text = card_text(std::move(*reads[i]), strict, chars);
    // Only strict mode gets here, and one bad card then fails the whole batch.
    if (!text) co_return std::unexpected(std::move(text.error()));
    out[i] = std::move(*text);
  }
  co_return out;
}

boost::asio::awaitable<std::expected<std::string, std::string>> read_reply_cortex_card(
    const request::RequestSession& session, std::string path, bool strict) {
  // The settings are loaded on each call for the size limit; for several cards, one call of
  // read_reply_cortex_cards with a known limit saves these queries.
  auto settings = co_await limit_settings::load_bot_settings(session);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  std::vector<std::string> paths;
  paths.push_back(std::move(path));
  auto cards = co_await read_reply_cortex_cards(session, std::move(paths), strict, settings->repo_context_chars);
  if (!cards) co_return std::unexpected(std::move(cards.error()));
  // One path went in, so there is exactly one text, possibly empty.
  co_return std::move(cards->front());
}

}  // namespace kavro::briefing
