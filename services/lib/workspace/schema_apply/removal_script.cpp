/*
 * Writes the SurrealQL of one removal as text and runs nothing itself. append_removal_script emits
 * a fixed order: compare the definition, a table's metadata and the ledger rows, remove the
 * entity, clear a field's values, delete the ledger rows, then look again. What was observed
 * earlier is written in as literals, so the engine compares it with the live state inside the
 * caller's transaction. The helpers quote names and rebuild the ledger rows in the shape the
 * SELECT returns. Operation names are pushed in the order of the statements they describe.
 */
#include "schema_apply/removal_script.hpp"

#include <fmt/format.h>

#include "json/writer.hpp"
#include "schema_apply/refusal.hpp"
#include "schema_apply/statement_runner.hpp"

namespace kavro::schema_apply {
namespace {

// Works only for words made of lower-case ASCII letters, such as "field" to "FIELD"; a digit or
// underscore would be shifted into another character.
std::string upper_kind(EntityKind kind) {
  std::string word(entity_kind_word(kind));
  for (char& c : word) c = static_cast<char>(c - 'a' + 'A');
  return word;
}

std::string_view strip_prefix(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix) ? name.substr(prefix.size()) : name;
}

// Each part between `sep` quoted, joined with `sep` again.
std::string quoted_parts(std::string_view name, std::string_view sep) {
  // For "body.file_hashes" split at ".", the first turn quotes body and moves from to 5; the
  // second finds no separator, quotes the rest and ends, giving ⟨body⟩.⟨file_hashes⟩. An empty
  // name still gives one empty pair of brackets.
  std::string out;
  std::size_t from = 0;
  for (;;) {
    const auto at = name.find(sep, from);
    out += angle_quoted(name.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) break;
    out += sep;
    from = at + sep.size();
  }
  return out;
}

// Field and function names are paths, so each part is quoted alone: "fn::a::b" becomes
// fn::⟨a⟩::⟨b⟩, where quoting it whole would make one single name. The "fn::" and "$" prefixes are
// taken off and put back outside the brackets, so a key gives the same result with or without
// them.
std::string object_name(const SchemaEntityKey& key) {
  switch (key.kind) {
    case EntityKind::kField:
      return quoted_parts(key.name, ".");
    case EntityKind::kFunction:
      return "fn::" + quoted_parts(strip_prefix(key.name, "fn::"), "::");
    case EntityKind::kParam:
      return "$" + angle_quoted(strip_prefix(key.name, "$"));
    default:
      return angle_quoted(key.name);
  }
}

// The query is placed inside parentheses, as in LET $info0 = (…), where a closing semicolon would
// break the statement.
std::string info_statement(const SchemaEntityKey& key) {
  std::string q = info_query_for(key);
  while (!q.empty() && q.back() == ';') q.pop_back();
  return q;
}

// Must select the same rows as check_target_ownership does: the exact key and, for a table, the
// field, index and event keys that carry its name. If the two drift apart, the ownership check in
// the transaction throws although nothing changed.
std::string ownership_condition(const CanonicalEntityKey& target) {
  std::string k = "key = " + json_string_literal(target.text());
  if (target.kind == "table") {
    for (std::string_view word : {"field", "index", "event"}) {
      k += " OR string::starts_with(key," + json_string_literal(fmt::format("{}:{}:", word, target.name)) + ")";
    }
  }
  return k;
}

json::Value member_or_null(const json::Value& row, std::string_view name) {
  const json::Value* m = row.find(name);
  return m ? *m : json::Value();
}

// Holds only ns, key and val because the SELECT it is compared with returns just these. That
// SELECT is ordered by ns and key, so the rows must already come in that order, as kLedgerQuery
// gives them.
std::string observed_ownership(const std::vector<json::Value>& rows) {
  std::vector<json::Value> items;
  items.reserve(rows.size());
  for (const auto& row : rows) {
    items.push_back(json::Value::object({json::Member{"ns", member_or_null(row, "ns"), {}},
                                         json::Member{"key", member_or_null(row, "key"), {}},
                                         json::Member{"val", member_or_null(row, "val"), {}}}));
  }
  return json::write_sorted(json::Value::array(std::move(items)));
}

// Every bot's mirrored readme must equal its README.md before the mirror goes.
constexpr std::string_view kReadmeAuthorityLoop =
    "FOR $row IN (SELECT id, key, readme FROM bot) {\n"
    "\tIF $row.readme != NONE AND type::is_null($row.readme) != true {\n"
    "\t\tIF type::is_string($row.readme) != true OR type::is_string($row.key) != true {\n"
    "\t\t\tTHROW 'bot readme authority is unresolved: malformed';\n"
    "\t\t} ELSE IF string::len($row.key) > 80 OR string::matches($row.key, '^[a-z0-9]+(-[a-z0-9]+)*$') != true {\n"
    "\t\t\tTHROW 'bot readme authority is unresolved: malformed';\n"
    "\t\t} ELSE {\n"
    "\t\t\tLET $path = type::file('repo', 'bots/' + $row.key + '/README.md');\n"
    "\t\t\tIF file::exists($path) != true {\n"
    "\t\t\t\tTHROW 'bot readme authority is unresolved: missing ' + $row.key;\n"
    "\t\t\t};\n"
    "\t\t\tLET $raw = file::get($path);\n"
    "\t\t\tLET $text = IF $raw = NONE { NONE } ELSE IF type::is_string($raw) = true { $raw } ELSE IF "
    "type::is_bytes($raw) = true { <string>$raw } ELSE { NONE };\n"
    "\t\t\tIF type::is_string($text) != true {\n"
    "\t\t\t\tTHROW 'bot readme authority is unresolved: malformed ' + $row.key;\n"
    "\t\t\t};\n"
    "\t\t\tIF $text != $row.readme {\n"
    "\t\t\t\tTHROW 'bot readme authority is unresolved: unequal ' + $row.key;\n"
    "\t\t\t};\n"
    "\t\t};\n"
    "\t};\n"
    "};\n";

}  // namespace

