/*
 * Reads the .surql files in the admin folder beside the schema folder, checks them against the
 * shipped definitions and turns them into override records; merge_admin_override separately builds
 * the final statement for a permission override. check_admin_override_markers wraps
 * read_admin_overrides, which lexes a file into spans, turns its marker comments into targets,
 * splits the comment-free text into statements and pairs the two lists by position. Problems are
 * gathered as texts across files, and a single one withholds the whole result. The clause checks
 * and the merge both rest on top_level_word_offsets, whose offsets hold only for the exact text
 * they were taken from.
 */
#include "schema_guard/admin_override.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "schema_guard/comment_rule.hpp"
#include "schema_guard/define_only.hpp"
#include "schema_guard/detail/text.hpp"
#include "schema_guard/source_walk.hpp"
#include "schema_guard/surql_lexer.hpp"

namespace kavro::schema_guard {
namespace stdfs = std::filesystem;

namespace {

// The search for this phrase is case-sensitive. A comment that spells it in lower case stays an
// ordinary comment, and the statement it was meant for then fails the count of markers against
// statements.
constexpr std::string_view kMarker = "KAVRO ADMIN OVERRIDE";

// The comparison with the trimmed text refuses a word that has white space around it, which the
// word count alone would let through, so callers trim before they ask.
bool one_word(std::string_view s) { return !s.empty() && detail::split_ws(s).size() == 1 && detail::trim(s) == s; }

std::string object_label(const DdlHead& head) {
  std::string label = fmt::format("{} {}", head.kind, head.name);
  if (head.table) label += fmt::format(" ON {}", *head.table);
  return label;
}

// The target of a marker comment, or the message that refuses it.
std::expected<OverrideTarget, std::string> parse_marker(std::string_view comment) {
  // The caller selects comments by content alone, so a block comment that holds the phrase arrives
  // here and is refused with a message instead of being ignored.
  if (!comment.starts_with("--")) return std::unexpected(fmt::format("the {} line must be a `--` comment", kMarker));
  const std::string_view after = detail::trim(comment.substr(2));
  if (!after.starts_with(kMarker))
    return std::unexpected(fmt::format("the {} line must start with that phrase", kMarker));
  const std::string_view rest = detail::trim(after.substr(kMarker.size()));
  OverrideTarget target;
  // The numbers given to substr are the keyword lengths with their space: 9 for `function `, 6 for
  // `event `, 11 for `permission `. Because rest is already trimmed, a bare `function` has no
  // space left to match and falls through to the message about kinds.
  if (rest.starts_with("function ")) {
    const std::string_view name = detail::trim(rest.substr(9));
    if (!one_word(name)) return std::unexpected("a function override names one function, such as fn::mcp_use_askers");
    target.kind = OverrideTargetKind::kFunction;
    target.name = std::string(name);
    return target;
  }
  if (rest.starts_with("event ")) {
    // For `event on_save ON person` the split sees `on_save ON person` and yields the name on_save
    // and the table person.
    auto pair = split_name_on_table(detail::trim(rest.substr(6)));
    if (!pair) return std::unexpected("an event override is written `event <name> ON <table>`");
    target.kind = OverrideTargetKind::kEvent;
    target.name = pair->first;
    target.table = pair->second;
    return target;
  }
  if (rest.starts_with("permission ")) {
    const std::string_view sub = detail::trim(rest.substr(11));
    if (sub.starts_with("table ")) {
      const std::string_view name = detail::trim(sub.substr(6));
      if (!one_word(name)) return std::unexpected("a table permission override names one table");
      target.kind = OverrideTargetKind::kPermissionTable;
      target.name = std::string(name);
      return target;
    }
    if (sub.starts_with("field ")) {
      auto pair = split_name_on_table(detail::trim(sub.substr(6)));
      if (!pair) return std::unexpected("a field permission override is written `permission field <name> ON <table>`");
      target.kind = OverrideTargetKind::kPermissionField;
      target.name = pair->first;
      target.table = pair->second;
      return target;
    }
  }
  return std::unexpected(fmt::format("the {} kind is function, event, or permission", kMarker));
}

bool matches_target(const OverrideTarget& t, const DdlHead& h) {
  // Both tables are optional values, so this equality already demands that the two sides name the
  // same table or that neither names one. The cases below add which of the two forms the kind
  // requires.
  const bool name_ok = h.name == t.name && h.table == t.table;
  switch (t.kind) {
    case OverrideTargetKind::kFunction:
      return h.kind == "function" && !h.table && name_ok;
    case OverrideTargetKind::kEvent:
      return h.kind == "event" && h.table && name_ok;
    case OverrideTargetKind::kPermissionTable:
      return h.kind == "table" && !h.table && name_ok;
    case OverrideTargetKind::kPermissionField:
      return h.kind == "field" && h.table && name_ok;
  }
  return false;
}

// Returns an index into `words`, not a byte offset, so that merge_admin_override can also look up
// `exists` two entries further on. The three words must be neighbours in the list.
std::optional<std::size_t> if_not_exists_at(const std::vector<WordOffset>& words) {
  if (words.size() <= 2) return std::nullopt;
  for (std::size_t i = 0; i + 2 < words.size(); ++i) {
    if (words[i].word == "if" && words[i + 1].word == "not" && words[i + 2].word == "exists") return i;
  }
  return std::nullopt;
}

// End of the first closed quoted span that starts at or after `from`.
std::optional<std::size_t> closed_quote_end_after(std::string_view text, std::size_t from) {
  // An unclosed string is passed over, so a caller gets an end it can slice to or no value at all.
  for (const auto& s : surql_spans(text)) {
    if (s.kind == SpanKind::kQuoted && s.closed && s.start >= from) return s.end;
  }
  return std::nullopt;
}

// The pointer refers into `words` and is valid only while that vector is alive and unchanged.
// `after` is inclusive, so a search beyond a word already found starts at its offset plus one.
const WordOffset* first_word(const std::vector<WordOffset>& words, std::string_view w, std::size_t after = 0) {
  for (const auto& x : words) {
    if (x.word == w && x.offset >= after) return &x;
  }
  return nullptr;
}

}  // namespace

// These labels go into the refusal messages. parse_marker sets a table for event and field
// targets, so the empty fallback matters only for a target built elsewhere.
std::string override_target_label(const OverrideTarget& target) {
  switch (target.kind) {
    case OverrideTargetKind::kFunction:
      return "function " + target.name;
    case OverrideTargetKind::kEvent:
      return fmt::format("event {} ON {}", target.name, target.table.value_or(""));
    case OverrideTargetKind::kPermissionTable:
      return "permission table " + target.name;
    case OverrideTargetKind::kPermissionField:
      return fmt::format("permission field {} ON {}", target.name, target.table.value_or(""));
  }
  return {};
}

std::optional<std::pair<std::string, std::string>> split_name_on_table(std::string_view text) {
  const std::string lower = detail::ascii_lower(text);
  // The search runs on the lower-case copy but the slices come from the original text, which keeps
  // the written case and relies on lowering leaving every byte in its place. In `age ON person`
  // the match is at 3, so the name is bytes 0 to 3 and the table starts at 3 + 4 = 7. The pattern
  // holds plain spaces, so a tab beside ON does not match.
  const std::size_t at = lower.find(" on ");
  if (at == std::string::npos) return std::nullopt;
  const std::string_view name = detail::trim(text.substr(0, at));
  const std::string_view table = detail::trim(text.substr(at + 4));
  // With a second ON, as in `a ON b ON c`, the table part becomes `b ON c` and is refused here as
  // more than one word.
  if (!one_word(name) || !one_word(table)) return std::nullopt;
  return std::make_pair(std::string(name), std::string(table));
}

std::vector<WordOffset> top_level_word_offsets(std::string_view statement) {
  std::vector<WordOffset> out;
  // The depth lives outside the span loop because a string or comment splits the code around it
  // into separate spans, and a bracket opened in one span may close in a later one.
  std::size_t depth = 0;
  for (const auto& s : surql_spans(statement)) {
    if (s.kind != SpanKind::kCode) continue;
    std::size_t i = s.start;
    while (i < s.end) {
      const char c = statement[i];
      if (c == '(' || c == '[' || c == '{') {
        ++depth;
        ++i;
      } else if (c == ')' || c == ']' || c == '}') {
        // A stray closing bracket leaves the depth at 0. Without this test the unsigned value
        // would wrap and hide the rest of the statement.
        if (depth > 0) --depth;
        ++i;
      } else if (depth == 0 && detail::is_ascii_alpha(c)) {
        std::size_t j = i;
        while (j < s.end && detail::is_word_char(statement[j])) ++j;
        out.push_back({i, detail::ascii_lower(statement.substr(i, j - i))});
        i = j;
      } else {
        ++i;
      }
    }
  }
  return out;
}

std::expected<PermissionOverride, std::string> parse_permission_override(std::string_view statement) {
  // Clause words that may not stand before PERMISSIONS. The merge takes just the PERMISSIONS and
  // COMMENT clauses from the override, so another clause written here would otherwise be dropped
  // without a message.
  static constexpr std::string_view kRestated[] = {"as",        "type",       "drop",       "value",
                                                   "assert",    "default",    "readonly",   "flexible",
                                                   "reference", "schemafull", "schemaless", "changefeed"};
  const auto words = top_level_word_offsets(statement);
  const WordOffset* perms = first_word(words, "permissions");
  if (!perms) return std::unexpected("a permission override must contain PERMISSIONS");
  const WordOffset* comment = first_word(words, "comment");
  if (!comment) return std::unexpected("a permission override needs a COMMENT clause");
  for (const auto& w : words) {
    // The words are in ascending order of offset, so the first one at or past PERMISSIONS ends the
    // check.
    if (w.offset >= perms->offset) break;
    for (auto r : kRestated) {
      if (w.word == r) {
        return std::unexpected("a permission override restates only PERMISSIONS. The shipped clauses stay in place");
      }
    }
  }
  std::string_view perm_clause;
  // The two clauses may come in either order. If COMMENT is second, the permissions end where it
  // begins; if it is first, they run to the end of the statement, and the closing semicolons must
  // go because the merge appends COMMENT after this text.
  if (comment->offset > perms->offset) {
    perm_clause = statement.substr(perms->offset, comment->offset - perms->offset);
  } else {
    perm_clause = detail::trim_end(statement.substr(perms->offset));
    while (perm_clause.ends_with(';')) perm_clause.remove_suffix(1);
  }
  // The COMMENT clause is cut at the end of its string, so text behind it is not carried along.
  // With COMMENT at 50 and a string spanning 58 to 70, the slice is 20 bytes long.
  const auto quote_end = closed_quote_end_after(statement, comment->offset);
  if (!quote_end) return std::unexpected("the COMMENT clause is not a string");
  PermissionOverride out{detail::normalize_ws(perm_clause),
                         detail::normalize_ws(statement.substr(comment->offset, *quote_end - comment->offset))};
  if (out.permissions.empty() || out.comment.empty()) {
    return std::unexpected("a permission override needs PERMISSIONS and COMMENT");
  }
  return out;
}

// Works by cutting byte ranges out of the shipped text and then appending the new clauses. `DEFINE
// FIELD age ON person TYPE int PERMISSIONS FULL` with the override clauses P and C becomes `DEFINE
// FIELD OVERWRITE age ON person TYPE int P C;`.
std::string merge_admin_override(std::string_view shipped, std::string_view permissions, std::string_view comment) {
  // Comments must go before the text is joined into one line, as a `--` comment left in place
  // would swallow what follows it.
  std::string body_text = strip_surql_comments_spaced(shipped);
  std::string_view body = detail::trim(body_text);
  while (body.ends_with(';')) body.remove_suffix(1);
  body = detail::trim(body);
  // These offsets index `body`, so `copy` below has to start as the same bytes.
  const auto words = top_level_word_offsets(body);

  std::vector<ByteRange> cuts;
  if (const WordOffset* p = first_word(words, "permissions")) {
    const WordOffset* c = first_word(words, "comment", p->offset + 1);
    // When COMMENT follows, the cut stops there and leaves that clause to its own cut; otherwise
    // it takes everything up to the end of the body.
    cuts.push_back({p->offset, c ? c->offset : body.size()});
  }
  if (const WordOffset* c = first_word(words, "comment")) {
    cuts.push_back({c->offset, closed_quote_end_after(body, c->offset).value_or(body.size())});
  }
  // The added 6 is the length of `exists`, which puts the end of the cut just behind that word.
  if (auto i = if_not_exists_at(words)) cuts.push_back({words[*i].offset, words[*i + 2].offset + 6});
  std::sort(cuts.begin(), cuts.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });

