/*
 * Cuts a source into top-level statements and reads just enough of each to know its verb, kind,
 * name and target. Comments are stripped first, then the statements are taken in source order,
 * with LET bindings collected on the way so that later names can use them. A statement that begins
 * with a verb but cannot be read further becomes an unparsed head instead of vanishing.
 */
#include "schema_guard/ddl_head.hpp"

#include "schema_guard/ddl_name.hpp"
#include "schema_guard/detail/text.hpp"
#include "schema_guard/surql_lexer.hpp"

namespace kavro::schema_guard {
namespace {

// What follows the name: kNone never looks for ON, kRequired leaves the head unparsed without it,
// and kOptional accepts its absence with an empty table.
enum class TargetRule { kNone, kRequired, kOptional };

struct KindRule {
  std::string_view kind;
  TargetRule target;
};

// Matched exactly against the lowercased kind word. Apart from param and function, which have
// their own branches, a kind not listed here yields an unparsed head.
constexpr KindRule kNamedKinds[] = {
    {"table", TargetRule::kNone},     {"api", TargetRule::kNone},       {"model", TargetRule::kNone},
    {"bucket", TargetRule::kNone},    {"config", TargetRule::kNone},    {"analyzer", TargetRule::kNone},
    {"sequence", TargetRule::kNone},  {"field", TargetRule::kRequired}, {"event", TargetRule::kRequired},
    {"index", TargetRule::kRequired}, {"user", TargetRule::kOptional},  {"access", TargetRule::kOptional},
};

// Kind, name and table stay empty even when some were already read, so callers must test `parsed`
// before using them.
DdlHead unparsed(DdlVerb verb, std::string_view statement) {
  DdlHead head;
  head.verb = verb;
  head.parsed = false;
  head.statement = std::string(detail::trim(statement));
  return head;
}

}  // namespace

std::string_view verb_word(DdlVerb verb) {
  switch (verb) {
    case DdlVerb::kDefine:
      return "DEFINE";
    case DdlVerb::kAlter:
      return "ALTER";
    case DdlVerb::kRemove:
      return "REMOVE";
  }
  return "DEFINE";
}

std::vector<ByteRange> split_ddl_statement_ranges(std::string_view text) {
  std::vector<ByteRange> out;
  auto push = [&](std::size_t from, std::size_t to) {
    const std::string_view piece = text.substr(from, to - from);
    const std::string_view trimmed = detail::trim(piece);
    if (trimmed.empty()) return;
    // The trimmed view points into the piece, so the pointer difference is the count of leading
    // blanks. For "a ; b" the second piece starts at 3, has one blank, and gives the range 4 to 5.
    const std::size_t start = from + static_cast<std::size_t>(trimmed.data() - piece.data());
    out.push_back({start, start + trimmed.size()});
  };
  std::size_t depth = 0;
  std::size_t cut = 0;
  for (const auto& s : surql_spans(text)) {
    // Quoted text and other non-code spans are passed over, so a ';' or brace inside a string
    // neither cuts nor nests.
    if (s.kind != SpanKind::kCode) continue;
    for (std::size_t i = s.start; i < s.end; ++i) {
      const char c = text[i];
      if (c == '{') {
        ++depth;
      } else if (c == '}') {
        // A stray '}' is ignored; decrementing an unsigned zero would wrap, and no later ';' would
        // then cut.
        if (depth > 0) --depth;
      } else if (c == ';' && depth == 0) {
        push(cut, i);
        cut = i + 1;
      }
    }
  }
  // The last statement may lack its ';'.
  push(cut, text.size());
  return out;
}

std::vector<std::string> split_ddl_statements(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& r : split_ddl_statement_ranges(text)) out.emplace_back(text.substr(r.start, r.end - r.start));
  return out;
}

bool parse_let_binding(std::string_view statement, LetBindings& lets) {
  DdlCursor cur(statement);
  if (!cur.keyword("LET")) return false;
  cur.skip_ws();
  if (cur.peek() != '$') return false;
  cur.advance(1);
  const std::string_view word = cur.word();
  if (word.empty()) return false;
  const std::string variable = "$" + std::string(word);
  cur.skip_ws();
  std::optional<std::string> value;
  if (cur.peek() == '=' && !cur.rest().starts_with("==")) {
    cur.advance(1);
    // Earlier bindings apply here too: after `LET $a = 'us'`, `LET $b = $a + 'er'` binds $b to
    // user.
    value = parse_ddl_name(cur, lets);
    // Anything after the name (a cast, a field access) makes another value.
    cur.skip_ws();
    if (!cur.at_end()) value.reset();
  }
  // An unreadable value is stored as none, replacing any earlier one. Keeping the old value would
  // let a later head resolve to a name the variable no longer holds.
  lets.insert_or_assign(variable, std::move(value));
  return true;
}

