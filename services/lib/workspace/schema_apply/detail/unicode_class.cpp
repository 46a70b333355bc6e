#include "schema_apply/detail/unicode_class.hpp"

#include <clocale>
#include <cwctype>

#include <locale.h>

namespace kavro::schema_apply::detail {

bool is_unicode_alnum(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  // A private locale object: the process locale stays as the program set it.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) return false;  // fail closed: no tables, no non-ASCII letters
  return iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

}  // namespace kavro::schema_apply::detail
