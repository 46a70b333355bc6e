/*
 * Serves the pages that list, save, remove and sign in a module's bot connections. Each request is
 * decoded, checked where its body has values to check, admitted by the door, run as statements in
 * the admitted session and then answered once that session has ended. The ending tells whether the
 * effect is confirmed or uncertain, and both replies and refusals carry that. Rows pass through
 * redact_connection_row before they leave, and failures pass through connection_error_text, which
 * lets only known wordings out. The OAuth begin and finish steps derive the callback address from
 * the same origin, module keys and connection name, so that the two agree.
 */
#include "web_api/bot_connections.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "bot_mcp/client_secret.hpp"
#include "bot_mcp/destination.hpp"
#include "bot_mcp/oauth_sign_in.hpp"
#include "bot_mcp/use_rule.hpp"
#include "bot_rows/rows.hpp"
#include "error/try.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "oauth/first_party_redirect.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"
#include "url/url.hpp"
#include "web_api/call_runner.hpp"
#include "web_api/json_route.hpp"
#include "web_api/web_values.hpp"

namespace kavro::web_api {
namespace {

// Each function takes a single object bound as $args. The save statement runs once for each
// assigned bot, or once without a bot when none is given.
constexpr std::string_view kWebListConnections = "RETURN fn::bot_mcp_list($args);";
constexpr std::string_view kWebSaveConnection = "RETURN fn::bot_mcp_save($args);";
constexpr std::string_view kWebRemoveConnection = "RETURN fn::bot_mcp_remove($args);";
constexpr std::string_view kCallbackPath = "/bots/connections/callback/";
// One wording for scopes, bots and tool names: it answers too many bots as well as a list that
// is_token_list rejects.
constexpr std::string_view kShorterList = "Choose a shorter list.";

// The refusals of the Connections page in its fields' words: "Connection
// name", "Server address", "Authentication", "OAuth client id", "OAuth
// client secret", "Bots it serves", "Allow a private address", and the
// setup address and use rule a program may send.
constexpr std::string_view kNameRefused =
    "The connection name must be 1 to 32 lower-case letters and digits, starting with a letter.";
constexpr std::string_view kNameTaken = "A connection by that name already exists: choose another connection name.";
constexpr std::string_view kSetupAddressRefused =
    "The setup address must start with http:// or https://, hold no spaces, and be at most 2048 characters long.";
constexpr std::string_view kAuthRefused = "The authentication must be OAuth or Bearer, written oauth or bearer.";
constexpr std::string_view kSignInNeedsOAuth =
    "Only a connection whose authentication is OAuth signs in: choose OAuth, or save it with Save.";
constexpr std::string_view kUseRuleRefused =
    "The use rule must name a function mcp_use_ followed by a lower-case letter, then lower-case letters, digits or "
    "underscores, at most 57 characters in all.";
constexpr std::string_view kClientIdRefused =
    "The OAuth client id must hold no spaces or control characters and be at most 2048 characters long.";
constexpr std::string_view kCredentialNameUsed =
    "A setting of this module already has this connection's credential name: choose another connection name.";
constexpr std::string_view kBearerRefused = "The bearer token is not valid: enter it as the server gave it.";
constexpr std::string_view kBearerMissing = "A Bearer connection needs its bearer token.";
constexpr std::string_view kBotRefused =
    "A bot it serves is not in this module: choose the bots under Bots it serves again.";
constexpr std::string_view kConnectionMissing = "There is no connection of that name: it may have been removed.";
constexpr std::string_view kAssignmentMissing = "That connection does not serve that bot.";
constexpr std::string_view kClientSecretRefused =
    "The OAuth client secret must hold no control characters and be at most 8192 characters long.";
constexpr std::string_view kSecretMissing = "The secret must not be empty.";
constexpr std::string_view kSecretNeedsId = "An OAuth client secret needs its OAuth client id: enter both.";
constexpr std::string_view kAdministratorOnly = "Only an administrator may manage bot connections.";
constexpr std::string_view kSignInNotStarted =
    "No OAuth sign-in of this connection is under way: choose Save and sign in to start one.";
constexpr std::string_view kDiscoveryFailed =
    "The server at the server address offers no OAuth sign-in that could be read: check the server address, or "
    "choose Bearer.";
constexpr std::string_view kAuthorizationFailed =
    "The OAuth sign-in could not begin with the server: check the OAuth client id, client secret and scopes.";
constexpr std::string_view kCallbackFailed =
    "The OAuth sign-in did not finish: the server did not accept it. Choose Save and sign in to try again.";
constexpr std::string_view kNoToken =
    "The OAuth sign-in ended without a token from the server: choose Save and sign in to try again.";
constexpr std::string_view kOtherCallback =
    "This sign-in answer is not for this connection: start the sign-in again from this page.";
constexpr std::string_view kNoCallbackAddress =
    "This module's address cannot receive an OAuth sign-in: a module key on its path holds characters other than "
    "lower-case letters, digits, - and _.";

constexpr std::size_t kMaxClientIdBytes = 2048;
constexpr std::size_t kMaxBots = 32;
// Measured on everything after the scheme, so a port counts towards the limit together with the
// host.
constexpr std::size_t kMaxAuthorityBytes = 253;

// A failure that may quote a credential is never chosen from (compared in
// ASCII lower case).
constexpr std::array<std::string_view, 5> kCredentialMarks = {"access_token", "refresh_token",
                                                              "client_secret=", "code=", "authorization:"};

// contained is sought anywhere inside a failure, and reply is sent in its place, so the words
// around the match never reach the caller.
struct KnownText {
  std::string_view contained;
  std::string_view reply;
};
// The words of the checks here, which pass as they are.
constexpr std::string_view kOwnWords[] = {kNameRefused,
                                          kServerAddressRefused,
                                          bot_mcp::kHttpsRequired,
                                          kSetupAddressRefused,
                                          kAuthRefused,
                                          kSignInNeedsOAuth,
                                          kUseRuleRefused,
                                          kClientIdRefused,
                                          kClientSecretRefused,
                                          kSecretNeedsId,
                                          kBotRefused,
                                          kAuthorizationFailed,
                                          kOriginNotConfigured,
                                          kOtherCallback,
                                          kNoCallbackAddress,
                                          kNameTheConnection,
                                          kShorterList,
                                          kRequestRefused,
                                          bot_mcp::kPrivateAddressRefused};
// Sought in this order, case-sensitively: the texts of the connection
// functions (the kernel's, or a module's own) and of the OAuth sign-in,
// each with the words it is answered with.
constexpr KnownText kKnownTexts[] = {
    {bot_mcp::kAdministratorRequired, kAdministratorOnly},
    {"connection name must be a letter, then letters or numbers, at most 32 characters", kNameRefused},
    {"connection name is already taken", kNameTaken},
    {"connection credential name is already used", kCredentialNameUsed},
    {"bearer token is not valid", kBearerRefused},
    {"bearer token is required", kBearerMissing},
    {"bot not found", kBotRefused},
    {"connection not found", kConnectionMissing},
    {"assignment not found", kAssignmentMissing},
    {"secret is required", kSecretMissing},
    {"oauth client secret requires a client id", kSecretNeedsId},
    {bot_mcp::kNotStarted, kSignInNotStarted},
    {"oauth discovery failed", kDiscoveryFailed},
    {"oauth authorization failed", kAuthorizationFailed},
    {"oauth callback failed", kCallbackFailed},
    {"oauth finished without a token", kNoToken},
    {"destination is not allowed", bot_mcp::kPrivateAddressRefused},
};

// Compared with whole member names. client_secret is among them, so redact_connection_row has to
// read its flag before it erases these.
constexpr std::array<std::string_view, 7> kSecretMembers = {"credential_key", "client_secret", "bearer",       "secret",
                                                            "token",          "access_token",  "refresh_token"};

// Compared by ASCII range, so the locale has no say and accented letters do not count.
bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

json::Value connection_text(std::string text) { return json::Value::string(std::move(text)); }

// No texts give an empty array, not null; for an assignment's tools the two are different values.
json::Value connection_texts(const std::vector<std::string>& texts) {
  std::vector<json::Value> items;
  items.reserve(texts.size());
  for (const auto& t : texts) items.push_back(connection_text(t));
  return json::Value::array(std::move(items));
}

// A member left out or given as null gives no list, while [] gives a list with nothing in it.
// Anything that is not an array of strings is an error under the member's name.
std::expected<std::optional<std::vector<std::string>>, std::string> optional_texts(const json::Value* member,
                                                                                   std::string_view name) {
  if (member == nullptr || member->is_null()) return std::nullopt;
  auto texts = json::get_string_array(*member, name);
  if (!texts) return std::unexpected(texts.error().text());
  return std::optional<std::vector<std::string>>(std::move(*texts));
}

// tools has three states, kept apart by an optional inside an optional: left out, given as null,
// or given as a list. connection_save_args passes the same three on, sending no member, a null
// value or the list.
std::expected<BotAssignment, std::string> decode_assignment(const json::Value& item, std::string_view path) {
  static const json::RecordShape kShape{"struct BotAssignment", {{"bot"}, {"tools", false}}};
  auto fields = json::match_record(item, kShape, path);
  if (!fields) return std::unexpected(fields.error().text());
  BotAssignment out;
  KAVRO_TRY(out.bot, required_text((*fields)[0], "bot"));
  const json::Value* tools = (*fields)[1];
  if (tools != nullptr) {
    if (tools->is_null()) {
      // The inner type is spelled out on purpose: assigning std::nullopt would empty the outer
      // optional, and a null would look like a member left out.
      out.tools = std::optional<std::vector<std::string>>();
    } else {
      auto texts = json::get_string_array(*tools, "tools");
      if (!texts) return std::unexpected(texts.error().text());
      out.tools = std::optional<std::vector<std::string>>(std::move(*texts));
    }
  }
  return out;
}

// One statement through the bot row door; a refusal the database answered
// leaves the session's completion known.
boost::asio::awaitable<std::expected<json::Value, std::string>> run_connection_statement(
    request::RequestSession& session, std::string_view statement, json::Value args) {
  // The local has to live across the await below, because the call is set up in one statement and
  // awaited in another.
  const bot_rows::ReplyCaller no_reply_caller;
  auto calling = bot_rows::call_bot_row_function(session, statement, std::move(args), no_reply_caller);
  auto answer = co_await std::move(calling);
  co_return answer;
}

// Takes the session by value, so the caller gives it up: whatever is still needed from it, such as
// the module keys, must be read before. True means that the end of the session could not be
// confirmed.
bool ended_uncertain(request::RequestSession session) {
  return !request::finish_request_session(std::move(session)).has_value();
}

// The list's added member: the callback prefix, or why there is none.
json::Member redirect_member(const http_door::DoorState& state, const std::vector<std::string>& keys) {
  // state.auth may be null, in which case there is no origin to derive.
  const auto origin =
      state.auth ? oauth::app_origin_of_chain(state.auth->app_origin, state.auth->module_app_origin_pattern, keys)
                 : std::nullopt;
  if (origin) {
    // connection_callback_url insists on a valid connection name, so the shortest one, a, stands
    // in and is cut off again. For a module key shop the prefix then ends in
    // /modules/shop/bots/connections/callback/, to which a page can add any connection's name.
    auto address = connection_callback_url(*origin, keys, "a");
    if (address) {
      address->pop_back();
      return {"redirect_prefix", connection_text(std::move(*address)), {}};
    }
  }
  // Reached both when no origin could be derived and when the address was refused.
  return {"redirect_error", connection_text(std::string(kOriginNotConfigured)), {}};
}

// Accepts a bare array of rows or an object that holds them under connections; a value of another
// shape is left as it is.
void redact_list_value(json::Value& value) {
  if (value.is_array()) {
    for (auto& row : value.items()) redact_connection_row(row);
    return;
  }
  // The template's function answers {connections: [...], assignments: [...]}:
  // its rows are redacted the same way.
  if (!value.is_object()) return;
  for (auto& member : value.members()) {
    if (member.name == "connections" && member.value.is_array()) {
      for (auto& row : member.value.items()) redact_connection_row(row);
    }
  }
}

boost::asio::awaitable<http::Response> serve_connection_list(const http_door::DoorState& state,
                                                             sealing::UserSession user, http::HeaderMap headers, bool) {
  auto admitting = http_door::authenticate_door_request(state, user, headers);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::move(admitted.error());
  request::RequestSession session = std::move(*admitted);
  // Copied out now, because ending the session below consumes it, while redirect_member needs the
  // keys afterwards.
  const auto keys = module_address_names(session);
  auto listing = run_connection_statement(session, kWebListConnections, json::Value::object({}));
  auto listed = co_await std::move(listing);
  const bool uncertain = ended_uncertain(std::move(session));
  if (!listed) co_return classify_connection_error(listed.error(), uncertain);
  redact_list_value(*listed);
  std::vector<json::Member> extra;
  // The member goes beside effect and result at the top of the reply, not into the list itself.
  extra.push_back(redirect_member(state, keys));
  co_return connection_reply(std::move(*listed), uncertain, std::move(extra));
}

// Saves the connection with its first bot, then stores the client secret, then saves once more for
// each further bot. The first failure stops the rest, but the session is still ended, since its
// ending decides the wording of the refusal.
boost::asio::awaitable<http::Response> serve_connection_save(const http_door::DoorState& state,
                                                             sealing::UserSession user, http::HeaderMap headers,
                                                             ConnectionWrite write) {
  // Checked before the door, so a malformed write opens no session. The false says that nothing
  // was attempted and nothing can be uncertain.
  if (auto refused = validate_connection_write(write)) co_return classify_connection_error(*refused, false);
  auto admitting = http_door::authenticate_door_request(state, user, headers);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::move(admitted.error());
  request::RequestSession session = std::move(*admitted);

  // Without bots the pointer is null, and the connection is saved with no bot or tools members.
  const BotAssignment* first = write.bots.empty() ? nullptr : &write.bots.front();
  auto saving = run_connection_statement(session, kWebSaveConnection, connection_save_args(write, first));
  auto saved = co_await std::move(saving);
  std::optional<std::string> failure;
  if (!saved) failure = std::move(saved.error());
  if (!failure) {
    // Runs only after the first save was accepted, so a refused connection leaves no secret of
    // this request behind. The secret travels this way alone; connection_save_args does not
    // include it.
    auto storing = bot_mcp::store_connection_client_secret(write.client_secret, write.name, session);
    auto stored = co_await std::move(storing);
    if (!stored) failure = std::move(stored.error());
  }
  // Starts at 1 because bot 0 went with the first save: three bots make one statement above and
  // two here. Each repeats the connection's own fields and differs only in bot and tools.
  for (std::size_t i = 1; !failure && i < write.bots.size(); ++i) {
    auto more = run_connection_statement(session, kWebSaveConnection, connection_save_args(write, &write.bots[i]));
    auto done = co_await std::move(more);
    if (!done) failure = std::move(done.error());
  }
  const bool uncertain = ended_uncertain(std::move(session));
  if (failure) co_return classify_connection_error(*failure, uncertain);
  // With no failure recorded, saved holds a value. The reply shows the row of the first save, even
  // when more bots followed.
  redact_connection_row(*saved);
  co_return connection_reply(std::move(*saved), uncertain);
}

boost::asio::awaitable<http::Response> serve_connection_remove(const http_door::DoorState& state,
                                                               sealing::UserSession user, http::HeaderMap headers,
                                                               RemoveBody body) {
  // The name must pass the same test as on saving, and a bot, when given, must be a path token.
  if (!is_connection_name(body.name) || (body.bot && !is_path_token(*body.bot))) {
    co_return classify_connection_error(kNameTheConnection, false);
  }
  auto admitting = http_door::authenticate_door_request(state, user, headers);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::move(admitted.error());
  request::RequestSession session = std::move(*admitted);
  std::vector<json::Member> args;
  put_member(args, "name", connection_text(body.name));
  // Left out when no bot was named, so the function can tell removing one assignment from a
  // request for the connection as a whole.
  if (body.bot) put_member(args, "bot", connection_text(*body.bot));
  auto removing = run_connection_statement(session, kWebRemoveConnection, json::Value::object(std::move(args)));
  auto removed = co_await std::move(removing);
  const bool uncertain = ended_uncertain(std::move(session));
  if (!removed) co_return classify_connection_error(removed.error(), uncertain);
  redact_connection_row(*removed);
  co_return connection_reply(std::move(*removed), uncertain);
}

constexpr std::string_view kStoredClientId =
    "RETURN (SELECT VALUE oauth_client_id FROM ONLY bot_mcp WHERE name = $args.name);";
// The bound name here is that of the stored setting, not of the connection: for docs, begin_steps
// passes mcp_docs_secret.
constexpr std::string_view kStoredClientSecret =
    "RETURN (SELECT VALUE value FROM ONLY module_env WHERE name = $args.name AND group = 'mcp');";

// Outside the coroutines: g++ 12 cannot build initializer lists in one.
request::Bindings stored_name_bindings(std::string name) {
  // Both stored-value statements read $args.name, so the name is wrapped in an object bound as
  // args.
  std::vector<json::Member> m;
  put_member(m, "name", connection_text(std::move(name)));
  return request::Bindings{{"args", json::Value::object(std::move(m))}};
}

// A stored value the write leaves out: a non-empty text, else none.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> stored_text(
    const request::RequestSession& session, std::string_view statement, std::string name) {
  // A local, so that the bindings outlive the await below.
  const request::Bindings bindings = stored_name_bindings(std::move(name));
  auto reading = request::request_query(session, std::string(statement), bindings);
  auto value = co_await std::move(reading);
  if (!value) co_return std::unexpected(value.error().text());
  // A missing record, a value that is not text and an empty text all count as nothing stored. Only
  // a failed query is an error.
  if (!value->is_string() || value->as_string().empty()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(value->as_string());
}

// The client id and secret are parameters of their own because they may come from the database
// instead of the write. The bots are not carried here; begin_steps saves them after the sign-in
// has begun.
tool_kit::BotMcpOAuthBeginArgs begin_args_of(const ConnectionWrite& w, std::string module, std::string redirect,
                                             std::optional<std::string> client_id,
                                             std::optional<std::string> client_secret) {
  tool_kit::BotMcpOAuthBeginArgs a;
  a.module = std::move(module);
  a.name = w.name;
  a.url = w.url;
  a.redirect_uri = std::move(redirect);
  a.enabled = w.enabled;
  a.use_rule = w.use_rule;
  a.allow_private = w.allow_private;
  a.client_id = std::move(client_id);
  a.client_secret = std::move(client_secret);
  a.scopes = w.scopes;
  return a;
}

// Looks for the words anywhere, whatever their letter case, so a parameter written Client_Secret
// is found too. A plain client_id does not match.
bool carries_credential_words(std::string_view address) {
  const auto lowered = text::ascii_lower(address);
  for (const auto* word : {"client_secret", "access_token", "refresh_token"}) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

// The begin's work once the door let the caller in.
boost::asio::awaitable<std::expected<json::Value, std::string>> begin_steps(request::RequestSession& session,
                                                                            const ConnectionWrite& write,
                                                                            std::string redirect) {
  std::optional<std::string> client_id = write.client_id;
  // Only an id left out of the write is looked up. An empty text counts as given and is passed on
  // as empty.
  if (!client_id) {
    auto reading = stored_text(session, kStoredClientId, write.name);
    auto stored = co_await std::move(reading);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    client_id = std::move(*stored);
  }
  std::optional<std::string> client_secret = write.client_secret;
  if (!client_secret) {
    // The name follows a fixed pattern, so the connection docs has its secret under
    // mcp_docs_secret. As with the id, a secret given in the write wins over the stored one.
    auto reading = stored_text(session, kStoredClientSecret, "mcp_" + write.name + "_secret");
    auto stored = co_await std::move(reading);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    client_secret = std::move(*stored);
  }
  // redirect is copied here, because the finished row needs it again below.
  auto beginning = bot_mcp::bot_mcp_oauth_begin_body(
      begin_args_of(write, session.ns, redirect, std::move(client_id), std::move(client_secret)), session);
  auto begun = co_await std::move(beginning);
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  // Each bot gets its own save, the first included, since the begin call was given none. A failure
  // here fails the whole request, although the sign-in has already begun.
  for (const auto& assignment : write.bots) {
    auto saving = run_connection_statement(session, kWebSaveConnection, connection_save_args(write, &assignment));
    auto saved = co_await std::move(saving);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
  }
  // The begin call answers with JSON text. If that cannot be read, the caller gets the general
  // refusal and not the text.
  auto row = json::read(*begun);
  if (!row) co_return std::unexpected(std::string(kRequestRefused));
  redact_connection_row(*row);
  const auto* address = row->is_object() ? row->find("authorization_url") : nullptr;
  // The address is copied out of the row, because adding redirect_uri below may move the row's
  // members and leave the pointer dangling.
  const std::string shown = address != nullptr && address->is_string() ? address->as_string() : std::string();
  // The caller is sent to this address, so it must be a proper http address and must not show a
  // secret or token. A missing or non-text member becomes an empty string and is judged by the
  // same test.
  if (!is_http_address(shown) || carries_credential_words(shown)) {
    co_return std::unexpected(std::string(kAuthorizationFailed));
  }
  bot_mcp::put_arg(*row, "redirect_uri", connection_text(std::move(redirect)));
  co_return std::move(*row);
}

// Begins a sign-in and answers with the row that holds authorization_url and redirect_uri.
// Everything that can be judged without the module is refused before the door; the module's own
// origin and callback address need the admitted session.
boost::asio::awaitable<http::Response> serve_oauth_begin(const http_door::DoorState& state, sealing::UserSession user,
                                                         http::HeaderMap headers, ConnectionWrite write) {
  if (auto refused = validate_connection_write(write)) co_return classify_connection_error(*refused, false);
  // No auth counts as oauth, the same default as in validate_connection_write and
  // connection_save_args. A bearer connection passes validation but stops here.
  if (write.auth.value_or("oauth") != "oauth") {
    co_return classify_connection_error(kSignInNeedsOAuth, false);
  }
  if (!state.auth || !state.auth->app_origin) co_return classify_connection_error(kOriginNotConfigured, false);
  auto admitting = http_door::authenticate_door_request(state, user, headers);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::move(admitted.error());
  request::RequestSession session = std::move(*admitted);
  const auto keys = module_address_names(session);
  const auto origin = oauth::app_origin_of_chain(state.auth->app_origin, state.auth->module_app_origin_pattern, keys);
  if (!origin) co_return classify_connection_error(kOriginNotConfigured, ended_uncertain(std::move(session)));
  auto redirect = connection_callback_url(*origin, keys, write.name);
  if (!redirect) {
    // From the door onwards every way out ends the session first, the early refusals included.
    const bool uncertain = ended_uncertain(std::move(session));
    co_return classify_connection_error(redirect.error(), uncertain);
  }
  auto beginning = begin_steps(session, write, std::move(*redirect));
  auto begun = co_await std::move(beginning);
  const bool uncertain = ended_uncertain(std::move(session));
  if (!begun) co_return classify_connection_error(begun.error(), uncertain);
  co_return connection_reply(std::move(*begun), uncertain);
}

// Tells whether a callback belongs to the expected address. Scheme, host, port and path must be
// equal, while the query is left uncompared because it carries the sign-in's answer. For a
// connection docs, the expected address followed by ?state=x matches; with no query, an empty one
// or a fragment it does not.
bool same_callback(std::string_view given, std::string_view expected) {
  const auto a = url::parse(given);
  const auto b = url::parse(expected);
  // The length is taken from the parsed form of the given address, which may differ from the text
  // as sent.
  if (!a || !b || a->href().size() > 4096) return false;
  // A missing host reads as an empty text, so the comparison below also checks that both addresses
  // have a host or both lack one.
  const auto host = [](const url::Url& u) { return u.host ? u.host->text : std::string(); };
  return a->scheme == b->scheme && host(*a) == host(*b) && a->host.has_value() == b->host.has_value() &&
         a->port == b->port && a->path == b->path && !a->fragment && a->query && !a->query->empty() &&
         a->query->size() <= 2048;
}

// Completes a sign-in from the address the browser came back to. Every outcome after the door is
// gathered in failure or result, so the session is ended in one place before the reply is chosen.
boost::asio::awaitable<http::Response> serve_oauth_finish(const http_door::DoorState& state, sealing::UserSession user,
                                                          http::HeaderMap headers, FinishBody body) {
  if (!is_connection_name(body.name)) co_return classify_connection_error(kNameTheConnection, false);
  if (!state.auth || !state.auth->app_origin) co_return classify_connection_error(kOriginNotConfigured, false);
  auto admitting = http_door::authenticate_door_request(state, user, headers);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::move(admitted.error());
  request::RequestSession session = std::move(*admitted);
  std::optional<std::string> failure;
  json::Value result;
  const auto keys = module_address_names(session);
  const auto origin = oauth::app_origin_of_chain(state.auth->app_origin, state.auth->module_app_origin_pattern, keys);
  // Starts out as the refusal, so a missing origin and a callback address that cannot be built are
  // handled by the same branch below.
  std::expected<std::string, std::string> expected = std::unexpected(std::string(kOriginNotConfigured));
  if (origin) expected = connection_callback_url(*origin, keys, body.name);
  if (!expected) {
    failure = std::move(expected.error());
  } else if (!same_callback(body.callback_url, *expected)) {
    failure = std::string(kOtherCallback);
  } else {
    // The callback is handed on only after it matched this connection's address, so an answer
    // meant for another connection or module does not get this far.
    auto finishing = bot_mcp::finish_connection_oauth(body.name, body.callback_url, session);
    auto finished = co_await std::move(finishing);
    if (!finished) {
      failure = std::move(finished.error());
    } else {
      // The kernel's store function answers {name, stored}; a module's own may say credential.
      const auto value = json::read(*finished);
      // True only for a JSON true under the key. Unreadable text, a value that is no object, a
      // missing key and the string "true" all give false.
      const auto flag = [&read = value](std::string_view key) {
        const auto& value = read;
        const auto* v = value && value->is_object() ? value->find(key) : nullptr;
        return v != nullptr && v->is_bool() && v->as_bool();
      };
      if (flag("credential") || flag("stored")) {
        // The reply is built afresh from the name and one flag, so whatever else the finish call
        // answered stays here.
        std::vector<json::Member> m;
        put_member(m, "name", connection_text(body.name));
        put_member(m, "credential", json::Value::boolean(true));
        result = json::Value::object(std::move(m));
      } else {
        // The finish call succeeded but did not say that a credential was stored, so this is not
        // reported as success.
        failure = std::string(kRequestRefused);
      }
    }
  }
  const bool uncertain = ended_uncertain(std::move(session));
  if (failure) co_return classify_connection_error(*failure, uncertain);
  co_return connection_reply(std::move(result), uncertain);
}

}  // namespace

std::expected<ConnectionWrite, std::string> decode_connection_write(const json::Value& body) {
  // The reads below go by position in this list, from 0 for name to 10 for bots, so a new member
  // belongs at the end or the indexes must be changed. Members marked false may be left out.
  static const json::RecordShape kShape{"struct ConnectionWrite",
                                        {{"name"},
                                         {"url"},
                                         {"setup_url", false},
                                         {"auth", false},
                                         {"enabled", false},
                                         {"allow_private", false},
                                         {"use_rule", false},
                                         {"client_id", false},
                                         {"client_secret", false},
                                         {"scopes", false},
                                         {"bots", false}}};
  auto fields = body_fields(body, kShape);
  if (!fields) return std::unexpected(std::move(fields.error()));
  const auto& f = *fields;
  ConnectionWrite out;
  // The reads run in order and the first one that fails ends the decoding, so a body with several
  // mistakes reports only the first.
  KAVRO_TRY(out.name, required_text(f[0], "name"));
  KAVRO_TRY(out.url, required_text(f[1], "url"));
  KAVRO_TRY(out.setup_url, optional_text(f[2], "setup_url"));
  KAVRO_TRY(out.auth, optional_text(f[3], "auth"));
  KAVRO_TRY(out.enabled, optional_bool(f[4], "enabled"));
  KAVRO_TRY(out.allow_private, optional_bool(f[5], "allow_private"));
  KAVRO_TRY(out.use_rule, optional_text(f[6], "use_rule"));
  KAVRO_TRY(out.client_id, optional_text(f[7], "client_id"));
  KAVRO_TRY(out.client_secret, optional_text(f[8], "client_secret"));
  KAVRO_TRY(out.scopes, optional_texts(f[9], "scopes"));
  if (f[10] != nullptr) {
    // `bots` must be an array when present: null is refused.
    auto items = json::get_array(*f[10], "bots");
    if (!items) return std::unexpected(items.error().text());
    for (std::size_t i = 0; i < (*items)->size(); ++i) {
      BotAssignment assignment;
      // The path names the item in the error text: a mistake in the third assignment is reported
      // under bots[2].
      KAVRO_TRY(assignment, decode_assignment((**items)[i], "bots[" + std::to_string(i) + "]"));
      out.bots.push_back(std::move(assignment));
    }
  }
  return out;
}

std::expected<FinishBody, std::string> decode_finish_body(const json::Value& body) {
  static const json::RecordShape kShape{"struct FinishBody", {{"name"}, {"callback_url"}}};
  auto fields = body_fields(body, kShape);
  if (!fields) return std::unexpected(std::move(fields.error()));
  FinishBody out;
  KAVRO_TRY(out.name, required_text((*fields)[0], "name"));
  KAVRO_TRY(out.callback_url, required_text((*fields)[1], "callback_url"));
  return out;
}

// Only the types are settled here; serve_connection_remove judges the name and the bot.
std::expected<RemoveBody, std::string> decode_remove_body(const json::Value& body) {
  static const json::RecordShape kShape{"struct RemoveBody", {{"name"}, {"bot", false}}};
  auto fields = body_fields(body, kShape);
  if (!fields) return std::unexpected(std::move(fields.error()));
  RemoveBody out;
  KAVRO_TRY(out.name, required_text((*fields)[0], "name"));
  KAVRO_TRY(out.bot, optional_text((*fields)[1], "bot"));
  return out;
}

// Matches the body against a shape without members. The true carries no information: the route
// needs some decoded value, and serve_connection_list ignores it.
std::expected<bool, std::string> decode_empty_body(const json::Value& body) {
  static const json::RecordShape kShape{"struct EmptyBody", {}};
  auto fields = body_fields(body, kShape);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return true;
}

// Accepts docs and docs2, and refuses 2docs, my-docs, Docs and an empty text. Each name accepted
// here is also a path token, so it can go into the callback path unescaped.
bool is_connection_name(std::string_view text) {
  if (text.empty() || text.size() > 32 || !is_lower_letter(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return is_lower_letter(c) || is_ascii_digit(c); });
}

// Wider than a connection name: up to 64 characters, with _ and - allowed, also in first place.
// Dots, slashes and percent signs are refused, so a token can neither add a path segment nor need
// escaping.
bool is_path_token(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return is_lower_letter(c) || is_ascii_digit(c) || c == '_' || c == '-'; });
}