  std::string copy(body);
  // Cutting from the last range to the first keeps the offsets of the earlier ranges valid. Each
  // range leaves one space behind so that the words on its two sides do not run together, and
  // normalize_ws tidies the extra spaces afterwards.
  for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) {
    if (it->start >= copy.size()) {
      copy = copy.substr(0, it->start < copy.size() ? it->start : copy.size()) + " ";
      continue;
    }
    // Ranges can overlap when COMMENT comes first and has no closed string: its cut then reaches
    // the end of the body, and the PERMISSIONS cut, applied earlier, has already shortened the
    // copy. The rest of the copy is dropped in that case.
    if (it->end > copy.size()) {
      copy = copy.substr(0, it->start) + " ";
    } else {
      copy.replace(it->start, it->end - it->start, " ");
    }
  }
  std::string result = detail::normalize_ws(copy);
  // The cuts moved the text, so the words are scanned afresh before the insertion point is chosen.
  const auto result_words = top_level_word_offsets(result);
  const bool has_overwrite =
      std::any_of(result_words.begin(), result_words.end(), [](const WordOffset& w) { return w.word == "overwrite"; });
  if (!has_overwrite && result_words.size() >= 2) {
    // The second word is the kind, and OVERWRITE goes directly behind it. In `DEFINE FIELD age`
    // the kind starts at 7 and ends at 12, which gives `DEFINE FIELD OVERWRITE age`.
    const auto& kind = result_words[1];
    std::size_t kind_end = kind.offset;
    while (kind_end < result.size() && detail::is_word_char(result[kind_end])) ++kind_end;
    result.insert(kind_end, " OVERWRITE");
    result = detail::normalize_ws(result);
  }
  return fmt::format("{} {} {};", result, permissions, comment);
}

