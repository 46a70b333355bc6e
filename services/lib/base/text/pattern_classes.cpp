/*
 * Rewrites Perl class escapes in a regex pattern into explicit Unicode sets. walk_pattern splits
 * the pattern, handing escapes to one callback and other text to a second, and both append to the
 * same output in order.
 */
#include "text/pattern_classes.hpp"

#include <fmt/format.h>

namespace kavro::text {
namespace {

// The White_Space property, and the word characters, as class contents.
constexpr std::string_view kWhiteSpace =
    "\\t-\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";
constexpr std::string_view kWord = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}";

std::string rewrite_classes(std::string_view pattern, bool space_only) {
  std::string out;
  out.reserve(pattern.size());
  auto on_escape = [&](char e, bool in_class) {
    // In space-only mode every escape but s and S is mapped to a null character, which lands in
    // default and is copied unchanged.
    switch (space_only && e != 's' && e != 'S' ? '\0' : e) {
      case 's':
        // Inside a class the bare contents join the members already there; outside they need
        // brackets of their own.
        out += in_class ? std::string(kWhiteSpace) : fmt::format("[{}]", kWhiteSpace);
        return;
      case 'w':
        out += in_class ? std::string(kWord) : fmt::format("[{}]", kWord);
        return;
      case 'd':
        out += "\\p{Nd}";
        return;
      case 'D':
        out += "\\P{Nd}";
        return;
      case 'S':
        if (!in_class) {
          out += fmt::format("[^{}]", kWhiteSpace);
          return;
        }
        // A negated set cannot be spliced into a class as plain members, so the escape stays as
        // written.
        break;
      case 'W':
        if (!in_class) {
          out += fmt::format("[^{}]", kWord);
          return;
        }
        break;
      default:
        break;
    }
    out += '\\';
    out += e;
  };
  walk_pattern(pattern, on_escape, [&](std::string_view text, bool, int) { out += text; });
  return out;
}

}  // namespace

std::string unicode_perl_classes(std::string_view pattern) { return rewrite_classes(pattern, false); }

std::string unicode_space_classes(std::string_view pattern) { return rewrite_classes(pattern, true); }

}  // namespace kavro::text
