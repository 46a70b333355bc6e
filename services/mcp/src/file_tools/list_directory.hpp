#pragma once
// The list_directory tool: one folder of the admitted module straight from
// the working copy on disk, breadth first, within a depth and an entry limit,
// filtered to what the caller may see, and paged with an opaque cursor.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "file_tools/tool_text.hpp"
#include "request/request_session.hpp"
#include "tool_kit/file_tool_args.hpp"

namespace kavro::file_tools {

[[nodiscard]] boost::asio::awaitable<ToolText> list_directory_body(tool_kit::ListRepoDirArgs args,
                                                                   const request::RequestSession& session);

// What list_directory_body asks first, to go ahead with the admission in
// one request: Settings → Files, the folder's grant and who the caller is.
// Empty for arguments the tool's record does not accept or a path it
// refuses.
[[nodiscard]] request::CompanionReads list_directory_first_reads(nlohmann::json args);

// The folder to list: absent, empty or slashes only is the root (""); else
// trailing slashes dropped and the directory path rules applied.
[[nodiscard]] std::expected<std::string, std::string> listing_path_or_error(const std::optional<std::string>& path);

// An entry of a root or "system" listing stays when the grant statement
// allowed it; the root's own "system" folder always stays.
[[nodiscard]] bool name_in_allow_set(const std::set<std::string, std::less<>>& allowed, std::string_view path);

// Non-administrators see no other user's folder under users/ unless the
// listing lies inside that folder (admission already let them in there).
[[nodiscard]] bool home_scope_visible(std::string_view entry_path, std::string_view listed_path, std::string_view home);

}  // namespace kavro::file_tools
