#pragma once
// Reading names in definition heads as the database resolves them: literals
// (with the string prefix s), quoted identifiers with their escapes decoded,
// LET-bound variables, '+' concatenation and "::" paths.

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

// Identifier segments separated by "::" (blanks allowed around it), joined by
// "::"; quoted segments have their escapes decoded.
[[nodiscard]] std::optional<std::string> parse_ident_path(DdlCursor& cur);

// fn::a::b in any case of fn and with blanks around "::", normalised to
// "fn::a::b" as the database resolves it.
[[nodiscard]] std::optional<std::string> parse_function_name(DdlCursor& cur);

// True where a name may end: the end of the statement, a ';' or white space.
// A name glued to anything else (s'user' read as s, a cast) is not a name the
// head readers understand.
[[nodiscard]] bool at_name_end(const DdlCursor& cur);

}  // namespace kavro::schema_guard
