#include "db/transport.hpp"

#include <charconv>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/account_hold.hpp"
#include "db/answer_watch.hpp"
#include "db/query.hpp"
#include "log/logger.hpp"
#include "text/utf8.hpp"

namespace kavro::db {
namespace {

using error::LibError;

constexpr std::string_view kLogTarget = "kavro_lib::db";
// How every failure of a request that got no answer begins.
constexpr std::string_view kTransportFailureHead = "error sending request for url (";

// Why the database refused a token this program showed it, as far as the
// token's times tell against this program's clock, and what the program
// does next.
std::string refusal_words(const DbClient& client, const TokenClaims& claims) {
  const auto now = whole_seconds(client.now());
  std::string why;
  if (token_not_yet_valid(claims, now)) {
    why = fmt::format("The database refused the token before its life began ({} s from now by this program's clock)",
                      *claims.nbf - *now);
  } else if (claims.exp && now && *now >= *claims.exp) {
    why = fmt::format("The database refused the token {} s past its life", *now - *claims.exp);
  } else if (claims.exp && now) {
    // A token inside its life is refused when the key it was signed with
    // is gone: its user or access was defined again (a new password among
    // others) or removed after it was issued.
    why = fmt::format(
        "The database refused the token inside its life ({} s left): it no longer takes the token's key, as when its "
        "user or access was defined again or removed after it was issued",
        *claims.exp - *now);
  } else {
    why = "The database refused the token";
  }
  const char* next = client.bearer_only() ? "the refusal goes back to the caller whose token it is"
                                          : "this program signs in again and sends the request again (twice at most)";
  return fmt::format("{}; {}.", why, next);
}

// Says which token the database refused, why and what comes next, with the
// token's times beside this program's clock (never the token itself).
void warn_auth_time_refusal(const DbClient& client, const TokenClaims& claims) {
  std::vector<log::Field> fields;
  fields.push_back({"namespace", client.ns});
  fields.push_back({"database", client.database});
  if (!claims.subject.empty()) fields.push_back({"subject", claims.subject});
  if (!claims.access.empty()) fields.push_back({"access", claims.access});
  if (const auto now = client.now()) fields.push_back({"now", fmt::format("{}", *now)});
  if (claims.iat_signed) fields.push_back({"iat", std::to_string(*claims.iat_signed)});
  if (claims.nbf_signed) fields.push_back({"nbf", std::to_string(*claims.nbf_signed)});
  if (claims.exp_signed) fields.push_back({"exp", std::to_string(*claims.exp_signed)});
  fields.push_back({"message", refusal_words(client, claims)});
  log::event(log::Level::kWarn, kLogTarget, "DATABASE_AUTH_TIME_REFUSAL", fields);
}

bool semver_number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool semver_identifiers(std::string_view s, bool numeric_rule) {
  std::size_t pos = 0;
  while (true) {
    const auto dot = s.find('.', pos);
    const auto id = s.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (id.empty()) return false;
    bool digits = true;
    for (char c : id) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
      digits = digits && c >= '0' && c <= '9';
    }
    if (numeric_rule && digits && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    pos = dot + 1;
  }
}

// Major number of a semantic version without pre-release part; nothing when
// the text is no semantic version or has a pre-release part.
std::optional<std::uint64_t> release_major(std::string_view v) {
  std::string_view build;
  if (const auto plus = v.find('+'); plus != std::string_view::npos) {
    build = v.substr(plus + 1);
    v = v.substr(0, plus);
    if (!semver_identifiers(build, false)) return std::nullopt;
  }
  const auto dash = v.find('-');
  std::string_view core = v.substr(0, dash);
  if (dash != std::string_view::npos && !semver_identifiers(v.substr(dash + 1), true)) return std::nullopt;
  const auto d1 = core.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  const auto d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  const auto major = core.substr(0, d1), minor = core.substr(d1 + 1, d2 - d1 - 1), patch = core.substr(d2 + 1);
  if (!semver_number(major) || !semver_number(minor) || !semver_number(patch)) return std::nullopt;
  std::uint64_t m = 0;
  auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), m);
  if (ec != std::errc()) return std::nullopt;
  (void)end;
  if (dash != std::string_view::npos) return std::nullopt;  // pre-release
  return m;
}

}  // namespace

LibError database_transport_failure(http::HttpError error, std::string_view url) {
  error.message = fmt::format("{}{}): {}", kTransportFailureHead, url, error.message);
  return LibError(std::move(error));
}

bool names_unreached_database(std::string_view error_text) {
  return error_text.find(kTransportFailureHead) != std::string_view::npos;
}

std::expected<void, LibError> check_version_floor(std::string_view text) {
  auto v = text::trim_unicode(text);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = text::trim_unicode(v.substr(1, v.size() - 2));
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  if (v.starts_with("surrealdb-")) {
    v.remove_prefix(10);
  } else if (v.starts_with("surreal-")) {
    v.remove_prefix(8);
  }
  const auto major = release_major(v);
  if (!major || *major < 3) return std::unexpected(LibError::db(std::string(kVersionFloorText)));
  return {};
}

