/*
 * Turns free-form failure texts into coded "apply_schema: ..." texts and copies selected report
 * members into a result. Classification is an ordered chain of substring and prefix tests in which
 * the first match wins, so the order of the tests is part of the behaviour. Failures of the sync
 * tool itself branch into a second chain, which adds the blamed file and, for parse errors, a
 * source position. Texts that match nothing end in a generic failure. The functions share no
 * mutable state; the JSON helpers change just the result they are given.
 */
#include "module_tools/apply_schema.hpp"

#include <array>
#include <system_error>

#include <nlohmann/json.hpp>

#include "db/schema.hpp"
#include "module_tools/apply_schema_operands.hpp"
#include "text/utf8.hpp"

namespace kavro::module_tools {
namespace {

constexpr std::string_view kDatabasePrefix = "database: ";
constexpr std::string_view kGuardsRefused = "static schema guards refused: ";
constexpr std::string_view kTimedOut =
    "apply_schema: timed_out: DeruvudIra timed out; inspect the selected module before retrying";
constexpr std::string_view kPlanRefused =
    "apply_schema: refused: the schema plan was refused before sync. Inspect the selected module. This is not "
    "success and does not invent rollback.";
constexpr std::string_view kMigrationFailed =
    "apply_schema: migration_failed: could not read or verify the selected migration; inspect its file and current "
    "state before retrying";
constexpr std::string_view kPathNotUtf8 = "apply_schema: project_unavailable: schema path is not UTF-8";

// Removes one leading "database: ", so the tests anchored at the start see the same text whether
// or not the error was wrapped. A second prefix behind the first would stay.
std::string_view without_database_prefix(std::string_view text) {
  if (text.starts_with(kDatabasePrefix)) text.remove_prefix(kDatabasePrefix.size());
  return text;
}

bool has_piece(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

bool begins_with_one_of(std::string_view text, std::initializer_list<std::string_view> heads) {
  for (const auto head : heads) {
    if (text.starts_with(head)) return true;
  }
  return false;
}

// Reads the position from the first line of the form "--> [...]" whose bracket parses. Each line
// loses a trailing carriage return and its outer whitespace first, so indented pointers and CRLF
// output match too.
std::optional<db::SourcePosition> position_from_arrow_lines(std::string_view s, bool& stop) {
  std::size_t start = 0;
  while (start < s.size()) {
    auto end = s.find('\n', start);
    if (end == std::string_view::npos) end = s.size();
    auto line = s.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_unicode(line);
    if (line.starts_with("--> [")) {
      const auto rest = line.substr(5);
      const auto close = rest.find(']');
      if (close == std::string_view::npos) {
        // An opened bracket without its "]" is taken as a cut-off pointer. Setting stop keeps
        // source_position from falling back to a looser " at " match in the same text.
        stop = true;
        return std::nullopt;
      }
      // A closed bracket that does not parse is skipped, and the scan goes on with the next line.
      if (auto pos = db::parse_line_column(rest.substr(0, close))) return pos;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Fallback for texts that end in their position: "Parse error at 3:14." hands "3:14" to the
// parser. The last " at " is used because earlier ones may be ordinary prose.
std::optional<db::SourcePosition> position_after_last_at(std::string_view s) {
  const auto trimmed = text::trim_unicode(s);
  const auto at = trimmed.rfind(" at ");
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = text::trim_unicode(trimmed.substr(at + 4));
  if (rest.ends_with('.')) rest.remove_suffix(1);
  // The position must be the final word. In "failed at 3:14 in the file" the rest contains
  // whitespace, so no position is reported rather than a guessed one.
  if (rest.empty() || text::contains_unicode_whitespace(rest)) return std::nullopt;
  return db::parse_line_column(rest);
}

std::optional<db::SourcePosition> source_position(std::string_view s) {
  bool stop = false;
  if (auto pos = position_from_arrow_lines(s, stop)) return pos;
  if (stop) return std::nullopt;
  return position_after_last_at(s);
}

std::string syntax_error_text(std::string_view s, const std::optional<std::string>& file) {
  const bool dry_run = has_piece(s, "DeruvudIra dry-run failed;");
  std::string location;
  const auto pos = source_position(s);
  if (file && pos) {
    location = *file + ":" + std::to_string(pos->line) + ":" + std::to_string(pos->column) + ": ";
  } else if (file) {
    location = *file + ": ";
  } else if (pos) {
    location = "line " + std::to_string(pos->line) + " column " + std::to_string(pos->column) + ": ";
  }
  std::string out = "apply_schema: apply_failed: schema_syntax_error: " + location +
                    "the database could not parse the source " + (dry_run ? "during dry-run" : "during apply") + ". ";
  out += dry_run ? "The dry-run halted before schema sync. This is not success and does not invent rollback."
                 : "Inspect the definition and the selected database before retrying; earlier effects may already be "
                   "committed. This is not success and does not invent rollback.";
  return out;
}

// Classifies a failure reported by the sync tool. Precise causes are tested before "timed out", so
// output that holds both a parse error and a timeout is reported as a syntax error. The raw text
// is not passed on; of its content, just the checked file path and the position reach the caller.
std::string schema_tool_failure(std::string_view s) {
  const auto file = failing_schema_file(s);
  const std::string prefix = file ? *file + ": " : std::string();
  const std::string invalid = "apply_schema: apply_failed: schema_source_invalid: " + prefix;
  if (has_piece(s, "contains a non-DEFINE statement")) {
    return invalid +
           "schema files accept DEFINE statements only. Remove executable migration statements from schema source. "
           "Retire owned objects with an authored database/migrations/<id>.json plan, previewed and confirmed "
           "through apply_schema migration or kavro apply --migration.";
  }
  if (has_piece(s, "contains DEFINE NAMESPACE/DATABASE")) {
    return invalid + "namespace and database definitions are outside this module's schema apply.";
  }
  if (has_piece(s, "contains an unsupported DEFINE statement")) {
    return invalid + "DeruvudIra does not support this schema definition.";
  }
  if (has_piece(s, "Incorrect arguments for function")) {
    return "apply_schema: apply_failed: schema_type_error: " + prefix +
           "the database rejected a function argument type. Inspect the source definition and the selected database "
           "before retrying; earlier effects may already be committed.";
  }
  if (has_piece(s, "Parse error") || has_piece(s, "There was a problem with the database: Parse")) {
    return syntax_error_text(s, file);
  }
  if (has_piece(s, "HTTP status client error (401 Unauthorized)")) {
    return "apply_schema: apply_failed: authentication_failed: the database rejected an apply connection. Inspect "
           "migration state and connection readiness before retrying.";
  }
  if (has_piece(s, "timed out")) return std::string(kTimedOut);
  return generic_apply_failure();
}

}  // namespace

// Tests on s are anchored at the start and need the database prefix gone; tests on t look for a
// piece anywhere in the text. A new test must be placed with care, since an earlier, broader one
// would hide it.
std::string classify_apply_failure(std::string_view t) {
  const auto s = without_database_prefix(t);
  const std::string refused = "apply_schema: refused: ";
  // These heads keep their full wording. They must come before the general "Schema apply halted"
  // test below, which replaces the text with a fixed one.
  if (begins_with_one_of(s,
                         {"Schema apply halted: the reserved extension area", "Schema apply halted: an admin override",
                          "Schema apply halted: module schema and seed are confined"})) {
    return refused + std::string(s);
  }
  // The guard's own heading is swapped for the code: "static schema guards refused: X" becomes
  // "apply_schema: refused: X".
  if (s.starts_with(kGuardsRefused)) return refused + std::string(s.substr(kGuardsRefused.size()));
  if (has_piece(t, "module schema path is not UTF-8")) return std::string(kPathNotUtf8);
  if (has_piece(t, "module has no DeruvudIra project")) {
    return "apply_schema: project_unavailable: this admitted module has no DeruvudIra project";
  }
  // Tool failures leave the chain here, so tool output that happens to contain "timed out",
  // "hard-halted" or the tool's version is judged by schema_tool_failure and not by the broader
  // tests below.
  if (begins_with_one_of(s, {"DeruvudIra apply failed:", "DeruvudIra dry-run failed;"})) return schema_tool_failure(s);
  if (has_piece(t, "hard-halted") || has_piece(t, "Schema apply halted") || has_piece(t, "halted before schema sync")) {
    return std::string(kPlanRefused);
  }
  if (has_piece(t, "timed out")) return std::string(kTimedOut);
  if (begins_with_one_of(s, {"schema apply: the pack lock", "schema apply: could not read the pack lock",
                             "schema apply: the stranding check", "schema apply: the stranding probe"})) {
    return refused + std::string(s);
  }
  const auto version = db::pinned_deruvudira_version();
  // Reached after tool failures have returned, so a mention of the pinned version here is read as
  // the tool being unavailable.
  if (has_piece(t, "DeruvudIra " + version) || has_piece(t, "DeruvudIra is required")) {
    return "apply_schema: tool_unavailable: DeruvudIra " + version + " is required";
  }
  return generic_apply_failure();
}

// Passes the pipeline's wording through just when "schema_migration: " stands at the start, after
// an optional database prefix. The same words later in the text give the fixed message.
std::string migration_failed_error(std::string_view text) {
  const auto s = without_database_prefix(text);
  if (s.size() >= 18 && s.starts_with("schema_migration: ")) return "apply_schema: " + std::string(s);
  return std::string(kMigrationFailed);
}

std::optional<std::string> schema_path_text(const std::filesystem::path& schema_dir) {
  std::error_code ec;
  // A missing path or one that cannot be examined yields no failure here, because is_directory
  // with an error code returns false instead of throwing.
  if (std::filesystem::is_directory(schema_dir, ec) && !text::is_valid_utf8(schema_dir.native())) {
    return std::string(kPathNotUtf8);
  }
  return std::nullopt;
}

// Can be called repeatedly on one result: reports with ["a"] and then ["b"] leave ["a","b"], with
// duplicates kept. An absent or empty list adds no `removed` member, and a report that is not an
// object, such as null, changes nothing.
void removed_objects_json(const nlohmann::json& report, nlohmann::json& result) {
  if (!report.is_object()) return;
  if (const auto removed = report.find("removed");
      removed != report.end() && removed->is_array() && !removed->empty()) {
    auto merged = nlohmann::json::array();
    // Starts from a copy of the earlier list; an existing `removed` that is not an array is
    // replaced.
    if (const auto had = result.find("removed"); had != result.end() && had->is_array()) merged = *had;
    for (const auto& element : *removed) merged.push_back(element);
    result["removed"] = std::move(merged);
  }
  if (const auto stored = report.find("stored_data"); stored != report.end() && stored->is_string()) {
    result["stored_data"] = *stored;
  }
}

void add_unpacked_notice(const nlohmann::json& report, nlohmann::json& result) {
  if (!report.is_object()) return;
  // The type test must precede get<bool>, which throws on any other JSON type.
  if (const auto unpacked = report.find("unpacked");
      unpacked != report.end() && unpacked->is_boolean() && unpacked->get<bool>()) {
    result["unpacked_notice"] = std::string(kUnpackedNotice);
  }
}

}  // namespace kavro::module_tools
