/*
 * Replaces a passage in a text file on request and reports the committed result. The handler lets
 * the gate decide before the body is read, decodes the body, and only then opens a session through
 * the door. The edit runs inside that session, and settlement consumes it last. Failures of the
 * edit become API errors in one mapping, which settlement answers or replaces with its own.
 */
#include "files_api/file_edit.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "http/json_body.hpp"
#include "json/writer.hpp"

namespace kavro::files_api {
namespace {

// Called only for a successful edit, hence the fixed status and `ok`. Members are written by hand
// in name order, and the path is the one the repository reports as committed, not the one asked
// for.
std::string edit_reply(const repo::CommittedFile& file) {
  std::string body;
  json::CompactWriter out(body);
  out.begin_object();
  out.key("canonical_status");
  out.string("committed");
  out.key("ok");
  out.boolean(true);
  out.key("path");
  out.string(file.committed_path);
  out.key("sha256");
  out.string(file.sha256);
  out.key("size");
  out.u64(file.size);
  out.end_object();
  return body;
}

boost::asio::awaitable<Outcome> run_edit(const request::RequestSession& session, EditInput input) {
  // The size limit is read first, since it travels inside the edit request; when it cannot be
  // read, no edit has been started.
  auto limit = co_await text_edit_limit(session);
  if (!limit) co_return std::unexpected(std::move(limit.error()));
  repo::TextEditRequest edit{std::move(input.path), std::move(input.old_text), std::move(input.new_text), *limit, {}};
  auto edited = co_await repo::edit_repo_text(session, std::move(edit));
  if (!edited) co_return std::unexpected(edit_error_response(edited.error()));
  co_return http::Response::json(200, edit_reply(*edited));
}

}  // namespace

std::expected<EditInput, std::string> decode_edit_input(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  constexpr std::array<std::string_view, 3> kNames{"path", "old_text", "new_text"};
  for (const auto& member : value.members()) {
    if (std::ranges::find(kNames, member.name) == kNames.end()) {
      return std::unexpected(fmt::format("unknown field `{}`", member.name));
    }
    if (!member.value.is_string())
      return std::unexpected(fmt::format("invalid type for `{}`: expected a string", member.name));
  }
  EditInput input;
  // Slot i belongs to kNames[i], so both arrays must keep the same order: swapping only the last
  // two names would put `new_text` into old_text. Empty strings are accepted here.
  std::array<std::string*, 3> slots{&input.path, &input.old_text, &input.new_text};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    const auto* member = value.find(kNames[i]);
    if (member == nullptr) return std::unexpected(fmt::format("missing field `{}`", kNames[i]));
    *slots[i] = member->as_string();
  }
  return input;
}

ApiError edit_error_response(const repo::TextEditError& error) {
  using Kind = repo::TextEditError::Kind;
  switch (error.kind) {
    case Kind::kRepo:
      // Relies on `repo` being set whenever the kind is kRepo; it is dereferenced untested.
      return repo_error_response(*error.repo);
    case Kind::kNotFound:
      return api_error(404, kNotFound, "file not found");
    case Kind::kNotUtf8:
      return api_error(415, kUnsupportedMedia, "file is not UTF-8 text");
    // Both edit conflicts carry 409 and the same code, so a client can tell them apart only by the
    // message.
    case Kind::kNoUniqueMatch:
      return api_error(409, kConflict, std::string(repo::kEditNoUniqueMatch));
    case Kind::kChanged:
      return api_error(409, kConflict, std::string(repo::kEditChanged));
    case Kind::kNotRegular:
      return api_error(400, kBadPath, "only regular files can be edited");
    case Kind::kInspectMode:
      return api_error(500, kIoError, "inspect edited file mode: " + error.detail);
    case Kind::kPreserveMode:
      return api_error(500, kIoError, "preserve edited file mode: " + error.detail);
  }
  return api_error(500, kIoError, error.detail);
}

boost::asio::awaitable<http::Response> edit_text_file(const http_door::DoorState& state, http::Request& request) {
  auto user = http_door::gate_session(request);
  if (!user) co_return std::move(user.error());
  auto reading = http::read_json_body_as<EditInput>(request, decode_edit_input);
  auto input = co_await std::move(reading);
  if (!input) co_return std::move(input.error());

  auto admitting = enter_files_door(state, *user, request.headers());
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::move(admitted.error());
  request::RequestSession session = std::move(*admitted);
  // `input` is spent here: its texts are moved on into the edit request.
  auto outcome = co_await run_edit(session, std::move(*input));
  co_return settle_bound_operation(std::move(session), std::move(outcome));
}

}  // namespace kavro::files_api
