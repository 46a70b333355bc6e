#pragma once
// The bodies of the tools that create, edit, move and delete one repository
// file. Each runs after admission on the caller's request session, asks the
// database for the caller's grants, and touches the module's files only
// through the safe file layer; the watcher projects the change afterwards,
// hence "sync_status":"pending" in every success reply.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "file_tools/tool_text.hpp"
#include "request/request_session.hpp"
#include "tool_kit/file_tool_args.hpp"

namespace kavro::file_tools {

// The largest body or edit any setting can allow: 32 MiB.
inline constexpr std::uint64_t kMaxWriteBytes = 33554432;

// Creates a new file at the normalised path (lower-case extension); never
// replaces an existing one.
[[nodiscard]] boost::asio::awaitable<ToolText> create_file_body(tool_kit::CreateFileArgs args,
                                                                const request::RequestSession& session);

// What create_file_body asks first, to go ahead with the admission in one
// request: Settings → Files, then the write grant of the normalised path.
// Empty for arguments the tool's record does not accept or a path it
// refuses.
[[nodiscard]] request::CompanionReads create_file_first_reads(nlohmann::json args);

// Replaces the one occurrence of old_text; the file keeps its permission bits.
[[nodiscard]] boost::asio::awaitable<ToolText> edit_file_body(tool_kit::EditRepoFileArgs args,
                                                              const request::RequestSession& session);

// Renames one regular file without replacing anything at the destination.
// Needs the write grant on both paths and the read grant on the source.
[[nodiscard]] boost::asio::awaitable<ToolText> move_file_body(tool_kit::MoveRepoFileArgs args,
                                                              const request::RequestSession& session);

// Unlinks one regular file; "absent" when there was none.
[[nodiscard]] boost::asio::awaitable<ToolText> delete_file_body(tool_kit::DeleteRepoFileArgs args,
                                                                const request::RequestSession& session);

}  // namespace kavro::file_tools
