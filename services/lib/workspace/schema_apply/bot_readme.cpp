/*
 * Removes the readme field and the update_bot_readme event of the bot table, but only once each
 * stored readme is shown to match its file in the repo bucket. retire_bot_readme_mirror drives the
 * work: it checks the rows, then the declared policy, removes the event, checks the rows again and
 * removes the field last. If an instruction guard is installed in the database, the field removal
 * carries the guard text from the schema file as its replacement. Each refusal is returned as an
 * error, and success reports the combined list of removed entities.
 */
#include "schema_apply/bot_readme.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "json/writer.hpp"
#include "schema_apply/absent_removal.hpp"
#include "schema_apply/explicit_removal_plan.hpp"
#include "schema_apply/refusal.hpp"
#include "schema_apply/source_files.hpp"
#include "schema_apply/statement_runner.hpp"
#include "schema_guard/admin_override.hpp"
#include "schema_guard/ddl_head.hpp"
#include "schema_source/schema_project.hpp"
#include "text/join.hpp"
#include "text/utf8.hpp"

namespace kavro::schema_apply {
namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using error::LibError;

namespace {

// The query in retire_bot_readme_mirror spells this event name out again, so the two have to
// change together.
constexpr std::string_view kGuard = "refuse_unauthorised_bot_instructions";

// The scope must be present and equal "bot"; a removal without a scope never matches.
bool is_target(const PlannedRemoval& op, std::string_view kind, std::string_view name) {
  return op.target.kind == kind && op.target.name == name && op.target.scope == std::optional<std::string>("bot");
}
bool is_readme_field(const PlannedRemoval& op) { return is_target(op, "field", "readme"); }
bool is_readme_event(const PlannedRemoval& op) { return is_target(op, "event", "update_bot_readme"); }

LibError unreadable_inventory() { return schema_refused("bot readme inventory is unreadable"); }

// Sorting makes the message independent of the order in which the rows arrive.
std::string joined(std::vector<std::string> labels) {
  std::ranges::sort(labels);
  return text::join(labels, ", ");
}

// A report without a "removed" array adds nothing and is not treated as an error.
void append_removed(std::vector<json::Value>& into, const json::Value& report) {
  const json::Value* removed = report.find("removed");
  if (removed && removed->is_array()) into.insert(into.end(), removed->items().begin(), removed->items().end());
}

}  // namespace

bool is_bot_readme_removal(const PlannedRemoval& operation) {
  return is_readme_field(operation) || is_readme_event(operation);
}

// Accepts 1 to 80 lower-case letters, digits and single inner hyphens: "a-b" passes, while "a--b",
// "-a" and "A" fail. The key becomes a directory name in a file path, and this rule keeps slashes
// and dots out of it.
bool is_bot_key(std::string_view key) {
  if (key.empty() || key.size() > 80 || key.front() == '-' || key.back() == '-') return false;
  char previous = 0;
  for (char c : key) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!word && c != '-') return false;
    if (c == '-' && previous == '-') return false;
    previous = c;
  }
  return true;
}

// A key that is a string settles the label, even when it is empty or holds a line break and so
// turns into "unknown"; the id is used only if there is no string key. Line breaks are refused
// because labels are joined into a one-line message.
std::string bot_row_label(const json::Value& row) {
  if (!row.is_object()) return "unknown";
  if (const json::Value* key = row.find("key"); key && key->is_string()) {
    const auto& k = key->as_string();
    return k.empty() || k.find('\n') != std::string::npos ? "unknown" : k;
  }
  if (const json::Value* id = row.find("id")) {
    auto text = json::write_compact(*id);
    return text.find('\n') != std::string::npos ? "unknown" : text;
  }
  return "unknown";
}

