#include "db/account_hold.hpp"

namespace kavro::db {
namespace {

constexpr std::string_view kAuthenticationHead = "There was a problem with authentication: ";
constexpr std::string_view kBecause = ", because ";

// "2026-12-30T12:00:00.000Z" as "2026-12-30 12:00 UTC"; any other text as
// it is.
std::string readable_time(std::string_view iso) {
  const bool utc_iso = iso.size() >= 17 && iso[10] == 'T' && iso[13] == ':' && iso.ends_with('Z');
  if (!utc_iso) return std::string(iso);
  return std::string(iso.substr(0, 10)) + " " + std::string(iso.substr(11, 5)) + " UTC";
}

}  // namespace

std::optional<std::string> account_hold_refusal(std::string_view error_text) {
  for (auto at = error_text.find(kAccountHeldText); at != std::string_view::npos;
       at = error_text.find(kAccountHeldText, at + 1)) {
    if (at < kAuthenticationHead.size() ||
        error_text.substr(at - kAuthenticationHead.size(), kAuthenticationHead.size()) != kAuthenticationHead) {
      continue;
    }
    // The refusal runs to the end of its JSON string (or of the text), which
    // holds no quote or backslash of its own.
    auto rest = error_text.substr(at);
    return std::string(rest.substr(0, rest.find_first_of("\"\\")));
  }
  return std::nullopt;
}

std::optional<AccountHold> account_hold_of(std::string_view error_text) {
  auto refusal = account_hold_refusal(error_text);
  if (!refusal) return std::nullopt;
  std::string_view rest = std::string_view(*refusal).substr(kAccountHeldText.size());
  const auto comma = rest.find(kBecause);
  AccountHold hold;
  hold.until = std::string(rest.substr(0, comma));
  if (hold.until.empty() || hold.until.find(' ') != std::string::npos) return std::nullopt;
  if (comma != std::string_view::npos) {
    // Why is the rest of its sentence; what follows it tells an operator
    // what to do.
    auto why = rest.substr(comma + kBecause.size());
    why = why.substr(0, why.find(". "));
    while (why.ends_with('.')) why.remove_suffix(1);
    hold.because = std::string(why);
  }
  return hold;
}

std::string account_hold_words(const AccountHold& hold) {
  std::string words = "This account may not use the database until " + readable_time(hold.until);
  if (!hold.because.empty()) words += ", because " + hold.because;
  return words + ". Ask an administrator to let it in sooner.";
}

}  // namespace kavro::db
