/*
 * Finds out whether required fields about to be defined would strand existing rows, and turns the
 * answer into a verdict. Candidates come from the files the dry run lists; those whose table is
 * not live are left out, and the rest become one query with a marked RETURN statement each. A
 * candidate's index in the collected list is its number throughout: it goes into the marker, comes
 * back with the parsed count and selects the table, field and file for the halt text.
 */
#include "schema_apply/stranding_probe.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "db/restore_missing.hpp"
#include "db/schema.hpp"
#include "json/reader.hpp"
#include "schema_apply/detail/source_read.hpp"
#include "schema_guard/source_walk.hpp"
#include "schema_guard/surql_scan.hpp"
#include "schema_source/detail/scan_text.hpp"
#include "text/join.hpp"
#include "text/utf8.hpp"

namespace kavro::schema_apply {
namespace asio = boost::asio;
namespace stdfs = std::filesystem;

namespace {

std::string probe_failed(std::string_view error) {
  return fmt::format("schema apply: the stranding probe failed ({}). Apply stopped before schema sync.", error);
}

}  // namespace

std::expected<std::vector<std::pair<schema_source::StrandingCandidate, std::string>>, std::string>
collect_stranding_candidates(std::string_view dry_run_dir, std::string_view dry_run_out) {
  std::vector<std::pair<schema_source::StrandingCandidate, std::string>> out;
  for (const auto& file : schema_guard::dry_run_would_apply_files(dry_run_out)) {
    const stdfs::path p(file);
    // A relative name is resolved against the dry run's directory, while the name as listed is
    // what messages show.
    auto text = detail::read_utf8_file(p.is_absolute() ? p : stdfs::path(dry_run_dir) / p);
    if (!text) {
      return std::unexpected(
          fmt::format("schema apply: the stranding check could not read {} ({}). Apply stopped before the row probe.",
                      file, text.error()));
    }
    auto names = schema_source::stranding_candidate_names(*text);
    if (!names) return std::unexpected(names.error());
    for (auto& c : *names) {
      bool seen = false;
      // Table and joined field path together identify a candidate, so a field defined in two
      // listed files gets one statement and one line in the halt text.
      for (const auto& [earlier, unused] : out) seen = seen || (earlier.table == c.table && earlier.field == c.field);
      if (!seen) out.emplace_back(std::move(c), file);
    }
  }
  return out;
}

std::expected<std::set<std::string>, std::string> live_table_names(std::string_view info_answer) {
  const auto fail = [] {
    return std::unexpected(std::string(
        "schema apply: the stranding probe did not return the live tables. Apply stopped before schema sync."));
  };
  auto parsed = json::read(info_answer);
  if (!parsed || !parsed->is_array() || parsed->items().empty()) return fail();
  const auto& first = parsed->items().front();
  const json::Value* result = first.is_object() ? first.find("result") : nullptr;
  const json::Value* tables = (result != nullptr && result->is_object()) ? result->find("tables") : nullptr;
  // A missing table list is an error and not an empty set, because an empty set would make the
  // caller skip every candidate and report nothing stranded.
  if (tables == nullptr || !tables->is_object()) return fail();
  std::set<std::string> names;
  for (const auto& m : tables->members()) names.insert(m.name);
  return names;
}

std::string field_path_text(const std::vector<schema_source::FieldPathSegment>& segments) {
  std::vector<std::string> parts;
  for (const auto& s : segments) parts.push_back(s.wildcard ? std::string("*") : db::escape_backtick_ident(s.name));
  return text::join(parts, ".");
}

std::string field_missing_chain(const std::vector<schema_source::FieldPathSegment>& segments,
                                std::string_view missing) {
  std::vector<std::string> conditions;
  for (std::size_t n = 1; n < segments.size(); ++n) {
    conditions.push_back(field_path_text({segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(n)}) +
                         " != NONE");
  }
  conditions.push_back(field_path_text(segments) + " = " + std::string(missing));
  return text::join(conditions, " AND ");
}

// Splits the path at its first wildcard and asks whether the array before it has at least one
// element that lacks the field. Leaving the escaping of names aside, a.*.b gives a != NONE AND
// array::len(a[WHERE $this != NONE AND b = NONE]) > 0. What follows the wildcard is handled by
// recursion on a shorter path, which ends when no wildcard is left or nothing follows one.
std::string stranding_condition(const std::vector<schema_source::FieldPathSegment>& segments,
                                std::string_view missing) {
  std::size_t i = 0;
  while (i < segments.size() && !segments[i].wildcard) ++i;
  if (i == segments.size()) return field_missing_chain(segments, missing);
  std::vector<std::string> conditions;
  std::string prefix;
  // A leading wildcard arises in the recursion for nested arrays such as a.*.*, where the element
  // is itself the array and is reached as $this.
  if (i == 0) {
    prefix = "$this";
    conditions.emplace_back("$this != NONE");
  } else {
    // The bound includes i, unlike the loop in field_missing_chain, because the array is a parent
    // of its elements and must be present too.
    for (std::size_t n = 1; n <= i; ++n) {
      conditions.push_back(field_path_text({segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(n)}) +
                           " != NONE");
    }
    prefix = field_path_text({segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(i)});
  }
  const std::vector<schema_source::FieldPathSegment> rest(segments.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                                          segments.end());
  std::string element;
  if (rest.empty()) {
    element = "$this = " + std::string(missing);
  } else if (rest.front().wildcard) {
    // The recursive call opens with its own $this != NONE in this case, so none is added.
    element = stranding_condition(rest, missing);
  } else {
    element = "$this != NONE AND " + stranding_condition(rest, missing);
  }
  conditions.push_back(fmt::format("array::len({}[WHERE {}]) > 0", prefix, element));
  return text::join(conditions, " AND ");
}

std::string stranding_probe_statement(std::size_t number, const schema_source::StrandingCandidate& c) {
  // NULL is a value, not NONE: a row holding it strands just the same unless
  // the field's TYPE admits null.
  const std::string condition = c.admits_null ? stranding_condition(c.segments)
                                              : fmt::format("({}) OR ({})", stranding_condition(c.segments),
                                                            stranding_condition(c.segments, "NULL"));
  return fmt::format(
      "RETURN \"<<STRAND[{}]=\" + type::string((SELECT count() FROM {} WHERE {} GROUP ALL)[0].count ?? 0) + "
      "\">>\";\n",
      number, c.table_ident, condition);
}

std::expected<std::vector<StrandingCount>, std::string> parse_stranding_probe(std::string_view answer, bool failed,
                                                                              const std::vector<std::size_t>& probed) {
  if (failed) return std::unexpected(probe_failed(answer));
  std::vector<StrandingCount> counts;
  for (const auto n : probed) {
    const auto missing = [n] {
      return std::unexpected(fmt::format(
          "schema apply: the stranding probe did not return a row count for candidate {}. Apply stopped before schema "
          "sync.",
          n));
    };
    // The closing bracket is part of the marker, so the search for candidate 1 does not stop at
    // <<STRAND[12]=.
    const auto marker = fmt::format("<<STRAND[{}]=", n);
    const auto at = answer.find(marker);
    if (at == std::string_view::npos) return missing();
    std::size_t p = schema_source::detail::skip_space(answer, at + marker.size());
    // The count may also stand inside an object: { count: 5 } reads as 5, just as a plain 5 does.
    if (p < answer.size() && answer[p] == '{') {
      p = schema_source::detail::skip_space(answer, p + 1);
      if (answer.substr(p, 6) != "count:") return missing();
      p = schema_source::detail::skip_space(answer, p + 6);
    }
    std::uint64_t value = 0;
    std::size_t digits = 0;
    while (p < answer.size() && answer[p] >= '0' && answer[p] <= '9') {
      const auto d = static_cast<std::uint64_t>(answer[p] - '0');
      // Checked before the multiplication, since a wrapped value could come out as 0 and read as
      // no stranded rows. After 1844674407370955161 a digit 5 still fits, while a 6 is refused.
      if (value > (UINT64_MAX - d) / 10) return missing();
      value = value * 10 + d;
      ++digits;
      ++p;
    }
    // Without this, a marker with no number after it would count as zero rows.
    if (digits == 0) return missing();
    counts.push_back({n, value});
  }
  return counts;
}

std::string stranding_halt(const std::vector<StrandingHaltRow>& rows) {
  std::string out =
      "Schema apply halted: it would add required (non-optional) field(s) to table(s) that already hold rows the "
      "field can't satisfy. Those rows would strand \u2014 the next write throws `Couldn't coerce value for field "
      "...: found NONE`. (A `DEFAULT` does not save them; it only fires on CREATE.)\n";
  for (const auto& r : rows) {
    out +=
        fmt::format("  - {}.{} \u2014 {} existing row(s) would strand (from {})\n", r.table, r.field, r.rows, r.file);
  }
  out +=
      "Fix: fill the rows this field cannot accept, then run `kavro apply` again. Use a bounded UPDATE that sets the "
      "field where it is NONE. A `DEFAULT` does not fill rows that already exist. To land the definition first and "
      "fill those rows immediately afterwards, set KAVRO_ALLOW_FIELD_STRANDING=1 for this apply only, then fill the "
      "rows before the next write.\n";
  return out;
}

// The error case comes first, so override_on has no say in it. With stranded rows the override
// changes just the kind; the full halt text is carried either way.
StrandingVerdict stranding_verdict(const std::expected<std::vector<StrandingHaltRow>, std::string>& rows,
                                   bool override_on) {
  if (!rows) return {StrandingVerdict::Kind::kHalted, rows.error()};
  if (rows->empty()) return {StrandingVerdict::Kind::kClear, {}};
  return {override_on ? StrandingVerdict::Kind::kOverridden : StrandingVerdict::Kind::kHalted, stranding_halt(*rows)};
}

asio::awaitable<StrandingVerdict> run_stranding_probe(const db::DbClient& client, std::string_view dry_run_dir,
                                                      std::string_view dry_run_out) {
  const auto verdict = [](std::expected<std::vector<StrandingHaltRow>, std::string> rows) {
    return stranding_verdict(rows, schema_guard::env_flag_is_set(kAllowFieldStranding));
  };
  auto candidates = collect_stranding_candidates(dry_run_dir, dry_run_out);
  if (!candidates) co_return verdict(std::unexpected(candidates.error()));
  if (candidates->empty()) co_return StrandingVerdict{};

  auto info = co_await db::run_schema_sql_checked(client, "INFO FOR DB;");
  if (!info) co_return verdict(std::unexpected(probe_failed(info.error().text())));
  auto live = live_table_names(*info);
  if (!live) co_return verdict(std::unexpected(live.error()));

  std::string query;
  std::vector<std::size_t> probed;
  for (std::size_t n = 0; n < candidates->size(); ++n) {
    const auto& c = (*candidates)[n].first;
    // A table that is not live holds no rows to strand. Its number is skipped and not reused: with
    // candidates 0, 1 and 2 and the table of 1 missing, probed is {0, 2} and counts[1] keeps its
    // 0.
    if (!live->contains(c.table)) continue;
    query += stranding_probe_statement(n, c);
    probed.push_back(n);
  }
  std::vector<std::uint64_t> counts(candidates->size(), 0);
  if (!probed.empty()) {
    auto answer = co_await db::run_schema_sql_checked(client, query);
    // A failed query goes through the parser as well, which wraps the error's text in the probe's
    // own message.
    auto parsed = answer ? parse_stranding_probe(*answer, false, probed)
                         : parse_stranding_probe(answer.error().text(), true, probed);
    if (!parsed) co_return verdict(std::unexpected(parsed.error()));
    for (const auto& c : *parsed) counts[c.candidate] = c.rows;
  }
  std::vector<StrandingHaltRow> rows;
  for (std::size_t n = 0; n < candidates->size(); ++n) {
    if (counts[n] == 0) continue;
    const auto& [c, file] = (*candidates)[n];
    rows.push_back({c.table, c.field, file, counts[n]});
  }
  co_return verdict(std::move(rows));
}

}  // namespace kavro::schema_apply
