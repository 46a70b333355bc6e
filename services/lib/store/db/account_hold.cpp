#include "db/account_hold.hpp"

namespace kavro::db {
namespace {

constexpr std::string_view kAuthenticationHead = "There was a problem with authentication: ";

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

}  // namespace kavro::db
