#pragma once
// `kavro apply`: waits for the database, refuses a server that is not the
// pinned release, signs in and projects the module's schema through the
// shared apply pipeline, or previews or applies one tracked migration.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/command_error.hpp"
#include "json/value.hpp"

namespace kavro::build {

// The endpoint after its first "://", cut before its first slash.
[[nodiscard]] std::string_view endpoint_host_and_port(std::string_view endpoint);

// The version a server's /version body names: its first word without one
// "surrealdb-" and without leading "v"s.
[[nodiscard]] std::string reported_surreal_version(std::string_view body);

// The pipeline's report as printed, or nothing when there is nothing to say.
[[nodiscard]] std::optional<json::Value> apply_report_to_print(json::Value report);

[[nodiscard]] boost::asio::awaitable<common::CommandResult> run_apply(std::optional<std::string> migration,
                                                                      std::optional<std::string> confirm);

}  // namespace kavro::build
