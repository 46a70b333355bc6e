/*
 * Turns the arguments of four file tools into grant checks and bound file operations, and their
 * results into reply texts. Create and edit first load the Files settings, because these cap how
 * many bytes may be written; move and delete begin with the path. Paths are validated before
 * grants are asked, and in move and delete the grants come before any directory is opened. Each
 * step returns early with a tool error, so a later step can rely on the earlier ones having
 * succeeded. No state is kept between calls.
 */
#include "file_tools/file_change_bodies.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "file_tools/file_change_texts.hpp"
#include "file_tools/tool_text.hpp"
#include "limit_settings/session_settings.hpp"
#include "repo/bound_file_change.hpp"
#include "repo/bound_write.hpp"
#include "repo/grant_query.hpp"
#include "repo/granted_read.hpp"
#include "repo/repair_request.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_path.hpp"
#include "repo/text_edit.hpp"
#include "repo/write_checks.hpp"

namespace kavro::file_tools {
namespace {

using repo::RepoCommitError;

// Serves both "deleted" and "absent"; a file that was already gone is a successful outcome, not an
// error.
std::string deletion_reply(std::string_view status, std::string path) {
  return sorted_object_text({
      {"canonical_status", text_value(std::string(status)), {}},
      {"path", text_value(std::move(path)), {}},
      {"sync_status", text_value("pending"), {}},
  });
}

// The depth refusal carries its sentence alone behind the tool name.
std::string depth_error_text(const RepoCommitError& error) {
  if (error.kind() == RepoCommitError::Kind::kInvalidDirectory) return "move_file: " + error.subject();
  return "move_file: " + error.text();
}

}  // namespace

boost::asio::awaitable<ToolText> create_file_body(tool_kit::CreateFileArgs args,
                                                  const request::RequestSession& session) {
  auto limits = co_await limit_settings::load_files_settings(session);
  if (!limits) co_return tool_error(std::move(limits.error()));
  auto path = repo::normalized_file_path(args.path);
  if (!path) co_return tool_error("create_file: " + path.error().text());
  // The setting can lower the limit but not lift it above the fixed cap: a setting of 50000000
  // still yields 33554432. The size compared below is in bytes, not characters, so "é" in UTF-8
  // counts as 2, and a body of exactly the limit passes.
  const std::uint64_t limit = std::min(limits->create_body_bytes, kMaxWriteBytes);
  if (args.body.size() > limit) {
    co_return tool_error(
        fmt::format("create_file: body is {} bytes; maximum is {}. Raise Settings → Files → Create file "
                    "body or pass a smaller body.",
                    args.body.size(), limit));
  }

  // The order is prepare, fill the temporary file, publish. The body is complete in the temporary
  // file before anything is committed under the real name, so a failed write returns with the
  // target never published.
  auto temp = co_await repo::prepare_bound_write(session, *path, limit, limits->snapshot_depth_max);
  if (!temp) co_return tool_error(create_file_error_text(temp.error()));
  if (auto written = repo::write_adjacent_temp(*temp, args.body); !written) {
    co_return tool_error(create_file_error_text(written.error()));
  }
  auto published = co_await repo::commit_new_bound_file(session, std::move(*temp));
  if (!published) co_return tool_error(create_file_error_text(published.error()));
  co_return committed_file_json(*published);
}

request::CompanionReads create_file_first_reads(nlohmann::json args) {
  // Assigning by key would turn a null value into an object and would throw on an array or a
  // string, so anything but an object leaves here first.
  if (!args.is_object()) return {};
  // The module the call works on is not part of what the body reads first.
  args["module"] = "";
  auto parsed = tool_kit::deserialize_create_file_args(args);
  if (!parsed) return {};
  auto path = repo::normalized_file_path(parsed->path);
  // A refused path is not reported from here. The list just stays empty, and create_file_body runs
  // the same normalisation and produces the error text.
  if (!path) return {};
  request::CompanionReads reads;
  reads.push_back(request::CompanionRead{std::string(limit_settings::kFilesSection.query), {}});
  reads.push_back(repo::path_grant_read(repo::GrantNeed::kWrite, std::move(*path)));
  return reads;
}

boost::asio::awaitable<ToolText> edit_file_body(tool_kit::EditRepoFileArgs args,
                                                const request::RequestSession& session) {
  auto limits = co_await limit_settings::load_files_settings(session);
  if (!limits) co_return tool_error(std::move(limits.error()));
  // The members are filled by position, and path, old text and new text are all strings. Swapping
  // two of them would still compile, so keep this order in step with the struct.
  repo::TextEditRequest edit{std::move(args.path),
                             std::move(args.old_text),
                             std::move(args.new_text),
                             std::min(limits->text_edit_bytes, kMaxWriteBytes),
                             {}};
  auto edited = co_await repo::edit_repo_text(session, std::move(edit));
  if (!edited) co_return tool_error(edit_file_failure_text(edited.error()));
  co_return committed_file_json(*edited);
}

boost::asio::awaitable<ToolText> move_file_body(tool_kit::MoveRepoFileArgs args,
                                                const request::RequestSession& session) {
  if (auto source = repo::checked_repo_file_path(args.from_path); !source) {
    co_return tool_error("move_file: " + source.error().text());
  }
  // Only the destination is normalised; the source must name the file as it stands. Moving
  // "a/N.MD" to "a/N.MD" therefore compares "a/N.md" with "a/N.MD" below and is not rejected as
  // the same path.
  auto destination = repo::normalized_file_path(args.to_path);
  if (!destination) co_return tool_error("move_file: " + destination.error().text());
  if (*destination == args.from_path) co_return tool_error("move_file: from_path and to_path must differ");

  auto from = repo::checked_repo_path(args.from_path);
  if (!from) co_return tool_error("move_file: " + from.error().text());
  auto to = repo::checked_repo_path(*destination);
  if (!to) co_return tool_error("move_file: " + to.error().text());
  // Compares the parsed parts as well, so two texts that resolve to the same folder and file name
  // are also caught.
  if (from->segments == to->segments && from->file_name == to->file_name) {
    co_return tool_error("move_file: invalid file name: source and destination paths must differ");
  }
  // The count handed over covers the folders without the file name, so "a/b/c.md" passes 2.
  auto depth = co_await repo::check_path_depth(session, to->segments.size());
  if (!depth) co_return tool_error(depth_error_text(depth.error()));

  auto source_write = co_await repo::check_write_grant(session, from->path);
  if (!source_write) co_return tool_error("move_file: " + source_write.error().text());
  // A move hands the source's bytes to the destination: whoever may not read
  // the file may not carry it to a path they can read.
  auto source_read = co_await repo::check_read_grant(session, from->path);
  if (!source_read) co_return tool_error("move_file: " + source_read.error().text());
  auto destination_write = co_await repo::check_write_grant(session, to->path);
  if (!destination_write) co_return tool_error("move_file: " + destination_write.error().text());

  auto root = repo::open_repo_path(session.repo_target());
  if (!root) co_return tool_error(move_error_text(root.error()));
  auto from_dir = repo::open_repo_dir_nofollow(*root, from->segments);
  // The result has two layers: an error means the folder could not be opened, while an empty value
  // means it does not exist, and then the source file cannot exist either.
  if (!from_dir) co_return tool_error(move_error_text(from_dir.error()));
  if (!from_dir->has_value()) co_return tool_error("move_file: source file does not exist: " + from->path);
  // Creating the destination folders is the first change on disk. It comes after the source folder
  // is known to exist, so a wrong source folder leaves no new directories behind.
  auto to_dir = repo::create_repo_dirs(*root, to->segments);
  if (!to_dir) co_return tool_error(move_error_text(to_dir.error()));

  // The last argument tells whether both names lie in one folder: true for "a/x.md" to "a/y.md",
  // false for "a/x.md" to "b/x.md".
  auto moved = repo::move_bound_repo_file(***from_dir, from->file_name, **to_dir, to->file_name, from->path, to->path,
                                          from->segments == to->segments);
  if (!moved) co_return tool_error(move_error_text(moved.error()));
  co_return move_receipt_text(from->path, to->path, *moved);
}

boost::asio::awaitable<ToolText> delete_file_body(tool_kit::DeleteRepoFileArgs args,
                                                  const request::RequestSession& session) {
  if (auto checked = repo::checked_repo_file_path(args.path); !checked) {
    co_return tool_error("delete_file: " + checked.error().text());
  }
  auto file = repo::checked_repo_path(args.path);
  if (!file) co_return tool_error(delete_file_failure_text(file.error()));
  auto granted = co_await repo::check_write_grant(session, file->path);
  if (!granted) co_return tool_error("delete_file: " + granted.error().text());

  auto root = repo::open_repo_path(session.repo_target());
  if (!root) co_return tool_error(delete_file_failure_text(root.error()));
  auto dir = repo::open_repo_dir_nofollow(*root, file->segments);
  if (!dir) co_return tool_error(delete_file_failure_text(dir.error()));
  // Without the parent folder there is no file to unlink, so the reply is "absent" and not a
  // failure.
  if (!dir->has_value()) co_return deletion_reply("absent", std::move(args.path));
  // There are three outcomes: an error, false when no file was found under the name, and true when
  // it was unlinked.
  auto deleted = repo::delete_bound_repo_file(***dir, file->file_name, file->path);
  if (!deleted) co_return tool_error(delete_file_failure_text(deleted.error()));
  if (!*deleted) {
    // The file is gone though the caller expected it: the projection may
    // still show it, so the watcher is asked for a repair pass.
    co_await repo::request_repo_repair(session);
    co_return deletion_reply("absent", std::move(args.path));
  }
  co_return deletion_reply("deleted", std::move(args.path));
}

}  // namespace kavro::file_tools
