/*
 * Tells a caller what it may do with a file or folder, one at a time or in a batch. A Capabilities
 * record starts as the question, with kind and path, and is filled on its way to the reply:
 * path_access asks for the read and write rights of all records in one query, and
 * item_capabilities turns them into permissions. The single request can go on to add the upload
 * limit and, through folder_inventory, a folder's file count and revision. In both handlers the
 * shape of the request is checked before the door is entered.
 */
#include "files_api/capabilities.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "http/form_fields.hpp"
#include "http/json_body.hpp"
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

// The flag marks a required field. file_capabilities dereferences `path` and `kind` without a test
// because of it.
constexpr std::array<http::FormField, 3> kCapabilitiesQuery{{{"path", true}, {"kind", true}, {"inventory", false}}};

// What the caller may read and write at each of `$paths`, in one query: a
// listing asks for a few hundred rows at once, and a query a row queued
// them one behind the other on a busy database.
constexpr std::string_view kPermissionsQuery =
    "RETURN array::map($paths, |$path| { read: $auth != NONE AND $auth.enabled = true AND ($auth.is_admin = true OR "
    "fn::has_grant($path, 'file')), write: $auth != NONE AND $auth.enabled = true AND ($auth.is_admin = true OR "
    "fn::has_grant($path, 'write')) });";

// Both question and answer. The permissions start as false, so a step that is skipped grants
// nothing.
struct Capabilities {
  std::string kind;
  std::string path;
  bool read = false;
  bool create = false;
  bool rename = false;
  bool move = false;
  bool remove = false;
  // Filled for a folder in the single request; a batch leaves it out.
  std::optional<std::uint64_t> upload_bytes;
  // Set together with `empty` and `revision` or not at all: capabilities_reply tests this one and
  // then dereferences all three.
  std::optional<std::uint64_t> file_count;
  std::optional<bool> empty;
  std::optional<std::string> revision;
};

// Writes the whole reply of the single request and also each row of a batch. The optional parts
// are left out rather than written as null, so a missing `revision` tells the caller that no
// inventory was given.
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

// Counts anything but a JSON true as no: a value that is not an object, a missing member, a null
// or a string.
bool member_true(const json::Value& value, std::string_view name) {
  const auto* member = value.is_object() ? value.find(name) : nullptr;
  return member != nullptr && member->is_bool() && member->as_bool();
}

// A refusal that only hides the inventory, rather than failing the request.
bool hides_inventory(const RepoErrorCode& error) {
  using Kind = RepoErrorCode::Kind;
  // For these kinds the folder still gets its 200 reply, without count and revision and with
  // rename and delete false. Any other kind makes run_capabilities fail the request.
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
  // A forbidden write is an answer here and not a failure; other errors keep their kind and go up
  // to the caller.
  if (granted.error().kind() == RepoErrorCode::Kind::kForbidden) co_return false;
  co_return std::unexpected(granted.error());
}

struct FolderInventory {
  std::uint64_t file_count = 0;
  // Not the same as a file count of zero: a folder that holds one empty subfolder has no files and
  // still is not empty.
  bool empty = true;
  std::string revision;
};

// Works in two rounds of grants: first the folder alone, then everything the walk found. The
// revision is a digest of that same walk, so the count, the emptiness and the revision describe
// one state.
boost::asio::awaitable<std::expected<FolderInventory, RepoErrorCode>> folder_inventory(
    const request::RequestSession& session, const std::string& path) {
  auto checked = repo::optional_dir_path(path, false);
  if (!checked) co_return std::unexpected(checked.error());
  // Comes before the walk, so a caller who may not write to the folder causes no reading of its
  // tree.
  auto creatable = co_await folder_creatable(session, *checked);
  if (!creatable) co_return std::unexpected(creatable.error());
  if (!*creatable) co_return repo::dir_refusal(RepoErrorCode::Kind::kForbidden);
  auto root = repo::open_repo_path(session.repo_target());
  if (!root) co_return std::unexpected(repo::repo_error_from_commit_error(root.error()));
  auto inventory = repo::walk_repo_directory(*root, *checked);
  if (!inventory) co_return std::unexpected(inventory.error());
  // Being allowed to write to the folder itself does not settle what lies below it, so the checks
  // are built from the inventory. No destination is given, as nothing is being moved.
  auto checks = repo::directory_grant_checks(*inventory, std::nullopt);
  auto granted = co_await repo::check_directory_grants(session, std::move(checks));
  if (!granted) co_return std::unexpected(granted.error());
  // The operand itself is one of the directories.
  const bool empty = inventory->files.empty() && inventory->directories.size() <= 1;
  co_return FolderInventory{inventory->files.size(), empty, repo::directory_inventory_digest(*inventory)};
}

