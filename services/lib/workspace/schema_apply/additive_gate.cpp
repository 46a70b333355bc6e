/*
 * Decides whether the field definitions of a dry run leave the live fields accepting at least what
 * they accept now, and words the findings when that is not shown. check_plan_additive reads the
 * plan, asks the database for the tables involved and hands both to judge_plan_additive, which
 * puts old and new clauses through is_additive_field_change. TYPE clauses are compared as sets of
 * alternatives built from canonical text, ASSERT clauses against a fixed series of accepted
 * changes. What cannot be read or matched counts as a finding, not as a pass.
 */
#include "schema_apply/additive_gate.hpp"

#include <algorithm>
#include <iostream>

#include "db/schema.hpp"
#include "schema_apply/assert_compare.hpp"
#include "schema_apply/live_fields.hpp"
#include "schema_guard/surql_scan.hpp"
#include "schema_source/detail/scan_text.hpp"

namespace kavro::schema_apply {
namespace asio = boost::asio;
namespace {

// Content of word characters and '-' reads the same in either kind of quote, so
// canonical_type_text may swap the quotes around it. Empty content counts as simple too.
bool simple_literal(std::string_view content) {
  for (char c : content) {
    if (!schema_source::detail::is_word_char(c) && c != '-') return false;
  }
  return true;
}

// The position of the closer matching the opener at `open`, counting nested pairs.
std::optional<std::size_t> closing(std::string_view t, std::size_t open, char o, char c) {
  // Counting starts at the opener itself. In option<array<int>> from 6, the '>' at 16 brings the
  // depth from 2 to 1 and the one at 17 brings it to 0, so 17 is returned.
  int depth = 0;
  for (std::size_t i = open; i < t.size(); ++i) {
    if (t[i] == o) ++depth;
    if (t[i] == c && --depth == 0) return i;
  }
  return std::nullopt;
}

// Collects the alternatives of a union, calling itself for the inside of an option. For
// option<int> the closer is at 10, so substr(7, 3) gives int and the set receives none and int.
void add_alternatives(std::string_view canonical, std::set<std::string>& out) {
  for (const auto& raw : schema_guard::split_union_type(canonical)) {
    const auto part = schema_source::detail::trim(raw);
    if (part.empty()) continue;
    std::optional<std::size_t> close;
    char opener = 0;
    if (part.starts_with("option<")) {
      opener = '<';
      close = closing(part, 6, '<', '>');
    } else if (part.starts_with("option(")) {
      opener = '(';
      close = closing(part, 6, '(', ')');
    }
    // Anything but an option, and an option whose bracket never closes, goes in whole and so
    // matches nothing but identical text.
    if (opener == 0 || !close) {
      out.emplace(part);
      continue;
    }
    std::set<std::string> inner;
    add_alternatives(part.substr(7, *close - 7), inner);
    const auto tail = schema_source::detail::trim(part.substr(*close + 1));
    out.emplace("none");
    // Text behind the closer is carried by each inner alternative except none, which stays bare so
    // that type_admits_none still finds it.
    for (const auto& alt : inner) out.insert(alt == "none" ? alt : alt + std::string(tail));
  }
}

bool is_value_before_leaf(const AssertExpr& e) {
  return e.kind == AssertExpr::Kind::kLeaf && e.leaf == "$value=$before";
}

// A lone assertion counts as an OR of one, so A can be compared by position with A OR B.
std::vector<AssertExpr> alternatives_of(const AssertExpr& e) {
  if (e.kind == AssertExpr::Kind::kOr) return e.items;
  return {e};
}

// Tries the accepted changes one after another; an assertion pair that fits none of them is
// refused, even if it happens to be looser.
bool assert_change_acceptable(const std::optional<std::string>& live_type,
                              const std::optional<std::string>& live_assert, const std::optional<std::string>& new_type,
                              const std::optional<std::string>& new_assert) {
  if (asserts_equivalent(live_assert, new_assert)) return true;
  // From here both texts exist: adding an assertion where there was none, or dropping one, does
  // not pass.
  if (!live_assert || !new_assert) return false;
  if (inside_lists_widened(*live_assert, *new_assert)) return true;
  const auto live = parse_assert(*live_assert);
  const auto next = parse_assert(*new_assert);
  if (!live || !next) return false;
  // The unchanged value exempted: one more alternative "$value = $before".
  if (next->kind == AssertExpr::Kind::kOr) {
    const auto old_alts = alternatives_of(*live);
    const auto& new_alts = next->items;
    if (new_alts.size() == old_alts.size() + 1) {
      // The exemption may stand anywhere, but the rest must keep its order. With A OR B live and A
      // OR $value = $before OR B new, at is 1, and A and B are compared with old_alts 0 and 1.
      for (std::size_t at = 0; at < new_alts.size(); ++at) {
        if (!is_value_before_leaf(new_alts[at])) continue;
        bool same = true;
        for (std::size_t i = 0, j = 0; i < new_alts.size(); ++i) {
          if (i == at) continue;
          // j needs no bound check: the new list is one longer than the old one and exactly one
          // entry is skipped.
          if (!(new_alts[i] == old_alts[j++])) {
            same = false;
            break;
          }
        }
        if (same) return true;
      }
    }
  }
  if (assert_relaxed(*live, *next)) return true;
  // Alternatives appended after every old one: OR stops at the first that
  // holds, so a value the old assertion took is still taken, and one it
  // refused was refused either way.
  if (next->kind == AssertExpr::Kind::kOr) {
    const auto old_alts = alternatives_of(*live);
    if (old_alts.size() < next->items.size() && std::equal(old_alts.begin(), old_alts.end(), next->items.begin())) {
      return true;
    }
  }
  // A required field made optional: "$value = NONE OR" the old assertion.
  if (!type_admits_none(live_type) && type_admits_none(new_type) && next->kind == AssertExpr::Kind::kOr &&
      next->items.size() == 2 && next->items[0].kind == AssertExpr::Kind::kLeaf &&
      next->items[0].leaf == "$value=NONE" && (next->items[1] == *live || assert_relaxed(*live, next->items[1]))) {
    // The extra NONE alternative must come first and go with a TYPE that newly admits NONE;
    // without that TYPE change this case does not apply.
    return true;
  }
  return false;
}

}  // namespace

// Brings two spellings of one TYPE to the same text, so that plain string comparison works:
// Record<Admin> | 'a' becomes record<Admin>|"a".
std::string canonical_type_text(std::string_view t) {
  std::string out;
  // Depth inside the brackets of record<…> or record(…): table names there
  // keep their letter case, since Admin and admin are different tables.
  int table_depth = 0;
  // Looks at the output, which is already lower-cased and free of white space, so RECORD < is
  // recognised as well. The character before the word is checked so that a longer word ending in
  // record does not count.
  const auto after_record = [&out] {
    return out.ends_with("record") && (out.size() == 6 || !schema_source::detail::is_word_char(out[out.size() - 7]));
  };
  std::size_t i = 0;
  while (i < t.size()) {
    if (const auto n = schema_source::detail::space_len_at(t, i)) {
      i += n;
      continue;
    }
    const char c = t[i];
    if (c == '\'' || c == '"') {
      std::size_t j = i + 1;
      bool closed = false;
      while (j < t.size()) {
        // Skipping two characters keeps an escaped quote from ending the literal. A backslash at
        // the very end moves j past the size, and the literal then counts as unclosed.
        if (t[j] == '\\') {
          j += 2;
          continue;
        }
        if (t[j] == c) {
          closed = true;
          break;
        }
        ++j;
      }
      if (!closed) {
        // Without a closing quote the rest is copied as it stands, spaces and letter case
        // included.
        out.append(t.substr(i));
        break;
      }
      const auto content = t.substr(i + 1, j - i - 1);
      const char q = simple_literal(content) ? '"' : c;
      out += q;
      out.append(content);
      out += q;
      i = j + 1;
      continue;
    }
    if (c == '<' || c == '(') {
      // Inside a record's brackets every further opener is counted too, so an inner closer does
      // not end the stretch where case is kept. The bracket of option< leaves the depth at 0.
      if (table_depth > 0 || after_record()) ++table_depth;
    } else if ((c == '>' || c == ')') && table_depth > 0) {
      --table_depth;
    }
    out += (c >= 'A' && c <= 'Z' && table_depth == 0) ? static_cast<char>(c - 'A' + 'a') : c;
    ++i;
  }
  return out;
}

std::set<std::string> type_alternatives(std::string_view canonical) {
  std::set<std::string> out;
  add_alternatives(canonical, out);
  return out;
}

// A missing TYPE clause answers false here, while an explicit any answers true.
bool type_admits_none(const std::optional<std::string>& type) {
  if (!type) return false;
  const auto alts = type_alternatives(canonical_type_text(*type));
  return alts.contains("none") || alts.contains("any");
}

bool is_additive_field_change(const std::optional<std::string>& live_type,
                              const std::optional<std::string>& live_assert, const std::optional<std::string>& new_type,
                              const std::optional<std::string>& new_assert) {
  // A live field with neither clause takes any value, so a new ASSERT or a TYPE other than any
  // would narrow it.
  if (!live_type && !live_assert) {
    return !new_assert && (!new_type || canonical_type_text(*new_type) == "any");
  }
  if (!assert_change_acceptable(live_type, live_assert, new_type, new_assert)) return false;
  if (!live_type && !new_type) return true;
  // A TYPE clause on one side alone is refused, whichever side has it.
  if (!live_type || !new_type) return false;
  const auto live_canon = canonical_type_text(*live_type);
  const auto new_canon = canonical_type_text(*new_type);
  if (live_canon == new_canon) return true;
  const auto new_alts = type_alternatives(new_canon);
  if (new_alts.contains("any")) return true;
  // Every live alternative must survive. From int to option<int> passes, since none and int
  // contain int; the way back fails, since none is gone.
  for (const auto& alt : type_alternatives(live_canon)) {
    if (!new_alts.contains(alt)) return false;
  }
  return true;
}

std::string format_clause_text(const std::optional<std::string>& text) { return text ? "`" + *text + "`" : "<none>"; }

std::string non_additive_halt(const std::vector<AdditiveFinding>& findings) {
  std::string out =
      "Schema apply halted (non-additive): the plan would change an existing field's TYPE in a non-widening way, "
      "alter its ASSERT, or apply a change this fence could not verify. Such a migration can rewrite or invalidate "
      "existing rows and is NOT undone by the tag-flip rollback, which assumes the DB stays backward-compatible. On "
      "a timed-out apply it can even half-migrate. Offending change(s):\n";
  for (const auto& f : findings) out += finding_line(f);
  out +=
      "Fix: split the design into additive-only schema (add a new field / widen a type / add a new "
      "table/index/event/function), backfill offline, and contract on a later roll. To run a genuinely "
      "non-additive migration you must be an operator at the app (never the deploy driver): snapshot the rocksdb "
      "bind-mount first, then re-run with KAVRO_ATTENDED_MIGRATION=1.\n";
  return out;
}

// Keeps the plan's own findings at the front and adds at most one for each definition.
std::vector<AdditiveFinding> judge_plan_additive(DryRunPlan plan, const std::optional<std::string>& answer,
                                                 const std::vector<std::string>& tables) {
  std::optional<LiveFieldDefinitions> live;
  if (answer) live = parse_info_for_table(*answer, tables);
  auto findings = std::move(plan.findings);
  for (const auto& d : plan.definitions) {
    // Without live definitions nothing can be compared, so every definition becomes a finding
    // instead of passing as new.
    if (!live) {
      findings.push_back(
          {d.table, d.field, "live schema probe failed; cannot prove the change is additive", d.source_path});
      continue;
    }
    const auto table = live->find(d.table);
    // A table or field the live answer lacks is new, so no existing definition can be narrowed.
    if (table == live->end()) continue;
    const auto field = table->second.find(d.field);
    if (field == table->second.end()) continue;
    auto clauses = check_live_field_definition(field->second, d.table, d.field);
    if (!clauses) {
      findings.push_back({d.table, d.field,
                          "live INFO field definition was malformed or did not match its table/key; cannot prove the "
                          "change is additive",
                          d.source_path});
      continue;
    }
    if (!is_additive_field_change(clauses->type_clause, clauses->assert_clause, d.type_clause, d.assert_clause)) {
      findings.push_back({d.table, d.field,
                          "existing field changed non-additively: live TYPE " +
                              format_clause_text(clauses->type_clause) + " ASSERT " +
                              format_clause_text(clauses->assert_clause) + " -> new TYPE " +
                              format_clause_text(d.type_clause) + " ASSERT " + format_clause_text(d.assert_clause),
                          d.source_path});
    }
  }
  return findings;
}

asio::awaitable<std::vector<AdditiveFinding>> check_plan_additive(const db::DbClient& client,
                                                                  std::string_view dry_run_dir,
                                                                  std::string_view dry_run_out) {
  auto plan = check_dry_run_output(dry_run_dir, dry_run_out);
  // With no field definitions to compare, the database is not asked at all.
  if (plan.definitions.empty()) co_return std::move(plan.findings);
  std::set<std::string> distinct;
  for (const auto& d : plan.definitions) distinct.insert(d.table);
  // The set leaves one entry per table in sorted order. The same list builds the probe and later
  // reads its answer, so both must keep this order.
  const std::vector<std::string> tables(distinct.begin(), distinct.end());
  std::string probe;
  for (const auto& t : tables) probe += "INFO FOR TABLE " + t + ";\n";
  auto answer = co_await db::run_schema_sql_checked(client, probe);
  std::optional<std::string> text;
  // On failure text stays empty, which judge_plan_additive turns into a finding for each
  // definition.
  if (answer) {
    text = std::move(*answer);
  } else {
    std::cerr << "schema-guard: live schema probe failed (fail-closed): " << answer.error().text() << "\n";
  }
  co_return judge_plan_additive(std::move(plan), text, tables);
}

}  // namespace kavro::schema_apply