// Translates the walk's failure codes into one text, which read_admin_overrides reports as its
// single offender. A failed walk discards the paths gathered so far.
std::expected<std::vector<stdfs::path>, std::string> collect_admin_sources(const stdfs::path& admin_dir) {
  std::vector<stdfs::path> out;
  auto walked = walk_surql_files(admin_dir, out);
  if (walked) return out;
  const WalkError& e = walked.error();
  switch (e.what) {
    case WalkFailure::kOpen:
    case WalkFailure::kEntry:
      return std::unexpected("database/admin could not be read");
    case WalkFailure::kNotUtf8:
      return std::unexpected("database/admin has a path that is not UTF-8");
    case WalkFailure::kStatus:
      return std::unexpected(e.where.string() + ": the file could not be read");
    case WalkFailure::kLink: {
      const std::string last = e.where.has_filename() ? e.where.filename().string() : std::string("admin");
      return std::unexpected(last + ": an admin override file cannot be a symlink");
    }
  }
  return std::unexpected("database/admin could not be read");
}

std::vector<stdfs::path> collect_managed_sources(const stdfs::path& schema_dir) {
  // A tree the walk refuses gives no shipped definitions, so every override
  // is refused; the guard's entry reports the walk's own halt first.
  std::vector<stdfs::path> files;
  if (!walk_surql_files(schema_dir, files)) return {};
  std::vector<stdfs::path> out;
  for (auto& file : files) {
    // Extension files are left out, so an object defined under the extension folder does not count
    // as shipped and cannot be the target of an override.
    if (!is_extension_area_path(relative_display(file, schema_dir))) out.push_back(std::move(file));
  }
  sort_path_order(out);
  return out;
}

