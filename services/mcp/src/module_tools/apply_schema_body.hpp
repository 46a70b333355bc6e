#pragma once
// The work behind apply_schema and behind every pack action that ends in a
// schema apply: the ordinary apply, one authored migration, or one page of
// the schema inventory, for one admitted module its caller administers.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/env_config.hpp"
#include "module_tools/apply_schema_operands.hpp"
#include "request/request_session.hpp"

namespace kavro::module_tools {

struct ApplySchemaInputs {
  config::EnvConfig system;  // its module root is replaced by the module's directory
  std::optional<std::string> migration;
  std::optional<std::string> confirm;
  std::optional<InventoryRequest> inventory;
};

// How an apply stopped. A pack action goes on after kBotsUnbuilt (the
// schema is in force; only the pack's bots were not saved) and undoes its
// steps after kRefused.
enum class ApplySchemaErrc {
  kRefused,      // nothing was applied, or the apply failed part-way
  kBotsUnbuilt,  // the schema was applied; saving the pack's bots failed
};

struct ApplySchemaError {
  ApplySchemaErrc code;
  std::string text;  // "apply_schema: …"
};

// Compact JSON with its keys in byte order, or an error.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, ApplySchemaError>> apply_schema_body(
    const request::RequestSession& session, ApplySchemaInputs inputs);

}  // namespace kavro::module_tools