std::optional<DdlHead> parse_ddl_statement(std::string_view statement, const LetBindings& lets) {
  DdlCursor cur(statement);
  DdlVerb verb;
  if (cur.keyword("DEFINE")) {
    verb = DdlVerb::kDefine;
  } else if (cur.keyword("ALTER")) {
    verb = DdlVerb::kAlter;
  } else if (cur.keyword("REMOVE")) {
    verb = DdlVerb::kRemove;
  } else {
    return std::nullopt;
  }
  cur.skip_ws();
  const std::string_view kind_word = cur.word();
  if (kind_word.empty()) return unparsed(verb, statement);
  DdlHead head;
  head.verb = verb;
  head.kind = detail::ascii_lower(kind_word);
  // Takes the modifier words in whatever order they come; only OVERWRITE leaves a trace in the
  // head.
  while (true) {
    if (cur.keyword("OVERWRITE")) {
      head.overwrite = true;
    } else if (!(cur.keyword("IF") || cur.keyword("NOT") || cur.keyword("EXISTS"))) {
      break;
    }
  }

  // TB is the database's short form of TABLE.
  if (head.kind == "tb") head.kind = "table";

  // The name is stored with its '$', whether written bare or quoted. A quoted path holding "::" is
  // refused.
  if (head.kind == "param") {
    cur.skip_ws();
    if (cur.peek() != '$') return unparsed(verb, statement);
    cur.advance(1);
    if (cur.peek() == '`' || cur.rest().starts_with("\xE2\x9F\xA8")) {
      auto quoted = parse_ident_path(cur);
      if (!quoted || quoted->find("::") != std::string::npos) return unparsed(verb, statement);
      head.name = "$" + *quoted;
    } else {
      const std::string_view word = cur.word();
      if (word.empty()) return unparsed(verb, statement);
      head.name = "$" + std::string(word);
    }
    if (!at_name_end(cur)) return unparsed(verb, statement);
  } else if (head.kind == "function") {
    auto name = parse_function_name(cur);
    if (!name) return unparsed(verb, statement);
    cur.skip_ws();
    // REMOVE FUNCTION names it without a parameter list.
    if (cur.peek() != '(' && !(verb == DdlVerb::kRemove && at_name_end(cur))) return unparsed(verb, statement);
    head.name = std::move(*name);
  } else {
    const KindRule* rule = nullptr;
    for (const auto& r : kNamedKinds) {
      if (r.kind == head.kind) rule = &r;
    }
    if (rule == nullptr) return unparsed(verb, statement);
    // For `DEFINE FIELD age ON TABLE person TYPE int` this reads age, the ON branch below reads
    // person, and the rest is ignored.
    auto name = parse_ddl_name(cur, lets);
    if (!name || !at_name_end(cur)) return unparsed(verb, statement);
    head.name = std::move(*name);
    if (rule->target == TargetRule::kRequired) {
      if (!cur.keyword("ON")) return unparsed(verb, statement);
      (void)(cur.keyword("TABLE") || cur.keyword("TB"));
      auto table = parse_ddl_name(cur, lets);
      if (!table || !at_name_end(cur)) return unparsed(verb, statement);
      head.table = std::move(*table);
    } else if (rule->target == TargetRule::kOptional && cur.keyword("ON")) {
      // The level word is read like any other name and keeps its case, so callers compare it
      // without regard to case.
      auto target = parse_ddl_name(cur, lets);
      if (!target || !at_name_end(cur)) return unparsed(verb, statement);
      head.table = std::move(*target);
    }
  }
  head.parsed = true;
  return head;
}

namespace {

template <typename Visit>
void for_each_head(std::string_view source, Visit&& visit) {
  // Owns the stripped text that the statement views point into. Those views end with this call, so
  // a visitor must copy what it keeps.
  const std::string text = strip_surql_comments_spaced(source);
  LetBindings lets;
  for (const auto& range : split_ddl_statement_ranges(text)) {
    const std::string_view statement = std::string_view(text).substr(range.start, range.end - range.start);
    // Bindings take effect in source order: a head sees only the LET statements above it, and only
    // those at the top level.
    if (parse_let_binding(statement, lets)) continue;
    if (auto head = parse_ddl_statement(statement, lets)) visit(std::move(*head), statement);
  }
}

}  // namespace

std::vector<DdlHead> parse_ddl_heads(std::string_view source) {
  std::vector<DdlHead> heads;
  for_each_head(source, [&](DdlHead head, std::string_view) { heads.push_back(std::move(head)); });
  return heads;
}

std::vector<DdlDefinition> ddl_definitions_with_statements(std::string_view source) {
  std::vector<DdlDefinition> out;
  for_each_head(source, [&](DdlHead head, std::string_view statement) {
    // ALTER and REMOVE are passed over, so a REMOVE does not take an earlier definition out of the
    // result.
    if (!head.parsed || head.verb != DdlVerb::kDefine) return;
    for (auto& existing : out) {
      // The table is part of the match: field name on person and field name on company stay two
      // entries.
      if (existing.kind == head.kind && existing.name == head.name && existing.table == head.table) {
        existing.statement = std::string(statement);
        return;
      }
    }
    out.push_back({std::move(head.kind), std::move(head.name), std::move(head.table), std::string(statement)});
  });
  return out;
}

// Meant for parsed heads: unparsed ones all share the same empty identity and would compare equal.
DdlIdentity identity_of(const DdlHead& head) { return {head.kind, head.name, head.table}; }

}  // namespace kavro::schema_guard
