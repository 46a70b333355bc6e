#pragma once
// An administrator's request for a derived text of a repository file: a
// stored conversion that still belongs to the file is answered at once,
// anything else is recorded for the watcher to claim.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "audit/database_explanation.hpp"
#include "session/request_session.hpp"
#include "tools/file_tool_args.hpp"
#include "tools/in_process_calls.hpp"

namespace kavro::conversion_request {

inline constexpr std::string_view kConvertFileTool = "convert_file";
// The body's failures are bare codes.
inline constexpr std::string_view kUnsupportedFormat = "unsupported_format";
inline constexpr std::string_view kAdminRequired = "admin_required";
inline constexpr std::string_view kConversionRequestFailed = "conversion_request_failed";

// "pdf_text", "ocr", "describe" or "transcribe".
[[nodiscard]] std::string_view operation_name(tools::ConversionOperation operation);

// The stored conversion's view, or the request function's answer, as compact
// JSON in byte order.
[[nodiscard]] boost::asio::awaitable<audit::ToolResult> convert_file_body(tools::ConvertFileArgs args,
                                                                         session::RequestSession& session);

[[nodiscard]] tools::BoxedCall convert_file_call(tools::ServiceContext context, tools::ConvertFileArgs args);

// The in-process route of convert_file.
void register_conversion_tools(tools::InProcessTools& table);

}  // namespace kavro::conversion_request
