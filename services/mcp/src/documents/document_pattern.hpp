#pragma once
// Regular expressions that callers hand to the document tools. Matching is
// linear in the line's length; backreferences and look-around are refused.
// Compilation is bounded: about 1 MiB for the program, as much again for
// the lazy automaton, and groups and classes nest at most 16 deep.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kavro::documents {

inline constexpr std::size_t kPatternNestLimit = 16;

class DocumentPattern {
 public:
  DocumentPattern(DocumentPattern&&) noexcept;
  DocumentPattern& operator=(DocumentPattern&&) noexcept;
  ~DocumentPattern();

  // True when the expression matches anywhere in `line` ("^" and "$" anchor
  // at the line's ends).
  [[nodiscard]] bool matches(std::string_view line) const;

  struct Compiled;

 private:
  friend std::expected<DocumentPattern, std::string> compile_document_pattern(std::string_view pattern);
  explicit DocumentPattern(std::unique_ptr<Compiled> compiled);
  std::unique_ptr<Compiled> compiled_;
};

// The compiled expression, or "invalid_pattern: <fault>. Example:
// {"path":"docs/Guide.md","pattern":"TODO"}" (each tool puts its name before it).
[[nodiscard]] std::expected<DocumentPattern, std::string> compile_document_pattern(std::string_view pattern);

// The pattern with the Perl classes written as Unicode-aware ones, since the
// engine's own \s, \d and \w are ASCII: \s and \S become classes of the
// White_Space characters, \d and \D the decimal digits (Nd), \w and \W
// letters, marks, decimal digits and connector punctuation. Inside a
// bracketed class only the positive forms are rewritten.
[[nodiscard]] std::string unicode_perl_classes(std::string_view pattern);

// The deepest nesting of groups and bracketed classes, counted before the
// engine sees the pattern.
[[nodiscard]] std::size_t pattern_nesting_depth(std::string_view pattern);

}  // namespace kavro::documents
