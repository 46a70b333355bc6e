#pragma once
// The module_storage tool: an administrator reads the account of the
// storage the module's canonical files take, beside the numbers that are not
// the cap (retained history, builds, snapshots, descendants, the file
// index's sizes, the per-write ceilings), and sets or clears the canonical
// storage cap that file writes enforce.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "audit/database_explanation.hpp"
#include "audit/in_process_route.hpp"
#include "json/value.hpp"
#include "request/request_session.hpp"
#include "tool_kit/module_admin_args.hpp"

namespace kavro::module_tools {

inline constexpr std::string_view kModuleStorageTool = "module_storage";

[[nodiscard]] boost::asio::awaitable<audit::ToolResult> module_storage_body(tool_kit::ModuleStorageArgs args,
                                                                            request::RequestSession& session);

// The exact difference a - b: a JSON integer within the signed 64-bit
// range, else its decimal digits as a string.
[[nodiscard]] nlohmann::json signed_difference(std::uint64_t a, std::uint64_t b);

// A byte count: an integer 0..2^64-1, or a string of ASCII digits with one
// optional leading "+" that fits; nothing for anything else.
[[nodiscard]] std::optional<std::uint64_t> value_byte_count(const json::Value& value);

void insert_module_storage_route(audit::InProcessTools& tools);

}  // namespace kavro::module_tools