// Faults of the folder itself return at once with one text. Faults inside the files are collected,
// so one run reports them together.
std::expected<std::vector<AdminOverrideFile>, std::vector<std::string>> read_admin_overrides(
    const stdfs::path& schema_dir) {
  std::vector<AdminOverrideFile> result;
  const auto database_dir = parent_folder(schema_dir);
  if (!database_dir) return result;
  const stdfs::path admin = *database_dir / "admin";
  std::error_code ec;
  const auto admin_status = stdfs::status(admin, ec);
  if (ec || !stdfs::exists(admin_status)) return result;
  // stdfs::status above follows links and describes the target, so the link itself has to be asked
  // about with symlink_status. This must come before the directory test, which a link to a folder
  // would pass.
  if (stdfs::is_symlink(stdfs::symlink_status(admin, ec))) {
    return std::unexpected(std::vector<std::string>{"database/admin is a symbolic link"});
  }
  if (!stdfs::is_directory(admin, ec))
    return std::unexpected(std::vector<std::string>{"database/admin is not a directory"});
  auto sources = collect_admin_sources(admin);
  if (!sources) return std::unexpected(std::vector<std::string>{sources.error()});
  sort_path_order(*sources);

  // Identities of the objects the managed sources define, looked up below for each override. A
  // file that cannot be read adds nothing, so an override of an object defined only there is
  // refused.
  std::set<DdlIdentity> shipped;
  for (const auto& file : collect_managed_sources(schema_dir)) {
    auto text = read_utf8_file(file);
    if (!text) continue;
    for (const auto& h : parse_ddl_heads(*text)) {
      if (h.parsed && h.verb == DdlVerb::kDefine) shipped.insert(identity_of(h));
    }
  }

  std::vector<std::string> offenders;
  // Maps an object to the display path of the file that declared it first, for the message about a
  // second declaration.
  std::map<DdlIdentity, std::string> declared;
  for (const auto& file : *sources) {
    const std::string display = "database/admin/" + relative_display(file, admin);
    auto text = read_utf8_file(file);
    if (!text) {
      offenders.push_back(display + ": the file could not be read");
      continue;
    }
    // Where strings, comments and brackets begin depends on how a slash is read, so this check
    // comes before the spans of the file are used for markers.
    if (const auto unclear = first_unclear_slash(*text)) {
      offenders.push_back(fmt::format(
          "{}:{}: this '/' may open a regular expression or divide; the guard refuses a reading it cannot be sure of",
          display, line_of(*text, *unclear)));
      continue;
    }
    // Marker lines: comments at bracket depth 0 that mention the phrase.
    std::vector<OverrideTarget> targets;
    std::optional<std::string> malformed;
    // Carried across spans, so that a comment inside a function body or other brackets is not
    // taken for a marker.
    std::size_t depth = 0;
    for (const auto& s : surql_spans(*text)) {
      if (s.kind == SpanKind::kCode) {
        for (std::size_t i = s.start; i < s.end; ++i) {
          const char c = (*text)[i];
          if (c == '(' || c == '[' || c == '{') ++depth;
          if ((c == ')' || c == ']' || c == '}') && depth > 0) --depth;
        }
        continue;
      }
      if (s.kind != SpanKind::kComment || depth != 0) continue;
      const std::string_view comment = detail::trim(std::string_view(*text).substr(s.start, s.end - s.start));
      // The phrase may stand anywhere in the comment to be picked up here, while parse_marker
      // wants it directly after the dashes. A remark that merely mentions it is therefore refused
      // as malformed.
      if (comment.find(kMarker) == std::string_view::npos) continue;
      auto target = parse_marker(comment);
      if (!target) {
        malformed = target.error();
        break;
      }
      targets.push_back(std::move(*target));
    }
    if (malformed) {
      offenders.push_back(fmt::format("{}: {}", display, *malformed));
      continue;
    }
    const std::string stripped = strip_surql_comments_spaced(*text);
    const auto statements = split_ddl_statements(stripped);
    // targets[i] is matched with statements[i] below, so the lists must be equally long before any
    // index is used. Two markers over three statements refuse the file.
    if (statements.size() != targets.size()) {
      offenders.push_back(
          fmt::format("{}: each statement needs one -- {} line, and that line needs one statement", display, kMarker));
      continue;
    }
    AdminOverrideFile entry{display, {}};
    bool source_ok = true;
    for (std::size_t i = 0; i < statements.size(); ++i) {
      const auto& target = targets[i];
      const std::string& statement = statements[i];
      const std::string label = override_target_label(target);
      // Records the problem and marks the file as failed, while the loop goes on with the next
      // statement so that its problems are listed too.
      auto fail = [&](std::string message) {
        offenders.push_back(fmt::format("{}: {}", display, message));
        source_ok = false;
      };
      const auto heads = parse_ddl_heads(statement);
      if (heads.empty() || !heads.front().parsed) {
        fail("a statement could not be read as DEFINE of a function, event, table, or field");
        continue;
      }
      // The first head stands for the statement; it is what gets compared with the marker and
      // looked up among the shipped definitions.
      const DdlHead& head = heads.front();
      if (head.verb != DdlVerb::kDefine || !head.overwrite) {
        fail(label + " must be DEFINE OVERWRITE");
        continue;
      }
      if (!matches_target(target, head)) {
        fail("the declaration does not match " + object_label(head));
        continue;
      }
      // An override may replace an object but not add one, so the identity must already be in the
      // shipped set.
      if (!shipped.contains(identity_of(head))) {
        fail(object_label(head) + " is not a shipped definition. A new object belongs under 900_extension/");
        continue;
      }
      // Uses the same finder as the comment rule, so both agree on what counts as a COMMENT
      // clause.
      if (!find_uncommented_defines(statement).empty()) {
        fail(label + " needs a COMMENT clause");
        continue;
      }
      if (if_not_exists_at(top_level_word_offsets(statement))) {
        fail("IF NOT EXISTS does not replace a shipped definition; use OVERWRITE");
        continue;
      }
      AdminOverride ov;
      ov.head = identity_of(head);
      // Permission overrides keep just their two clauses, to be merged onto the shipped statement.
      // Function and event overrides keep the whole statement, marked by `replace`.
      if (target.kind == OverrideTargetKind::kPermissionTable || target.kind == OverrideTargetKind::kPermissionField) {
        auto perms = parse_permission_override(statement);
        if (!perms) {
          fail(perms.error());
          continue;
        }
        ov.permissions = std::move(perms->permissions);
        ov.comment = std::move(perms->comment);
      } else {
        ov.replace = true;
        ov.statement = std::string(detail::trim(statement));
        // The splitter's statements come without a terminator, and the test keeps a statement from
        // getting two.
        if (!ov.statement.ends_with(';')) ov.statement += ';';
      }
      entry.overrides.push_back(std::move(ov));
    }
    // A file with a failed statement is left out of `declared`, so duplicates are looked for among
    // the files that passed the checks above.
    if (!source_ok) continue;
    for (const auto& ov : entry.overrides) {
      // emplace leaves an existing entry untouched, so `it` points to the first declaration. If
      // a.surql and b.surql both restate one function, the offender is b.surql and the message
      // names a.surql. The same test catches a repeat within one file.
      const auto [it, inserted] = declared.emplace(ov.head, display);
      if (!inserted) {
        std::string object = fmt::format("{} {}", ov.head.kind, ov.head.name);
        if (ov.head.table) object += " ON " + *ov.head.table;
        offenders.push_back(fmt::format("{}: {} is also declared in {}", display, object, it->second));
      }
    }
    result.push_back(std::move(entry));
  }
  // Nothing is returned in part: one offender in one file also withholds the overrides of the
  // files that passed.
  if (!offenders.empty()) return std::unexpected(std::move(offenders));
  return result;
}