// Returns the first refusal, or nothing when the write may go on. Save and sign-in both call it
// before the door, and it looks at the write alone, never at what is stored.
std::optional<std::string> validate_connection_write(const ConnectionWrite& w) {
  if (!is_connection_name(w.name)) return std::string(kNameRefused);
  if (!is_http_address(w.url)) return std::string(kServerAddressRefused);
  // An empty setup address passes and is later sent as an empty text.
  if (w.setup_url && !w.setup_url->empty() && !is_http_address(*w.setup_url)) {
    return std::string(kSetupAddressRefused);
  }
  // The default must stay the same as the one connection_save_args sends, or a write would be
  // checked as one kind and saved as another.
  const std::string_view auth = w.auth ? std::string_view(*w.auth) : std::string_view("oauth");
  if (auth != "bearer" && auth != "oauth") return std::string(kAuthRefused);
  if (w.use_rule && !bot_mcp::is_valid_use_rule_name(*w.use_rule)) {
    return std::string(kUseRuleRefused);
  }
  if (w.client_id && (w.client_id->size() > kMaxClientIdBytes || !has_no_space_or_control(*w.client_id))) {
    return std::string(kClientIdRefused);
  }
  if (w.client_secret && !is_plain_text_value(*w.client_secret)) return std::string(kClientSecretRefused);
  // A secret needs its id in the same write, even if the module already stores one. An empty
  // secret is let through without an id.
  if (w.client_secret && !w.client_secret->empty() && (!w.client_id || w.client_id->empty())) {
    return std::string(kSecretNeedsId);
  }
  if (w.scopes && !is_token_list(*w.scopes)) return std::string(kShorterList);
  // The 32nd bot is still accepted, the 33rd refuses the whole write. Since each bot costs a
  // statement, this also bounds the work of one request.
  if (w.bots.size() > kMaxBots) return std::string(kShorterList);
  for (const auto& b : w.bots) {
    if (!is_path_token(b.bot)) return std::string(kBotRefused);
    // The first test asks whether tools was given, the second whether it was something other than
    // null; only a real list is checked.
    if (b.tools && *b.tools && !is_token_list(**b.tools)) return std::string(kShorterList);
  }
  // The address carries the connection's token, and only where a saved
  // connection may go.
  return bot_mcp::check_connection_address(w.url, w.allow_private.value_or(false), std::nullopt);
}

