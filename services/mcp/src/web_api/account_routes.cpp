/*
 * Creates an account in the caller's module and answers with its temporary password. The decoder
 * checks the body's shape, then create_account checks the name and email, has the door admit the
 * caller, runs the CREATE statement and ends the session before choosing a reply. Whether that
 * ending succeeded decides if the outcome is reported as confirmed or uncertain. The database's
 * permissions decide who may create, so a silent refusal has to be recognised from the row that
 * comes back.
 */
#include "web_api/account_routes.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bot_rows/rows.hpp"
#include "crypto/random_bytes.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "registry/root_account.hpp"
#include "request/request_session.hpp"
#include "text/unicode_case.hpp"
#include "text/utf8.hpp"
#include "tool_kit/pack_audience.hpp"
#include "web_api/bot_refusals.hpp"
#include "web_api/call_runner.hpp"

namespace kavro::web_api {
namespace {

// Counted in code points, while the email limit below counts bytes: 80 characters of three bytes
// each still make a valid name.
constexpr std::size_t kMaxPersonNameChars = 80;
constexpr std::size_t kMaxEmailBytes = 200;
// 18 bytes are 144 bits: beyond guessing for a password that lives only
// until its first use.
constexpr std::size_t kTemporaryPasswordBytes = 18;

// Covers U+0000 to U+001F, and U+007F to U+009F.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

std::expected<bool, std::string> strict_bool(const json::Value* member, std::string_view name) {
  if (member == nullptr) return false;
  auto flag = json::get_bool(*member, name);
  if (!flag) return std::unexpected(flag.error().text());
  return *flag;
}

// Outside the coroutine: g++ 12 cannot build initializer lists in one.
json::Value account_args(const AccountCreateBody& body, std::string name, std::string email, std::string password) {
  std::vector<json::Member> m;
  m.push_back({"name", json::Value::string(std::move(name)), {}});
  m.push_back({"email", json::Value::string(std::move(email)), {}});
  m.push_back({"password", json::Value::string(std::move(password)), {}});
  // An is_admin left out of the request creates an ordinary account.
  m.push_back({"is_admin", json::Value::boolean(body.is_admin.value_or(false)), {}});
  return json::Value::object(std::move(m));
}

// The row must be an object, since the password is added to its members; create_account makes sure
// of that with is_created_account first. The password therefore ends up inside result, beside id
// and must_reset_password.
std::string account_success_body(bool confirmed, json::Value row, std::string password) {
  row.members().push_back({"temporary_password", json::Value::string(std::move(password)), {}});
  std::vector<json::Member> members;
  members.push_back({"effect", json::Value::string(std::string(confirmed ? kConfirmed : kUncertain)), {}});
  members.push_back({"result", std::move(row), {}});
  return json::write_sorted(json::Value::object(std::move(members)));
}

http::Response account_refusal(std::string_view text, bool confirmed, std::string_view code = http_door::kBadPath) {
  std::string message(text);
  if (!confirmed) message += kUncertainSuffix;
  return http_door::WebRefusal{std::move(message), std::string(code), 400}.response();
}

boost::asio::awaitable<http::Response> create_account(const http_door::DoorState& state, sealing::UserSession user,
                                                      http::HeaderMap headers, AccountCreateBody body) {
  auto name = checked_person_name(body.name);
  auto email = checked_person_email(body.email);
  if (!name || !email) co_return bad_path_refusal(kNamePersonAndEmail).response();
  // Worded now because the email is moved into the statement's arguments below. The lower case
  // matches the form in which the database keeps the address.
  const std::string taken = email_taken_text(text::unicode_lower(*email));
  std::string password = temporary_password();

  auto admitting = http_door::authenticate_door_request(state, user, headers);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::move(admitted.error());
  request::RequestSession session = std::move(*admitted);

  // As a named local it lives until the awaited call has ended; a temporary would be gone once the
  // next statement finished.
  const bot_rows::ReplyCaller no_reply_caller;
  auto running = bot_rows::call_bot_row_function(
      session, kAccountCreateSql, account_args(body, std::move(*name), std::move(*email), password), no_reply_caller);
  auto answer = co_await std::move(running);
  // A single-row CREATE may come back as that row or as a list of it.
  std::optional<json::Value> row;
  if (answer) {
    row = std::move(*answer);
    // An empty list or one of several rows stays a list, which is_created_account then rejects.
    if (row->is_array() && row->items().size() == 1) {
      // The element is moved out to a local first, because assigning to row destroys the list that
      // holds it.
      json::Value first = std::move(row->items().front());
      row = std::move(first);
    }
  }
  // The table's permissions make nothing for a caller who is no
  // administrator here, and say nothing: she is told what right it takes.
  bool administrator = true;
  if (row && !is_created_account(*row)) {
    // Asked only when no proper row came back, and before the session is ended, since the question
    // runs in that session.
    auto asking = tool_kit::caller_is_admin_or_system(session);
    auto admin = co_await std::move(asking);
    // If the question itself fails, the caller counts as an administrator, so she gets the general
    // refusal and not a claim about her rights that nobody checked.
    administrator = !admin || *admin;
  }
  const bool confirmed = request::finish_request_session(std::move(session)).has_value();

  if (!answer) {
    // The database's words are all there is to tell a taken address by.
    if (registry::names_taken_email(answer.error())) co_return account_refusal(taken, confirmed, kEmailTakenCode);
    co_return account_refusal(known_bot_error_text(answer.error()), confirmed);
  }
  if (!administrator) {
    co_return http_door::WebRefusal{std::string(kAdministratorsCreateAccounts), std::string(kNotPermitted), 403}
        .response();
  }
  // Here the database answered and the caller is not known to lack the right, yet no account row
  // came back. Past this line row is an object with a user id.
  if (!is_created_account(*row)) co_return account_refusal(kChangeNotApplied, confirmed);
  co_return http::Response::json(200, account_success_body(confirmed, std::move(*row), std::move(password)));
}

}  // namespace

std::expected<AccountCreateBody, std::string> decode_account_create_body(const json::Value& body) {
  // The position in this list is the index used below: 0 is name, 1 is email, 2 is is_admin. The
  // false marks a member that may be left out, whose field pointer is then null. Reordering the
  // shape means renumbering the reads.
  static const json::RecordShape kShape{"struct AccountCreateBody", {{"name"}, {"email"}, {"is_admin", false}}};
  auto fields = body_fields(body, kShape);
  if (!fields) return std::unexpected(std::move(fields.error()));
  AccountCreateBody out;
  auto name = required_text((*fields)[0], "name");
  if (!name) return std::unexpected(std::move(name.error()));
  out.name = std::move(*name);
  auto email = required_text((*fields)[1], "email");
  if (!email) return std::unexpected(std::move(email.error()));
  out.email = std::move(*email);
  if ((*fields)[2] != nullptr) {
    auto admin = strict_bool((*fields)[2], "is_admin");
    if (!admin) return std::unexpected(std::move(admin.error()));
    out.is_admin = *admin;
  }
  return out;
}

std::string email_taken_text(std::string_view email) {
  return fmt::format("An account with the address {} exists already.", email);
}

std::optional<std::string> checked_person_name(std::string_view name) {
  const auto trimmed = text::trim_unicode(name);
  const auto chars = text::code_point_count(trimmed);
  // Text of white space alone trims to nothing and is refused here.
  if (chars < 1 || chars > kMaxPersonNameChars) return std::nullopt;
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    const auto cp = text::next_code_point(trimmed, pos);
    // Bytes that do not decode as UTF-8 are refused like control characters.
    if (!cp || is_control(*cp)) return std::nullopt;
  }
  return std::string(trimmed);
}

