#include "module/scope_change.hpp"

#include "schema_guard/surql_lexer.hpp"

namespace kavro::module {

std::optional<std::string> find_scope_change_statement(std::string_view sql) {
  // A word test rather than a statement parse: an identifier spelled `use`
  // also counts, which errs on the side of refusing.
  for (const auto& word : schema_guard::surql_words(sql)) {
    if (word == "USE") return std::string("USE");
  }
  return std::nullopt;
}

}  // namespace kavro::module
