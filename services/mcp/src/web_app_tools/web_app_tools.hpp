#pragma once
// The two Web App operations a module reaches through declared tools (and
// the pack tool and the app's rebuild endpoint through build_web_app): the
// build of the module's Web App into a new activated generation, and the
// listing or change of its npm packages. Both run in the caller's admitted
// session of the module and only for its administrators.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "request/request_session.hpp"
#include "tool_kit/module_admin_args.hpp"

namespace kavro::web_app_tools {

// Nothing, or "<tool>: authority_unavailable: …" when the check could not
// run, the statement's own error, or "<tool>: administrator_required: …".
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> require_module_administrator(
    request::RequestSession& session, std::string_view tool);

[[nodiscard]] std::string web_app_build_failed_error(std::string_view detail, std::string_view web_app_path);

// The outcome object (members in byte order, status "activated"), or a text
// beginning "build_web_app: ". Whatever fails, the served generation and
// active.json stay as they were.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, std::string>> build_web_app(
    request::RequestSession& session);

// The package list, the pin, or the change written as system/web-app/
// pnpm-lock.yaml then package.json through bound writes.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, std::string>> manage_web_app_packages(
    request::RequestSession& session, tool_kit::WebAppPackagesArgs args);

}  // namespace kavro::web_app_tools
