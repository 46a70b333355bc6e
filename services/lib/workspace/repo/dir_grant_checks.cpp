/*
 * Turns an inventory into a list of path claims and has the database confirm them for the caller
 * of the session. Building the list is pure computation; proving it converts the claims to JSON
 * objects, cuts them into chunks and awaits one query per chunk, ending at the first that is not a
 * plain yes. The member names path, directory and read appear both in the JSON objects and in the
 * query text, so they have to change together.
 */
#include "repo/dir_grant_checks.hpp"

#include <algorithm>

#include "json/value.hpp"

namespace kavro::repo {
namespace {

// The root-directory refusal sits inside the query so that a caller cannot
// reach "everything" through a check list the service built wrongly.
constexpr std::string_view kProveChecks =
    "RETURN $auth != NONE AND $auth.enabled = true AND ($auth.is_admin = true "
    "OR array::all($checks, |$check| { IF "
    "$check.directory AND $check.path = '' { RETURN false; }; RETURN "
    "fn::has_grant($check.path, 'write') AND "
    "(!$check.read OR fn::has_grant($check.path, 'file')); }));";

json::Value check_value(const DirectoryGrantCheck& check) {
  return json::Value::object({
      json::Member{"path", json::Value::string(check.path), {}},
      json::Member{"directory", json::Value::boolean(check.directory), {}},
      json::Member{"read", json::Value::boolean(check.read), {}},
  });
}

// The answer for one chunk; true only for the boolean true.
boost::asio::awaitable<std::expected<bool, RepoErrorCode>> prove_chunk(const request::RequestSession& session,
                                                                       json::Value checks) {
  auto prepared = request::prepare_request_query(session, std::string(kProveChecks));
  // A query that cannot be prepared or run is reported as an error, while a refusal is the value
  // false. The caller relies on this split to tell kUnavailable from kForbidden.
  if (!prepared) co_return std::unexpected(RepoErrorCode(RepoErrorCode::Kind::kUnavailable));
  prepared->bindings.bind("checks", checks);
  auto answer = co_await request::execute_request_statement(std::move(*prepared));
  if (!answer) co_return std::unexpected(RepoErrorCode(RepoErrorCode::Kind::kUnavailable));
  // The type is tested first, so an answer that is not a boolean counts as a refusal and as_bool
  // is not reached.
  co_return answer->is_bool() && answer->as_bool();
}

}  // namespace

DirectoryGrantCheck directory_grant_check(std::string_view directory) {
  DirectoryGrantCheck check;
  // The root must not become "/", because the query recognises it by comparing the path with ''.
  // For "docs/a" the result is "docs/a/".
  check.path = directory.empty() ? std::string() : std::string(directory) + "/";
  check.directory = true;
  return check;
}

std::vector<DirectoryGrantCheck> directory_grant_checks(const DirectoryInventory& inventory,
                                                        std::optional<std::string_view> destination) {
  std::vector<DirectoryGrantCheck> checks;
  const std::size_t per_entry = destination ? 2 : 1;
  // With 3 directories and 5 files this reserves 8 checks for a delete and 16 for a move.
  checks.reserve((inventory.directories.size() + inventory.files.size()) * per_entry);
  for (const auto& [path, entry] : inventory.directories) {
    checks.push_back(directory_grant_check(path));
    if (destination) checks.push_back(directory_grant_check(inventory_entry_path(inventory, path, *destination)));
  }
  for (const auto& file : inventory.files) {
    checks.push_back(DirectoryGrantCheck{file.path, false, true});
    if (destination) {
      checks.push_back(DirectoryGrantCheck{inventory_entry_path(inventory, file.path, *destination), false, false});
    }
  }
  return checks;
}

// The list is taken by value, so it lives in the coroutine frame across each await. The session is
// a reference and must outlive the whole call.
boost::asio::awaitable<std::expected<void, RepoErrorCode>> check_directory_grants(
    const request::RequestSession& session, std::vector<DirectoryGrantCheck> checks) {
  // 1100 checks go out as the ranges 0 to 512, 512 to 1024 and 1024 to 1100. The chunks are
  // awaited one after another, so a refusal in the first means the later ones are not asked.
  for (std::size_t start = 0; start < checks.size(); start += kGrantCheckChunk) {
    const std::size_t end = std::min(checks.size(), start + kGrantCheckChunk);
    std::vector<json::Value> chunk;
    chunk.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) chunk.push_back(check_value(checks[i]));
    json::Value batch = json::Value::array(std::move(chunk));
    auto granted = co_await prove_chunk(session, std::move(batch));
    if (!granted) co_return std::unexpected(granted.error());
    if (!*granted) co_return std::unexpected(RepoErrorCode(RepoErrorCode::Kind::kForbidden));
  }
  co_return std::expected<void, RepoErrorCode>();
}

}  // namespace kavro::repo
