#include "text/unicode_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kavro::text {

std::string unicode_lower(std::string_view text) {
  auto wide = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale: no language's special rules (Turkish dotless i and the like).
  wide.toLower(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

}  // namespace kavro::text
