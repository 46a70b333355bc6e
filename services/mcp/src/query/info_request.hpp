#pragma once
// Telling schema introspection (INFO FOR …) apart from ordinary statements in
// the query tool's text, so that introspection is answered by the tool
// itself instead of being run.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kavro::query {

struct NotInfo {};
struct DatabaseInfo {};
struct TableInfo {
  std::string name;  // as written, or the text inside its quotes
  friend bool operator==(const TableInfo&, const TableInfo&) = default;
};
struct UnsupportedInfo {};
struct MixedInfo {};

using InfoRequest = std::variant<NotInfo, DatabaseInfo, TableInfo, UnsupportedInfo, MixedInfo>;

// The class of the whole text; never fails (an unusual text falls to NotInfo or MixedInfo).
[[nodiscard]] InfoRequest classify_info_request(std::string_view sql);

// The table of one statement `INFO FOR TABLE <quoted name>` when the name
// inside its backticks or ⟨ ⟩ is a plain identifier.
[[nodiscard]] std::optional<std::string> quoted_info_table_name(std::string_view statement);

// 1–128 bytes: an ASCII letter or "_", then ASCII letters, digits or "_".
[[nodiscard]] bool is_plain_identifier(std::string_view text);

}  // namespace kavro::query
