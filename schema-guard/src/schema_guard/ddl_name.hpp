#pragma once
// Reading names in definition heads: literals, quoted identifiers, LET-bound
// variables, '+' concatenation and "::" paths, with quoting removed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "schema_guard/ddl_head.hpp"

namespace kavro::schema_guard {

// A cursor over one statement; every reader skips white space first.
class DdlCursor {
 public:
  explicit DdlCursor(std::string_view text) : text_(text) {}

  void skip_ws();
  // The keyword in any ASCII case, not followed by [A-Za-z0-9_-]; consumed on a match.
  bool keyword(std::string_view word);
  // A run of [A-Za-z0-9_-]; empty when there is none.
  std::string_view word();
  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
  [[nodiscard]] char peek() const { return at_end() ? '\0' : text_[pos_]; }
  [[nodiscard]] std::string_view rest() const { return text_.substr(pos_); }
  [[nodiscard]] std::size_t pos() const { return pos_; }
  void advance(std::size_t n) { pos_ += n; }
  void set_pos(std::size_t p) { pos_ = p; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// A name: parts joined by '+' (literal, `quoted`, ⟨quoted⟩, $variable, path).
[[nodiscard]] std::optional<std::string> parse_ddl_name(DdlCursor& cur, const LetBindings& lets);

// Identifier segments separated by "::", joined by "::".
[[nodiscard]] std::optional<std::string> parse_ident_path(DdlCursor& cur);

}  // namespace kavro::schema_guard