// Compares each row's readme with bots/<key>/README.md and gathers the differences, so one error
// names all affected rows. A failed query ends the check at once instead. The arguments are held
// by reference across suspensions and must outlive the awaitable.
asio::awaitable<std::expected<void, LibError>> check_bot_readme_authority(const std::vector<PlannedRemoval>& operations,
                                                                          const db::DbClient& client) {
  // Removing only the event loses no stored text, so no rows are read in that case.
  if (std::ranges::none_of(operations, is_readme_field)) co_return std::expected<void, LibError>{};
  auto rows_query = query_last_result(client, "SELECT id, key, readme FROM bot;");
  auto rows = co_await std::move(rows_query);
  if (!rows || !rows->is_array()) co_return std::unexpected(unreadable_inventory());
  std::vector<std::string> unequal, missing, malformed;
  for (const auto& row : rows->items()) {
    const std::string label = bot_row_label(row);
    const json::Value* readme = row.is_object() ? row.find("readme") : nullptr;
    if (!readme) {
      malformed.push_back(label);
      continue;
    }
    // A null readme holds nothing that could be lost, so the row needs neither a valid key nor a
    // file.
    if (readme->is_null()) continue;
    const json::Value* key = row.find("key");
    // The key has to pass before the path is built from it below.
    if (!readme->is_string() || !key || !key->is_string() || !is_bot_key(key->as_string())) {
      malformed.push_back(label);
      continue;
    }
    const std::string literal = json_string_literal("bots/" + key->as_string() + "/README.md");
    const std::string exists_text = fmt::format("RETURN file::exists(type::file('repo', {}));", literal);
    auto exists_query = query_last_result(client, exists_text);
    auto exists = co_await std::move(exists_query);
    if (!exists || !exists->is_bool()) co_return std::unexpected(unreadable_inventory());
    if (!exists->as_bool()) {
      missing.push_back(label);
      continue;
    }
    // Bytes are cast to a string so that they can be compared with the stored text, and any other
    // type yields NONE, which lands the row under malformed. The doubled braces are fmt's escape
    // for single ones.
    const std::string content_text = fmt::format(
        "LET $raw = file::get(type::file('repo', {})); RETURN IF $raw = NONE {{ NONE }} ELSE IF "
        "type::is_string($raw) = true {{ $raw }} ELSE IF type::is_bytes($raw) = true {{ "
        "<string>$raw }} ELSE {{ NONE }};",
        literal);
    auto content_query = query_last_result(client, content_text);
    auto content = co_await std::move(content_query);
    if (!content) co_return std::unexpected(unreadable_inventory());
    if (!content->is_string()) {
      malformed.push_back(label);
    } else if (content->as_string() != readme->as_string()) {
      unequal.push_back(label);
    }
  }
  if (unequal.empty() && missing.empty() && malformed.empty()) co_return std::expected<void, LibError>{};
  std::vector<std::string> parts;
  if (!unequal.empty()) parts.push_back("unequal " + joined(std::move(unequal)));
  if (!missing.empty()) parts.push_back("missing " + joined(std::move(missing)));
  if (!malformed.empty()) parts.push_back("malformed " + joined(std::move(malformed)));
  std::string detail;
  // Gives, for example, "unequal a, b; missing c", with empty groups left out.
  for (const auto& p : parts) detail += (detail.empty() ? "" : "; ") + p;
  co_return std::unexpected(schema_refused_owned("bot readme authority is unresolved: " + detail));
}

// Refuses when a schema file marks an administrator override on the bot table's instruction guard
// event. Markers that cannot be checked refuse too, so success means they were read and none named
// that event.
std::expected<void, LibError> check_declared_instruction_policy(const stdfs::path& module_root) {
  auto project = schema_source::schema_project_dir(module_root);
  if (!project) return std::unexpected(schema_refused("bot instruction policy schema is unreadable"));
  const stdfs::path schema_dir = *project / "database/schema";
  if (!text::is_valid_utf8(schema_dir.native())) {
    return std::unexpected(schema_refused("bot instruction policy schema is not UTF-8"));
  }
  auto files = schema_guard::check_admin_override_markers(schema_dir);
  if (!files) return std::unexpected(schema_refused("bot instruction policy declarations could not be admitted"));
  for (const auto& file : *files) {
    for (const auto& item : file.overrides) {
      if (item.head.kind == "event" && item.head.table == std::optional<std::string>("bot") &&
          item.head.name == kGuard) {
        return std::unexpected(
            schema_refused_owned("bot readme mirror was not cleared: declared administrator instruction policy in " +
                                 file.file + " requires a policy-preserving migration before retiring bot.readme"));
      }
    }
  }
  return {};
}

// Has three outcomes: an error when the schema cannot be read, an empty optional when there is no
// usable guard, and otherwise the statement text. The caller decides whether an empty result
// matters.
std::expected<std::optional<std::string>, LibError> shipped_instruction_guard(const stdfs::path& module_root) {
  using Out = std::optional<std::string>;
  auto project = schema_source::schema_project_dir(module_root);
  if (!project) return std::unexpected(schema_refused("bot instruction guard schema is unreadable"));
  const stdfs::path file = *project / "database/schema/040_events/bot.surql";
  std::error_code ec;
  // The error code overload does not throw, and a failed lookup counts as no file.
  if (!stdfs::is_regular_file(file, ec)) return Out{};
  auto text = read_file_bytes(file);
  if (!text || !text::is_valid_utf8(*text))
    return std::unexpected(schema_refused("bot instruction guard schema is unreadable"));
  const auto is_guard = [](const std::string& kind, const std::string& name, const std::optional<std::string>& table) {
    return kind == "event" && name == kGuard && table == std::optional<std::string>("bot");
  };
  // Points into `heads`, which therefore has to stay alive and unchanged while it is used.
  const schema_guard::DdlHead* first = nullptr;
  std::size_t count = 0;
  const auto heads = schema_guard::parse_ddl_heads(*text);
  for (const auto& head : heads) {
    if (!head.parsed || !is_guard(head.kind, head.name, head.table)) continue;
    if (!first) first = &head;
    ++count;
  }
  // The guard must be named by exactly one parsed head, and that head must be a DEFINE. With a
  // second DEFINE or a REMOVE beside it, the file does not settle which text applies.
  if (!first || first->verb != schema_guard::DdlVerb::kDefine || count > 1) return Out{};
  for (const auto& definition : schema_guard::ddl_definitions_with_statements(*text)) {
    if (is_guard(definition.kind, definition.name, definition.table)) return Out{definition.statement + ";"};
  }
  return Out{};
}

