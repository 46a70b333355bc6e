/*
 * Reads, writes and renews the Git secrets kept in module_env, and runs the GitHub device flow
 * that creates one of them. A credential request resolves a connection choice to a secret; for a
 * GitHub app record it takes the credential lock, reads again and renews a token near its expiry
 * by compare and swap. An approval stores a device code, records a pending attempt and leaves a
 * detached poller that saves the token once GitHub grants it. The attempt number in the enrollment
 * record tells that poller whether to go on: a cancel or a new pending start raises it.
 */
#include "github_enrollment/github_enrollment.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "async/blocking.hpp"
#include "audit/tool_admission.hpp"
#include "http/http_client.hpp"
#include "log/logger.hpp"
#include "module_git/connection_actions.hpp"
#include "module_git/connection_book.hpp"
#include "module_git/official_repository.hpp"
#include "tool_kit/declared_tool_call.hpp"
#include "url/form_urlencoded.hpp"

namespace kavro::github_enrollment {
namespace {

using njson = nlohmann::json;

constexpr std::string_view kGitReadFailed = "Could not read this module's Git credential.";
constexpr std::string_view kGitSaveFailed = "Could not save the connection.";
constexpr std::string_view kGitDeleteFailed = "Could not update GitHub approval.";
constexpr std::string_view kRenewSaveFailed = "Could not save the renewed connection.";
constexpr std::string_view kReconnect = "Reconnect GitHub. This module's saved approval is no longer usable.";
constexpr std::string_view kRenewRetry = "GitHub could not renew this connection. Try the operation again.";
constexpr std::string_view kConnectionUnavailable =
    "The selected connection is unavailable. Check its named secret in Settings. No other connection was tried.";
constexpr std::string_view kFirstReadFailed =
    "GitHub authentication is required and this module's Git connection could not be read. As this module's "
    "administrator, add a repository token in Settings \u2192 Git, then retry. Do not put the token in the "
    "repository URL.";
constexpr std::string_view kInvalidRepositoryConnection = "Invalid repository connection.";

// Seconds from 1970 to 10000-01-01: the first instant RFC 3339 cannot write.
constexpr std::int64_t kPastCalendarSeconds = 253402300800;

// An unset and an empty variable both give the fallback. Trailing slashes are dropped because
// callers append paths that begin with one: "host//" becomes "host", and "/user" then joins with a
// single slash.
std::string setting_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  std::string text = (v == nullptr || *v == '\0') ? std::string(fallback) : std::string(v);
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Empty text is refused explicitly, since all_of is true for an empty range.
bool is_digit_text(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Plain decimal accumulation with no check of its own: "2031" goes 2, 20, 203, 2031. Callers pass
// at most four characters that is_digit_text has accepted, so the int cannot overflow.
int digits_value(std::string_view text) {
  int v = 0;
  for (char c : text) v = v * 10 + (c - '0');
  return v;
}

// The vertical tab is not in this set; trim_unicode_space carries it in its own table.
bool github_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string trim_ascii_space(std::string_view text) {
  while (!text.empty() && github_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && github_ascii_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Unicode white space at either end: ASCII space characters, U+0085, U+00A0
// and the general punctuation spaces are what tokens meet in practice.
std::string trim_unicode_space(std::string_view text) {
  // UTF-8 sequences, compared whole, so that a multi-byte space is removed entirely or not at all.
  static constexpr std::array<std::string_view, 20> kWide = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000", "\v"};
  // Each pass removes one space character and starts over, so a mixed run such as a tab, U+3000
  // and a blank goes completely. A pass that removes nothing ends the loop, as does text that has
  // become empty. The second loop does the same from the back.
  bool moved = true;
  while (moved && !text.empty()) {
    moved = false;
    if (github_ascii_space(text.front())) {
      text.remove_prefix(1);
      moved = true;
      continue;
    }
    for (auto w : kWide) {
      if (text.starts_with(w)) {
        text.remove_prefix(w.size());
        moved = true;
        break;
      }
    }
  }
  moved = true;
  while (moved && !text.empty()) {
    moved = false;
    if (github_ascii_space(text.back())) {
      text.remove_suffix(1);
      moved = true;
      continue;
    }
    for (auto w : kWide) {
      if (text.ends_with(w)) {
        text.remove_suffix(w.size());
        moved = true;
        break;
      }
    }
  }
  return std::string(text);
}

// The shape asked of access tokens, refresh tokens and device codes: a JSON string of 8 to 2048
// bytes without ASCII white space. The type is tested first because get_ref throws on anything but
// a string.
bool valid_grant_token(const njson& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() < 8 || text.size() > 2048) return false;
  return std::none_of(text.begin(), text.end(), github_ascii_space);
}

// A lifetime is optional in an answer, so a missing, negative, fractional or textual value reads
// as absent, not as an error. The JSON parser stores non-negative integers as unsigned; the second
// test covers a signed value built in code.
std::optional<std::uint64_t> lifetime_member(const njson& answer, const char* key) {
  auto it = answer.find(key);
  if (it == answer.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> non_empty_token(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Accepts 1 to 128 letters, digits and underscores. resolve_git_credential applies it to what
// follows "secret:", which may be empty, before the name reaches a query.
bool secret_name_rule(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The blocking steps on the connection book and the credential lock, as
// awaitables built outside the awaiting coroutine: g++ 12 destroys a
// lambda's captures twice when the lambda is a temporary of a co_await.
boost::asio::awaitable<
    std::expected<std::expected<module_git::ConnectionBook, git_run::ModuleGitError>, async::TaskFailure>>
read_book_blocking(std::filesystem::path root) {
  // The lambda owns its path, so the blocking work does not depend on the caller's variables. The
  // result has two layers: the outer error is a task that failed, the inner one is the book's own
  // error, and callers must test them in that order.
  return async::run_blocking([root = std::move(root)] { return module_git::read_connection_book(root); });
}

boost::asio::awaitable<std::expected<std::expected<git_run::GitLockGuard, git_run::ModuleGitError>, async::TaskFailure>>
lock_credentials_blocking(std::filesystem::path root) {
  return async::run_blocking([root = std::move(root)] { return git_run::lock_git_credentials(root); });
}

boost::asio::awaitable<std::expected<bool, async::TaskFailure>> save_github_entry_blocking(std::filesystem::path root,
                                                                                           std::string name,
                                                                                           std::string reference) {
  return async::run_blocking([root = std::move(root), name = std::move(name), reference = std::move(reference)] {
    // has_value() folds the reason of a failed save into false; save_github_connection has one
    // message for all such failures.
    return module_git::save_connection(root, kGithubConnectionId, name, reference).has_value();
  });
}

boost::asio::awaitable<std::expected<bool, async::TaskFailure>> remove_github_entry_blocking(
    std::filesystem::path root) {
  return async::run_blocking(
      [root = std::move(root)] { return module_git::remove_connection(root, kGithubConnectionId).has_value(); });
}

// One Git secret statement: the database's own refusal passes as its text,
// any other failure as `session_failure`.
boost::asio::awaitable<std::expected<json::Value, std::string>> git_secret_statement(request::RequestSession& session,
                                                                                     std::string sql,
                                                                                     request::Bindings bindings,
                                                                                     std::string_view session_failure) {
  auto answer = co_await request::request_query(session, std::move(sql), bindings);
  if (answer) co_return std::move(*answer);
  if (auto text = tool_kit::answered_statement_text(answer.error(), session))
    co_return std::unexpected(std::move(*text));
  co_return std::unexpected(std::string(session_failure));
}

// An absent row arrives as something other than a string and a blank one is empty after trimming.
// Both become nothing, so callers have a single case for "no secret".
std::optional<std::string> blank_is_none(const json::Value& value) {
  if (!value.is_string()) return std::nullopt;
  auto trimmed = trim_unicode_space(value.as_string());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The token of a credential read under the lock: a record's access token
// or the text itself, trimmed, absent when empty.
std::optional<std::string> stored_token(std::string_view stored) {
  return non_empty_token(trim_unicode_space(module_git::stored_credential_token(stored)));
}

// The lock travels inside the credential: whoever keeps the result keeps the credential lock too.
// Choices answered before the lock is taken carry none.
ResolvedGitCredential credential_of(std::optional<std::string> token, std::string url, std::string connection,
                                    std::optional<git_run::GitLockGuard> lock = std::nullopt) {
  return ResolvedGitCredential{std::move(token), std::move(url), std::move(connection), std::move(lock)};
}

// A renewed token for the record read under the lock, or the value another
// writer stored meanwhile.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> renew_app_user(
    request::RequestSession& session, const std::string& name, const std::string& stored,
    const module_git::GithubAppUser& user) {
  const auto client_id = github_app_client_id();
  // Without a refresh token or a usable client id no renewal request can be made, so trying again
  // would not help and the user is told to reconnect.
  if (!user.refresh_token || !client_id) co_return std::unexpected(std::string(kReconnect));
  std::vector<std::pair<std::string, std::string>> fields{
      {"client_id", *client_id}, {"grant_type", "refresh_token"}, {"refresh_token", *user.refresh_token}};
  auto answer = co_await github_form_post(github_web_base() + "/login/oauth/access_token", std::move(fields));
  if (!answer) co_return std::unexpected(std::string(kRenewRetry));
  auto grant = parse_token_grant(*answer);
  // A JSON refusal from GitHub ends up here, because github_form_post does not judge the content.
  // Only the errors classed as "spent" ask for a new approval; the rest are reported as worth
  // another try.
  if (!grant) {
    co_return std::unexpected(std::string(token_error_class(*answer) == "spent" ? kReconnect : kRenewRetry));
  }
  // One clock reading dates both expiries. If either cannot be written, the renewal ends before
  // the stored record is touched.
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  auto expires_at = expiry_text(grant->expires_in, now);
  auto refresh_expires_at = expiry_text(grant->refresh_token_expires_in, now);
  if (!expires_at || !refresh_expires_at) co_return std::unexpected(std::string(kRenewSaveFailed));
  // An answer without a new refresh token keeps the old one. The generation goes up by one, say
  // from 4 to 5, and stays at the largest 64-bit value instead of wrapping to 0. Kind and login
  // carry over unchanged.
  module_git::GithubAppUser renewed{
      user.kind,
      grant->access_token,
      grant->refresh_token ? grant->refresh_token : user.refresh_token,
      std::move(*expires_at),
      std::move(*refresh_expires_at),
      user.generation == std::numeric_limits<std::uint64_t>::max() ? user.generation : user.generation + 1,
      user.account_login};
  auto text = serialize_github_app_user(renewed);
  if (!text) co_return std::unexpected(std::string(kRenewSaveFailed));
  // Writes only if the row still holds the text this renewal started from. The lock keeps out
  // other renewals; the comparison also catches a writer that does not take it, such as
  // store_git_secret, which takes none itself.
  auto swapped = co_await swap_git_secret(session, name, stored, std::move(*text));
  if (!swapped) co_return std::unexpected(std::move(swapped.error()));
  if (*swapped) co_return non_empty_token(trim_unicode_space(grant->access_token));
  // Another writer got there first: its value wins, this renewal is dropped.
  auto current = co_await read_git_secret(session, name);
  if (!current) co_return std::unexpected(std::move(current.error()));
  // The other writer may have stored a record or a plain token, and stored_token reads both. A row
  // that is gone becomes empty text and so no token.
  co_return stored_token(current->value_or(""));
}

}  // namespace

std::string github_web_base() { return setting_or("KAVRO_GITHUB_WEB_BASE", "https://github.com"); }
std::string github_api_base() { return setting_or("KAVRO_GITHUB_API_BASE", "https://api.github.com"); }

// Reads date and time by fixed position, then a fraction and a zone of varying length, and returns
// the instant in UTC. A time of 10:00:00.5+02:00 gives a fraction of 500000000 and an offset of
// 120 minutes, hence 08:00:00.5. The zone must match to the last character, so trailing text
// fails.
std::optional<GithubTime> parse_rfc3339(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS, then an optional fraction, then the offset.
  if (t.size() < 20) return std::nullopt;
  // The size test above makes positions 0 to 18 readable without further checks, and position 19
  // starts the fraction or the zone. Every digit group is verified here because digits_value does
  // not verify anything.
  if (!is_digit_text(t.substr(0, 4)) || t[4] != '-' || !is_digit_text(t.substr(5, 2)) || t[7] != '-' ||
      !is_digit_text(t.substr(8, 2)) || (t[10] != 'T' && t[10] != 't') || !is_digit_text(t.substr(11, 2)) ||
      t[13] != ':' || !is_digit_text(t.substr(14, 2)) || t[16] != ':' || !is_digit_text(t.substr(17, 2))) {
    return std::nullopt;
  }
  const int y = digits_value(t.substr(0, 4));
  const int mo = digits_value(t.substr(5, 2));
  const int d = digits_value(t.substr(8, 2));
  const int h = digits_value(t.substr(11, 2));
  const int mi = digits_value(t.substr(14, 2));
  const int s = digits_value(t.substr(17, 2));
  const std::chrono::year_month_day date{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                         std::chrono::day{static_cast<unsigned>(d)}};
  // date.ok() refuses month 0, month 13 and a 30 February. Second 60 is let through as a leap
  // second and rolls into the next minute in the sum below; 61 is refused.
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::size_t at = 19;
  std::int64_t fraction = 0;
  if (at < t.size() && t[at] == '.') {
    ++at;
    const std::size_t start = at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    const auto digits = t.substr(start, at - start);
    if (digits.empty()) return std::nullopt;
    // Takes exactly nine places, padding a short fraction with zeros and cutting a long one: ".25"
    // gives 250000000 and ".1234567891" gives 123456789.
    for (std::size_t i = 0; i < 9; ++i) fraction = fraction * 10 + (i < digits.size() ? digits[i] - '0' : 0);
  }
  const auto zone = t.substr(at);
  int offset_minutes = 0;
  if (zone == "Z" || zone == "z") {
    offset_minutes = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && is_digit_text(zone.substr(1, 2)) &&
             zone[3] == ':' && is_digit_text(zone.substr(4, 2))) {
    const int oh = digits_value(zone.substr(1, 2));
    const int om = digits_value(zone.substr(4, 2));
    if (oh > 23 || om > 59) return std::nullopt;
    // The offset says how far the local clock is ahead of UTC, so it is subtracted at the end:
    // "-05:30" gives -330 and moves the instant 330 minutes later.
    offset_minutes = (zone[0] == '+' ? 1 : -1) * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  const auto local = std::chrono::sys_days{date} + std::chrono::hours{h} + std::chrono::minutes{mi} +
                     std::chrono::seconds{s} + std::chrono::nanoseconds{fraction};
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(local - std::chrono::minutes{offset_minutes});
}

std::string rfc3339_text(GithubTime time) {
  // floor rounds towards the past, so the time of day stays non-negative for instants before 1970
  // as well.
  const auto day_start = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date{day_start};
  const std::chrono::hh_mm_ss clock{time - day_start};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  const auto fraction = clock.subseconds().count();
  if (fraction != 0) {
    // Uses the shortest of three, six or nine digits that loses nothing: 500000000 ns gives
    // ".500", 120000 ns gives ".000120" and 1 ns gives ".000000001". A whole second gets no
    // fraction at all.
    if (fraction % 1000000 == 0) {
      text += fmt::format(".{:03}", fraction / 1000000);
    } else if (fraction % 1000 == 0) {
      text += fmt::format(".{:06}", fraction / 1000);
    } else {
      text += fmt::format(".{:09}", fraction);
    }
  }
  return text + "+00:00";
}

// Has three outcomes: no lifetime gives an empty value, a usable one gives the text of `now` plus
// that many seconds, and one too large gives ExpiryOverflow. Callers must keep the first and the
// last apart, because app_user_needs_refresh takes a missing expiry to mean that no refresh is
// needed.
std::expected<std::optional<std::string>, ExpiryOverflow> expiry_text(std::optional<std::uint64_t> seconds_in,
                                                                      GithubTime now) {
  if (!seconds_in) return std::optional<std::string>();
  // Bounds the unsigned value first, so that neither the cast nor the sum with now_seconds in the
  // next check can leave the signed 64-bit range.
  if (*seconds_in > 9223372036854775ULL) return std::unexpected(ExpiryOverflow{});
  const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  if (now_seconds + static_cast<std::int64_t>(*seconds_in) >= kPastCalendarSeconds) {
    return std::unexpected(ExpiryOverflow{});
  }
  return std::optional<std::string>(rfc3339_text(now + std::chrono::seconds{static_cast<std::int64_t>(*seconds_in)}));
}

// Refresh is due from 120 seconds before expiry: a token with 90 seconds left is renewed, one with
// 200 seconds left is used as it is. No recorded expiry means no refresh, while one that cannot be
// parsed counts as due.
bool app_user_needs_refresh(const module_git::GithubAppUser& user, GithubTime now) {
  if (!user.expires_at) return false;
  const auto at = parse_rfc3339(*user.expires_at);
  if (!at) return true;
  return *at <= now + std::chrono::seconds{120};
}

// The object is put together by hand to keep the members in this order; a default nlohmann object
// would sort them by name. dump() escapes each string and throws on invalid UTF-8, which ends as
// nothing instead of a damaged record. Absent optional members leave their key out.
std::optional<std::string> serialize_github_app_user(const module_git::GithubAppUser& user) {
  try {
    std::string out = "{\"kind\":" + njson(user.kind).dump() + ",\"access_token\":" + njson(user.access_token).dump();
    if (user.refresh_token) out += ",\"refresh_token\":" + njson(*user.refresh_token).dump();
    if (user.expires_at) out += ",\"expires_at\":" + njson(*user.expires_at).dump();
    if (user.refresh_expires_at) out += ",\"refresh_expires_at\":" + njson(*user.refresh_expires_at).dump();
    out += ",\"generation\":" + std::to_string(user.generation);
    out += ",\"account_login\":" + njson(user.account_login).dump() + "}";
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Serves the answers of both the device poll and the renewal. Nothing means that the answer holds
// no usable grant; callers then look at its error member to learn why.
std::optional<TokenGrant> parse_token_grant(const njson& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto access = answer.find("access_token");
  if (access == answer.end() || !valid_grant_token(*access)) return std::nullopt;
  TokenGrant grant{lifetime_member(answer, "expires_in"), lifetime_member(answer, "refresh_token_expires_in"),
                   access->get<std::string>(), std::nullopt};
  auto refresh = answer.find("refresh_token");
  // A refresh token that is a string must pass the same rule as the access token, or the whole
  // grant is refused. Any other type counts as absent, and a renewal then keeps the token it had.
  if (refresh != answer.end() && refresh->is_string()) {
    if (!valid_grant_token(*refresh)) return std::nullopt;
    grant.refresh_token = refresh->get<std::string>();
  }
  return grant;
}

// Only these two codes are "spent", which makes renew_app_user ask for a new approval. Other
// codes, a missing error member and an answer that is not an object are "unavailable".
std::string_view token_error_class(const njson& answer) {
  if (answer.is_object()) {
    auto error = answer.find("error");
    if (error != answer.end() && error->is_string() &&
        (*error == "bad_refresh_token" || *error == "incorrect_client_credentials")) {
      return "spent";
    }
  }
  return "unavailable";
}

// A variable that is unset, is not 8 to 80 characters long after trimming, or holds anything but
// letters, digits, dot, underscore and hyphen counts as not configured. Starting an approval then
// records "unconfigured", and a renewal asks to reconnect.
std::optional<std::string> github_app_client_id() {
  const char* raw = std::getenv("KAVRO_GITHUB_APP_CLIENT_ID");
  if (raw == nullptr) return std::nullopt;
  auto id = trim_ascii_space(raw);
  if (id.size() < 8 || id.size() > 80) return std::nullopt;
  const bool allowed = std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
  if (!allowed) return std::nullopt;
  return id;
}

// Returns the JSON that came back whatever the HTTP status was, because the callers read GitHub's
// refusals, a pending approval among them, from the body. An error is a finished sentence: no
// answer, or one that could not be read.
boost::asio::awaitable<std::expected<njson, std::string>> github_form_post(
    std::string address, std::vector<std::pair<std::string, std::string>> fields) {
  const std::string no_answer = "GitHub did not respond.";
  auto target = http::parse_http_url(address);
  if (!target) co_return std::unexpected(no_answer);
  std::shared_ptr<http::HttpClient> client;
  // Getting the shared client can throw; catching it here leaves callers with one way of failing.
  try {
    client = http::shared_http_client();
  } catch (const std::exception&) {
    co_return std::unexpected(no_answer);
  }
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(fields.size());
  // These are views into `fields`, which the coroutine owns by value, so they remain valid until
  // the body has been serialized.
  for (const auto& [name, value] : fields) pairs.emplace_back(name, value);
  http::ClientRequest request;
  request.method = "POST";
  request.origin = std::move(target->first);
  request.target = std::move(target->second);
  request.headers = {
      {"Accept", "application/json"}, {"User-Agent", "kavro"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = kavro::url::serialize_form_urlencoded(pairs);
  request.timeout = std::chrono::seconds{20};
  auto answer = co_await client->send(request);
  if (!answer) {
    // A time limit that ran out while the body was arriving is an unreadable answer.
    if (answer.error().kind == http::HttpErrc::kReceive) {
      co_return std::unexpected(std::string("GitHub returned an unreadable response."));
    }
    co_return std::unexpected(no_answer);
  }
  // With exceptions turned off, invalid JSON yields a discarded value, which must be tested before
  // anything else is done with it.
  auto parsed = njson::parse(answer->body, nullptr, false);
  if (parsed.is_discarded()) co_return std::unexpected(std::string("GitHub returned an unreadable response."));
  co_return parsed;
}

// An empty optional means that there is no usable secret under this name in the git group: no row,
// no string or only blanks. An error means that the read itself failed, and callers must not take
// it for absence.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> read_git_secret(
    request::RequestSession& session, std::string name) {
  request::Bindings bindings;
  bindings.emplace_back("name", json::Value::string(std::move(name)));
  auto value = co_await git_secret_statement(
      session, "RETURN (SELECT VALUE value FROM module_env WHERE name = $name AND group = 'git')[0];",
      std::move(bindings), kGitReadFailed);
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_return blank_is_none(*value);
}

// Overwrites without looking at the earlier value. Where another writer may have come in between,
// swap_git_secret is the one that notices.
boost::asio::awaitable<std::expected<void, std::string>> upsert_git_secret(request::RequestSession& session,
                                                                           std::string name, std::string secret) {
  request::Bindings bindings;
  bindings.emplace_back("name", json::Value::string(std::move(name)));
  bindings.emplace_back("secret", json::Value::string(std::move(secret)));
  // Matching the group too: a row of another group is refused by the unique
  // name, never moved into git.
  auto done = co_await git_secret_statement(
      session,
      "UPSERT module_env SET name = $name, value = $secret, group = 'git' WHERE name = $name AND group = 'git' "
      "RETURN id;",
      std::move(bindings), kGitSaveFailed);
  if (!done) co_return std::unexpected(std::move(done.error()));
  // No row written: the name belongs to a row of another group.
  if (!done->is_array() || done->items().empty()) co_return std::unexpected(std::string(kGitSaveFailed));
  co_return std::expected<void, std::string>();
}

// The deleted rows are not looked at, so a name that matched nothing also counts as done. Callers
// can therefore clear temporary secrets without asking whether they exist.
boost::asio::awaitable<std::expected<void, std::string>> delete_git_secret(request::RequestSession& session,
                                                                           std::string name) {
  request::Bindings bindings;
  bindings.emplace_back("name", json::Value::string(std::move(name)));
  auto done = co_await git_secret_statement(session, "DELETE module_env WHERE name = $name AND group = 'git';",
                                            std::move(bindings), kGitDeleteFailed);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::expected<void, std::string>();
}

// Compare and swap in one statement: the row changes only while it still holds `previous`. With A
// stored, a swap from A to B counts 1 and gives true; a second swap from A finds B, counts 0 and
// gives false. False is not an error: it says that the value had changed or the row was gone.
boost::asio::awaitable<std::expected<bool, std::string>> swap_git_secret(request::RequestSession& session,
                                                                         std::string name, std::string previous,
                                                                         std::string next) {
  request::Bindings bindings;
  bindings.emplace_back("name", json::Value::string(std::move(name)));
  bindings.emplace_back("previous", json::Value::string(std::move(previous)));
  bindings.emplace_back("next", json::Value::string(std::move(next)));
  auto count = co_await git_secret_statement(
      session, "RETURN count(UPDATE module_env SET value = $next WHERE name = $name AND value = $previous);",
      std::move(bindings), kRenewSaveFailed);
  if (!count) co_return std::unexpected(std::move(count.error()));
  const auto n = count->as_u64();
  co_return n.has_value() && *n > 0;
}

// Stores a token entered for a connection and returns the reference to it, "secret:" followed by
// the derived name. Without a token, or with one that is blank after trimming, `current` comes
// back as it was and nothing is checked or written.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> store_git_secret(
    request::RequestSession& session, std::string connection_id, std::optional<std::string> token,
    std::optional<std::string> current) {
  const auto trimmed = token ? trim_unicode_space(*token) : std::string();
  if (trimmed.empty()) co_return current;
  // Measured after trimming, so blanks around a token do not count towards the 4096 bytes.
  if (trimmed.size() > 4096 || trimmed.find('\0') != std::string::npos) {
    co_return std::unexpected(std::string("Enter a valid repository token."));
  }
  const bool connection = connection_id.starts_with("connection:") && connection_id.size() <= 160;
  const bool secret = connection_id.starts_with("secret:") && connection_id.size() <= 160;
  if (connection_id != "tolvarn" && !connection && !secret) {
    co_return std::unexpected(
        std::string("module_git: connection_id must be tolvarn, connection:<name>, or secret:<name>"));
  }
  auto name = module_git::github_env_key(connection_id);
  // Ids that differ only in punctuation, or past the name's 128 bytes, map
  // to one name: a token is never stored where another connection reads.
  const auto root = module::repo_target_disk_path(session.repo_target());
  auto reading = read_book_blocking(root);
  auto book = co_await std::move(reading);
  // A book that cannot be read refuses the token, because a clash of names could not be ruled out.
  if (!book) co_return std::unexpected(std::string(kGitSaveFailed));
  if (!*book) co_return std::unexpected(std::move(book->error().message));
  for (const auto& [id, entry] : (*book)->entries) {
    // The entry with this very id is passed over, so a connection may replace its own token; only
    // a different id that derives the same name is refused.
    if (id != connection_id && module_git::github_env_key(id) == name) {
      co_return std::unexpected(std::string(kSharedSecretName));
    }
  }
  auto stored = co_await upsert_git_secret(session, name, trimmed);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return "secret:" + name;
}

// Turns a connection choice into a credential for `repository_url`. A choice that fails returns
// its error and no other connection is tried in its place. A plain token is returned without the
// credential lock; an app user record needs the lock, because a renewal rewrites it.
boost::asio::awaitable<std::expected<ResolvedGitCredential, std::string>> resolve_git_credential(
    request::RequestSession& session, std::string repository_url, std::string connection_id) {
  const auto root = module::repo_target_disk_path(session.repo_target());
  auto chosen = module_git::resolve_connection_choice(root, connection_id);
  if (!chosen) co_return std::unexpected(std::move(chosen.error().message));
  const std::string reference = std::move(*chosen);
  // Each form accepted below has at least seven characters. A bare "secret:" has exactly seven,
  // passes here and is refused later for its empty name.
  if (reference.size() < 7) co_return std::unexpected(std::string(kInvalidRepositoryConnection));
  if (reference == "anonymous") co_return credential_of(std::nullopt, std::move(repository_url), "anonymous");
  if (reference == "tolvarn") {
    // The built-in token is meant for official repositories: with any other URL the choice ends
    // here, before the token is read from the environment.
    if (!module_git::official_repository_url(repository_url)) {
      co_return std::unexpected(std::string(kInvalidRepositoryConnection));
    }
    auto active = module_git::builtin_connection_active(root);
    if (!active) co_return std::unexpected(std::move(active.error().message));
    if (!*active) {
      co_return std::unexpected(std::string(
          "The Tolvarn Systems connection was removed. Select another connection or add it again in Git Settings."));
    }
    auto official = module_git::official_github_token_from_env();
    co_return credential_of(std::move(official.token), std::move(repository_url), "tolvarn");
  }
  if (!reference.starts_with("secret:")) co_return std::unexpected(std::string(kInvalidRepositoryConnection));
  const std::string name = reference.substr(7);
  if (!secret_name_rule(name)) co_return std::unexpected(std::string("Invalid named connection."));

  // Only group git: a secret of another group (an AI key) never goes to a git host.
  request::Bindings bindings;
  bindings.emplace_back("name", json::Value::string(name));
  auto first = co_await git_secret_statement(
      session, "RETURN (SELECT VALUE value FROM module_env WHERE name = $name AND group = 'git')[0];",
      std::move(bindings), kFirstReadFailed);
  if (!first) co_return std::unexpected(std::move(first.error()));
  const auto value = blank_is_none(*first);
  if (!value) co_return std::unexpected(std::string(kConnectionUnavailable));
  // A value that is not an app user record is taken as a plain token, which has no expiry to watch
  // and nothing to renew.
  if (!module_git::parse_github_app_user(*value)) {
    co_return credential_of(*value, std::move(repository_url), reference);
  }

  auto locking = lock_credentials_blocking(root);
  auto locked = co_await std::move(locking);
  if (!locked) co_return std::unexpected(std::string("GitHub authentication is unavailable."));
  if (!*locked) co_return std::unexpected(std::move(locked->error().message));
  std::optional<git_run::GitLockGuard> lock(std::move(**locked));

  // Read again now that the lock is held: another holder may have renewed or replaced the record
  // since the first read. Working from the first copy could send GitHub a refresh token that has
  // already been exchanged.
  auto again = co_await read_git_secret(session, name);
  if (!again) co_return std::unexpected(std::move(again.error()));
  const std::string stored = again->value_or("");
  auto user = module_git::parse_github_app_user(stored);
  // The secret can have become a plain token in the meantime, or be gone. A missing one is empty
  // text here and gives a credential without a token.
  if (!user) co_return credential_of(non_empty_token(stored), std::move(repository_url), reference, std::move(lock));
  if (!app_user_needs_refresh(
          *user, std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()))) {
    co_return credential_of(non_empty_token(trim_unicode_space(user->access_token)), std::move(repository_url),
                            reference, std::move(lock));
  }
  // The lock stays held across the request to GitHub, so renewals that take it run one after the
  // other, and the later one finds the renewed record.
  auto token = co_await renew_app_user(session, name, stored, *user);
  if (!token) co_return std::unexpected(std::move(token.error()));
  co_return credential_of(std::move(*token), std::move(repository_url), reference, std::move(lock));
}

// ---- GitHub device-flow enrollment ----

namespace {

constexpr std::string_view kEnrollmentTarget = "kavro_mcp::github_enrollment";
constexpr std::string_view kPendingDetail =
    "Enter this code on GitHub. This module saves the connection after GitHub approves it.";
constexpr std::string_view kUnconfiguredDetail =
    "GitHub approval is not set up on this installation. Use a token instead.";
constexpr std::string_view kReadyDetail =
    "Connected. Choose this connection for a repository before pulling or publishing.";
constexpr std::string_view kExpiredDetail =
    "This GitHub approval expired. Connect GitHub again. No connection was saved.";
constexpr std::string_view kDeniedDetail = "GitHub did not approve this connection. No connection was saved.";
constexpr std::string_view kErrorDetail = "GitHub approval did not finish. No connection was saved.";
constexpr std::string_view kCancelledDetail = "GitHub approval was cancelled. No connection was saved.";
constexpr std::string_view kDeviceStartRefused = "GitHub did not start approval. Try again, or use a token instead.";

// FROM ONLY yields the record itself and not a list, which is why read_enrollment can read the
// answer as one object.
constexpr std::string_view kEnrollmentRead =
    "RETURN SELECT state, attempt, user_code, account_login, detail, connection_id FROM ONLY "
    "type::record('github_enrollment', 'current');";
// Each write sets all the fields and turns an empty string into NONE, so nothing lingers from an
// earlier state: a "ready" record written over a "pending" one loses its user code and
// verification page.
constexpr std::string_view kEnrollmentWrite =
    "UPSERT type::record('github_enrollment', 'current') SET state = $state, attempt = $attempt, user_code = (IF "
    "$user_code = '' { NONE } ELSE { $user_code }), verification_uri = (IF $verification_uri = '' { NONE } ELSE { "
    "$verification_uri }), account_login = (IF $account_login = '' { NONE } ELSE { $account_login }), detail = (IF "
    "$detail = '' { NONE } ELSE { $detail }), connection_id = (IF $connection_id = '' { NONE } ELSE { "
    "$connection_id });";

// Steady time keeps a change of the system clock from shortening or stretching the approval
// deadline. The sleep suspends the coroutine without blocking its thread.
class RealPollClock final : public GithubPollClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> sleep_one_second() override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

// Stays at the largest value, where adding one would be signed overflow.
std::int64_t next_attempt(std::int64_t attempt) {
  return attempt == std::numeric_limits<std::int64_t>::max() ? attempt : attempt + 1;
}

// GitHub limits a login to 39 characters. The accepted text becomes part of the connection's
// display name and of the stored record.
bool github_login_valid(const std::string& login) {
  if (login.empty() || login.size() > 39) return false;
  return std::all_of(login.begin(), login.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Takes 4 to 16 capitals, digits and hyphens: "ABCD-1234" passes with its nine characters,
// "abcd-1234" does not.
bool user_code_valid(const std::string& code) {
  if (code.size() < 4 || code.size() > 16) return false;
  return std::all_of(code.begin(), code.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::optional<std::uint64_t> non_negative_member(const njson& answer, const char* key) {
  return lifetime_member(answer, key);
}

// Ends an attempt in a state other than "ready". When the attempt is no longer current it does
// nothing and reports success, so a poller that has been overtaken leaves the newer record alone.
// The temporary secrets go first; if a deletion fails, the record still says "pending" and the
// error is returned.
boost::asio::awaitable<std::expected<void, std::string>> finish_enrollment(request::RequestSession& session,
                                                                           std::string_view state,
                                                                           std::string_view detail,
                                                                           std::int64_t attempt) {
  if (!co_await enrollment_is_current(session, attempt)) co_return std::expected<void, std::string>();
  for (auto name : {kDeviceCodeSecret, kStagedConnectionSecret}) {
    auto gone = co_await delete_git_secret(session, std::string(name));
    if (!gone) co_return std::unexpected(std::move(gone.error()));
  }
  auto written = co_await write_enrollment(session, enrollment_view(std::string(state), attempt, std::string(detail)));
  co_return written;
}

// GitHub's account for the token: its login, or nothing.
boost::asio::awaitable<std::optional<std::string>> github_login(const std::string& access_token) {
  auto target = http::parse_http_url(github_api_base() + "/user");
  if (!target) co_return std::nullopt;
  std::shared_ptr<http::HttpClient> client;
  try {
    client = http::shared_http_client();
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  http::ClientRequest request;
  request.origin = std::move(target->first);
  request.target = std::move(target->second);
  request.headers = {
      {"Authorization", "Bearer " + access_token}, {"Accept", "application/vnd.github+json"}, {"User-Agent", "kavro"}};
  request.timeout = std::chrono::seconds{20};
  auto answer = co_await client->send(request);
  // Here the status does decide, unlike in github_form_post: an error answer can be a JSON object
  // too and must not be searched for a login.
  if (!answer || answer->status < 200 || answer->status > 299) co_return std::nullopt;
  auto body = njson::parse(answer->body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) co_return std::nullopt;
  auto login = body.find("login");
  if (login == body.end() || !login->is_string() || !github_login_valid(login->get<std::string>())) {
    co_return std::nullopt;
  }
  co_return login->get<std::string>();
}

// Undoes the secret written by save_github_connection when its attempt was overtaken. If the name
// no longer holds `new_text`, another writer owns the value; it is left alone and the result is
// false. True means that the new text is gone again.
boost::asio::awaitable<std::expected<bool, std::string>> revert_github_secret(
    request::RequestSession& session, const std::string& name, const std::string& new_text,
    const std::optional<std::string>& previous) {
  auto now = co_await read_git_secret(session, name);
  if (!now) co_return std::unexpected(std::move(now.error()));
  if (*now != new_text) co_return false;
  if (previous) {
    auto back = co_await swap_git_secret(session, name, new_text, *previous);
    co_return back;
  }
  // There was no secret before, so undoing means deleting. The read that follows decides the
  // result: no value and another writer's value both count as undone.
  auto gone = co_await delete_git_secret(session, name);
  if (!gone) co_return std::unexpected(std::move(gone.error()));
  auto after = co_await read_git_secret(session, name);
  if (!after) co_return std::unexpected(std::move(after.error()));
  co_return !after->has_value() || **after != new_text;
}

// The save after GitHub handed out a token. A value: the task ends without
// a further write (done or stopped); an error: the attempt ends as "error".
boost::asio::awaitable<std::expected<void, std::string>> save_github_connection(request::RequestSession& session,
                                                                                std::int64_t attempt,
                                                                                TokenGrant grant) {
  const std::string staged(kStagedConnectionSecret);
  // A cancel or a new start can come in during the awaits below, so the question is asked again
  // after the slow steps: the login request, the staging, the secret write and the book write. How
  // much has been written by then decides what must be undone.
  if (!co_await enrollment_is_current(session, attempt)) co_return std::expected<void, std::string>();
  auto login = co_await github_login(grant.access_token);
  if (!login) co_return std::unexpected(std::string("GitHub account unavailable"));
  if (!co_await enrollment_is_current(session, attempt)) co_return std::expected<void, std::string>();
  const auto name = module_git::github_env_key(kGithubConnectionId);
  auto text = github_app_user_secret(grant, *login);
  if (!text) co_return std::unexpected(std::move(text.error()));
  const auto root = module::repo_target_disk_path(session.repo_target());
  auto locking = lock_credentials_blocking(root);
  auto locked = co_await std::move(locking);
  if (!locked || !*locked) co_return std::unexpected(std::string("credential lock unavailable"));
  // Held until the function returns, reverts included. resolve_git_credential takes the same lock
  // before it renews a record, so the two do not interleave.
  const git_run::GitLockGuard lock(std::move(**locked));
  auto previous = co_await read_git_secret(session, name);
  if (!previous) co_return std::unexpected(std::move(previous.error()));
  // The text is first written under a temporary name. The connection's own secret stays untouched
  // until the attempt has been checked once more, so stopping here only takes deleting the copy.
  auto stage = co_await upsert_git_secret(session, staged, *text);
  if (!stage) co_return std::unexpected(std::move(stage.error()));
  if (!co_await enrollment_is_current(session, attempt)) {
    (void)co_await delete_git_secret(session, staged);
    co_return std::expected<void, std::string>();
  }
  bool replaced = false;
  // With an earlier secret, the swap succeeds only if that value is still stored. Without one
  // there is nothing to compare, so the name is read again just before the write and once more
  // after it, and the save counts only if the text read back is the one written.
  if (*previous) {
    auto swapped = co_await swap_git_secret(session, name, **previous, *text);
    if (!swapped) co_return std::unexpected(std::move(swapped.error()));
    replaced = *swapped;
  } else {
    auto again = co_await read_git_secret(session, name);
    if (!again) co_return std::unexpected(std::move(again.error()));
    if (!*again) {
      auto stored = co_await upsert_git_secret(session, name, *text);
      if (!stored) co_return std::unexpected(std::move(stored.error()));
      auto back = co_await read_git_secret(session, name);
      if (!back) co_return std::unexpected(std::move(back.error()));
      replaced = *back == *text;
    }
  }
  // Another writer was faster: its value stays, the staged copy goes, and the returned error makes
  // the poller end the attempt as "error".
  if (!replaced) {
    (void)co_await delete_git_secret(session, staged);
    co_return std::unexpected(std::string("connection secret changed meanwhile"));
  }
  // The connection's secret has been replaced by now, so stopping means putting the earlier state
  // back first. The book has not been changed yet.
  if (!co_await enrollment_is_current(session, attempt)) {
    auto reverted = co_await revert_github_secret(session, name, *text, *previous);
    if (!reverted) co_return std::unexpected(std::move(reverted.error()));
    (void)co_await delete_git_secret(session, staged);
    co_return std::expected<void, std::string>();
  }
  const std::string entry_name = "GitHub (@" + *login + ")";
  const std::string reference = "secret:" + name;
  // The secret is in place before the book points to it; the other way round, a reader could
  // follow the reference to a secret that is not there yet.
  auto saving = save_github_entry_blocking(root, entry_name, reference);
  auto saved = co_await std::move(saving);
  if (!saved || !*saved) co_return std::unexpected(std::string("connection book unavailable"));
  if (!co_await enrollment_is_current(session, attempt)) {
    auto reverted = co_await revert_github_secret(session, name, *text, *previous);
    if (!reverted) co_return std::unexpected(std::move(reverted.error()));
    // The book entry goes only if the revert took effect. If another writer's secret is stored
    // under the name, the entry stays for it.
    if (*reverted) {
      auto removing = remove_github_entry_blocking(root);
      (void)co_await std::move(removing);
    }
    (void)co_await delete_git_secret(session, staged);
    co_return std::expected<void, std::string>();
  }
  for (auto temporary : {kDeviceCodeSecret, kStagedConnectionSecret}) {
    auto gone = co_await delete_git_secret(session, std::string(temporary));
    if (!gone) co_return std::unexpected(std::move(gone.error()));
  }
  // Written last: once the state is no longer "pending", enrollment_is_current is false for this
  // attempt, and later checks would stop the work.
  GithubEnrollment ready = enrollment_view("ready", attempt, std::string(kReadyDetail));
  ready.account_login = *login;
  ready.connection_id = kGithubConnectionId;
  auto written = co_await write_enrollment(session, std::move(ready));
  co_return written;
}

// Runs detached, so nobody receives a result; how it ended shows only in the enrollment record.
// `interval` and `expires_in` must lie in the ranges start_github_approval clamps them to. An
// interval of 0 would skip the wait, and with it the check for a cancel, and send requests without
// a pause.
boost::asio::awaitable<void> poll_github_approval(request::RequestSession session, std::string client_id,
                                                  std::int64_t attempt, std::uint64_t interval,
                                                  std::uint64_t expires_in, std::shared_ptr<GithubPollClock> clock) {
  const auto deadline = clock->now() + std::chrono::seconds{static_cast<std::int64_t>(expires_in)};
  for (;;) {
    // The deadline is fixed once, so a longer interval does not extend it. It is tested at the
    // start of a round, before the wait: with 900 seconds and an interval of 5 there are at most
    // 180 rounds.
    if (clock->now() >= deadline) {
      (void)co_await finish_enrollment(session, "expired", kExpiredDetail, attempt);
      co_return;
    }
    // Waiting in steps of one second lets a cancel or a newer start end the poller after about a
    // second, not after a whole interval. An enrollment record that cannot be read ends it as
    // well.
    for (std::uint64_t i = 0; i < interval; ++i) {
      co_await clock->sleep_one_second();
      if (!co_await enrollment_is_current(session, attempt)) co_return;
    }
    // Read anew in each round, because cancel_github_approval deletes the code. Without a code the
    // poller leaves and writes nothing.
    auto code = co_await read_git_secret(session, std::string(kDeviceCodeSecret));
    if (!code || !*code) co_return;
    std::vector<std::pair<std::string, std::string>> fields{
        {"client_id", client_id},
        {"device_code", **code},
        {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}};
    auto answer = co_await github_form_post(github_web_base() + "/login/oauth/access_token", std::move(fields));
    if (!answer) {
      (void)co_await finish_enrollment(session, "error", kErrorDetail, attempt);
      co_return;
    }
    auto outcome = classify_device_poll(*answer);
    // `continue` in a case goes on with the outer loop, while the `break` under kToken leaves only
    // the switch and so reaches the save below it.
    switch (outcome.kind) {
      case DevicePollOutcomeKind::kPending:
        continue;
      case DevicePollOutcomeKind::kSlowDown:
        // The device flow asks for five more seconds after each slow_down. The cap keeps the wait
        // at 30 at most: 5 becomes 10, and 28 becomes 30.
        interval = std::min<std::uint64_t>(interval + 5, 30);
        continue;
      case DevicePollOutcomeKind::kDenied:
        (void)co_await finish_enrollment(session, "denied", kDeniedDetail, attempt);
        co_return;
      case DevicePollOutcomeKind::kExpired:
        (void)co_await finish_enrollment(session, "expired", kExpiredDetail, attempt);
        co_return;
      case DevicePollOutcomeKind::kOther:
        (void)co_await finish_enrollment(session, "error", kErrorDetail, attempt);
        co_return;
      case DevicePollOutcomeKind::kToken:
        break;
    }
    // The grant is present whenever the kind is kToken, as classify_device_poll sets the two
    // together. A value from the save covers a finished connection as well as an overtaken
    // attempt, so only an error still needs an end state.
    auto saved = co_await save_github_connection(session, attempt, std::move(*outcome.grant));
    if (!saved) (void)co_await finish_enrollment(session, "error", kErrorDetail, attempt);
    co_return;
  }
}

std::string verification_page() { return github_web_base() + "/login/device"; }

}  // namespace

std::shared_ptr<GithubPollClock> real_github_poll_clock() { return std::make_shared<RealPollClock>(); }

// Sets just the members that all states share. Callers add the user code, login or connection id
// where their state has one.
GithubEnrollment enrollment_view(std::string state, std::int64_t attempt, std::string detail) {
  GithubEnrollment view;
  view.state = std::move(state);
  view.attempt = attempt;
  view.detail = std::move(detail);
  return view;
}

// The message depends on whether the database's text mentions the enrollment table, taken as a
// sign that its schema is not applied. The log receives only that class, not the text itself.
std::string enrollment_failure_text(std::string_view database_text) {
  const bool schema = database_text.find("github_enrollment") != std::string_view::npos;
  log::warn(kEnrollmentTarget, "github enrollment was not recorded", {{"error", schema ? "schema" : "database"}});
  return schema ? "GitHub approval is not available until this module's schema is applied."
                : "Could not record GitHub approval.";
}

boost::asio::awaitable<std::expected<GithubEnrollment, std::string>> read_enrollment(request::RequestSession& session) {
  auto answer = co_await request::request_query(session, std::string(kEnrollmentRead));
  if (!answer) {
    if (auto text = tool_kit::answered_statement_text(answer.error(), session))
      co_return std::unexpected(std::move(*text));
    co_return std::unexpected(enrollment_failure_text(answer.error().text()));
  }
  // No record has been written yet. Attempt 0 makes the first start attempt 1.
  if (answer->is_null()) co_return enrollment_view("idle", 0, "");
  GithubEnrollment record;
  if (!answer->is_object()) co_return record;
  record.state = answer->string_member_or("state");
  record.user_code = answer->string_member_or("user_code");
  record.account_login = answer->string_member_or("account_login");
  record.detail = answer->string_member_or("detail");
  record.connection_id = answer->string_member_or("connection_id");
  // A missing attempt leaves the member's default, and one that is not an integer reads as 0.
  if (const auto* attempt = answer->find("attempt")) record.attempt = attempt->as_i64().value_or(0);
  co_return record;
}

boost::asio::awaitable<std::expected<void, std::string>> write_enrollment(request::RequestSession& session,
                                                                          GithubEnrollment record) {
  request::Bindings bindings;
  const bool pending = record.state == "pending";
  bindings.emplace_back("state", json::Value::string(record.state));
  bindings.emplace_back("attempt", json::Value::number(std::to_string(record.attempt)));
  bindings.emplace_back("user_code", json::Value::string(record.user_code));
  // The page is stored only while a code is waiting to be entered. It is built from the configured
  // web base, not taken from GitHub's answer.
  bindings.emplace_back("verification_uri", json::Value::string(pending ? verification_page() : std::string()));
  bindings.emplace_back("account_login", json::Value::string(record.account_login));
  bindings.emplace_back("detail", json::Value::string(record.detail));
  bindings.emplace_back("connection_id", json::Value::string(record.connection_id));
  auto answer = co_await request::request_query(session, std::string(kEnrollmentWrite), bindings);
  if (!answer) {
    if (auto text = tool_kit::answered_statement_text(answer.error(), session))
      co_return std::unexpected(std::move(*text));
    co_return std::unexpected(enrollment_failure_text(answer.error().text()));
  }
  co_return std::expected<void, std::string>();
}

// What the poller asks before it goes on: the record must be pending and carry the poller's own
// number. A failed read counts as not current, so a database error stops the poller quietly
// instead of letting it write over an unknown state.
boost::asio::awaitable<bool> enrollment_is_current(request::RequestSession& session, std::int64_t attempt) {
  auto record = co_await read_enrollment(session);
  co_return record && record->state == "pending" && record->attempt == attempt;
}

// A usable grant is accepted before any error member is looked at. An unknown code, a missing one
// and an answer that is not an object all become kOther, which ends the attempt as "error".
DevicePollOutcome classify_device_poll(const njson& answer) {
  if (auto grant = parse_token_grant(answer)) return DevicePollOutcome{DevicePollOutcomeKind::kToken, std::move(grant)};
  if (answer.is_object()) {
    auto error = answer.find("error");
    if (error != answer.end() && error->is_string()) {
      const auto& code = error->get_ref<const std::string&>();
      if (code == "authorization_pending") return {DevicePollOutcomeKind::kPending, std::nullopt};
      if (code == "slow_down") return {DevicePollOutcomeKind::kSlowDown, std::nullopt};
      if (code == "access_denied") return {DevicePollOutcomeKind::kDenied, std::nullopt};
      if (code == "expired_token") return {DevicePollOutcomeKind::kExpired, std::nullopt};
    }
  }
  return {DevicePollOutcomeKind::kOther, std::nullopt};
}

// Lets a module start an approval at most once in five seconds: after a start at second 0, one at
// second 3 is refused and one at second 5 passes. A refusal leaves the recorded time alone, so
// repeated tries do not prolong the wait. The map is shared by all callers in the process, hence
// the mutex. A `now` before the recorded start is refused too.
bool github_begin_gate(const std::string& module_key, std::chrono::steady_clock::time_point now) {
  static std::mutex gate_mutex;
  static std::map<std::string, std::chrono::steady_clock::time_point> last_starts;
  const std::lock_guard hold(gate_mutex);
  auto it = last_starts.find(module_key);
  if (it == last_starts.end() || (it->second <= now && now - it->second >= std::chrono::seconds{5})) {
    last_starts[module_key] = now;
    return true;
  }
  return false;
}

// Builds the first record of an approval at generation 1, from which renew_app_user counts up. A
// lifetime that cannot be written as a date refuses the whole record, since dropping the expiry
// would mark the token as never due for refresh. The finished text has the same 4096-byte limit as
// a token entered by hand.
std::expected<std::string, std::string> github_app_user_secret(const TokenGrant& grant, const std::string& login) {
  const std::string refused = "Could not save the connection.";
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  auto expires_at = expiry_text(grant.expires_in, now);
  auto refresh_expires_at = expiry_text(grant.refresh_token_expires_in, now);
  if (!expires_at || !refresh_expires_at) return std::unexpected(refused);
  const module_git::GithubAppUser user{"github_app_user",
                                       grant.access_token,
                                       grant.refresh_token,
                                       std::move(*expires_at),
                                       std::move(*refresh_expires_at),
                                       1,
                                       login};
  auto text = serialize_github_app_user(user);
  if (!text || text->size() > 4096) return std::unexpected(refused);
  return std::move(*text);
}

boost::asio::awaitable<std::expected<void, std::string>> start_github_approval(request::RequestSession& session,
                                                                               std::string module_key,
                                                                               std::shared_ptr<GithubPollClock> clock) {
  const auto client_id = github_app_client_id();
  // Without a client id the call still succeeds and leaves the explanation in the record. The
  // attempt number is kept, because a poller goes on only while the state is "pending" and the new
  // state alone stops it.
  if (!client_id) {
    auto record = co_await read_enrollment(session);
    if (!record) co_return std::unexpected(std::move(record.error()));
    auto written = co_await write_enrollment(
        session, enrollment_view("unconfigured", record->attempt, std::string(kUnconfiguredDetail)));
    co_return written;
  }
  // Counted before GitHub is asked, so a start that GitHub then refuses uses up the five seconds
  // as well.
  if (!github_begin_gate(module_key, clock->now())) co_return std::unexpected(std::string(kBeginTooSoon));
  std::vector<std::pair<std::string, std::string>> fields{{"client_id", *client_id}};
  auto answer = co_await github_form_post(github_web_base() + "/login/device/code", std::move(fields));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const auto& a = *answer;
  // The order of the tests matters: a const nlohmann object must not be indexed with a missing
  // key, and get<std::string> throws on another type. An "error" member refuses the answer even
  // when both codes are there.
  if (!a.is_object() || a.contains("error") || !a.contains("device_code") || !a.contains("user_code") ||
      !a["device_code"].is_string() || !a["user_code"].is_string() ||
      !user_code_valid(a["user_code"].get<std::string>()) || !valid_grant_token(a["device_code"])) {
    co_return std::unexpected(std::string(kDeviceStartRefused));
  }
  // Five seconds is the interval the device flow prescribes when the server names none. Without a
  // lifetime the code is given 900 seconds, the longest the clamp below allows.
  const auto interval = non_negative_member(a, "interval").value_or(5);
  const auto expires_in = non_negative_member(a, "expires_in").value_or(900);
  auto record = co_await read_enrollment(session);
  if (!record) co_return std::unexpected(std::move(record.error()));
  // The new number retires the poller of an earlier start, which compares the record with the
  // number it was given.
  const auto attempt = next_attempt(record->attempt);
  // Leftovers of earlier attempts go first, then the new code is stored, and only then does the
  // record turn "pending". Whoever sees this attempt as pending therefore finds its code in place.
  for (auto name : {kDeviceCodeSecret, kStagedConnectionSecret}) {
    auto gone = co_await delete_git_secret(session, std::string(name));
    if (!gone) co_return std::unexpected(std::move(gone.error()));
  }
  auto stored =
      co_await upsert_git_secret(session, std::string(kDeviceCodeSecret), a["device_code"].get<std::string>());
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  GithubEnrollment pending = enrollment_view("pending", attempt, std::string(kPendingDetail));
  pending.user_code = a["user_code"].get<std::string>();
  pending.connection_id = kGithubConnectionId;
  auto written = co_await write_enrollment(session, std::move(pending));
  if (!written) co_return written;
  auto executor = co_await boost::asio::this_coro::executor;
  // Spawned after the record is written, because the poller leaves at the first check that does
  // not find its attempt pending. The clamps turn an interval of 0 into 1 and 60 into 30, and a
  // lifetime of 3600 into 900. The poller outlives this call, so it takes its arguments by value.
  boost::asio::co_spawn(executor,
                        poll_github_approval(audit::share_admitted_session(session), *client_id, attempt,
                                             std::clamp<std::uint64_t>(interval, 1, 30),
                                             std::clamp<std::uint64_t>(expires_in, 1, 900), std::move(clock)),
                        boost::asio::detached);
  co_return std::expected<void, std::string>();
}

// The device code is deleted in any state, since a poller that finds none stops. The record is
// rewritten only if it was pending, so a finished "ready" or "denied" stays readable. The raised
// attempt number keeps a poller still under way from taking the record for its own.
boost::asio::awaitable<std::expected<void, std::string>> cancel_github_approval(request::RequestSession& session) {
  auto record = co_await read_enrollment(session);
  if (!record) co_return std::unexpected(std::move(record.error()));
  auto gone = co_await delete_git_secret(session, std::string(kDeviceCodeSecret));
  if (!gone) co_return std::unexpected(std::move(gone.error()));
  if (record->state != "pending") co_return std::expected<void, std::string>();
  auto written = co_await write_enrollment(
      session, enrollment_view("cancelled", next_attempt(record->attempt), std::string(kCancelledDetail)));
  co_return written;
}

}  // namespace kavro::github_enrollment
