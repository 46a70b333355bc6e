#include "db/scope_statement.hpp"

#include "schema_guard/surql_lexer.hpp"

namespace kavro::db {

std::optional<std::string> find_scope_change_statement(std::string_view sql) {
  // A word test rather than a statement parse: an identifier spelled `use`
  // also counts, which errs on the side of refusing. Where a '/' may open a
  // regex or divide, both readings count: RETURN /'/ != NONE; USE NS x;
  // RETURN '/' reads as a division and a string to the lexer, but the
  // database reads a regex and runs the USE.
  for (const auto& word : schema_guard::surql_words_of_every_reading(sql)) {
    if (word == "USE") return std::string("USE");
  }
  return std::nullopt;
}

}  // namespace kavro::db
