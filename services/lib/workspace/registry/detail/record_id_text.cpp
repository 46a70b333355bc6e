/*
 * Strips the quotes by narrowing the view, so the result lasts only as long as the caller's text.
 */
#include "registry/detail/record_id_text.hpp"

namespace kavro::registry::detail {
namespace {

constexpr std::string_view kLeftAngle = "\xE2\x9F\xA8";   // U+27E8
constexpr std::string_view kRightAngle = "\xE2\x9F\xA9";  // U+27E9

}  // namespace

std::string_view strip_record_id_quotes(std::string_view id) {
  // The length test keeps a lone backtick from serving as both quotes.
  if (id.size() >= 2 && id.front() == '`' && id.back() == '`') return id.substr(1, id.size() - 2);
  if (id.size() >= kLeftAngle.size() + kRightAngle.size() && id.starts_with(kLeftAngle) && id.ends_with(kRightAngle)) {
    // Each bracket takes three bytes: an 11-byte ⟨bob-2⟩ becomes substr(3, 5), bob-2.
    return id.substr(kLeftAngle.size(), id.size() - kLeftAngle.size() - kRightAngle.size());
  }
  return id;
}

}  // namespace kavro::registry::detail
