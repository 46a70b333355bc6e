/*
 * Builds JSON bodies for three kinds of sign-in, posts them to the server's /signin and turns the
 * answers into access tokens. Root, record and refresh sign-in differ in the body they write and
 * the label they give; post_signin sends it, and parse_signin_response reads a 2xx answer. Root
 * and record sign-in hand back bare token text, while refresh wraps the token in a new client
 * handle. Errors from the lower steps pass upward unchanged.
 */
#include "db/signin.hpp"

#include <fmt/format.h>

#include "db/answer_watch.hpp"
#include "db/transport.hpp"
#include "http/response.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "text/utf8.hpp"

namespace kavro::db {
namespace {

using error::LibError;

// The position comes from the offending value, so the error points into the server's answer and
// not at this code.
error::JsonError shape_error(std::string message, const json::Value& at) {
  return error::JsonError{std::move(message), at.position().line, at.position().column};
}

// A refresh token that came with the access token is dropped here, so root and record sign-in
// never report one; refresh_signin takes the variant apart itself to keep it.
std::string access_of(SigninToken token) {
  if (auto* s = std::get_if<std::string>(&token)) return std::move(*s);
  return std::move(std::get<WithRefresh>(token).access);
}

}  // namespace

std::string status_text(unsigned status) {
  const auto reason = http::standard_reason_phrase(static_cast<int>(status));
  return fmt::format("{} {}", status, reason ? *reason : std::string_view("<unknown status code>"));
}

std::expected<SigninToken, LibError> parse_signin_response(std::string_view text) {
  auto doc = json::read(text);
  if (!doc) {
    const auto& e = doc.error();
    return std::unexpected(LibError(error::JsonError{e.description, e.position.line, e.position.column}));
  }
  if (!doc->is_object()) {
    return std::unexpected(LibError(shape_error(
        fmt::format("invalid type: {}, expected struct SigninResponse", json::kind_name(doc->kind())), *doc)));
  }
  // Other members of the answer are ignored. A missing token is reported at the position of the
  // whole document, a token of the wrong shape at the token itself.
  const auto* token = doc->find("token");
  if (token == nullptr) return std::unexpected(LibError(shape_error("missing field `token`", *doc)));
  if (token->is_string()) return SigninToken(token->as_string());
  if (token->is_object()) {
    const auto* access = token->find("access");
    const auto* refresh = token->find("refresh");
    // Both members must be strings: {"access":"a","refresh":null} is refused, not read as an
    // access token alone.
    if (access != nullptr && refresh != nullptr && access->is_string() && refresh->is_string()) {
      return SigninToken(WithRefresh{access->as_string(), refresh->as_string()});
    }
  }
  return std::unexpected(LibError(shape_error("data did not match any variant of untagged enum SigninToken", *token)));
}

// The endpoint, client pointer and label are held by reference or view across the await, and an
// asio awaitable does not start until awaited, so the caller must keep them alive until the result
// arrives. Only the body is owned.
boost::asio::awaitable<std::expected<SigninToken, LibError>> post_signin(const std::string& endpoint,
                                                                         const std::shared_ptr<http::HttpClient>& http,
                                                                         std::string body, std::string_view label) {
  auto target = http::parse_http_url(endpoint + "/signin");
  if (!target) co_return std::unexpected(LibError(target.error()));
  http::ClientRequest req;
  req.method = "POST";
  req.origin = std::move(target->first);
  req.target = std::move(target->second);
  req.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  req.body = std::move(body);
  auto res = co_await send_to_database(*http, req);
  if (!res) co_return std::unexpected(database_transport_failure(std::move(res.error()), endpoint + "/signin"));
  // Converted before the status test because both paths need text: the error message quotes the
  // answer, and the parser reads it. Bytes that are not UTF-8 are replaced, so they cannot spoil
  // the message.
  auto text = text::to_utf8_lossy(std::move(res->body));
  // A 3xx status that reaches this point counts as a failure. A 204 passes, but its empty body
  // then fails as JSON.
  if (res->status < 200 || res->status > 299) {
    co_return std::unexpected(LibError::db(fmt::format("{} HTTP {}: {}", label, status_text(res->status), text)));
  }
  co_return parse_signin_response(text);
}

// The body has only pass and user; without NS, DB or AC the server treats it as a root-level
// sign-in.
boost::asio::awaitable<std::expected<std::string, LibError>> root_signin(const std::string& endpoint,
                                                                         const std::shared_ptr<http::HttpClient>& http,
                                                                         const DbCredentials& credentials) {
  std::string body;
  json::CompactWriter w(body);
  w.begin_object();
  w.key("pass");
  w.string(credentials.password);
  w.key("user");
  w.string(credentials.user);
  w.end_object();
  auto token = co_await post_signin(endpoint, http, std::move(body), "SurrealDB signin");
  if (!token) co_return std::unexpected(std::move(token.error()));
  co_return access_of(std::move(*token));
}

// Namespace and database come from the client, so the record user signs in to the same scope the
// client points at. The client's current token is not put in the request.
boost::asio::awaitable<std::expected<std::string, LibError>> record_signin(const DbClient& client,
                                                                           std::string_view access,
                                                                           std::string_view email,
                                                                           std::string_view password) {
  std::string body;
  json::CompactWriter w(body);
  w.begin_object();
  w.key("AC");
  w.string(access);
  w.key("DB");
  w.string(client.database);
  w.key("NS");
  w.string(client.ns);
  w.key("email");
  w.string(email);
  w.key("password");
  w.string(password);
  w.end_object();
  auto token = co_await post_signin(client.endpoint, client.http, std::move(body), "SurrealDB record signin");
  if (!token) co_return std::unexpected(std::move(token.error()));
  co_return access_of(std::move(*token));
}

boost::asio::awaitable<std::expected<std::pair<DbClient, std::optional<std::string>>, LibError>> refresh_signin(
    const DbClient& client, std::string_view access, std::string_view refresh) {
  std::string body;
  json::CompactWriter w(body);
  w.begin_object();
  w.key("AC");
  w.string(access);
  w.key("DB");
  w.string(client.database);
  w.key("NS");
  w.string(client.ns);
  w.key("refresh");
  w.string(refresh);
  w.end_object();
  auto token = co_await post_signin(client.endpoint, client.http, std::move(body), "SurrealDB refresh signin");
  if (!token) co_return std::unexpected(std::move(token.error()));
  // Stays empty when the answer is a plain string, which tells the caller that no replacement
  // refresh token was issued.
  std::optional<std::string> new_refresh;
  std::string access_token;
  if (auto* both = std::get_if<WithRefresh>(&*token)) {
    access_token = std::move(both->access);
    new_refresh = std::move(both->refresh);
  } else {
    access_token = std::move(std::get<std::string>(*token));
  }
  // Fields are copied one by one, and those not named here keep their defaults. A field added to
  // DbClient that must survive a refresh has to be copied here too.
  DbClient out;
  out.endpoint = client.endpoint;
  out.ns = client.ns;
  out.database = client.database;
  out.customer = client.customer;
  out.module_root = client.module_root;
  out.http = client.http;
  out.origin = client.origin;
  out.wall_clock = client.wall_clock;
  // A fresh cell, not the client's: sharing it would make the new token replace the one the old
  // handle uses.
  out.token = std::make_shared<TokenCell>();
  out.token->token = make_token(std::move(access_token));
  co_return std::pair{std::move(out), std::move(new_refresh)};
}

}  // namespace kavro::db
