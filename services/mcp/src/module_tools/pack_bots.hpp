#pragma once
// Creating or updating, on the caller's own session, the bots that installed
// packs declare, with their outbound connections, after a schema apply.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "json/value.hpp"
#include "request/request_session.hpp"

namespace kavro::module_tools {

// {"name","readme","summary"} of a record that has those three fields.
[[nodiscard]] json::Value named_summary_json(std::string_view name, std::string_view summary, std::string_view readme);

// Adds `bots` and `bots_error` to the apply result. Only a listing failure
// fails (its text); a bot that cannot be saved shows in `bots_error`. A new
// bot gets its bots/<key>/README.md from the pack's instructions.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> save_pack_bots(
    const request::RequestSession& session, const std::filesystem::path& module_root, nlohmann::json& result);

}  // namespace kavro::module_tools
