#pragma once
// Definition statements that do not start a top-level statement. The engine
// runs DDL wherever an expression may stand: in function and event bodies, in
// parentheses (RETURN (DEFINE USER … ON ROOT)), and bare after RETURN or
// LET $x =. Checks that must see every definition (extension fence, database
// authority, seeds) read these heads beside parse_ddl_heads().

#include <string_view>
#include <vector>

#include "schema_guard/ddl_head.hpp"

namespace kavro::schema_guard {

// Heads of every DEFINE/ALTER/REMOVE in code that is followed by white space
// and a word, except those that begin a top-level statement. Heads that do
// not parse are kept only when their kind word is a definition kind, so a
// field named `remove` is not taken for a statement. Names are read without
// LET bindings.
[[nodiscard]] std::vector<DdlHead> nested_ddl_heads(std::string_view source);

// parse_ddl_heads() followed by nested_ddl_heads().
[[nodiscard]] std::vector<DdlHead> all_ddl_heads(std::string_view source);

}  // namespace kavro::schema_guard
