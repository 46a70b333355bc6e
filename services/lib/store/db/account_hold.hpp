#pragma once
// The database front's refusal of a person it holds away for a while after a
// request of hers ended it: "There was a problem with authentication: this
// account may not use the database until <time>, because …" on her sign-in
// and on every token she has, whatever access she signs in with. Every road
// that meets it (the sign-in page, a tool call's admission, a web API's
// module binding) tells her so, with the time, where it would otherwise
// give one opaque refusal.

#include <optional>
#include <string>
#include <string_view>

namespace kavro::db {

// How the front's refusal begins; its words for the person follow "There
// was a problem with authentication: ".
inline constexpr std::string_view kAccountHeldText = "this account may not use the database until ";

// The front's refusal within an error's text, from kAccountHeldText to its
// end ("this account may not use the database until 2026-12-30T12:00:00.000Z,
// because …"), or nothing when the text holds none. Only the front's own
// refusal is found: the words must follow "There was a problem with
// authentication: ", as the front words them.
[[nodiscard]] std::optional<std::string> account_hold_refusal(std::string_view error_text);

// A hold as a person is told of it: until when (the front's ISO 8601 time,
// "2026-12-30T12:00:00.000Z") and why ("a request it sent ended the database
// front when it ran"). The rest of the front's refusal is for operators
// (how to let her in sooner) and reaches only the log.
struct AccountHold {
  std::string until;
  std::string because;
  bool operator==(const AccountHold&) const = default;
};

// The hold the front's refusal within an error's text says (found as
// account_hold_refusal finds it); nothing when there is none, or when its
// time is missing.
[[nodiscard]] std::optional<AccountHold> account_hold_of(std::string_view error_text);

// "This account may not use the database until 2026-12-30 12:00 UTC, because
// …. Ask an administrator to let it in sooner."
[[nodiscard]] std::string account_hold_words(const AccountHold& hold);

}  // namespace kavro::db
