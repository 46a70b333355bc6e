#pragma once
// The work of the `sync` and `seed` subcommands: find the project's schema
// (or seed) files in ascending path order, compare each file's hash with the
// ledger, and apply the new and changed ones through the server's /sql
// endpoint, each file with its ledger rows in one transaction. A dry run
// applies nothing but still checks that each pending file parses.
//
// What it prints is read by schema apply, so the lines are fixed:
//   stdout  "DRY RUN: would apply <file>", "applied <file>", "seeded <file>",
//           "schema already in sync"
//   stderr  "detected <n> stale managed entities; rerun without --no-prune to remove",
//           "error: schema file '<file>': <server message>" for a schema file,
//           "error: <file>: <server message>" for the setup and a seed file
//           (parse errors keep the
//           server's "--> [line:col]" location, relative to the file),
//           "error: signin failed: ...", "error: HTTP status client error
//           (401 Unauthorized) ..."
//
// Ledger rows (schemaless tables the tool defines on its first sync):
//   __entity {ns:"sync", key:<file>, val:{hash}}                 one per schema file
//   __entity {ns:"schema", key:"kind:scope:name",
//             val:{source_path, file_hash, statement_hash}}      one per definition
//   __seed   {key:"./<file>", hash}                              one per seed file
// Hashes are lowercase SHA-256 hex of the file text as written (before
// template substitution).

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "deruvudira/project_config.hpp"
#include "deruvudira/sync_options.hpp"

namespace kavro::deruvudira {

// Runs the subcommand in `project_dir`; the exit status (0 on success, 1 on
// any failure) with everything written to `out` and `err`.
[[nodiscard]] boost::asio::awaitable<int> run_subcommand(const SyncOptions& options, const ProjectConfig& config,
                                                         const std::filesystem::path& project_dir, std::string password,
                                                         std::ostream& out, std::ostream& err);

// The key text of one definition in the ledger: kind, ':', scope (the table
// of a field, index or event; the level of an access or user; else empty),
// ':', name. Empty for kinds the ledger does not track.
[[nodiscard]] std::string entity_key_text(std::string_view kind, std::string_view name,
                                          const std::optional<std::string>& on);

// The text with OVERWRITE added to each plain DEFINE statement (not to
// those already carrying OVERWRITE or IF NOT EXISTS), so a changed file can
// be applied over its earlier definitions. Offsets of everything else keep.
[[nodiscard]] std::string overwrite_definitions(std::string_view text);

// A server message with every "--> [line:col]" at or after `first_line`
// renumbered so that `first_line` becomes line 1.
[[nodiscard]] std::string relocate_lines(std::string_view message, std::size_t first_line);

// A server message with the location of its first line corrected for the
// `shift` bytes of text put in front of the file on that line.
[[nodiscard]] std::string shift_first_line_locations(std::string_view message, std::size_t shift);

}  // namespace kavro::deruvudira
