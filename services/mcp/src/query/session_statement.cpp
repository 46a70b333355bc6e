#include "query/session_statement.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "schema_guard/surql_lexer.hpp"

namespace kavro::query {
namespace {

constexpr std::array<std::string_view, 6> kWords = {"BEGIN", "COMMIT", "CANCEL", "LIVE", "KILL", "OPTION"};

bool statement_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

std::string upper_word(std::string_view word) {
  std::string out(word);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

// The code of a text (strings and comments blanked, their delimiters kept)
// read token by token.
class Reader {
 public:
  explicit Reader(std::string_view code) : code_(code) {}

  void skip_space() {
    while (at_ < code_.size() && std::isspace(static_cast<unsigned char>(code_[at_])) != 0) ++at_;
  }
  [[nodiscard]] bool done() const { return at_ >= code_.size(); }
  [[nodiscard]] char peek() const { return done() ? '\0' : code_[at_]; }
  void step() { ++at_; }
  // The word starting here (empty when none), consumed.
  std::string_view word() {
    const std::size_t start = at_;
    while (at_ < code_.size() && statement_word_char(code_[at_])) ++at_;
    return code_.substr(start, at_ - start);
  }
  // The upper-cased word after the white space from here, not consumed.
  [[nodiscard]] std::string next_word() const {
    Reader ahead = *this;
    ahead.skip_space();
    return upper_word(ahead.word());
  }
  [[nodiscard]] char next_char() const {
    Reader ahead = *this;
    ahead.skip_space();
    return ahead.peek();
  }

 private:
  std::string_view code_;
  std::size_t at_ = 0;
};

// Whether `head`, read at a statement's start, begins the statement it
// names, given what follows it. Inside a block too: whether the database
// takes one there or refuses the text, it must not run here.
bool begins_statement(std::string_view head, const Reader& after) {
  const char next = after.next_char();
  if (head == "BEGIN" || head == "COMMIT" || head == "CANCEL") {
    return next == '\0' || next == ';' || next == '}' || after.next_word() == "TRANSACTION";
  }
  if (head == "LIVE") return after.next_word() == "SELECT";
  if (head == "OPTION") return statement_word_char(next) && std::isdigit(static_cast<unsigned char>(next)) == 0;
  // KILL takes a live query's id: a string, uuid literal, parameter or value.
  const auto byte = static_cast<unsigned char>(next);
  return statement_word_char(next) || next == '$' || next == '"' || next == '\'' || next == '`' || byte >= 0x80;
}

std::optional<std::string> head_statement(std::string_view sql) {
  const std::string code = schema_guard::blank_strings_and_comments(sql);
  Reader reader(code);
  bool at_start = true;
  while (true) {
    reader.skip_space();
    if (reader.done()) return std::nullopt;
    const char c = reader.peek();
    if (statement_word_char(c)) {
      const auto head = upper_word(reader.word());
      if (at_start && std::find(kWords.begin(), kWords.end(), head) != kWords.end() && begins_statement(head, reader)) {
        return head;
      }
      at_start = false;
      continue;
    }
    reader.step();
    // A block's statements begin after its '{' and after each ';'.
    at_start = c == ';' || c == '{';
    if (c == '$') reader.word();  // a parameter's name is no statement
  }
}

}  // namespace

std::optional<std::string> find_session_statement(std::string_view sql) {
  if (schema_guard::first_unclear_slash(sql)) {
    const auto words = schema_guard::surql_words_of_every_reading(sql);
    for (auto word : kWords) {
      if (std::find(words.begin(), words.end(), word) != words.end()) return std::string(word);
    }
    return std::nullopt;
  }
  return head_statement(sql);
}

}  // namespace kavro::query
