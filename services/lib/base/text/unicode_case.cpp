/*
 * Lower-cases UTF-8 by way of ICU's UTF-16 strings, and finds a mention by searching one
 * lower-cased string for another. Both functions use the root locale, so they fold alike.
 * Positions in the search are UTF-16 units, while the characters beside a match are read as whole
 * code points.
 */
#include "text/unicode_case.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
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

namespace {

// A character that would make the mention part of a longer word.
bool joins_word(UChar32 c) {
  return c == '-' || c == '_' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

}  // namespace

bool mentions_name(std::string_view text, std::string_view name) {
  // An empty name would leave a bare "@" to be found.
  if (name.empty()) return false;
  const auto wide_of = [](std::string_view t) {
    auto w = icu::UnicodeString::fromUTF8(icu::StringPiece(t.data(), static_cast<std::int32_t>(t.size())));
    w.toLower(icu::Locale::getRoot());
    return w;
  };
  const auto body = wide_of(text);
  auto wanted = wide_of(name);
  wanted.insert(0, static_cast<UChar>('@'));
  // A hit inside a longer word, as "@ann" in "@anna", is passed over and the search goes on one
  // unit later.
  for (std::int32_t at = body.indexOf(wanted); at >= 0; at = body.indexOf(wanted, at + 1)) {
    const bool clear_before = at == 0 || !joins_word(body.char32At(body.moveIndex32(at, -1)));
    const std::int32_t after = at + wanted.length();
    const bool clear_after = after >= body.length() || !joins_word(body.char32At(after));
    if (clear_before && clear_after) return true;
  }
  return false;
}

}  // namespace kavro::text