// Takes the operations by value because it moves them into two groups. An empty list passes
// through all steps and reports an empty "removed" array.
asio::awaitable<std::expected<json::Value, LibError>> retire_bot_readme_mirror(std::vector<PlannedRemoval> operations,
                                                                               const stdfs::path& module_root,
                                                                               const db::DbClient& client) {
  using Result = std::expected<json::Value, LibError>;
  auto authority = check_bot_readme_authority(operations, client);
  if (auto ok = co_await std::move(authority); !ok) co_return std::unexpected(ok.error());
  // Has to run before the split below, which moves the operations out of this vector.
  if (std::ranges::any_of(operations, is_readme_field)) {
    if (auto ok = check_declared_instruction_policy(module_root); !ok) co_return std::unexpected(ok.error());
  }
  std::vector<PlannedRemoval> events, fields;
  // Whatever is not the readme event goes into `fields`, with no further check of its kind.
  for (auto& op : operations) (is_readme_event(op) ? events : fields).push_back(std::move(op));
  std::vector<json::Value> removed;
  if (!events.empty()) {
    auto ledger_read = read_ledger_snapshot(client);
    auto snapshot = co_await std::move(ledger_read);
    if (!snapshot) co_return std::unexpected(snapshot.error());
    auto removal = remove_absent_entities(client, snapshot->ledger, events);
    auto report = co_await std::move(removal);
    if (!report) co_return std::unexpected(report.error());
    append_removed(removed, *report);
  }
  if (!fields.empty()) {
    // Rows and files can change while the event removal is awaited, so the earlier answer is not
    // relied on. A refusal from here on comes after that removal has already run.
    auto again = check_bot_readme_authority(fields, client);
    if (auto ok = co_await std::move(again); !ok) co_return std::unexpected(ok.error());
    auto guard_query =
        query_last_result(client,
                          "LET $events = (INFO FOR TABLE bot).events; RETURN IF $events = NONE { NONE } ELSE { "
                          "$events.refuse_unauthorised_bot_instructions };");
    auto installed = co_await std::move(guard_query);
    if (!installed) co_return std::unexpected(schema_refused("bot instruction guard is unreadable"));
    // Null means that no such guard is installed, and the field is then removed without a
    // replacement.
    if (!installed->is_null()) {
      auto shipped = shipped_instruction_guard(module_root);
      if (!shipped) co_return std::unexpected(shipped.error());
      if (!*shipped) {
        co_return std::unexpected(schema_refused(
            "bot readme mirror was not cleared: the installed instruction guard still refuses a row change, and the "
            "schema file has no replacement event"));
      }
      // This is a plain substring search, so a longer name that contains "readme" refuses as well.
      if ((*shipped)->find("readme") != std::string::npos) {
        co_return std::unexpected(schema_refused(
            "bot readme mirror was not cleared: the shipped instruction guard still names the readme field"));
      }
      for (auto& op : fields) {
        if (is_readme_field(op)) op.replacement = **shipped;
      }
    }
    // Read afresh, since the snapshot used for the events was taken before their removal ran.
    auto ledger_read = read_ledger_snapshot(client);
    auto snapshot = co_await std::move(ledger_read);
    if (!snapshot) co_return std::unexpected(snapshot.error());
    auto removal = remove_absent_entities(client, snapshot->ledger, fields);
    auto report = co_await std::move(removal);
    if (!report) {
      // If the rows no longer match their files, that error is reported in place of the removal's
      // own.
      auto recheck = check_bot_readme_authority(fields, client);
      if (auto ok = co_await std::move(recheck); !ok) co_return std::unexpected(ok.error());
      co_return std::unexpected(report.error());
    }
    append_removed(removed, *report);
  }
  co_return Result(json::Value::object({json::Member{"removed", json::Value::array(std::move(removed)), {}}}));
}

}  // namespace kavro::schema_apply