std::optional<std::string> checked_person_email(std::string_view email) {
  const auto trimmed = text::trim_unicode(email);
  if (trimmed.size() > kMaxEmailBytes) return std::nullopt;
  const auto at = trimmed.find('@');
  // This admits a@b and refuses @b, a@, a@b@c and text without an @. No dot or known domain is
  // asked for.
  if (at == std::string_view::npos || at == 0 || at + 1 == trimmed.size() ||
      trimmed.find('@', at + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    const auto cp = text::next_code_point(trimmed, pos);
    if (!cp || *cp <= 0x20 || is_control(*cp) || text::is_unicode_whitespace(*cp)) return std::nullopt;
  }
  return std::string(trimmed);
}

std::string temporary_password() {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::string bytes = crypto::random_bytes(kTemporaryPasswordBytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // char may be signed: the byte 0xAF would then be -81, and shifting it would give a negative
    // index. As unsigned it yields the digits a and f.
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

// A row with a user id but must_reset_password false or missing does not count as created, so
// create_account never answers with a password for it.
bool is_created_account(const json::Value& row) {
  if (!row.is_object()) return false;
  const auto* id = row.find("id");
  const auto* reset = row.find("must_reset_password");
  return id != nullptr && id->is_string() && is_record_id_of(id->as_string(), "user") && reset != nullptr &&
         reset->is_bool() && reset->as_bool();
}

void add_account_routes(http::Router& router, const SharedDoor& state) {
  post_json_route<AccountCreateBody>(
      router, "/accounts/create", state, decode_account_create_body,
      [](const http_door::DoorState& s, sealing::UserSession user, http::HeaderMap headers, AccountCreateBody body) {
        return create_account(s, std::move(user), std::move(headers), std::move(body));
      });
}

}  // namespace kavro::web_api
