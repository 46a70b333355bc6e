#pragma once
// The SurrealQL statements that take a pack's schema objects out of the
// module database, refusing any name it cannot prove belongs to the pack.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pack/pack_touches.hpp"

namespace kavro::pack {

inline constexpr std::string_view kRemovalOutsidePrefix =
    "a pack removal only names objects that carry this pack's prefix";
inline constexpr std::string_view kRemovalNeedsScope = "a pack field, index, or event needs a scope";
inline constexpr std::string_view kRemovalOfAccess = "a pack cannot remove access; refuse the install instead";

// The object's name (a param without "$", a function without "fn::") is in
// the prefix's namespace; else kRemovalOutsidePrefix.
[[nodiscard]] std::expected<void, std::string> removal_name_in_namespace(std::string_view bound_prefix,
                                                                         const SchemaObject& object);

// Events, indexes, fields (and the field's values), functions, params,
// analyzers, sequences, buckets, APIs, tables, in that order. An API is
// removed by its path as a quoted string, so a purged pack's endpoints do
// not stay live. Access cannot be removed (kRemovalOfAccess); names and
// scopes must be lowercase words of the pack. All or nothing.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> pack_schema_removal_statements(
    std::string_view bound_prefix, const std::vector<SchemaObject>& objects);

}  // namespace kavro::pack
