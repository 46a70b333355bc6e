#pragma once
// Fits existing repo_node rows to the declared unique path index before the
// schema-sync tool builds it: at every path several rows share, the row the
// live path index answers with keeps the path and every other row moves to
// a retained name (name, '.', record key) with `properties.retained_from`
// saying where it came from. All moves and a re-check of every affected path
// go to the database as one transaction; nothing is written unless every
// check holds. When the live index does not name exactly one of the rows,
// the adoption refuses rather than choose.

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"
#include "json/value.hpp"

namespace kavro::db {

// (dir, name, file_type), ordered byte by byte field after field.
using RepoPathKey = std::tuple<std::string, std::string, std::string>;

struct PathCensusGroup {
  std::string dir;
  std::string name;
  std::string file_type;
  std::vector<std::string> ids;  // as the database listed them
};

struct RetainedRename {
  std::string id;        // the row that gives up the path
  std::string new_name;  // its retained name (bound as `new`)
  std::string dir;
  std::string old;   // its current name
  std::string ext;   // its file_type
  std::string kept;  // the row that keeps the path
  friend bool operator==(const RetainedRename&, const RetainedRename&) = default;
};

// Lookup answers by path: the identities the live index returned.
using ServingAnswers = std::map<RepoPathKey, std::vector<std::string>>;

// Whether the (white-space-collapsed) text declares repo_node_path_unique
// as a UNIQUE index on dir, name, file_type.
[[nodiscard]] bool declares_unique_path_index(std::string_view text);

// Whether a database error says the repo_node table does not exist.
[[nodiscard]] bool is_missing_repo_node_table(std::string_view message);

// The field as text, else LibError::Db "repo_node path census omitted {field}".
[[nodiscard]] std::expected<std::string, error::LibError> census_text_field(const json::Value& row,
                                                                            std::string_view field);
// The census rows, or the census decoding errors.
[[nodiscard]] std::expected<std::vector<PathCensusGroup>, error::LibError> decode_path_census(
    const json::Value& result);

// Sorted by bytes and joined with ", ".
[[nodiscard]] std::string sorted_identity_list(std::vector<std::string> ids);

// The moves, or the refusal text. Pure.
[[nodiscard]] std::expected<std::vector<RetainedRename>, std::string> plan_path_index_adoption(
    const std::vector<PathCensusGroup>& census, const ServingAnswers& serving);

// Runs a plan as one checked transaction (nothing for an empty plan).
// LibError::Db "repo_node path index adoption refused {}: retained identities
// disagree", or "schema apply halted before repo_node index rebuild and
// wrote nothing: {error}".
[[nodiscard]] boost::asio::awaitable<std::expected<void, error::LibError>> run_path_index_adoption_plan(
    const DbClient& client, const std::vector<RetainedRename>& plan);

// The whole adoption for the module at `module_root` (reads its
// database/schema/020_tables/repo_node.surql). Success without a database
// request when the file is absent or does not declare the index.
[[nodiscard]] boost::asio::awaitable<std::expected<void, error::LibError>> adopt_repo_node_path_index(
    const DbClient& client, const std::filesystem::path& module_root);

}  // namespace kavro::db
