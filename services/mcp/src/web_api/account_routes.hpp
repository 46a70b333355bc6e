#pragma once
// POST /api/web/accounts/create: one person in the caller's module, with a
// temporary password the server makes and answers once. Whether the caller
// may create the row is the `user` table's permissions' call; the password
// goes only to the statement (which stores its hash) and to the reply.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/router.hpp"
#include "http_door/http_door.hpp"
#include "json/value.hpp"
#include "web_api/json_route.hpp"

namespace kavro::web_api {

// Sent exactly as written (the module's function set may lack any account
// function; the kernel's permissions decide).
inline constexpr std::string_view kAccountCreateSql =
    "\nCREATE ONLY user CONTENT {\n"
    "    name: $args.name,\n"
    "    email: $args.email,\n"
    "    password_hash: crypto::argon2::generate($args.password),\n"
    "    is_admin: $args.is_admin,\n"
    "    enabled: true,\n"
    "    must_reset_password: true,\n"
    "    kind: 'person'\n"
    "} RETURN type::string(id) AS id, must_reset_password;\n";

inline constexpr std::string_view kNamePersonAndEmail = "Name the person and use their email.";
inline constexpr std::string_view kChangeNotApplied = "That change was not applied.";
// A caller who is no administrator of the module (403, "not_permitted").
inline constexpr std::string_view kAdministratorsCreateAccounts =
    "Only an administrator of this module creates its accounts. Ask one of its administrators to create this "
    "account, or to make you an administrator here.";

// The refusal when the address has an account of the module already, as
// `kavro user-add` words it; `email` as the database keeps it (lower case).
// It is answered with a code of its own, so a program tells it from the
// other refusals without reading the words.
[[nodiscard]] std::string email_taken_text(std::string_view email);
inline constexpr std::string_view kEmailTakenCode = "email_taken";

struct AccountCreateBody {
  std::string name;
  std::string email;
  std::optional<bool> is_admin;
};

// The record reader: null is refused for every member, `is_admin` included.
[[nodiscard]] std::expected<AccountCreateBody, std::string> decode_account_create_body(const json::Value& body);

// The name trimmed of Unicode white space: 1 to 80 characters, no control
// character.
[[nodiscard]] std::optional<std::string> checked_person_name(std::string_view name);
// The email trimmed likewise: at most 200 bytes, exactly one "@" with
// something on both sides, nothing at or below U+0020, no U+007F..U+009F
// and no white space. Its letter case is left to the database.
[[nodiscard]] std::optional<std::string> checked_person_email(std::string_view email);

// 36 lower-case hexadecimal digits from 18 random bytes.
[[nodiscard]] std::string temporary_password();

// Whether the created row came back as it must: an object with a `user` id
// in `id` and `must_reset_password` exactly true.
[[nodiscard]] bool is_created_account(const json::Value& row);

void add_account_routes(http::Router& router, const SharedDoor& state);

}  // namespace kavro::web_api
