#pragma once
// Which saved Git connection packs reach their repositories through, kept in
// the module's `module_env` rows of group git (PACK_GIT_CONNECTION, and the
// older PACK_GIT_TOKEN, which is only reported, adopted into a connection or
// removed), and the pack tool's credential action over them.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "request/request_session.hpp"
#include "tool_kit/pack_args.hpp"

namespace kavro::pack_tools {

inline constexpr std::string_view kPackGitConnection = "PACK_GIT_CONNECTION";
inline constexpr std::string_view kPackGitToken = "PACK_GIT_TOKEN";
inline constexpr std::string_view kPackConnectionId = "connection:pack";
inline constexpr std::string_view kPackConnectionLabel = "Pack repository";
inline constexpr std::string_view kPackTokenRefused = "Packs use a saved Git connection. Add it in Settings → Git.";

// The row's value, none for no row or an empty value.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> read_pack_git_setting(
    request::RequestSession& session, std::string name);
// Writes the row of that name in group git; a row of the name in another
// group is never taken over.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> save_pack_git_setting(
    request::RequestSession& session, std::string name, std::string value);
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> remove_pack_git_setting(
    request::RequestSession& session, std::string name);

// {connection, legacy}: the chosen connection or null, whether a leftover
// token is saved (never the token).
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, std::string>> pack_connection_status(
    request::RequestSession& session);
// No name: the status. A blank one clears the choice; any other is checked
// against the module's connections and saved trimmed.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, std::string>> choose_pack_connection(
    request::RequestSession& session, std::optional<std::string> connection);

// The credential action: compact JSON {action, mode, name, result}.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> run_pack_credential_action(
    const tool_kit::PackArgs& args, request::RequestSession& session, std::filesystem::path root);

}  // namespace kavro::pack_tools
