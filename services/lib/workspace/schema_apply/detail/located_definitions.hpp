#pragma once
// The definition statements of one schema source with where each stands in
// the text itself (comments and quotes included), so a statement can be
// written anew in place while everything around it stays byte for byte.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "schema_guard/ddl_head.hpp"

namespace kavro::schema_apply::detail {

struct LocatedDefinition {
  std::size_t start = 0;  // the statement's first byte in the text
  std::size_t end = 0;    // just before its ';' (or the text's end)
  std::string statement;  // comment-free
  schema_guard::DdlHead head;
};

// Every parsed DEFINE statement of the top level, in order.
[[nodiscard]] std::vector<LocatedDefinition> located_definitions(std::string_view text);

// The statement with its head words (DEFINE, the kind, OVERWRITE or IF NOT
// EXISTS) cut off: what follows them, from the name on.
[[nodiscard]] std::string_view definition_after_head(std::string_view statement);

// Whether the head says IF NOT EXISTS.
[[nodiscard]] bool definition_if_not_exists(std::string_view statement);

}  // namespace kavro::schema_apply::detail