// Adds the halt heading and code to the offender texts, one bullet per text in the order they were
// found. Without offenders the files pass through unchanged.
std::expected<std::vector<AdminOverrideFile>, Halt> check_admin_override_markers(const stdfs::path& schema_dir) {
  auto files = read_admin_overrides(schema_dir);
  if (files) return std::move(*files);
  std::string message =
      "Schema apply halted: an admin override must declare a managed function, event, or permission. The file "
      "belongs in database/admin/. A file under 900_extension/ stays refused.\n";
  for (const auto& o : files.error()) message += fmt::format("  - {}\n", o);
  return std::unexpected(Halt::coded(kExtensionAreaHaltCode, std::move(message)));
}

// Uses the same file set as the shipped check in read_admin_overrides. More than one statement may
// match, and the caller gets them in order; an unreadable file or a missing folder contributes
// none.
std::vector<std::string> find_shipped_definitions(const stdfs::path& schema_dir, const DdlIdentity& head) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!stdfs::is_directory(schema_dir, ec)) return out;
  for (const auto& file : collect_managed_sources(schema_dir)) {
    auto text = read_utf8_file(file);
    if (!text) continue;
    for (const auto& statement : split_ddl_statements(strip_surql_comments_spaced(*text))) {
      const auto heads = parse_ddl_heads(statement);
      if (heads.empty()) continue;
      const auto& h = heads.front();
      // The identity has to match in full, so an event of the same name on another table is not
      // returned.
      if (h.parsed && h.verb == DdlVerb::kDefine && identity_of(h) == head) out.push_back(statement);
    }
  }
  return out;
}

}  // namespace kavro::schema_guard
