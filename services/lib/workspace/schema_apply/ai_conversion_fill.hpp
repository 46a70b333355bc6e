#pragma once
// Occupied ai_settings rows before the required-field fence: when the schema
// declares the conversion limit fields, the live table gets the missing
// definitions and every row lacking a value gets the schema default, in one
// transaction, before the stranding probe and the sync.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"

namespace kavro::schema_apply {

struct ConversionDefault {
  std::string field;
  std::string value;  // ASCII digits as written, or "[]"
  friend bool operator==(const ConversionDefault&, const ConversionDefault&) = default;
};

struct AiConversionDeclarations {
  std::vector<ConversionDefault> fills;           // never empty
  std::map<std::string, std::string> statements;  // field -> statement ending with ';'
};

// Declarations are the guard's DEFINE FIELD OVERWRITE heads on ai_settings in
// the comment-free statements; a field in a comment declares nothing and a
// "default" inside a string or comment is no DEFAULT clause. None when the
// directory is missing or declares none of the three filled fields.
// LibError::Db texts beginning "occupied ai_settings conversion limits".
[[nodiscard]] std::expected<std::optional<AiConversionDeclarations>, error::LibError> read_ai_conversion_declarations(
    const std::filesystem::path& schema_dir);

// Whether the live "fields" names list the field ("x.*" also as "x[*]").
[[nodiscard]] bool live_field_listed(const std::set<std::string>& live, std::string_view field);

[[nodiscard]] std::string ai_fill_transaction(const std::vector<std::string>& define_first,
                                              const std::vector<ConversionDefault>& fills);

// The whole fill: reads, then at most one transaction.
[[nodiscard]] boost::asio::awaitable<std::expected<void, error::LibError>> fill_ai_conversion_limits(
    const db::DbClient& client, const std::filesystem::path& schema_dir);

}  // namespace kavro::schema_apply
