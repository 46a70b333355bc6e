#pragma once
// Regular expression classes written out for the engine (RE2), whose own
// \s, \d and \w are ASCII only: a walker over a pattern's tokens and the
// rewriting of the Perl classes into Unicode-aware ones.

#include <cstddef>
#include <string>
#include <string_view>

namespace kavro::text {

// Walks a pattern token by token: escapes (with \Q…\E runs), bracketed
// classes (a "]" first in a class is a literal) and the rest.
template <class OnEscape, class OnChar>
inline void walk_pattern(std::string_view p, OnEscape on_escape, OnChar on_char) {
  bool in_class = false;
  std::size_t class_start = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      if (p[i + 1] == 'Q') {
        const auto end = p.find("\\E", i + 2);
        const auto stop = end == std::string_view::npos ? p.size() : end + 2;
        on_char(p.substr(i, stop - i), in_class, 0);
        i = stop - 1;
        continue;
      }
      on_escape(p[i + 1], in_class);
      ++i;
      continue;
    }
    int change = 0;
    if (!in_class) {
      if (c == '[') {
        in_class = true;
        class_start = i + 1;
        if (class_start < p.size() && p[class_start] == '^') ++class_start;
        change = 1;
      } else if (c == '(') {
        change = 1;
      } else if (c == ')') {
        change = -1;
      }
    } else if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      // A POSIX class inside a bracket: copied whole.
      const auto end = p.find(":]", i + 2);
      if (end != std::string_view::npos) {
        on_char(p.substr(i, end + 2 - i), in_class, 0);
        i = end + 1;
        continue;
      }
    } else if (c == ']' && i != class_start) {
      in_class = false;
      change = -1;
    }
    on_char(p.substr(i, 1), in_class, change);
  }
}

// The pattern with the Perl classes written as Unicode-aware ones: \s and
// \S become classes of the White_Space characters, \d and \D the decimal
// digits (Nd), \w and \W letters, marks, decimal digits and connector
// punctuation. Inside a bracketed class only the positive forms are
// rewritten.
[[nodiscard]] std::string unicode_perl_classes(std::string_view pattern);

// Only \s and \S rewritten so; \d and \w keep the ASCII meaning JSON
// Schema patterns give them.
[[nodiscard]] std::string unicode_space_classes(std::string_view pattern);

}  // namespace kavro::text
