#pragma once
// The file tools as a route table takes them: each one's record, and the
// handler that reads the call's arguments into the tool's typed record and
// runs the body on the caller's admitted request session. Admission, the
// audit row and the end of the session belong to whoever calls the handler.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "file_tools/tool_text.hpp"
#include "request/request_session.hpp"
#include "tool_kit/tool_record.hpp"

namespace kavro::file_tools {

// The body's reply or error text; or, when the arguments do not read, the
// reader's text (the caller words it as its protocol requires). The session
// must outlive the awaited call.
using ArgumentsError = std::string;
using FileToolCall = std::function<boost::asio::awaitable<std::expected<ToolText, ArgumentsError>>(
    nlohmann::json arguments, const request::RequestSession& session)>;

struct FileToolHandler {
  tool_kit::ToolRecord record;
  FileToolCall call;
};

// create_file, list_directory, edit_file, links, move_file, delete_file,
// delete_directory: built once, shared afterwards.
[[nodiscard]] const std::vector<FileToolHandler>& file_tool_handlers();

// The handler of `name`, or nullptr.
[[nodiscard]] const FileToolHandler* find_file_tool(std::string_view name);

}  // namespace kavro::file_tools