// Members the write left out are left out here too, so the function can tell them from members set
// to false or empty. A null assignment gives the connection alone.
json::Value connection_save_args(const ConnectionWrite& w, const BotAssignment* assignment) {
  std::vector<json::Member> m;
  put_member(m, "name", connection_text(w.name));
  put_member(m, "url", connection_text(w.url));
  put_member(m, "auth", connection_text(w.auth.value_or("oauth")));
  if (w.setup_url) put_member(m, "setup_url", connection_text(*w.setup_url));
  if (w.enabled) put_member(m, "enabled", json::Value::boolean(*w.enabled));
  if (w.allow_private) put_member(m, "allow_private", json::Value::boolean(*w.allow_private));
  if (w.use_rule) put_member(m, "use_rule", connection_text(*w.use_rule));
  if (w.client_id) put_member(m, "client_id", connection_text(*w.client_id));
  if (w.scopes) put_member(m, "scopes", connection_texts(*w.scopes));
  if (assignment != nullptr) {
    put_member(m, "bot", connection_text(assignment->bot));
    // Left out, null and a list stay three different requests: no member, a default json::Value,
    // or an array that may be empty.
    if (assignment->tools)
      put_member(m, "tools", *assignment->tools ? connection_texts(**assignment->tools) : json::Value());
  }
  return json::Value::object(std::move(m));
}

