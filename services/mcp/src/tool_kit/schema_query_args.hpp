#pragma once
// The arguments of `apply_schema` and `query`. `query`'s record may also
// arrive as an array of its two strings from a bot turn's own tool call.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "tool_kit/arg_spec.hpp"

namespace kavro::tool_kit {

struct ApplySchemaArgs {
  std::string module;
  std::optional<std::string> migration;
  std::optional<std::string> confirm;
  bool inventory = false;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> fingerprint;
  bool include_configuration = false;
};

struct SqlArgs {
  std::string module;
  std::string sql;
};

extern const RecordSpec kApplySchemaArgs;
extern const RecordSpec kSqlArgs;

// Each fails with the reader's text.
[[nodiscard]] std::expected<ApplySchemaArgs, std::string> deserialize_apply_schema_args(const nlohmann::json& v);
[[nodiscard]] std::expected<SqlArgs, std::string> deserialize_sql_args(const nlohmann::json& v);

}  // namespace kavro::tool_kit
