#include "files_api/capabilities.hpp"

#include <array>
#include <optional>
#include <utility>

#include "http/form_fields.hpp"
#include "json/writer.hpp"
#include "repo/dir_confirmed_operation.hpp"
#include "repo/dir_grant_checks.hpp"
#include "repo/dir_inventory.hpp"
#include "repo/dir_walk.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_path.hpp"

namespace kavro::files_api {
namespace {

using repo::RepoErrorCode;

constexpr std::array<http::FormField, 3> kCapabilitiesQuery{{{"path", true}, {"kind", true}, {"inventory", false}}};

constexpr std::string_view kPermissionQuery =
    "RETURN { read: $auth != NONE AND $auth.enabled = true AND ($auth.is_admin = true OR fn::has_grant($path, "
    "'file')), write: $auth != NONE AND $auth.enabled = true AND ($auth.is_admin = true OR fn::has_grant($path, "
    "'write')) };";

struct Capabilities {
  std::string kind;
  std::string path;
  bool read = false;
  bool create = false;
  bool rename = false;
  bool move = false;
  bool remove = false;
  std::optional<std::uint64_t> upload_bytes;
  std::optional<std::uint64_t> file_count;
  std::optional<bool> empty;
  std::optional<std::string> revision;
};

std::string capabilities_reply(const Capabilities& c) {
  std::string body;
  json::CompactWriter out(body);
  out.begin_object();
  out.key("ok");
  out.boolean(true);
  out.key("kind");
  out.string(c.kind);
  out.key("path");
  out.string(c.path);
  out.key("read");
  out.boolean(c.read);
  out.key("create");
  out.boolean(c.create);
  out.key("rename");
  out.boolean(c.rename);
  out.key("move");
  out.boolean(c.move);
  out.key("delete");
  out.boolean(c.remove);
  if (c.upload_bytes) {
    out.key("upload_bytes");
    out.u64(*c.upload_bytes);
  }
  if (c.file_count) {
    out.key("file_count");
    out.u64(*c.file_count);
    out.key("empty");
    out.boolean(*c.empty);
    out.key("revision");
    out.string(*c.revision);
  }
  out.end_object();
  return body;
}

bool member_true(const json::Value& value, std::string_view name) {
  const auto* member = value.is_object() ? value.find(name) : nullptr;
  return member != nullptr && member->is_bool() && member->as_bool();
}

// A refusal that only hides the inventory, rather than failing the request.
bool hides_inventory(const RepoErrorCode& error) {
  using Kind = RepoErrorCode::Kind;
  switch (error.kind()) {
    case Kind::kInvalidPath:
    case Kind::kForbidden:
    case Kind::kIncompleteInventory:
    case Kind::kNotFound:
      return true;
    default:
      return false;
  }
}

// The folder write check: pass, refused (nothing), or a failure to answer.
boost::asio::awaitable<std::expected<bool, RepoErrorCode>> folder_creatable(const request::RequestSession& session,
                                                                            const std::string& path) {
  std::vector<repo::DirectoryGrantCheck> checks{repo::directory_grant_check(path)};
  auto granted = co_await repo::check_directory_grants(session, std::move(checks));
  if (granted) co_return true;
  if (granted.error().kind() == RepoErrorCode::Kind::kForbidden) co_return false;
  co_return std::unexpected(granted.error());
}

struct FolderInventory {
  std::uint64_t file_count = 0;
  bool empty = true;
  std::string revision;
};

boost::asio::awaitable<std::expected<FolderInventory, RepoErrorCode>> folder_inventory(
    const request::RequestSession& session, const std::string& path) {
  auto checked = repo::optional_dir_path(path, false);
  if (!checked) co_return std::unexpected(checked.error());
  auto creatable = co_await folder_creatable(session, *checked);
  if (!creatable) co_return std::unexpected(creatable.error());
  if (!*creatable) co_return repo::dir_refusal(RepoErrorCode::Kind::kForbidden);
  auto root = repo::open_repo_path(session.repo_target());
  if (!root) co_return std::unexpected(repo::repo_error_from_commit_error(root.error()));
  auto inventory = repo::walk_repo_directory(*root, *checked);
  if (!inventory) co_return std::unexpected(inventory.error());
  auto checks = repo::directory_grant_checks(*inventory, std::nullopt);
  auto granted = co_await repo::check_directory_grants(session, std::move(checks));
  if (!granted) co_return std::unexpected(granted.error());
  // The operand itself is one of the directories.
  const bool empty = inventory->files.empty() && inventory->directories.size() <= 1;
  co_return FolderInventory{inventory->files.size(), empty, repo::directory_inventory_digest(*inventory)};
}

boost::asio::awaitable<Outcome> run_capabilities(const request::RequestSession& session, Capabilities c,
                                                 bool with_inventory) {
  const request::Bindings bindings{{"path", json::Value::string(c.path)}};
  auto permissions = co_await request::request_query(session, std::string(kPermissionQuery), bindings);
  if (!permissions) co_return std::unexpected(api_error(403, kForbidden, "could not establish file access"));
  c.read = member_true(*permissions, "read");
  const bool write = member_true(*permissions, "write");
  if (c.kind == "file") {
    c.rename = c.move = c.remove = write;
    co_return no_store_json(200, capabilities_reply(c));
  }
  auto limit = co_await files_upload_limit(session);
  if (!limit) co_return std::unexpected(std::move(limit.error()));
  c.upload_bytes = *limit;
  auto folder = repo::optional_dir_path(c.path, true);
  if (!folder) co_return std::unexpected(folder_error_response(folder.error()));
  auto creatable = co_await folder_creatable(session, *folder);
  if (!creatable) co_return std::unexpected(folder_error_response(creatable.error()));
  c.create = *creatable;
  if (with_inventory && !c.path.empty() && c.create) {
    auto inventory = co_await folder_inventory(session, c.path);
    if (inventory) {
      c.rename = c.remove = true;
      c.file_count = inventory->file_count;
      c.empty = inventory->empty;
      c.revision = std::move(inventory->revision);
    } else if (!hides_inventory(inventory.error())) {
      co_return std::unexpected(folder_error_response(inventory.error()));
    }
  }
  co_return no_store_json(200, capabilities_reply(c));
}

}  // namespace

boost::asio::awaitable<http::Response> file_capabilities(const http_door::DoorState& state, http::Request& request) {
  auto user = http_door::gate_session(request);
  if (!user) co_return std::move(user.error());
  auto query = http::read_strict_query_fields(request, kCapabilitiesQuery);
  if (!query) co_return std::move(query.error());
  Capabilities c;
  c.path = *query->take("path");
  c.kind = *query->take("kind");
  const auto inventory = query->take("inventory");
  if (inventory && *inventory != "true" && *inventory != "false") {
    co_return http::Response::text(400, "Failed to deserialize query string: inventory: expected true or false");
  }
  if (c.kind != "file" && c.kind != "folder") {
    co_return api_error(400, kBadPath, "expected a file or folder").response();
  }
  if (!(c.kind == "folder" && c.path.empty()) && !repo::checked_repo_file_path(c.path)) {
    co_return api_error(400, kBadPath, "invalid repo path").response();
  }

  auto admitting = enter_files_door(state, *user, request.headers());
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::move(admitted.error());
  request::RequestSession session = std::move(*admitted);
  auto outcome = co_await run_capabilities(session, std::move(c), inventory && *inventory == "true");
  co_return settle_bound_operation(std::move(session), std::move(outcome));
}

}  // namespace kavro::files_api
