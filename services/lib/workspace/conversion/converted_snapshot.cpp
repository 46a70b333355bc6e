/*
 * Decides whether stored converted text still belongs to its file, with the cheap checks first:
 * values already in memory, then decoding the recorded source, then the grant and the disk. A step
 * that fails ends in false without a reason, so callers can only treat the text as stale.
 */
#include "conversion/converted_snapshot.hpp"

#include <string>

#include "conversion/conversion_snapshot.hpp"
#include "conversion/conversion_source.hpp"
#include "conversion/detail/row_member.hpp"
#include "repo/granted_read.hpp"
#include "repo/repo_access.hpp"

namespace kavro::conversion {
namespace {

using detail::member;

bool is_text(const json::Value& value, std::string_view text) { return value.is_string() && value.as_string() == text; }

// The checks that need neither the database nor the disk.
bool record_agrees(const request::RequestSession& session, std::string_view path, const json::Value& row,
                   const json::Value& record) {
  if (!is_text(member(record, "state"), "ready")) return false;
  if (!is_text(member(record, "source_path"), path)) return false;
  // An older incarnation of the same module is another module's text.
  if (!is_text(member(record, "module"), session.ns + "@" + session.incarnation)) return false;
  if (!is_text(member(record, "stage"), session.database)) return false;
  // JSON equality: a byte size recorded as 5 does not match 5.0.
  if (member(record, "node_created_at") != member(row, "created_at")) return false;
  if (member(record, "source_sha256") != member(row, "content_sha256")) return false;
  if (member(record, "size") != member(row, "byte_size")) return false;
  // The body is hashed anew, so text altered without its record is caught. Unlike the comparisons
  // above, where a member absent on both sides agrees, a missing body or digest fails here.
  const auto& body = member(row, "body");
  const auto& body_sha256 = member(record, "body_sha256");
  return body.is_string() && body_sha256.is_string() && body_sha256.as_string() == source_sha256_text(body.as_string());
}

}  // namespace

boost::asio::awaitable<bool> validate_converted_snapshot(const request::RequestSession& session, std::string_view path,
                                                         const json::Value& row) {
  if (!row.is_object()) co_return false;
  const auto& record = member(row, "conversion");
  if (!record_agrees(session, path, row, record)) co_return false;
  auto recorded = decode_conversion_source(member(record, "source"));
  if (!recorded) co_return false;

  // The grant is asked on both sides of the capture; access withdrawn while the file was being
  // read still gives false.
  auto before = co_await repo::check_read_grant(session, recorded->path);
  if (!before) co_return false;
  auto root = repo::open_repo_path(session.repo_target());
  if (!root) co_return false;
  auto captured = capture_conversion_snapshot(*root, recorded->path, kValidationMaxBytes);
  auto after = co_await repo::check_read_grant(session, recorded->path);
  if (!after || !captured) co_return false;
  // Equal bytes are not enough, because generations are compared too: a file rewritten with the
  // same content has new times and no longer matches.
  co_return same_conversion_source(*recorded, captured->source);
}

}  // namespace kavro::conversion
