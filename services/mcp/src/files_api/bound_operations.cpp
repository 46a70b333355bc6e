/*
 * Deletes or moves one repository path, either a file or a whole folder. Both handlers run through
 * run_path_road, which takes its steps from a PathRoad: decode the body into an input record,
 * choose file or folder from that record alone, enter the door, then run the matching operation.
 * The session lives in run_path_road, is lent to the operation by reference and is moved into the
 * answer. File operations report a FileChange, whose `settle` flag decides whether the session is
 * settled with the reply; folder operations report a result that directory_receipt_response turns
 * into the answer.
 */
#include "files_api/bound_operations.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "http/json_body.hpp"
#include "json/writer.hpp"
#include "repo/bound_file_change.hpp"
#include "repo/dir_confirmed_operation.hpp"
#include "repo/granted_read.hpp"
#include "repo/repair_request.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_path.hpp"
#include "repo/write_checks.hpp"

namespace kavro::files_api {
namespace {

using repo::RepoCommitError;

enum class MemberType { kString, kBool };
struct MemberRule {
  std::string_view name;
  MemberType type;
  bool required;
};

// Unknown members, wrong types and missing required ones, as the JSON
// extraction words them.
template <std::size_t N>
std::expected<void, std::string> check_members(const json::Value& value, const std::array<MemberRule, N>& rules) {
  // Must stay first: the member access below needs an object.
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  for (const auto& member : value.members()) {
    // The members are walked before the rules, so a record with both an unknown member and a
    // missing one is refused for the unknown one.
    const auto* rule = std::ranges::find_if(rules, [&](const MemberRule& r) { return r.name == member.name; });
    if (rule == rules.end()) return std::unexpected(fmt::format("unknown field `{}`", member.name));
    const bool fits = rule->type == MemberType::kString ? member.value.is_string() : member.value.is_bool();
    if (!fits) {
      return std::unexpected(fmt::format("invalid type for `{}`: expected a {}", member.name,
                                         rule->type == MemberType::kString ? "string" : "boolean"));
    }
  }
  for (const auto& rule : rules) {
    // Presence is enough here, since the type of a present member was tested above.
    if (rule.required && value.find(rule.name) == nullptr) {
      return std::unexpected(fmt::format("missing field `{}`", rule.name));
    }
  }
  return {};
}

// Tells an absent member (nothing) from an empty string. It reads the member as a string without
// testing it, so check_members must have passed first.
std::optional<std::string> optional_text(const json::Value& value, std::string_view name) {
  const auto* member = value.find(name);
  if (member == nullptr) return std::nullopt;
  return member->as_string();
}

// Writes the members in the order given and does not sort. The byte order of the reply comes from
// the callers, which list their names that way, as in canonical_status, deleted, ok, path; a new
// member has to be put in its place by hand.
std::string sorted_reply(
    std::initializer_list<std::pair<std::string_view, std::variant<bool, std::string_view>>> members) {
  std::string body;
  json::CompactWriter out(body);
  out.begin_object();
  for (const auto& [name, value] : members) {
    out.key(name);
    // A literal such as "moved" arrives as the string_view, not as a bool, because the variant's
    // converting constructor rules out the narrowing from pointer to bool.
    if (const auto* flag = std::get_if<bool>(&value)) {
      out.boolean(*flag);
    } else {
      out.string(std::get<std::string_view>(value));
    }
  }
  out.end_object();
  return body;
}

// An absent file counts as success: deleting the same path twice gives 200 both times, the second
// with `deleted` false and the status absent.
std::string deletion_reply(std::string_view path, bool deleted) {
  return sorted_reply(
      {{"canonical_status", deleted ? "deleted" : "absent"}, {"deleted", deleted}, {"ok", true}, {"path", path}});
}

// A file delete: the outcome, or nothing when its durability is unknown and
// the reply must go out unsettled.
struct FileChange {
  Outcome outcome;
  bool settle = true;
};

// Settles as usual; the unknown outcomes, which must not be settled, are built by hand in the two
// file operations.
FileChange failed(const RepoCommitError& error) { return {std::unexpected(repo_error_response(error)), true}; }

boost::asio::awaitable<FileChange> run_file_delete(const request::RequestSession& session, const DeleteInput& input) {
  const std::string& path = input.path;
  auto file = repo::checked_file_path_segments(path);
  if (!file) co_return failed(file.error());
  // The grant is checked before the repository is opened, so a refused caller is turned away
  // without a look at the disk.
  auto granted = co_await repo::check_write_grant(session, file->path);
  if (!granted) co_return failed(granted.error());
  auto root = repo::open_repo_path(session.repo_target());
  if (!root) co_return failed(root.error());
  auto dir = repo::open_repo_dir_nofollow(*root, file->segments);
  if (!dir) co_return failed(dir.error());
  // No repair pass for a missing folder: nothing of it can be projected.
  if (!dir->has_value()) co_return FileChange{http::Response::json(200, deletion_reply(path, false))};
  // The three dereferences go through the result, the optional that stands for a missing folder,
  // and the handle inside it.
  auto deleted = repo::delete_bound_repo_file(***dir, file->file_name, file->path);
  if (!deleted) {
    if (deleted.error().kind() == RepoCommitError::Kind::kDeleteUnknown) {
      const auto body = sorted_reply(
          {{"canonical_status", "unknown"}, {"code", "delete_unknown"}, {"ok", false}, {"path", file->path}});
      // A 500, yet stored as a response and not as an error: answer_file_change dereferences the
      // outcome untested when `settle` is false.
      co_return FileChange{http::Response::json(500, body), false};
    }
    co_return failed(deleted.error());
  }
  // The caller expected the file: the projection may still show it.
  if (!*deleted) co_await repo::request_repo_repair(session);
  co_return FileChange{http::Response::json(200, deletion_reply(path, *deleted))};
}

// Checks run from cheap to lasting: both names, the destination's depth, three grants, the source
// folder, and then the first step that changes the disk, making the destination folders.
boost::asio::awaitable<FileChange> run_file_move(const request::RequestSession& session, const MoveInput& input) {
  auto from = repo::checked_file_path_segments(input.from_path);
  if (!from) co_return failed(from.error());
  // The destination passes the exclusion rules every write passes.
  auto to = repo::checked_path_with_extension(input.to_path);
  if (!to) co_return failed(to.error());
  // Compares the checked paths, not the texts the caller sent.
  if (from->path == to->path)
    co_return failed(RepoCommitError::invalid_name("source and destination paths must differ"));
  auto depth = co_await repo::check_path_depth(session, to->segments.size());
  if (!depth) co_return failed(depth.error());
  auto source_write = co_await repo::check_write_grant(session, from->path);
  if (!source_write) co_return failed(source_write.error());
  // A move hands the source's bytes to the destination: whoever may not read
  // the file may not carry it to a path they can read.
  auto source_read = co_await repo::check_read_grant(session, from->path);
  if (!source_read) co_return failed(source_read.error());
  auto destination_write = co_await repo::check_write_grant(session, to->path);
  if (!destination_write) co_return failed(destination_write.error());

  // Shared by the two places where absence shows: the source folder is missing, or the move itself
  // finds no source file.
  const auto source_missing = [] {
    return FileChange{std::unexpected(api_error(404, kNotFound, "source file not found")), true};
  };
  auto root = repo::open_repo_path(session.repo_target());
  if (!root) co_return failed(root.error());
  auto from_dir = repo::open_repo_dir_nofollow(*root, from->segments);
  if (!from_dir) co_return failed(from_dir.error());
  if (!from_dir->has_value()) co_return source_missing();
  // Comes after the source folder is known to exist, so a move out of a missing folder creates no
  // destination folders. The result holds no optional, hence one dereference fewer than for
  // from_dir below.
  auto to_dir = repo::create_repo_dirs(*root, to->segments);
  if (!to_dir) co_return failed(to_dir.error());
  auto moved = repo::move_bound_repo_file(***from_dir, from->file_name, **to_dir, to->file_name, from->path, to->path,
                                          from->segments == to->segments);
  if (!moved) {
    if (moved.error().kind() == RepoCommitError::Kind::kSourceMissing) co_return source_missing();
    // Whether the move took hold is not known, so the reply says so and names both paths, and the
    // session is left unsettled as for an unknown delete.
    if (moved.error().kind() == RepoCommitError::Kind::kMoveUnknown) {
      const auto body = sorted_reply({{"canonical_status", "unknown"},
                                      {"code", "move_unknown"},
                                      {"from_path", from->path},
                                      {"ok", false},
                                      {"to_path", to->path}});
      co_return FileChange{http::Response::json(500, body), false};
    }
    co_return failed(moved.error());
  }
  const auto body =
      sorted_reply({{"canonical_status", "moved"}, {"from_path", from->path}, {"ok", true}, {"to_path", to->path}});
  co_return FileChange{http::Response::json(200, body)};
}

// True for a path strictly below `outer`. The slash test keeps siblings apart: docs/a lies within
// docs, but docs2 does not, as its character at index 4 is `2`. The size test makes equal paths
// false and keeps that index in range, so it has to come first.
bool is_within(std::string_view inner, std::string_view outer) {
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

boost::asio::awaitable<std::expected<repo::DirectoryOperationReport, repo::RepoErrorCode>> run_folder_move(
    const request::RequestSession& session, const MoveInput& input) {
  auto from = repo::optional_dir_path(input.from_path, false);
  if (!from) co_return std::unexpected(from.error());
  auto to = repo::optional_dir_path(input.to_path, false);
  if (!to) co_return std::unexpected(to.error());
  // Both directions are refused: docs to docs/old would put the folder inside itself, and docs/old
  // to docs aims at the folder that contains it.
  if (*from == *to || is_within(*to, *from) || is_within(*from, *to)) {
    co_return repo::dir_refusal(repo::RepoErrorCode::Kind::kInvalidPath);
  }
  // The revision can be dereferenced because choose_move returns kFolder only when one is present.
  auto report = co_await repo::confirmed_directory_operation(session, *from, *input.revision, *to);
  co_return report;
}

boost::asio::awaitable<std::expected<repo::DirectoryOperationReport, repo::RepoErrorCode>> run_folder_delete(
    const request::RequestSession& session, const DeleteInput& input) {
  auto path = repo::optional_dir_path(input.path, true);
  if (!path) co_return std::unexpected(path.error());
  // With no destination the shared operation is a delete. choose_delete has made sure of the
  // revision.
  auto report = co_await repo::confirmed_directory_operation(session, *path, *input.revision, std::nullopt);
  co_return report;
}

http::Response answer_file_change(request::RequestSession session, FileChange change) {
  // The outcome is not tested here, so whoever sets `settle` to false must supply a response. The
  // session is dropped without being settled.
  if (!change.settle) return std::move(*change.outcome);
  return settle_bound_operation(std::move(session), std::move(change.outcome));
}

using FolderResult = std::expected<repo::DirectoryOperationReport, repo::RepoErrorCode>;

// The steps a delete and a move share around their own operations: the
// record, the choice before the door, the door, the answer.
template <typename Input>
struct PathRoad {
  std::expected<Input, std::string> (*decode)(const json::Value&);
  // Sees the decoded input and no session, which is what lets it run before the door.
  std::expected<PathOperation, ApiError> (*choose)(const Input&);
  boost::asio::awaitable<FolderResult> (*folder)(const request::RequestSession&, const Input&);
  boost::asio::awaitable<FileChange> (*file)(const request::RequestSession&, const Input&);
};

// Each step that fails answers the request by itself and ends the sequence. `road` is taken by
// value, so the coroutine frame keeps its own copy of the pointers; `state` and `request` are
// references and must outlive the await.
template <typename Input>
boost::asio::awaitable<http::Response> run_path_road(const http_door::DoorState& state, http::Request& request,
                                                     PathRoad<Input> road) {
  auto user = http_door::gate_session(request);
  if (!user) co_return std::move(user.error());
  auto reading = http::read_json_body_as<Input>(request, road.decode);
  auto input = co_await std::move(reading);
  if (!input) co_return std::move(input.error());
  // The choice is made once; the folder and file operations rely on it and do not test the kind
  // again.
  auto operation = road.choose(*input);
  if (!operation) co_return operation.error().response();

  auto admitting = enter_files_door(state, *user, request.headers());
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::move(admitted.error());
  // Owned here while the operation borrows it; each branch below moves it into its answer function
  // after the operation has finished.
  request::RequestSession session = std::move(*admitted);
  if (*operation == PathOperation::kFolder) {
    auto result = co_await road.folder(session, *input);
    co_return directory_receipt_response(std::move(session), std::move(result));
  }
  auto change = co_await road.file(session, *input);
  co_return answer_file_change(std::move(session), std::move(change));
}

}  // namespace

std::expected<DeleteInput, std::string> decode_delete_input(const json::Value& value) {
  static constexpr std::array<MemberRule, 4> kRules{{{"path", MemberType::kString, true},
                                                     {"kind", MemberType::kString, true},
                                                     {"recursive", MemberType::kBool, false},
                                                     {"revision", MemberType::kString, false}}};
  if (auto fits = check_members(value, kRules); !fits) return std::unexpected(std::move(fits.error()));
  DeleteInput input;
  // find cannot give null for the two required members once check_members has passed.
  input.path = value.find("path")->as_string();
  input.kind = value.find("kind")->as_string();
  const auto* recursive = value.find("recursive");
  // Absent and false mean the same, so choose_delete need not tell them apart.
  input.recursive = recursive != nullptr && recursive->as_bool();
  input.revision = optional_text(value, "revision");
  return input;
}

std::expected<MoveInput, std::string> decode_move_input(const json::Value& value) {
  static constexpr std::array<MemberRule, 4> kRules{{{"kind", MemberType::kString, true},
                                                     {"from_path", MemberType::kString, true},
                                                     {"to_path", MemberType::kString, true},
                                                     {"revision", MemberType::kString, false}}};
  if (auto fits = check_members(value, kRules); !fits) return std::unexpected(std::move(fits.error()));
  // Filled by position, in the order MoveInput declares its members. The first three are all
  // strings, so a swapped pair would still compile.
  return MoveInput{value.find("kind")->as_string(), value.find("from_path")->as_string(),
                   value.find("to_path")->as_string(), optional_text(value, "revision")};
}

// A file must come without `recursive` and without a revision, a folder with both. A recursive
// folder delete with a missing or malformed revision is told to confirm; other mismatches, such as
// a folder without `recursive` or an unknown kind, get the last message.
std::expected<PathOperation, ApiError> choose_delete(const DeleteInput& input) {
  if (input.kind == "file" && !input.recursive && !input.revision) return PathOperation::kFile;
  if (input.kind == "folder" && input.recursive) {
    // Judges the form of the text alone. Whether it matches the folder's present state is left to
    // the confirmed operation.
    if (input.revision && repo::is_revision_text(*input.revision)) return PathOperation::kFolder;
    return std::unexpected(api_error(400, kBadPath, "folder confirmation is required"));
  }
  return std::unexpected(api_error(400, kBadPath, "only nonrecursive file deletion is supported"));
}

// A file move with a revision is refused rather than having the revision ignored; all mismatches
// share one message.
std::expected<PathOperation, ApiError> choose_move(const MoveInput& input) {
  if (input.kind == "file" && !input.revision) return PathOperation::kFile;
  if (input.kind == "folder" && input.revision && repo::is_revision_text(*input.revision))
    return PathOperation::kFolder;
  return std::unexpected(api_error(400, kBadPath, "invalid file move request"));
}

boost::asio::awaitable<http::Response> delete_repo_path(const http_door::DoorState& state, http::Request& request) {
  auto answer = co_await run_path_road<DeleteInput>(
      state, request, {&decode_delete_input, &choose_delete, &run_folder_delete, &run_file_delete});
  co_return answer;
}

boost::asio::awaitable<http::Response> move_repo_path(const http_door::DoorState& state, http::Request& request) {
  auto answer = co_await run_path_road<MoveInput>(state, request,
                                                  {&decode_move_input, &choose_move, &run_folder_move, &run_file_move});
  co_return answer;
}

}  // namespace kavro::files_api
