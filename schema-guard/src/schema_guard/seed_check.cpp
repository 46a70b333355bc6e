/*
 * Lists the .surql files of the seed folder, reads each one and refuses the apply when any holds a
 * DDL head. A walk failure, an unreadable file or a text with two readings halts at once, while
 * files with DDL are gathered first so that one message names them all in path order.
 */
#include "schema_guard/seed_check.hpp"

#include <fmt/format.h>

#include "schema_guard/nested_ddl.hpp"
#include "schema_guard/source_walk.hpp"

namespace kavro::schema_guard {
namespace stdfs = std::filesystem;

GuardResult check_seed_has_no_ddl(const stdfs::path& database_dir) {
  const stdfs::path seed = database_dir / "seed";
  // Must come before is_directory, which follows links: the walk tests only entries below its
  // root, so a linked seed folder would otherwise be listed.
  if (auto linked = refuse_linked_folder(seed); !linked) return linked;
  std::error_code ec;
  if (!stdfs::is_directory(seed, ec)) return {};
  std::vector<stdfs::path> files;
  if (auto walked = collect_surql_files(seed, files); !walked) return walked;
  sort_path_order(files);
  std::vector<std::string> offenders;
  for (const auto& file : files) {
    const std::string label = file.has_filename() ? file.filename().string() : std::string("seed");
    auto text = read_utf8_file(file);
    if (!text) {
      return std::unexpected(
          Halt::plain(fmt::format("Schema apply halted: seed source could not be read: database/seed/{} ({})", label,
                                  text.error().kind_name())));
    }
    // The head search is only meaningful once code and regex are told apart, so this comes before
    // it.
    if (auto clear = refuse_unclear_reading(*text, "database/seed/" + label); !clear) return clear;
    if (!all_ddl_heads(*text).empty()) offenders.push_back("database/seed/" + label);
  }
  if (offenders.empty()) return {};
  std::string message = "Schema apply halted: a seed file carries schema DDL:\n";
  for (std::size_t i = 0; i < offenders.size(); ++i) {
    if (i > 0) message += '\n';
    message += "  - " + offenders[i];
  }
  message +=
      "\nSeeds change rows. A package retires its own object with a reviewed REMOVE in database/schema. Fresh "
      "placement accepts that removal when the object is absent, and DeruvudIra receives a DEFINE-only copy. This "
      "refusal occurs before the database changes.";
  return std::unexpected(Halt::plain(std::move(message)));
}

}  // namespace kavro::schema_guard
