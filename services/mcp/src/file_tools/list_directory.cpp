/*
 * Produces one page of a folder listing by combining a walk of the disk with answers from the
 * database about the caller. Settings, path, depth and limit are checked first, then the folder is
 * admitted, the cursor opened and the disk walked. The walked entries are then narrowed, by grants
 * for the root and "system" and by home folder for callers who are not administrators. The
 * questions put to the database go through one helper, which prefers an answer already fetched
 * along with the admission.
 */
#include "file_tools/list_directory.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "error/lib_error.hpp"
#include "file_tools/listing_cursor.hpp"
#include "file_tools/tool_text.hpp"
#include "limit_settings/session_settings.hpp"
#include "module/module_substrate_error.hpp"
#include "repo/directory_listing.hpp"
#include "repo/repo_path.hpp"
#include "text/trailing_slashes.hpp"

namespace kavro::file_tools {
namespace {

using repo::RepoCommitError;

// Tests only that the caller is known and enabled. No grant is needed for the root or "system" as
// such, so their entries are filtered one by one with kEntriesStatement.
constexpr std::string_view kRootStatement = "RETURN $auth != NONE AND $auth.enabled = true;";
// A grant on the folder admits the whole listing, whose entries are then not asked about singly.
constexpr std::string_view kFolderStatement =
    "RETURN $auth != NONE AND $auth.enabled = true AND ($auth.is_admin = true OR fn::has_grant($path, 'file'));";
// Gives back the permitted subset of $paths as a list; an administrator gets the list unchanged.
constexpr std::string_view kEntriesStatement =
    "RETURN IF $auth.is_admin = true { $paths } ELSE { array::filter($paths, |$path| fn::has_grant($path, 'file') "
    "= true) };";
// The fallback keeps home a string for a caller without one, as the body rejects any other type.
constexpr std::string_view kIdentityStatement = "RETURN { admin: $auth.is_admin = true, home: fn::user_home() ?? '' };";

bool is_root_like(std::string_view path) { return path.empty() || path == "system"; }

std::string shown_path(std::string_view path) { return path.empty() ? "<module-root>" : std::string(path); }

// One statement of the listing on the caller's session. A statement the
// database refuses is passed on as its own text; any other failure means
// the question could not be asked.
// The answer that went ahead with the admission is taken instead.
boost::asio::awaitable<std::expected<json::Value, std::string>> ask(const request::RequestSession& session,
                                                                    std::string_view sql, request::Bindings bindings) {
  // Prepared even when an answer is already waiting, so a session that cannot prepare a query
  // fails either way.
  auto prepared = request::prepare_request_query(session, std::string(sql));
  if (!prepared) co_return tool_error("list_directory: authorization check failed: " + prepared.error().text());
  std::expected<json::Value, error::LibError> answer;
  // The lookup gets the statement text and its bindings, so list_directory_first_reads has to
  // build both exactly as the body does.
  if (auto taken = request::take_companion_answer(session, sql, bindings)) {
    answer = std::move(*taken);
  } else {
    for (const auto& [name, value] : bindings) prepared->bindings.bind(name, value);
    answer = co_await request::execute_request_statement(std::move(*prepared));
  }
  if (!answer) {
    if (answer.error().is(error::LibError::Kind::kDb)) co_return tool_error(answer.error().text());
    co_return tool_error("list_directory: authorization check failed: " +
                         module::lib_error_into_substrate(answer.error()).text());
  }
  co_return std::move(*answer);
}

// Kinds without wording of their own, and an invalid directory with any other subject, fall
// through to the error's own text.
std::string list_error_text(const RepoCommitError& error, std::string_view path) {
  switch (error.kind()) {
    case RepoCommitError::Kind::kInvalidDirectory:
      if (error.subject() == "not a directory") return "list_directory: not a directory";
      break;
    case RepoCommitError::Kind::kExcludedPath:
      return fmt::format("list_directory: path is excluded from this module: {}", path);
    case RepoCommitError::Kind::kUnauthorized:
    case RepoCommitError::Kind::kUnauthorizedRead:
      return fmt::format("list_directory: not authorized to list {}", shown_path(path));
    default:
      break;
  }
  return "list_directory: " + error.text();
}

json::Value entry_value(const repo::ListingEntry& entry) {
  return json::Value::object({
      {"kind", text_value(entry.directory ? "directory" : "file"), {}},
      {"name", text_value(entry.name), {}},
      {"path", text_value(entry.path), {}},
  });
}

}  // namespace

request::CompanionReads list_directory_first_reads(nlohmann::json args) {
  // Assigning by key below would throw on an array, a string or a number.
  if (!args.is_object()) return {};
  // The module the call works on is not part of what the body reads first.
  args["module"] = "";
  auto parsed = tool_kit::deserialize_list_repo_dir_args(args);
  // Bad arguments are not reported here: nothing is fetched early, and the body returns the error
  // when it reads the same input.
  if (!parsed) return {};
  auto listed = listing_path_or_error(parsed->path);
  if (!listed) return {};
  const bool root_like = is_root_like(*listed);
  request::CompanionReads reads;
  reads.push_back(request::CompanionRead{std::string(limit_settings::kFilesSection.query), {}});
  // The path is bound even for kRootStatement, which does not use it, because the body binds it
  // there too. root_like is worked out earlier since this line moves the path away.
  reads.push_back(request::CompanionRead{std::string(root_like ? kRootStatement : kFolderStatement),
                                         {{"path", json::Value::string(std::move(*listed))}}});
  reads.push_back(request::CompanionRead{std::string(kIdentityStatement), {}});
  return reads;
}

// For example "docs/" is checked as "docs", while "/" becomes the root without reaching the path
// rules.
std::expected<std::string, std::string> listing_path_or_error(const std::optional<std::string>& path) {
  if (!path) return std::string();
  const std::string_view trimmed = text::without_trailing_slashes(*path);
  if (trimmed.empty()) return std::string();
  auto checked = repo::checked_repo_dir_path(trimmed);
  if (!checked) return tool_error("list_directory: " + checked.error().text());
  return std::move(*checked);
}

// The body leaves "system" out of its grant question, so it can't appear in the allowed set and
// has to pass here.
bool name_in_allow_set(const std::set<std::string, std::less<>>& allowed, std::string_view path) {
  return path.empty() || path == "system" || allowed.contains(path);
}

// Take the entry "users/a1/notes", whose folder is "users/a1". It shows when home is "users/a1/",
// or when the listing is "users/a1" or lies below it. Listing "users" with home "users/b2" hides
// it. Entries outside "users/", and the "users" folder itself, pass at once.
bool home_scope_visible(std::string_view entry_path, std::string_view listed_path, std::string_view home) {
  constexpr std::string_view kUsers = "users/";
  if (!entry_path.starts_with(kUsers)) return true;
  std::string_view rest = entry_path.substr(kUsers.size());
  const std::string_view segment = rest.substr(0, rest.find('/'));
  if (segment.empty() || segment == "." || segment == "..") return true;
  // The folder has no trailing slash, so home is stripped of its own before the two are compared.
  const std::string_view folder = entry_path.substr(0, kUsers.size() + segment.size());
  if (!home.empty() && text::without_trailing_slashes(home) == folder) return true;
  if (listed_path == folder) return true;
  if (listed_path.size() < folder.size()) return false;
  // The slash test makes the match end at a whole segment: a listing of "users/a10" starts with
  // "users/a1" but is not inside it.
  return listed_path.starts_with(folder) && listed_path.size() > folder.size() && listed_path[folder.size()] == '/';
}

boost::asio::awaitable<ToolText> list_directory_body(tool_kit::ListRepoDirArgs args,
                                                     const request::RequestSession& session) {
  // Loaded first because the ceilings for depth and limit come from these settings.
  auto limits = co_await limit_settings::load_files_settings(session);
  if (!limits) co_return tool_error(std::move(limits.error()));
  auto listed = listing_path_or_error(args.path);
  if (!listed) co_return tool_error(std::move(listed.error()));
  const std::uint32_t depth = args.depth.value_or(1);
  if (depth < 1 || depth > limits->list_depth_max) {
    co_return tool_error(
        fmt::format("list_directory: invalid_depth: depth must be between 1 and {}. Raise Settings → "
                    "Files → Listing or pass a smaller depth.",
                    limits->list_depth_max));
  }
  // An absent limit means the configured ceiling. With a ceiling of 200, a request for 0 or 201 is
  // refused rather than clamped.
  const std::uint64_t limit = args.limit.value_or(limits->list_entries_max);
  if (limit < 1 || limit > limits->list_entries_max) {
    co_return tool_error(
        fmt::format("list_directory: invalid_limit: limit must be between 1 and {}. Raise Settings → "
                    "Files → Listing or pass a smaller limit.",
                    limits->list_entries_max));
  }

  const bool root_like = is_root_like(*listed);
  request::Bindings folder_binding{{"path", json::Value::string(*listed)}};
  // Admission comes before the walk, so a caller without a grant gets the same refusal whether or
  // not the folder exists.
  auto admitted = co_await ask(session, root_like ? kRootStatement : kFolderStatement, std::move(folder_binding));
  if (!admitted) co_return tool_error(std::move(admitted.error()));
  // An answer that is not a boolean counts as a refusal.
  if (!admitted->is_bool() || !admitted->as_bool()) {
    co_return tool_error(fmt::format("list_directory: not authorized to list {}", shown_path(*listed)));
  }

  std::optional<std::string> resume;
  if (args.after) {
    const std::string_view cursor = text::without_trailing_slashes(*args.after);
    // A blank cursor is an error, not a request for the first page; only an absent one starts from
    // the beginning.
    if (cursor.empty()) co_return tool_error("list_directory: after cannot be blank");
    resume = open_listing_cursor(*listed, cursor);
    if (!resume) {
      co_return tool_error(
          "list_directory: invalid_after: after is not a cursor of this listing; omit after and retry");
    }
  }

  // This view points into resume, which must stay alive and unchanged until the walk returns.
  std::optional<std::string_view> walk_after;
  if (resume) walk_after = *resume;
  auto walked = repo::list_directory_entries(session.repo_target(), *listed, depth, limit, walk_after);
  if (!walked) co_return tool_error(list_error_text(walked.error(), *listed));
  // The outer result reports a walk that failed; an empty inner one means there is nothing at the
  // path.
  if (!walked->has_value()) co_return tool_error("list_directory: path not found");
  repo::DirectoryListing listing = std::move(**walked);
  // The page ends where the walk stopped, visible or not: the next page
  // starts after it, so a page filtered down to nothing still moves on.
  std::optional<std::string> next;
  // Sealed before the entries are moved out and filtered. If a walk with limit 3 ends at an entry
  // the caller may not see, the cursor still names that third entry and the reply shows at most
  // two.
  if (listing.truncated && !listing.entries.empty()) next = seal_listing_cursor(*listed, listing.entries.back().path);

  std::vector<repo::ListingEntry> entries = std::move(listing.entries);
  // Only these listings were admitted without a grant check, so here each entry needs its own.
  if (root_like) {
    std::vector<json::Value> asked;
    for (const auto& entry : entries) {
      if (!is_root_like(entry.path)) asked.push_back(json::Value::string(entry.path));
    }
    // With nothing to ask, the page is empty or holds only root-like paths, which the filter would
    // keep anyway.
    if (!asked.empty()) {
      request::Bindings paths_binding{{"paths", json::Value::array(std::move(asked))}};
      auto allowed_value = co_await ask(session, kEntriesStatement, std::move(paths_binding));
      if (!allowed_value) co_return tool_error(std::move(allowed_value.error()));
      // Anything but a list ends the call, so a malformed answer is not mistaken for a caller
      // without grants.
      if (!allowed_value->is_array()) co_return tool_error("list_directory: authorization check failed: grants");
      std::set<std::string, std::less<>> allowed;
      for (const auto& item : allowed_value->items()) {
        if (item.is_string()) allowed.insert(item.as_string());
      }
      std::erase_if(entries, [&](const repo::ListingEntry& e) { return !name_in_allow_set(allowed, e.path); });
    }
  }

  request::Bindings no_bindings;
  auto identity = co_await ask(session, kIdentityStatement, std::move(no_bindings));
  if (!identity) co_return tool_error(std::move(identity.error()));
  const json::Value* admin = identity->is_object() ? identity->find("admin") : nullptr;
  const json::Value* home = identity->is_object() ? identity->find("home") : nullptr;
  // A missing or mistyped field stops the listing, since without it the home filter below could
  // not be decided.
  if (admin == nullptr || !admin->is_bool() || home == nullptr || !home->is_string()) {
    co_return tool_error("list_directory: authorization check failed: home identity");
  }
  // Runs after the grant filter and for every listing, so an entry has to pass both: a grant on
  // another user's folder does not make it appear in the root listing.
  if (!admin->as_bool()) {
    std::erase_if(entries,
                  [&](const repo::ListingEntry& e) { return !home_scope_visible(e.path, *listed, home->as_string()); });
  }

  // Checked last, so a refused or failed authorization is reported ahead of a vanished cursor
  // position.
  if (args.after && !listing.after_found) {
    co_return tool_error("list_directory: after_not_found: the previous last path is gone; omit after and retry");
  }

  std::vector<json::Value> shown;
  shown.reserve(entries.size());
  for (const auto& entry : entries) shown.push_back(entry_value(entry));
  // The truncated flag and the cursor describe the walk, not the filtered entries, so an empty
  // entries list with a cursor is a valid page and the client should go on. Without a further
  // page, after is null.
  co_return sorted_object_text({
      {"after", next ? text_value(std::move(*next)) : json::Value(), {}},
      {"depth", number_value(depth), {}},
      {"entries", json::Value::array(std::move(shown)), {}},
      {"limit", number_value(limit), {}},
      {"path", text_value(*listed), {}},
      {"source", text_value("canonical_disk"), {}},
      {"sync_status", text_value("not_consulted"), {}},
      {"truncated", json::Value::boolean(listing.truncated), {}},
  });
}

}  // namespace kavro::file_tools
