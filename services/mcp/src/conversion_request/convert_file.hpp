#pragma once
// An administrator's request for a derived text of a repository file: a
// stored conversion that still belongs to the file is answered at once,
// anything else is recorded for the watcher to claim.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "audit/database_explanation.hpp"
#include "audit/in_process_route.hpp"
#include "request/request_session.hpp"
#include "tool_kit/file_tool_args.hpp"

namespace kavro::conversion_request {

inline constexpr std::string_view kConvertFileTool = "convert_file";
// The body's failures are bare codes.
inline constexpr std::string_view kUnsupportedFormat = "unsupported_format";
inline constexpr std::string_view kAdminRequired = "admin_required";
inline constexpr std::string_view kConversionRequestFailed = "conversion_request_failed";

// "pdf_text", "ocr", "describe" or "transcribe".
[[nodiscard]] std::string_view operation_name(tool_kit::ConversionOperation operation);

// The steps of a request once the operation is one of the four: the row (its
// read refusals), the extension, the administrator, then the stored view when
// it is ready and current, else the request function's answer (a repair pass
// asked for a file not projected yet). Compact JSON in byte order, or the
// failure's bare code.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> request_conversion(
    const request::RequestSession& session, const std::string& path, std::string_view operation);

// The stored conversion's view, or the request function's answer, as compact
// JSON in byte order.
[[nodiscard]] boost::asio::awaitable<audit::ToolResult> convert_file_body(tool_kit::ConvertFileArgs args,
                                                                          request::RequestSession& session);

[[nodiscard]] audit::BoxedCall convert_file_call(tool_kit::ServiceContext context, tool_kit::ConvertFileArgs args);

// The in-process route of convert_file.
void register_conversion_tools(audit::InProcessTools& table);

}  // namespace kavro::conversion_request
