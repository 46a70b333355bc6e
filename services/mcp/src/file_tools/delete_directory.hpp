#pragma once
// The delete_directory tool, in two calls: a preview reports whether one
// selected folder is empty and its inventory revision; a confirmation with
// that revision removes the folder, only while it is still empty and still
// exactly the previewed tree. A folder holding anything is never removed.

#include <boost/asio/awaitable.hpp>

#include "file_tools/tool_text.hpp"
#include "repo/dir_error_code.hpp"
#include "request/request_session.hpp"
#include "tool_kit/file_tool_args.hpp"

namespace kavro::file_tools {

[[nodiscard]] boost::asio::awaitable<ToolText> delete_directory_body(tool_kit::DeleteRepoDirectoryArgs args,
                                                                     const request::RequestSession& session);

// The tool's failure text of a folder operation refusal.
[[nodiscard]] std::string delete_error_text(const repo::RepoErrorCode& code);

}  // namespace kavro::file_tools
