#include "files_api/upload.hpp"

#include <utility>

#include "http/multipart_reader.hpp"
#include "json/writer.hpp"
#include "limit_settings/settings_value.hpp"
#include "log/logger.hpp"
#include "repo/bound_write.hpp"
#include "repo/grant_query.hpp"
#include "repo/repo_path.hpp"
#include "text/utf8.hpp"

namespace kavro::files_api {
namespace {

// What may follow the file field and is read unlooked at: the closing
// boundary and an epilogue, or further fields a client adds.
constexpr std::size_t kUploadTrailerBytes = 65536;

ApiError bad_form(std::string message) { return api_error(400, kBadPath, std::move(message)); }
ApiError invalid_form(const std::string& reader_error) { return bad_form("invalid multipart form: " + reader_error); }

// What the fields before the file say.
struct UploadForm {
  std::string folder;
  std::optional<std::string> relative_path;
  std::optional<std::string> file_name;
};

// Reads `folder`, `relativePath`, `intent` and the header of `file`,
// leaving the reader at the file's bytes. Text fields are bounded by the
// longest repository path.
boost::asio::awaitable<std::expected<UploadForm, ApiError>> read_upload_fields(http::MultipartReader& reader) {
  UploadForm form;
  auto part = co_await reader.next_part();
  if (!part) co_return std::unexpected(invalid_form(part.error()));
  if (!*part || (*part)->name != "folder") co_return std::unexpected(bad_form("folder field is required"));
  auto folder = co_await reader.read_text(repo::kMaxRepoPathBytes);
  if (!folder) co_return std::unexpected(invalid_form(folder.error()));
  form.folder = std::move(*folder);

  part = co_await reader.next_part();
  if (!part) co_return std::unexpected(invalid_form(part.error()));
  if (!*part) co_return std::unexpected(bad_form("file field is required"));
  if ((*part)->name == "relativePath") {
    auto relative = co_await reader.read_text(repo::kMaxRepoPathBytes);
    if (!relative) co_return std::unexpected(invalid_form(relative.error()));
    form.relative_path = std::move(*relative);
    part = co_await reader.next_part();
    if (!part) co_return std::unexpected(invalid_form(part.error()));
    if (!*part || (*part)->name != "intent") co_return std::unexpected(bad_form("intent field is required"));
  } else if ((*part)->name != "intent") {
    co_return std::unexpected(bad_form("expected relativePath or intent field"));
  }
  auto intent = co_await reader.read_text(repo::kMaxRepoPathBytes);
  if (!intent) co_return std::unexpected(invalid_form(intent.error()));
  if (auto accepted = parse_upload_intent(*intent); !accepted) co_return std::unexpected(std::move(accepted.error()));

  part = co_await reader.next_part();
  if (!part) co_return std::unexpected(invalid_form(part.error()));
  if (!*part || (*part)->name != "file") co_return std::unexpected(bad_form("file field is required"));
  form.file_name = std::move((*part)->file_name);
  co_return form;
}

std::string upload_reply(const repo::CommittedFile& file) {
  std::string body;
  json::CompactWriter out(body);
  out.begin_object();
  out.key("ok");
  out.boolean(true);
  out.key("path");
  out.string(file.committed_path);
  out.key("size");
  out.u64(file.size);
  out.key("created");
  out.boolean(true);
  out.key("sha256");
  out.string(file.sha256);
  out.key("canonical_status");
  out.string("committed");
  out.end_object();
  return body;
}

// The file's bytes into a bound write, then its publication.
boost::asio::awaitable<Outcome> store_upload(http::MultipartReader& reader, const request::RequestSession& session,
                                             std::string path) {
  auto limits = co_await files_upload_limits(session);
  if (!limits) co_return std::unexpected(std::move(limits.error()));
  auto temp =
      co_await repo::prepare_bound_write(session, std::move(path), limits->upload_bytes, limits->snapshot_depth_max);
  if (!temp) co_return std::unexpected(repo_error_response(temp.error()));
  for (;;) {
    auto chunk = co_await reader.next_chunk();
    // Dropping the temporary file on the way out removes it.
    if (!chunk) co_return std::unexpected(invalid_form(chunk.error()));
    if (!*chunk) break;
    if (auto written = repo::write_adjacent_temp(*temp, **chunk); !written) {
      co_return std::unexpected(repo_error_response(written.error()));
    }
  }
  auto published = co_await repo::commit_new_bound_file(session, std::move(*temp));
  if (!published) co_return std::unexpected(repo_error_response(published.error()));
  co_return http::Response::json(201, upload_reply(*published));
}

}  // namespace

std::expected<void, ApiError> parse_upload_intent(std::string_view intent) {
  const auto word = text::trim_unicode(intent);
  if (word == "create") return {};
  if (word == "replace") {
    return std::unexpected(api_error(409, kConflict,
                                     "whole-file replace intent is not supported; use POST /api/files/edit with "
                                     "exact old_text and new_text"));
  }
  return std::unexpected(bad_form("upload intent must be create or replace"));
}

std::expected<std::string, ApiError> upload_target_path(std::string_view folder,
                                                        const std::optional<std::string>& relative_path,
                                                        const std::optional<std::string>& file_name) {
  std::string name;
  if (relative_path && !relative_path->empty() && *relative_path != "undefined" && *relative_path != "null") {
    name = *relative_path;
  } else {
    // A browser sends an empty file name for a file field left empty.
    if (!file_name || file_name->empty()) return std::unexpected(bad_form("file filename is required"));
    if (file_name->find('/') != std::string::npos) {
      return std::unexpected(bad_form("file filename cannot contain a path"));
    }
    name = *file_name;
  }
  const std::string path = folder.empty() ? name : std::string(folder) + "/" + name;
  auto normalized = repo::normalized_file_path(path);
  if (!normalized) return std::unexpected(excluded_path_response(normalized.error()));
  return std::move(*normalized);
}

boost::asio::awaitable<http::Response> upload_file(const http_door::DoorState& state, http::Request& request) {
  auto user = http_door::gate_session(request);
  if (!user) co_return std::move(user.error());
  auto reader = http::read_multipart(request);
  if (!reader) co_return std::move(reader.error());
  auto form = co_await read_upload_fields(*reader);
  if (!form) co_return form.error().response();
  auto path = upload_target_path(form->folder, form->relative_path, form->file_name);
  if (!path) co_return path.error().response();

  // The limits and the first write grant are read with the admission, in
  // its request: each is a round trip of its own otherwise, and an upload
  // of any size pays them. The grant is asked again, on its own, once the
  // bytes are durable.
  request::CompanionReads first_reads;
  first_reads.push_back(request::CompanionRead{std::string(limit_settings::kFilesSection.query), {}});
  first_reads.push_back(repo::path_grant_read(repo::GrantNeed::kWrite, *path));
  auto admitting = enter_files_door(state, *user, request.headers(), &first_reads);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::move(admitted.error());
  request::RequestSession session = std::move(*admitted);
  auto outcome = co_await store_upload(*reader, session, std::move(*path));
  // A browser treats an answer sent before its whole body was taken as a
  // failed request: the few bytes after the file are read and dropped.
  if (outcome) (void)co_await reader->discard_rest(kUploadTrailerBytes);

  auto finished = request::finish_request_session(std::move(session));
  if (finished) co_return outcome ? std::move(*outcome) : outcome.error().response();
  log::error(kFilesTarget, "bound Files upload database completion is uncertain",
             {{"error", finished.error().text()}, {"canonical_committed", outcome ? "true" : "false"}});
  if (outcome) co_return std::move(*outcome);
  co_return api_error(500, kIoError, "upload outcome is uncertain after an unconfirmed database operation").response();
}

}  // namespace kavro::files_api