boost::asio::awaitable<std::expected<QueryAnswer, LibError>> post_query_request(const DbClient& client,
                                                                                const TokenPtr& token,
                                                                                std::string_view text,
                                                                                const Variables& variables) {
  auto ready = co_await readiness_wait(client, *token);
  if (!ready) co_return std::unexpected(std::move(ready.error()));

  const bool rpc = !variables.empty() || client.refusals_by_kind;
  http::ClientRequest req;
  req.method = "POST";
  req.origin = *client.origin;
  req.target = client.origin->base_path + (rpc ? "/rpc" : "/sql");
  req.headers.reserve(6);
  req.headers.emplace_back("Accept", "application/json");
  req.headers.emplace_back("Content-Type", rpc ? "application/json" : "text/plain");
  req.headers.emplace_back("Authorization", "Bearer " + token->text);
  // A handle without a namespace acts at the root: a request that named a
  // database would create it, not strict, before its statements ran.
  if (!client.ns.empty()) req.headers.emplace_back("Surreal-NS", client.ns);
  if (!client.database.empty()) req.headers.emplace_back("Surreal-DB", client.database);
  if (client.statements_whole || !client.bearer_only()) req.headers.emplace_back("Kavro-Statements", "whole");
  req.body = rpc ? rpc_query_body(text, variables) : std::string(text);
  req.body_limit = client.answer_limit;
  if (client.request_limit.count() > 0) req.timeout = client.request_limit;

  std::size_t retry = 0;
  while (true) {
    // A database that stops answering ends the wait within seconds, so a
    // person's request meets an outage, not a page that hangs.
    auto res = co_await send_to_database(*client.http, req);
    if (!res) {
      // Only a connection that never opened is tried again: then nothing
      // reached the server. A request that went out unanswered may have run
      // (the server may have crashed on it), and the client never sends one
      // again, so a write is not done twice.
      if (res.error().is_connect() && retry < std::size(kConnectRetryDelays)) {
        co_await async::sleep_for(kConnectRetryDelays[retry]);
        ++retry;
        continue;
      }
      co_return std::unexpected(database_transport_failure(std::move(res.error()), client.endpoint + req.target));
    }
    if (res->status == 401) {
      // A person the front holds away is no matter of clocks: the log says
      // who is kept out, and until when.
      if (auto held = account_hold_refusal(res->body)) {
        log::warn(kLogTarget, "DATABASE_ACCOUNT_HELD",
                  {{"namespace", client.ns}, {"database", client.database}, {"refusal", *held}});
      } else if (token->claims.decoded) {
        warn_auth_time_refusal(client, token->claims);
      }
    }
    co_return QueryAnswer{text::to_utf8_lossy(std::move(res->body)), static_cast<std::uint16_t>(res->status), rpc};
  }
}

boost::asio::awaitable<std::expected<QueryAnswer, LibError>> send_query_once(const DbClient& client,
                                                                             const TokenPtr& token,
                                                                             std::string_view text,
                                                                             const Variables& variables) {
  auto first = co_await post_query_request(client, token, text, variables);
  if (first && first->status == 401 && token_not_yet_valid(token->claims, whole_seconds(client.now()))) {
    co_return co_await post_query_request(client, token, text, variables);
  }
  co_return first;
}

boost::asio::awaitable<std::expected<Attempt<QueryAnswer>, LibError>> query_attempt(const DbClient& client,
                                                                                    TokenPtr token,
                                                                                    std::string_view text,
                                                                                    const Variables& variables) {
  auto answer = co_await send_query_once(client, token, text, variables);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const bool unauthorized = answer->status == 401;
  co_return Attempt<QueryAnswer>{unauthorized, std::move(*answer)};
}

boost::asio::awaitable<std::expected<QueryAnswer, LibError>> send_query(const DbClient& client, std::string_view text,
                                                                        const Variables& variables) {
  auto token = co_await bearer_token(client);
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto answer = co_await send_query_once(client, *token, text, variables);
  if (!answer) co_return answer;
  if (answer->status != 401 || client.bearer_only()) co_return answer;
  auto recovered = co_await with_fresh_token<QueryAnswer>(
      [&client]() { return sign_in_again(client); },
      [&client, text, &variables](TokenPtr fresh) { return query_attempt(client, std::move(fresh), text, variables); });
  if (!recovered) co_return std::unexpected(std::move(recovered.error()));
  co_return std::move(recovered->value);
}

boost::asio::awaitable<std::expected<Attempt<TokenPtr>, LibError>> probe_server_version(const DbClient& client,
                                                                                        TokenPtr token) {
  auto floor_error = [] { return LibError::db(std::string(kVersionFloorText)); };
  http::ClientRequest req;
  req.method = "GET";
  req.origin = *client.origin;
  req.target = client.origin->base_path + "/version";
  req.headers.emplace_back("Authorization", "Bearer " + token->text);
  req.timeout = kVersionProbeTimeout;
  auto res = co_await client.http->send(req);
  if (!res) co_return std::unexpected(floor_error());
  if (res->status == 401) co_return Attempt<TokenPtr>{true, std::move(token)};
  if (res->status < 200 || res->status > 299) co_return std::unexpected(floor_error());
  auto held = check_version_floor(text::to_utf8_lossy(std::move(res->body)));
  if (!held) co_return std::unexpected(std::move(held.error()));
  co_return Attempt<TokenPtr>{false, std::move(token)};
}

}  // namespace kavro::db