// Turns {name: "docs", client_secret: true, token: "x"} into {name: "docs", client_secret_stored:
// true}. Only the row's own members are looked at, not nested objects, and a value that is no
// object is left alone.
void redact_connection_row(json::Value& row) {
  if (!row.is_object()) return;
  auto& members = row.members();
  const json::Value* secret = row.find("client_secret");
  if (secret != nullptr && secret->is_bool()) {
    // Copied before the members change, because secret points into them and does not survive the
    // erase.
    const bool stored = secret->as_bool();
    // A flag the row already had is dropped first, so the name does not occur twice.
    std::erase_if(members, [](const json::Member& m) { return m.name == "client_secret_stored"; });
    members.push_back({"client_secret_stored", json::Value::boolean(stored), {}});
  }
  std::erase_if(members, [](const json::Member& m) {
    return std::find(kSecretMembers.begin(), kSecretMembers.end(), m.name) != kSecretMembers.end();
  });
}

// Chooses the words a caller may see. "query failed: connection not found" becomes the text about
// a missing connection, while a failure that contains code= becomes the general refusal, whatever
// else it says.
std::string connection_error_text(std::string_view failure) {
  const auto lowered = text::ascii_lower(failure);
  // This test comes first, so a failure that quotes a credential is refused in general words even
  // if it also holds a known text.
  for (const auto mark : kCredentialMarks) {
    if (lowered.find(mark) != std::string::npos) return std::string(kRequestRefused);
  }
  for (const auto own : kOwnWords) {
    // Here the whole text must be equal; a refusal with anything added goes on to the search
    // below.
    if (failure == own) return std::string(own);
  }
  for (const auto& known : kKnownTexts) {
    // The first entry found wins, so when one text contains another the longer one has to stand
    // earlier in the table.
    if (failure.find(known.contained) != std::string_view::npos) return std::string(known.reply);
  }
  return std::string(kRequestRefused);
}