std::string angle_quoted(std::string_view name) { return "\u27e8" + std::string(name) + "\u27e9"; }

std::expected<void, error::LibError> append_removal_script(
    std::string& text, std::vector<std::string>& operations, std::size_t index, const SchemaEntityKey& key,
    const CanonicalEntityKey& target, const json::Value& definition, const json::Value& table_metadata,
    const std::vector<json::Value>& owner_rows, std::string_view replacement) {
  // These pieces are shared by the statements below: c labels the operations, q is the INFO query
  // run before and after the removal, g and jn find the entity in its answer, and o is the quoted
  // name that REMOVE takes.
  const std::string c = target.text();
  const std::string q = info_statement(key);
  const std::string_view g = info_category(key.kind);
  const std::string jn = json_string_literal(entity_lookup_name(key));
  const std::string o = object_name(key);

  text += fmt::format("LET $info{} = ({});\n", index, q);
  operations.push_back(c + " definition witness");
  // By now text and operations have already been extended, so after this refusal the caller must
  // not use either of them.
  if (!definition.is_string() && !definition.is_null())
    return std::unexpected(schema_refused("non-string schema definition"));
  // An absent definition is compared with NONE. An entity that was already gone therefore passes,
  // REMOVE IF EXISTS does nothing, and its ledger rows are still cleaned up; one that came back in
  // the meantime throws.
  const std::string d = definition.is_string() ? json_string_literal(definition.as_string()) : "NONE";
  text += fmt::format("IF $info{}.{}[{}] != {} {{ THROW 'schema_migration definition changed'; }};\n", index, g, jn, d);
  operations.push_back(c + " definition admission");

  // The whole INFO answer is compared, so a field, index or event added to the table after it was
  // observed stops the removal instead of vanishing with the table.
  if (!table_metadata.is_null()) {
    text += fmt::format("LET $children{} = (INFO FOR TABLE {});\n", index, angle_quoted(key.name));
    text += fmt::format("IF $children{} != {} {{ THROW 'schema_migration table metadata changed'; }};\n", index,
                        json::write_sorted(table_metadata));
    operations.emplace_back("table child metadata");
    operations.emplace_back("table metadata admission");
  }

  // Rows are compared with their val, so a changed hash or source path throws, as does a further
  // row for the target under a "schema@…" namespace.
  text += fmt::format(
      "IF (SELECT ns,key,val FROM __entity WHERE (ns='schema' OR string::starts_with(ns,'schema@')) AND ({}) ORDER BY "
      "ns,key) != {} {{ THROW 'schema_migration ownership changed'; }};\n",
      ownership_condition(target), observed_ownership(owner_rows));
  operations.push_back(c + " ownership admission");

  const bool readme = key.kind == EntityKind::kField && key.table == "bot" && key.name == "readme";
  if (readme) {
    // The loop has to run before the REMOVE, while the mirrored texts are still stored and can be
    // compared with the files.
    text += kReadmeAuthorityLoop;
    // The event is removed only when a replacement follows the field's removal; without one it
    // stays as it is.
    if (!replacement.empty()) {
      text += "REMOVE EVENT IF EXISTS \u27e8refuse_unauthorised_bot_instructions\u27e9 ON TABLE \u27e8bot\u27e9;\n";
    }
  }
  std::string scope;
  // A key with a table is scoped to it, as in REMOVE FIELD IF EXISTS ⟨readme⟩ ON TABLE ⟨bot⟩; an
  // access is scoped to the database, and the other kinds take no scope.
  if (key.table) {
    scope = " ON TABLE " + angle_quoted(*key.table);
  } else if (key.kind == EntityKind::kAccess) {
    scope = " ON DATABASE";
  }
  text += fmt::format("REMOVE {} IF EXISTS {}{};", upper_kind(key.kind), o, scope);
  // Removing a field's definition leaves the values in the records. They are unset here, only in
  // records that hold one, and a query then throws if any remain.
  if (key.kind == EntityKind::kField && key.table) {
    const std::string t = angle_quoted(*key.table);
    std::string unset = o;
    std::string condition = o + " != NONE";
    // This field is also stored inside body, so both places are unset and a value left in either
    // one counts as remaining.
    if (*key.table == "pack_install" && key.name == "file_hashes") {
      unset += ", \u27e8body\u27e9.\u27e8file_hashes\u27e9";
      condition += " OR \u27e8body\u27e9.\u27e8file_hashes\u27e9 != NONE";
    }
    // One UPDATE over the table: the engine refuses to UPDATE a record id
    // that a FOR loop takes straight from a subquery.
    text += fmt::format(
        "\nUPDATE {0} UNSET {2} WHERE {1} RETURN NONE;\n"
        "IF array::len(SELECT VALUE id FROM {0} WHERE {1} LIMIT 1) != 0 {{ THROW 'schema_migration "
        "stored field values remain'; }};",
        t, condition, unset);
  }
  // Comes after the values are cleared, so the replacement is not yet in force during that UPDATE.
  // The REMOVE text ends without a line break, which is why the pieces after it begin with one.
  if (readme && !replacement.empty()) {
    text += "\n";
    text += replacement;
    if (!replacement.ends_with('\n')) text += "\n";
  }
  text += "\n";
  operations.push_back(c + " removal");

  // Deletes by the exact ns and key of each observed row, not by the prefix condition, so only
  // rows that passed the comparison above are named.
  for (const auto& row : owner_rows) {
    text +=
        fmt::format("DELETE __entity WHERE ns = {} AND key = {};\n", json_string_literal(row.string_member_or("ns")),
                    json_string_literal(row.string_member_or("key")));
    operations.push_back(c + " exact tracking cleanup");
  }

  // Asks the same INFO query again in the same transaction; an entity that is still listed throws,
  // which also undoes the removal and the ledger cleanup.
  text += fmt::format("LET $after{} = ({});\n", index, q);
  text += fmt::format("IF $after{}.{}[{}] != NONE {{ THROW 'schema_migration removal postcondition failed'; }};\n",
                      index, g, jn);
  operations.emplace_back("postcondition info");
  operations.push_back(c + " absence postcondition");
  return {};
}

}  // namespace kavro::schema_apply