struct Access {
  bool read = false;
  bool write = false;
};

// What the caller may read and write at the path of each of `items`, in
// their order.
boost::asio::awaitable<std::expected<std::vector<Access>, ApiError>> path_access(
    const request::RequestSession& session, const std::vector<Capabilities>& items) {
  std::vector<json::Value> paths;
  paths.reserve(items.size());
  // The order is kept: the answers carry no path and are matched to the items by position.
  for (const auto& c : items) paths.push_back(json::Value::string(c.path));
  // The paths travel as a bound parameter, so their characters never become part of the query
  // text.
  const request::Bindings bindings{{"paths", json::Value::array(std::move(paths))}};
  auto answer = co_await request::request_query(session, std::string(kPermissionsQuery), bindings);
  // Demands one answer per item, since run_batch indexes the result by item and run_capabilities
  // takes its front. A failed query and a wrong shape are both answered with 403 and never with
  // partial rights.
  if (!answer || !answer->is_array() || answer->items().size() != items.size()) {
    co_return std::unexpected(api_error(403, kForbidden, "could not establish file access"));
  }
  std::vector<Access> out;
  out.reserve(items.size());
  for (const auto& one : answer->items()) out.push_back(Access{member_true(one, "read"), member_true(one, "write")});
  co_return out;
}

// What the caller may do with one file or folder, from the grant checks
// alone: read, and for a file rename, move and delete; for a folder create
// (its Move, Rename and Delete wait for the inventory).
boost::asio::awaitable<std::expected<Capabilities, ApiError>> item_capabilities(const request::RequestSession& session,
                                                                                Capabilities c, Access access) {
  c.read = access.read;
  if (c.kind == "file") {
    // One write right covers all three for a file; `create` stays false.
    c.rename = c.move = c.remove = access.write;
    co_return c;
  }
  auto folder = repo::optional_dir_path(c.path, true);
  if (!folder) co_return std::unexpected(folder_error_response(folder.error()));
  // For a folder `access.write` is not used; the directory grant check decides, at the cost of a
  // further check per folder.
  auto creatable = co_await folder_creatable(session, *folder);
  if (!creatable) co_return std::unexpected(folder_error_response(creatable.error()));
  c.create = *creatable;
  co_return c;
}

