/*
 * Lets a signed-in user list, mint and revoke git tokens for the module the session is in. Each
 * handler gates the session and then calls open_git_token_context, which admits the request,
 * checks the module's placement and reads the user's row; the handler works from the resulting
 * context and not from names the client sends. Token rows live in the service's database, while
 * the user's row is read through the session that the door opens. Minting stores a digest of the
 * secret beside the incarnation and key epochs that authenticate_git_request later checks, and the
 * secret itself leaves only in the answer.
 */
#include "hosted_git_tokens/token_api.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "crypto/random_bytes.hpp"
#include "crypto/sha256.hpp"
#include "db/connection.hpp"
#include "db/query.hpp"
#include "hosted_git/hosted_id.hpp"
#include "hosted_git/hosted_tables.hpp"
#include "hosted_git/repo_row.hpp"
#include "hosted_git_tokens/git_token_auth.hpp"
#include "http/json_body.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "module/module_address.hpp"
#include "oauth/known_user.hpp"
#include "text/utf8.hpp"

namespace kavro::hosted_git_tokens {
namespace {

using Shared = std::shared_ptr<const TokenApiState>;

constexpr std::string_view kUserRow =
    "RETURN SELECT is_admin, enabled, must_reset_password, key_epoch, root_subject FROM ONLY type::record('user', "
    "$user);";
constexpr std::string_view kListTokens =
    "SELECT id, name, created_at, last_used_at FROM git_token WHERE user = $user AND module = $module AND revoked_at = "
    "NONE;";
constexpr std::string_view kMintToken =
    "CREATE type::record('git_token', $id) SET name = $name, user = $user, module = $module, module_incarnation = "
    "$incarnation, secret_sha256 = $hash, key_epoch = $epoch, home_key_epoch = $home, created_at = time::now(), "
    "last_used_at = NONE, revoked_at = NONE;";
// The WHERE clause is the ownership check: an id that belongs to another user or module, or is
// already revoked, updates no row, and revoke_token reads that as not found. A second revocation
// therefore keeps the first revoked_at.
constexpr std::string_view kRevokeToken =
    "UPDATE type::record('git_token', $id) SET revoked_at = time::now() WHERE user = $user AND module = $module AND "
    "revoked_at = NONE;";
// mint_refusal picks the status by searching for "administrator" and "short name", so rewording
// these two texts can change the status a client gets.
constexpr std::string_view kAdministratorRequired = "a Git token requires an administrator";
constexpr std::string_view kShortName = "a Git token needs a short name";
// Counted in UTF-8 bytes after trimming, not in characters: 64 two-byte letters fit, 65 make 130
// bytes and do not.
constexpr std::size_t kMaxTokenNameBytes = 128;

http::Response live_user_refusal() { return http_door::api_error_response(400, "rejected", kLiveUserRequired); }
http::Response io_error(std::string_view text) { return http_door::api_error_response(500, "io_error", text); }

// The text "NONE" counts as unset as well, so a database's empty value that arrives as a string is
// not taken for a real subject.
bool is_blank_or_none(std::string_view text) {
  const auto trimmed = text::trim_unicode(text);
  return trimmed.empty() || trimmed == "NONE";
}

// A token id: the millisecond clock as 48 big-endian bits, then 80 random bits.
std::string new_git_token_id() {
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  std::string bytes(16, '\0');
  // Highest byte first: i = 0 shifts by 40 bits and i = 5 by 0, which fills bytes 0 to 5. The
  // random bytes then fill 6 to 15, 16 in all.
  for (int i = 0; i < 6; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((ms >> (8 * (5 - i))) & 0xFF);
  const auto random = crypto::random_bytes(10);
  std::copy(random.begin(), random.end(), bytes.begin() + 6);
  return hosted_git::encode_hosted_base32(bytes);
}

// Covers both control ranges and DEL, which lies between them at 0x7F.
bool is_control_code_point(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

std::optional<std::string> short_token_name(std::string_view name) {
  const auto trimmed = text::trim_unicode(name);
  if (trimmed.empty() || trimmed.size() > kMaxTokenNameBytes) return std::nullopt;
  std::size_t at = 0;
  while (at < trimmed.size()) {
    // next_code_point moves `at` forward, which is what ends the loop; text that does not decode
    // is refused along with control characters.
    const auto cp = text::next_code_point(trimmed, at);
    if (!cp || is_control_code_point(*cp)) return std::nullopt;
  }
  return std::string(trimmed);
}

// "null" for what the store leaves unset, else the text (or the JSON of any other value).
json::Value optional_time_text(const json::Value* value) {
  if (value == nullptr || value->is_null()) return {};
  if (value->is_string()) {
    const auto& text = value->as_string();
    if (text.empty() || text == "NONE") return {};
    return *value;
  }
  return json::Value::string(json::write_compact(*value));
}

boost::asio::awaitable<http::Response> list_tokens(Shared state, http::Request& request) {
  auto user = http_door::gate_session(request);
  if (!user) co_return std::move(user.error());
  auto opening = open_git_token_context(*state, *user, request.headers());
  auto context = co_await std::move(opening);
  if (!context) co_return std::move(context.error());
  // Done before the select, so that a listing made before any token exists finds its table and not
  // an error.
  auto ensuring = hosted_git::ensure_hosted_git_tables(state->service_db);
  if (auto ensured = co_await std::move(ensuring); !ensured) co_return io_error(ensured.error().text());
  db::QueryBindings query(state->service_db, std::string(kListTokens));
  query.bind("user", context->user);
  query.bind("module", context->module);
  auto listing = db::query_statement(std::move(query));
  auto rows = co_await std::move(listing);
  if (!rows) co_return io_error(rows.error().text());
  std::vector<json::Value> tokens;
  if (rows->is_array()) {
    for (const auto& row : rows->items()) {
      if (!row.is_object()) continue;
      const auto* id_value = row.find("id");
      auto id = id_value == nullptr ? std::nullopt : hosted_git::record_key_text(*id_value);
      // A row without a readable id is left out and does not fail the listing, since revoking
      // needs the id.
      if (!id) continue;
      const auto name = hosted_git::json_field_text(row, "name").value_or("");
      std::vector<json::Member> summary;
      summary.push_back(json::Member{"id", json::Value::string(*id), {}});
      summary.push_back(json::Member{"name", json::Value::string(name), {}});
      summary.push_back(json::Member{"created_at", optional_time_text(row.find("created_at")), {}});
      summary.push_back(json::Member{"last_used_at", optional_time_text(row.find("last_used_at")), {}});
      tokens.push_back(json::Value::object(std::move(summary)));
    }
  }
  std::vector<json::Member> answer;
  answer.push_back(json::Member{"tokens", json::Value::array(std::move(tokens)), {}});
  co_return http::Response::json(200, json::write_compact(json::Value::object(std::move(answer))));
}

struct MintBody {
  std::string name;
};

// Maps a refusal's text to a status, testing in order: "administrator" gives 403, "short name" or
// "live user" gives 400, and anything else, such as a database error, gives 500.
http::Response mint_refusal(std::string_view text) {
  if (text.find("administrator") != std::string_view::npos) {
    return http_door::api_error_response(403, "forbidden", text);
  }
  if (text.find("short name") != std::string_view::npos || text.find("live user") != std::string_view::npos) {
    return http_door::api_error_response(400, "rejected", text);
  }
  return io_error(text);
}

boost::asio::awaitable<http::Response> mint_token(Shared state, http::Request& request) {
  auto user = http_door::gate_session(request);
  if (!user) co_return std::move(user.error());
  http::JsonBodyDecoder<MintBody> decode = [](const json::Value& body) -> std::expected<MintBody, std::string> {
    // A body that is not an object is treated as one without the field, so both get the same
    // message.
    const auto* name = body.is_object() ? body.find("name") : nullptr;
    if (name == nullptr) return std::unexpected(std::string("missing field `name`"));
    if (!name->is_string()) return std::unexpected(std::string("invalid type: expected a string for `name`"));
    return MintBody{name->as_string()};
  };
  auto reading = http::read_json_body_as<MintBody>(request, std::move(decode));
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  auto opening = open_git_token_context(*state, *user, request.headers());
  auto context = co_await std::move(opening);
  if (!context) co_return std::move(context.error());
  // Tested before the name, so a user who is not an administrator gets 403 even when the name is
  // bad too.
  if (!context->is_admin) co_return mint_refusal(kAdministratorRequired);
  const auto name = short_token_name(body->name);
  if (!name) co_return mint_refusal(kShortName);
  // A row with an empty user, module or incarnation could not be tied to a live account later, so
  // none is written.
  if (context->user.empty() || context->module.empty() || context->incarnation.empty()) {
    co_return mint_refusal(kLiveUserRequired);
  }
  auto ensuring = hosted_git::ensure_hosted_git_tables(state->service_db);
  if (auto ensured = co_await std::move(ensuring); !ensured) co_return mint_refusal(ensured.error().text());
  const auto id = new_git_token_id();
  const auto secret = hosted_git::new_git_token_secret();
  db::QueryBindings query(state->service_db, std::string(kMintToken));
  query.bind("id", id);
  query.bind("name", *name);
  query.bind("user", context->user);
  query.bind("module", context->module);
  query.bind("incarnation", context->incarnation);
  // The digest covers the bare secret, not the formatted token. authenticate_git_request hashes
  // the secret part it parsed out, so the two must stay in step or no new token will match.
  query.bind("hash", crypto::sha256_hex(secret));
  query.bind("epoch", context->key_epoch);
  // Without a home epoch a null is bound, so the $home parameter of the statement is set in either
  // case.
  query.bind("home",
             context->home_key_epoch ? json::Value::number(std::to_string(*context->home_key_epoch)) : json::Value());
  auto creating = db::query_statement(std::move(query));
  auto created = co_await std::move(creating);
  if (!created) co_return mint_refusal(created.error().text());
  std::vector<json::Member> minted;
  minted.push_back(json::Member{"id", json::Value::string(id), {}});
  // Id and secret are joined into the single text that the client uses as its password. The row
  // keeps just the digest, so this answer is the one place the secret appears.
  minted.push_back(json::Member{"secret", json::Value::string(hosted_git::format_git_token(id, secret)), {}});
  co_return http::Response::json(200, json::write_compact(json::Value::object(std::move(minted))));
}

// Works on the caller's own tokens in the current module and does not look at is_admin, so a user
// who has lost administrator rights can still revoke what they minted.
boost::asio::awaitable<http::Response> revoke_token(Shared state, http::Request& request) {
  auto user = http_door::gate_session(request);
  if (!user) co_return std::move(user.error());
  const std::string id(request.param("id").value_or(""));
  auto opening = open_git_token_context(*state, *user, request.headers());
  auto context = co_await std::move(opening);
  if (!context) co_return std::move(context.error());
  db::QueryBindings query(state->service_db, std::string(kRevokeToken));
  query.bind("id", id);
  query.bind("user", context->user);
  query.bind("module", context->module);
  auto revoking = db::query_statement(std::move(query));
  auto revoked = co_await std::move(revoking);
  if (!revoked) co_return io_error(revoked.error().text());
  // A changed row may come back in an array or as a bare object. An empty array means that nothing
  // matched, and the 404 below does not tell an unknown id from another user's token or a revoked
  // one.
  if ((revoked->is_array() && !revoked->items().empty()) || revoked->is_object()) {
    co_return http::Response::empty(200);
  }
  co_return http_door::api_error_response(404, "not_found", "Git token was not found");
}

}  // namespace

// Decides which home epoch a new token must carry, from where the user's root_subject says the
// account has its home. The result is valid without an epoch when no separate home applies, valid
// with the session's own epoch when the session is at that home, and otherwise the home epoch the
// session carries. It is invalid when the subject is malformed or the session lacks the epoch it
// needs, and open_git_token_context then refuses the user.
HomeKeyEpoch token_home_key_epoch(const sealing::UserSession& session, std::string_view module,
                                  const std::optional<std::string>& root_subject) {
  const HomeKeyEpoch none{true, std::nullopt};
  const HomeKeyEpoch invalid{false, std::nullopt};
  const HomeKeyEpoch own{true, session.key_epoch};
  // A session without a home epoch is no failure in itself; it counts only on the paths below that
  // return this value.
  const HomeKeyEpoch home_epoch = session.home_key_epoch ? HomeKeyEpoch{true, *session.home_key_epoch} : invalid;
  if (!root_subject || is_blank_or_none(*root_subject)) return none;
  const std::string_view subject = *root_subject;
  const bool session_at_root = !session.module || *session.module == oauth::kRegistryRootKey;
  const auto slash = subject.rfind('/');
  // A subject without a slash has its home at the root. For "ann", a token for the root module
  // needs no home epoch, a session at the root gives its own key epoch, and a session elsewhere
  // must bring its home epoch.
  if (slash == std::string_view::npos) {
    if (subject.find('@') != std::string_view::npos) return invalid;
    if (module == oauth::kRegistryRootKey) return none;
    if (session_at_root) return own;
    return home_epoch;
  }
  if (slash + 1 == subject.size()) return invalid;
  // The last slash ends the link and the first "@" in the link ends the home: "a@b/c" gives link
  // "a@b" and home "a". Links such as "@b", "a@" or "ab" are invalid.
  const auto link = subject.substr(0, slash);
  const auto at = link.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == link.size()) return invalid;
  const auto home = link.substr(0, at);
  if (home == module) return none;
  // An unset session module stands for the root, so it matches only when the home is the root key.
  if ((session.module && *session.module == home) || (!session.module && home == oauth::kRegistryRootKey)) return own;
  return home_epoch;
}

// Builds the context the handlers rely on, or the response to send in its place. The order
// matters: the request is admitted first, the placement is compared with the session's incarnation
// next, and only then is the user's row read, so a session for a replaced module never gets as far
// as its accounts.
boost::asio::awaitable<std::expected<GitTokenContext, http::Response>> open_git_token_context(
    const TokenApiState& state, const sealing::UserSession& user, const http::HeaderMap& headers) {
  auto admitting = http_door::authenticate_door_request(*state.door, user, headers);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  request::RequestSession session = std::move(*admitted);
  // Each return after admission goes through this, which closes the request session on failure and
  // success alike. It moves the session out, so it must be the last use of it and run once.
  auto finish = [&session](std::expected<GitTokenContext, http::Response> out) {
    (void)request::finish_request_session(std::move(session));
    return out;
  };
  // The database names the principal in any of its spellings ("user:⟨0abc⟩").
  auto principal = module::parse_user_record_id(session.principal);
  if (!principal) co_return finish(std::unexpected(live_user_refusal()));
  GitTokenContext context;
  // Copied and not moved, because the session is still needed for the placement check and for
  // opening the door session.
  context.module = session.ns;
  context.incarnation = session.incarnation;
  context.user = std::move(*principal);
  auto placing = module_placement_lookup(state.service_db, session.ns);
  auto placement = co_await std::move(placing);
  if (!placement) co_return finish(std::unexpected(io_error(placement.error().text())));
  if (!*placement || **placement != session.incarnation) co_return finish(std::unexpected(live_user_refusal()));
  auto opening = http_door::open_door_session(*state.door, session);
  auto system = co_await std::move(opening);
  if (!system) co_return finish(std::unexpected(io_error(system.error())));
  db::QueryBindings query(*system, std::string(kUserRow));
  query.bind("user", context.user);
  auto reading = db::query_statement(std::move(query));
  auto answer = co_await std::move(reading);
  if (!answer) co_return finish(std::unexpected(io_error(answer.error().text())));
  const json::Value* row = &*answer;
  // The row may come as an array or a bare object. The pointer refers into `answer`, which has to
  // stay alive and unchanged until the last field is read.
  if (row->is_array()) row = row->items().empty() ? nullptr : &row->items().front();
  if (row == nullptr || !row->is_object()) co_return finish(std::unexpected(live_user_refusal()));
  // A missing field or one that is not a boolean reads as false, so a row without `enabled` is
  // refused and one without `is_admin` gives no administrator rights.
  auto flag = [row](std::string_view name) {
    const auto* value = row->find(name);
    return value != nullptr && value->is_bool() && value->as_bool();
  };
  context.is_admin = flag("is_admin");
  if (!flag("enabled") || flag("must_reset_password")) co_return finish(std::unexpected(live_user_refusal()));
  // No default is used here: the epoch is written into the token, so a user whose row has no
  // readable one is refused.
  const auto epoch = hosted_git::json_u64(row->find("key_epoch"));
  if (!epoch) co_return finish(std::unexpected(live_user_refusal()));
  context.key_epoch = *epoch;
  const auto home = token_home_key_epoch(user, context.module, hosted_git::json_field_text(*row, "root_subject"));
  if (!home.valid) co_return finish(std::unexpected(live_user_refusal()));
  context.home_key_epoch = home.epoch;
  co_return finish(std::move(context));
}

// Each handler captures its own shared pointer and passes a copy to the coroutine, so the state
// outlives requests still in progress. The request goes by reference and must live until the
// coroutine ends. The {id} in the revoke path must keep the name that revoke_token asks for.
void add_git_token_routes(http::Router& router, Shared state) {
  router.get("/tokens", [state](http::Request& request) { return list_tokens(state, request); });
  router.post(
      "/tokens", [state](http::Request& request) { return mint_token(state, request); }, http::RouteOptions{{}, true});
  router.post("/tokens/{id}/revoke", [state](http::Request& request) { return revoke_token(state, request); });
}

}  // namespace kavro::hosted_git_tokens
