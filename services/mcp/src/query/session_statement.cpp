#include "query/session_statement.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>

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

  // White space as the database reads it, Unicode spaces such as U+00A0
  // and U+3000 included.
  void skip_space() {
    while (const std::size_t n = schema_guard::surql_space_length(code_, at_)) at_ += n;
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

// The first such statement of a text's code (strings and comments
// blanked).
std::optional<std::string> head_statement(std::string_view code) {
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

std::optional<std::string> session_statement_of_reading(const schema_guard::SurqlReading& reading) {
  return head_statement(schema_guard::blank_strings_and_comments(reading.text, reading.spans));
}

std::optional<std::string> session_word_among(const std::vector<std::string>& words) {
  for (auto word : kWords) {
    if (std::find(words.begin(), words.end(), word) != words.end()) return std::string(word);
  }
  return std::nullopt;
}

std::optional<std::string> find_session_statement(std::string_view sql) {
  std::optional<std::string> found;
  const bool whole = schema_guard::for_each_surql_reading(sql, [&](const schema_guard::SurqlReading& reading) {
    if (!found) found = session_statement_of_reading(reading);
  });
  if (found || whole) return found;
  return session_word_among(schema_guard::surql_letter_words(sql));
}

}  // namespace kavro::query
