#pragma once
// Comparing ASSERT clauses as the sources write them with what the engine
// renders back: each clause becomes a small tree of OR and AND nodes over
// canonical operand texts (spacing, quote style, IF parentheses, closure
// parameter types and zero durations normalised away), trees are compared in
// order, IN lists may widen, and two fixed relaxations are known. A clause
// that does not parse compares equal to nothing, not even itself.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::schema_apply {

struct AssertExpr {
  enum class Kind { kOr, kAnd, kLeaf };
  Kind kind = Kind::kLeaf;
  std::vector<AssertExpr> items;  // kOr / kAnd: at least two, none of the same kind
  std::string leaf;               // kLeaf: never empty
  friend bool operator==(const AssertExpr&, const AssertExpr&) = default;

  [[nodiscard]] static AssertExpr make_leaf(std::string text) { return {Kind::kLeaf, {}, std::move(text)}; }
};

[[nodiscard]] std::optional<AssertExpr> parse_assert(std::string_view text);

// Both absent, or both present and parsed to equal trees.
[[nodiscard]] bool asserts_equivalent(const std::optional<std::string>& live, const std::optional<std::string>& next);

// The clauses differ only in IN / INSIDE lists of quoted strings, and every
// live list is contained in the matching new one.
[[nodiscard]] bool inside_lists_widened(std::string_view live, std::string_view next);

// `next` is one of the known relaxations of `live`.
[[nodiscard]] bool assert_relaxed(const AssertExpr& live, const AssertExpr& next);

[[nodiscard]] std::optional<std::string> canonical_leaf_text(std::string_view text);

struct InsideListExtraction {
  std::string skeleton;  // each list replaced by "INSIDE []"
  std::vector<std::set<std::string>> lists;
};
[[nodiscard]] std::optional<InsideListExtraction> extract_inside_lists(std::string_view text);

// Parts between top-level occurrences of the keyword, trimmed; none when a
// bracket or string is unbalanced or a part is empty.
[[nodiscard]] std::optional<std::vector<std::string>> split_top_level_keyword(std::string_view text,
                                                                              std::string_view keyword);
// The ")" matching the "(" at `pos`, strings and regex literals skipped.
[[nodiscard]] std::optional<std::size_t> matching_paren(std::string_view text, std::size_t pos);
// The keyword (ASCII case-insensitive) at `pos`, no identifier character on either side.
[[nodiscard]] bool bounded_keyword_at(std::string_view text, std::size_t pos, std::string_view keyword);

}  // namespace kavro::schema_apply