boost::asio::awaitable<Outcome> run_capabilities(const request::RequestSession& session, Capabilities asked,
                                                 bool with_inventory) {
  std::vector<Capabilities> one;
  // A copy, because `asked` is still needed below, where it is moved into item_capabilities.
  one.push_back(asked);
  auto access = co_await path_access(session, one);
  if (!access) co_return std::unexpected(std::move(access.error()));
  auto checked = co_await item_capabilities(session, std::move(asked), access->front());
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  Capabilities c = std::move(*checked);
  // A file is finished here: upload limit and inventory belong to folders, so `inventory=true` has
  // no effect on it.
  if (c.kind == "file") co_return no_store_json(200, capabilities_reply(c));
  auto limit = co_await files_upload_limit(session);
  if (!limit) co_return std::unexpected(std::move(limit.error()));
  c.upload_bytes = *limit;
  // The empty path gets no inventory, and neither does a folder the caller may not create in, for
  // which folder_inventory would end in a refusal anyway.
  if (with_inventory && !c.path.empty() && c.create) {
    auto inventory = co_await folder_inventory(session, c.path);
    if (inventory) {
      // A returned inventory means that the grants for all it lists have passed, which is what
      // these two wait for.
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

// The items of one capabilities batch, each a path and its kind, checked as
// the GET checks its query.
std::expected<std::vector<Capabilities>, std::string> decode_batch(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  // Unknown members are refused first, so a misspelt `items` is reported as an unknown field and
  // not as a missing one.
  for (const auto& member : value.members()) {
    if (member.name != "items") return std::unexpected(fmt::format("unknown field `{}`", member.name));
  }
  const auto* items = value.find("items");
  if (items == nullptr) return std::unexpected(std::string("missing field `items`"));
  if (!items->is_array()) return std::unexpected(std::string("invalid type for `items`: expected an array"));
  // The bound is tested before an item is decoded, and it also limits the size of the permissions
  // query and the number of folder checks.
  if (items->items().size() > kMaxCapabilityItems) {
    return std::unexpected(fmt::format("invalid length for `items`: at most {}", kMaxCapabilityItems));
  }
  std::vector<Capabilities> out;
  for (const auto& item : items->items()) {
    const std::string* path = item.is_object() ? item.string_member("path") : nullptr;
    const std::string* kind = item.is_object() ? item.string_member("kind") : nullptr;
    // With both strings found, a count of two rules out extra members. The null tests come first
    // and end the condition for an item that is not an object, so members() is not reached for it.
    if (path == nullptr || kind == nullptr || item.members().size() != 2) {
      return std::unexpected(std::string("invalid item: expected an object of a `path` and a `kind`"));
    }
    Capabilities c;
    // Taken as sent; refused_item judges the path and the kind later.
    c.path = *path;
    c.kind = *kind;
    out.push_back(std::move(c));
  }
  return out;
}

std::string batch_reply(const std::vector<Capabilities>& items) {
  // Joined by hand from finished object texts, so every row carries an `ok` of its own. An empty
  // batch gives {"ok":true,"items":[]}.
  std::string body = R"({"ok":true,"items":[)";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) body += ",";
    body += capabilities_reply(items[i]);
  }
  body += "]}";
  return body;
}

// Rights come from one query for the whole batch, while the folder checks run one after another.
// Rows are answered in the order asked.
boost::asio::awaitable<Outcome> run_batch(const request::RequestSession& session, std::vector<Capabilities> asked) {
  auto access = co_await path_access(session, asked);
  if (!access) co_return std::unexpected(std::move(access.error()));
  std::vector<Capabilities> answered;
  answered.reserve(asked.size());
  for (std::size_t i = 0; i < asked.size(); ++i) {
    auto checked = co_await item_capabilities(session, std::move(asked[i]), (*access)[i]);
    // One failing item fails the batch; the rows already gathered are dropped.
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    answered.push_back(std::move(*checked));
  }
  co_return no_store_json(200, batch_reply(answered));
}

// The path and kind checks of the GET, for one item.
std::optional<ApiError> refused_item(const Capabilities& c) {
  if (c.kind != "file" && c.kind != "folder") return api_error(400, kBadPath, "expected a file or folder");
  // An empty path passes for a folder and is refused for a file. All other paths, those of folders
  // included, go through the same path check.
  if (!(c.kind == "folder" && c.path.empty()) && !repo::checked_repo_file_path(c.path)) {
    return api_error(400, kBadPath, "invalid repo path");
  }
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<http::Response> file_capabilities_batch(const http_door::DoorState& state,
                                                               http::Request& request) {
  auto user = http_door::gate_session(request);
  if (!user) co_return std::move(user.error());
  auto reading = http::read_json_body_as<std::vector<Capabilities>>(request, decode_batch);
  auto items = co_await std::move(reading);
  if (!items) co_return std::move(items.error());
  // All items are checked before the door, so one bad row refuses the batch without a session
  // being opened.
  for (const auto& c : *items) {
    if (auto refused = refused_item(c)) co_return refused->response();
  }
  auto admitting = enter_files_door(state, *user, request.headers());
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::move(admitted.error());
  request::RequestSession session = std::move(*admitted);
  auto outcome = co_await run_batch(session, std::move(*items));
  co_return settle_bound_operation(std::move(session), std::move(outcome));
}

boost::asio::awaitable<http::Response> file_capabilities(const http_door::DoorState& state, http::Request& request) {
  auto user = http_door::gate_session(request);
  if (!user) co_return std::move(user.error());
  auto query = http::read_strict_query_fields(request, kCapabilitiesQuery);
  if (!query) co_return std::move(query.error());
  Capabilities c;
  c.path = *query->take("path");
  c.kind = *query->take("kind");
  // Optional, so it is kept as it came; absent counts as false in the call below. Spellings such
  // as `1` or `TRUE` are refused rather than read as false.
  const auto inventory = query->take("inventory");
  if (inventory && *inventory != "true" && *inventory != "false") {
    co_return http::Response::text(400, "Failed to deserialize query string: inventory: expected true or false");
  }
  if (auto refused = refused_item(c)) co_return refused->response();

  auto admitting = enter_files_door(state, *user, request.headers());
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::move(admitted.error());
  request::RequestSession session = std::move(*admitted);
  auto outcome = co_await run_capabilities(session, std::move(c), inventory && *inventory == "true");
  co_return settle_bound_operation(std::move(session), std::move(outcome));
}

}  // namespace kavro::files_api
