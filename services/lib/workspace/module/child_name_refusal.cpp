/*
 * Explains in words why a typed child module name is refused. The loop walks the trimmed name by
 * the same character rules as module_key_from_name, but counts the key's bytes instead of building
 * the key, so the length message can give the number. Checks for an empty key, a long key and a
 * long name follow, and module_key_from_name then has the last word. The two loops must change
 * together, or the wording drifts from the real rule.
 */
#include "module/child_name_refusal.hpp"

#include <fmt/format.h>

#include "module/module_address.hpp"
#include "text/utf8.hpp"

namespace kavro::module {
namespace {

bool ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool separator(char32_t c) { return text::is_unicode_whitespace(c) || c == '-' || c == '_'; }

// The character as a person sees it in a sentence; one that shows nothing
// (a control, a format character, a space of another kind) by its number.
std::string shown(std::string_view bytes, char32_t c) {
  // U+00E9 is quoted as typed, while the zero-width space U+200B is written as "the character
  // U+200B".
  const bool visible = c > 0x20 && !(c >= 0x7F && c <= 0xA0) && !(c >= 0x2000 && c <= 0x200F) &&
                       !(c >= 0x2028 && c <= 0x202F) && c != 0xFEFF && c != 0xFFFD;
  if (visible) return fmt::format("\u201C{}\u201D", bytes);
  return fmt::format("the character U+{:04X}", static_cast<std::uint32_t>(c));
}

}  // namespace

std::optional<std::string> child_name_refusal(std::string_view typed) {
  const auto name = text::trim_unicode(typed);
  std::size_t key_bytes = 0;
  bool after_separator = false;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const std::size_t at = pos;
    const auto cp = text::next_code_point(name, pos);
    // Undecodable bytes become U+FFFD; testing `cp` as well sends them to the refusal below.
    const char32_t c = cp.value_or(0xFFFD);
    if (cp && ascii_alnum(c)) {
      // Counts the hyphen of a separator run, but only between words: "My  App" counts 2 + 1 + 3 =
      // 6, for "my-app".
      if (after_separator && key_bytes > 0) ++key_bytes;
      ++key_bytes;
      after_separator = false;
    } else if (cp && separator(c)) {
      after_separator = true;
    } else {
      return fmt::format(
          "A module's name may hold only the letters A to Z, digits, spaces, hyphens and underscores, and {} is not "
          "one of them. Type the name without it: once the module is made, Settings \u2192 Module renames it to "
          "any name you like.",
          shown(name.substr(at, pos - at), c));
    }
  }
  if (key_bytes == 0) {
    return std::string("Type a name for the module: a word or more of the letters A to Z or digits.");
  }
  if (key_bytes > kMaxModuleAddressBytes) {
    return fmt::format(
        "This name is too long: a module's address is its name's letters and digits with a hyphen between words, "
        "at most {} characters, and this name makes {}. Shorten it.",
        kMaxModuleAddressBytes, key_bytes);
  }
  // A short key can come from a long name, since a run of separators counts once: "a", 300 spaces
  // and "b" make a 3-byte key from 302 bytes.
  if (name.size() > kMaxModuleNameBytes) {
    return fmt::format("This name is too long: a module's name may have at most {} characters. Shorten it.",
                       kMaxModuleNameBytes);
  }
  auto named = module_key_from_name(name);
  if (!named) return fmt::format("This name makes no module: {}. Choose another name.", named.error().text());
  // The key is already lower case, so "ROOT" and "Root" are both caught here.
  if (named->second == "root") {
    return std::string("\u201CRoot\u201D names the top module of this installation. Choose another name.");
  }
  return std::nullopt;
}

}  // namespace kavro::module