// The refusals written in this code pass through here as well. A new one must be added to
// kOwnWords, or the caller gets the general refusal in its place.
http::Response classify_connection_error(std::string_view failure, bool uncertain) {
  return bad_path_error(connection_error_text(failure), uncertain);
}

// An uncertain ending still answers 200; only effect tells the difference. The members of extra
// stand beside effect and result.
http::Response connection_reply(json::Value result, bool uncertain, std::vector<json::Member> extra) {
  std::vector<json::Member> members = std::move(extra);
  put_member(members, "effect", connection_text(std::string(uncertain ? kUncertain : kConfirmed)));
  put_member(members, "result", std::move(result));
  return http::Response::json(200, json::write_sorted(json::Value::object(std::move(members))));
}

// Keeps the chain's order, which becomes the order of the /modules/ segments in the callback path.
// The keys are copies and stay valid after the session is given up.
std::vector<std::string> module_address_names(const request::RequestSession& session) {
  std::vector<std::string> keys;
  keys.reserve(session.chain.size());
  for (const auto& entry : session.chain) keys.push_back(entry.key);
  return keys;
}

std::expected<std::string, std::string> connection_callback_url(std::string_view origin,
                                                                const std::vector<std::string>& module_keys,
                                                                std::string_view name) {
  if (!is_connection_name(name)) return std::unexpected(std::string(kNameRefused));
  // White space and trailing slashes are dropped, so an origin written with or without a final
  // slash gives the same address.
  auto bare = text::trim_unicode(origin);
  while (!bare.empty() && bare.back() == '/') bare.remove_suffix(1);
  if (bare.empty()) return std::unexpected(std::string(kOriginNotConfigured));
  std::string_view authority;
  if (bare.starts_with("https://")) {
    authority = bare.substr(8);
  } else if (bare.starts_with("http://")) {
    authority = bare.substr(7);
  } else {
    return std::unexpected(std::string(kOriginNotConfigured));
  }
  // The rest must be a bare host with an optional port. A path, query, fragment, user part,
  // backslash or inner space is refused, since the callback path is appended directly to it.
  if (authority.empty() || authority.size() > kMaxAuthorityBytes ||
      authority.find_first_of("/?#@\\ ") != std::string_view::npos) {
    return std::unexpected(std::string(kOriginNotConfigured));
  }
  std::string address(bare);
  // The keys shop and eu with the name docs give
  // /modules/shop/modules/eu/bots/connections/callback/docs after the origin. One key that is no
  // path token refuses the whole address.
  for (const auto& key : module_keys) {
    if (!is_path_token(key)) return std::unexpected(std::string(kNoCallbackAddress));
    address += "/modules/";
    address += key;
  }
  address += kCallbackPath;
  address += name;
  return address;
}

// Save and sign-in share one body type and decoder, so a page can send the same form to either;
// serve_oauth_begin then narrows it to OAuth.
void add_bot_connection_routes(http::Router& router, const SharedDoor& state) {
  post_json_route<bool>(router, "/bots/mcp/list", state, decode_empty_body, serve_connection_list);
  post_json_route<ConnectionWrite>(router, "/bots/mcp/save", state, decode_connection_write, serve_connection_save);
  post_json_route<RemoveBody>(router, "/bots/mcp/remove", state, decode_remove_body, serve_connection_remove);
  post_json_route<ConnectionWrite>(router, "/bots/mcp/oauth/begin", state, decode_connection_write, serve_oauth_begin);
  post_json_route<FinishBody>(router, "/bots/mcp/oauth/finish", state, decode_finish_body, serve_oauth_finish);
}

}  // namespace kavro::web_api
