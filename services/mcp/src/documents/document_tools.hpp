#pragma once
// The bodies of the four document tools: count_file, read_file_section,
// search_file and outline_file. Each reads Settings → Files and one
// document through the caller's request session, the file's own text or
// its conversion's, and answers with one compact JSON object (members in
// byte order) or one failure text. Nothing is written.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "audit/database_explanation.hpp"
#include "json/value.hpp"
#include "request/request_session.hpp"
#include "tool_kit/file_tool_args.hpp"

namespace kavro::documents {

[[nodiscard]] boost::asio::awaitable<audit::ToolResult> count_file_body(tool_kit::CountRepoFileArgs args,
                                                                        request::RequestSession& session);
[[nodiscard]] boost::asio::awaitable<audit::ToolResult> read_file_section_body(tool_kit::ReadRepoFileSectionArgs args,
                                                                               request::RequestSession& session);
[[nodiscard]] boost::asio::awaitable<audit::ToolResult> search_file_body(tool_kit::GrepRepoFileArgs args,
                                                                         request::RequestSession& session);
[[nodiscard]] boost::asio::awaitable<audit::ToolResult> outline_file_body(tool_kit::OutlineRepoFileArgs args,
                                                                          request::RequestSession& session);

// What the body of the document tool `tool` asks first for these arguments,
// in one request: Settings → Files, then the path's read grant (a canonical
// read of a non-blank path). Empty for any other tool or such arguments, and
// for arguments the tool's record does not accept.
[[nodiscard]] request::CompanionReads document_first_reads(std::string_view tool, nlohmann::json args);

// The heading pattern: "^#{1,6}\s" when none is given, the given one
// untrimmed, or "<tool>: <argument> cannot be blank. Example header_pat:
// "^#{1,6}\s"" for a blank one.
[[nodiscard]] std::expected<std::string, std::string> resolve_header_pattern(std::string_view tool,
                                                                             std::string_view argument,
                                                                             const std::optional<std::string>& pattern);

// A converted read marks the reply "representation": "converted" and copies
// the record's "source_sha256", "body_sha256", "operation" and "state" where
// it has them; a canonical read (no record) leaves the reply as it is.
void insert_converted_provenance(nlohmann::json& reply, const json::Value* record);

}  // namespace kavro::documents
