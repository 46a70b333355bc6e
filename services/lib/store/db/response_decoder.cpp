/*
 * Turns a SurrealDB answer, from the RPC or the SQL endpoint, into statement results or one error.
 * An answer passes through the HTTP status, the JSON shape and the order of its statements before
 * the statements' own success is judged. Statements that carry bindings are brought to the front
 * first, so that an offset counts them and index offset is the caller's first statement. From
 * there an answer is judged as a whole, one statement at a time, or as a leading group followed by
 * separate statements. The whole-answer check serves the other two as well, so errors are worded
 * and conflicts recognised in one place.
 */
#include "db/response_decoder.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "db/signin.hpp"
#include "db/statement_outcomes.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "text/utf8.hpp"

namespace kavro::db {
namespace {

using error::LibError;

// Longest cause shown after a failed transaction, in characters.
constexpr std::size_t kCauseMaxChars = 240;

// Keeps the line and column of the offending value, so that errors of shape are reported like
// errors of syntax.
LibError json_error(std::string message, const json::Position& at) {
  return LibError(error::JsonError{std::move(message), at.line, at.column});
}

LibError read_error(const json::ReadError& e) { return json_error(e.description, e.position); }

// Reads the known fields and ignores the others. Only status is required; the rest keep their
// defaults when absent.
std::expected<SqlStatement, LibError> to_statement(json::Value v) {
  if (!v.is_object()) {
    return std::unexpected(json_error(
        fmt::format("invalid type: {}, expected struct SqlStatement", json::kind_name(v.kind())), v.position()));
  }
  SqlStatement s;
  // A separate flag is needed because an empty status string would look the same as a missing one.
  bool has_status = false;
  for (auto& m : v.members()) {
    if (m.name == "status") {
      if (!m.value.is_string()) {
        return std::unexpected(json_error(
            fmt::format("invalid type: {}, expected a string", json::kind_name(m.value.kind())), m.value.position()));
      }
      s.status = m.value.as_string();
      has_status = true;
    } else if (m.name == "result") {
      s.result = std::move(m.value);
    } else if (m.name == "kind") {
      // A null kind or details counts as absent, so is_conflict has to deal with one form of "not
      // given".
      if (m.value.is_null()) continue;
      if (!m.value.is_string()) {
        return std::unexpected(json_error(
            fmt::format("invalid type: {}, expected a string", json::kind_name(m.value.kind())), m.value.position()));
      }
      s.kind = m.value.as_string();
    } else if (m.name == "details") {
      if (!m.value.is_null()) s.details = std::move(m.value);
    }
  }
  if (!has_status) return std::unexpected(json_error("missing field `status`", v.position()));
  // The server leaves `result` out for a NONE value (LET, BEGIN, COMMIT,
  // RETURN NONE); it reads as null.
  return s;
}

// The first malformed element fails the whole list, since dropping it would shift the index of
// every statement after it.
std::expected<std::vector<SqlStatement>, LibError> to_statements(json::Value array) {
  if (!array.is_array()) {
    return std::unexpected(json_error(
        fmt::format("invalid type: {}, expected a sequence", json::kind_name(array.kind())), array.position()));
  }
  std::vector<SqlStatement> out;
  out.reserve(array.items().size());
  for (auto& item : array.items()) {
    auto s = to_statement(std::move(item));
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

// Runs before the body is parsed, because the body of an error status need not be JSON; it is
// quoted as it came.
std::optional<LibError> status_error(unsigned status, std::string_view body) {
  if (status >= 200 && status <= 299) return std::nullopt;
  return LibError::db(fmt::format("SurrealDB HTTP {}: {}", status_text(status), body));
}

// Accepts "OK" in any mix of cases and nothing longer.
bool succeeded(const std::string& status) {
  return status.size() == 2 && (status[0] == 'o' || status[0] == 'O') && (status[1] == 'k' || status[1] == 'K');
}

// A write conflict the engine says can be retried. One found as the
// statement's transaction commits carries the kind NotExecuted, and only
// its text tells it apart from a statement that never ran.
bool is_conflict(const SqlStatement& f) {
  // Requires the structured fields as well as the text, so a caller's own error that merely
  // mentions a conflict is not taken for one that can be retried.
  if (f.status != "ERR" || f.kind != "Query" || !f.details || !f.details->is_object()) return false;
  const auto* k = f.details->find("kind");
  if (k == nullptr || !k->is_string()) return false;
  if (k->as_string() == "TransactionConflict") return true;
  if (k->as_string() != "NotExecuted" || !f.result.is_string()) return false;
  const auto& text = f.result.as_string();
  return text.starts_with("Transaction conflict") && text.ends_with("This transaction can be retried");
}

}  // namespace

// A string is returned without JSON quotes, which lets the prefix tests in
// is_transaction_failure_text match its start. Anything else is written as JSON.
std::string statement_error_text(const SqlStatement& s) {
  if (s.result.is_string()) return s.result.as_string();
  return json::write_sorted(s.result);
}

// Recognises messages that say a transaction failed without saying why. A true result tells
// check_statements to look further for the cause, so a message that explains itself does not
// belong in this list.
bool is_transaction_failure_text(std::string_view text) {
  const auto t = text::trim_unicode(text);
  return t.starts_with("The query was not executed due to a failed transaction") ||
         t.starts_with("The query was not executed due to a cancelled transaction") ||
         t.starts_with("Cannot COMMIT:") ||
         t.starts_with("Tried to start a transaction while another transaction was open");
}

// Succeeds when every statement did and index k exists; otherwise it reports the first failure.
// Here k is the index of the first caller statement, with the binding statements before it. On
// success the full list comes back, bindings included.
std::expected<std::vector<SqlStatement>, LibError> check_statements(std::vector<SqlStatement> statements,
                                                                    std::size_t k) {
  const std::size_t n = statements.size();
  if (n == 0) return std::unexpected(LibError::db("SurrealDB returned no statement results"));
  std::size_t a = 0;
  while (a < n && succeeded(statements[a].status)) ++a;
  if (a == n) {
    // With k = 2, three results are enough and two are not: index 2 needs n to be at least 3.
    if (n > k) return statements;
    return std::unexpected(
        LibError::db(fmt::format("SurrealDB returned {} statement results; expected index {}", n, k)));
  }
  const SqlStatement& f = statements[a];
  // A conflict is reported as such when the failing statement is the caller's first and also the
  // last in the answer. With two bindings that means k = 2, a = 2 and n = 3. If more statements
  // follow, the failure takes the ordinary path below.
  if (a == k && n == k + 1 && is_conflict(f)) {
    return std::unexpected(LibError::transaction_conflict(json::write_sorted(f.result)));
  }
  const std::string head = "SurrealDB query error: " + json::write_sorted(f.result);
  // A message that already explains itself is returned at once; only a general transaction failure
  // starts the search below.
  if (!is_transaction_failure_text(statement_error_text(f))) return std::unexpected(LibError::statement_refused(head));
  // In a failed transaction the early statements may just say they were not executed, while the
  // real reason stands further on. The first later failure with a text of its own is taken as the
  // cause.
  for (std::size_t i = a + 1; i < n; ++i) {
    if (succeeded(statements[i].status)) continue;
    std::string cause = statement_error_text(statements[i]);
    if (cause.empty() || is_transaction_failure_text(cause)) continue;
    // The limit counts code points, not bytes, so a cut never splits a character. A cause of 241
    // characters is shown as its first 240 and three dots.
    if (text::code_point_count(cause) > kCauseMaxChars) {
      cause = std::string(text::first_code_points(cause, kCauseMaxChars)) + "...";
    }
    return std::unexpected(LibError::statement_refused(head + "\nCaused by: " + cause));
  }
  return std::unexpected(
      LibError::statement_refused(head + "\nThe database returned no separate cause for this failed transaction."));
}

namespace {

// Whether an RPC error refuses the request whole for what it is or who sent
// it, before any of it ran: a text the database could not parse, parameters
// or a request it found invalid (the front's own refusals of a text among
// them), a method, function or session it does not allow. Any other kind
// (Internal, a query that timed out or was cancelled, an answer that could
// not be written), or none, leaves what ran unknown.
bool refused_before_running(const json::Value& error) {
  const json::Value* kind = error.is_object() ? error.find("kind") : nullptr;
  if (kind == nullptr || !kind->is_string()) return false;
  return kind->as_string() == "Validation" || kind->as_string() == "NotAllowed";
}

// The statements of an answer as the server reports them, none checked.
std::expected<std::vector<SqlStatement>, LibError> rpc_statement_list(unsigned status, std::string_view body) {
  if (auto e = status_error(status, body)) return std::unexpected(std::move(*e));
  auto doc = json::read(body);
  if (!doc) return std::unexpected(read_error(doc.error()));
  if (!doc->is_object()) {
    return std::unexpected(json_error(
        fmt::format("invalid type: {}, expected struct RpcResponse", json::kind_name(doc->kind())), doc->position()));
  }
  // Both pointers lead into doc, which lives until the function returns.
  json::Value* result = nullptr;
  const json::Value* err = nullptr;
  for (auto& m : doc->members()) {
    if (m.name == "result") result = &m.value;
    if (m.name == "error") err = &m.value;
  }
  // The error is looked at before the result, so an answer that carries both is a failure. A null
  // error counts as none.
  if (err != nullptr && !err->is_null()) {
    std::string text = "SurrealDB RPC query error: " + json::write_sorted(*err);
    // The kind of LibError tells the caller whether the request was turned down before it ran or
    // may have taken effect.
    if (refused_before_running(*err)) return std::unexpected(LibError::statement_refused(std::move(text)));
    return std::unexpected(LibError::db(std::move(text)));
  }
  if (result == nullptr || result->is_null()) {
    return std::unexpected(LibError::db(fmt::format("SurrealDB RPC query response had no result: {}", body)));
  }
  return to_statements(std::move(*result));
}

std::expected<std::vector<SqlStatement>, LibError> sql_statement_list(unsigned status, std::string body) {
  if (auto e = status_error(status, body)) return std::unexpected(std::move(*e));
  auto doc = json::read(body);
  if (!doc) return std::unexpected(read_error(doc.error()));
  return to_statements(std::move(*doc));
}

std::expected<std::vector<SqlStatement>, LibError> statement_list(QueryAnswer answer) {
  // Read before the answer's body is moved away, and needed after the list is built.
  const auto at = answer.bindings_at;
  const auto count = answer.bindings;
  auto statements = answer.used_rpc ? rpc_statement_list(answer.status, answer.body)
                                    : sql_statement_list(answer.status, std::move(answer.body));
  // Moves the binding results ahead of the statements that stood before them. With at = 1 and
  // count = 2, the list [BEGIN, b1, b2, x, COMMIT] becomes [b1, b2, BEGIN, x, COMMIT]. An answer
  // too short to hold them all is left as it is, which keeps the iterators in range.
  if (statements && at > 0 && statements->size() >= at + count) {
    const auto first = statements->begin();
    std::rotate(first, first + static_cast<std::ptrdiff_t>(at), first + static_cast<std::ptrdiff_t>(at + count));
    // A binding statement the caller's failed transaction took with it did
    // run: the failure, and its cause, are the caller's statements'.
    for (std::size_t i = 0; i < count; ++i) {
      auto& binding = (*statements)[i];
      if (!succeeded(binding.status) && is_transaction_failure_text(statement_error_text(binding))) {
        // Replaced by a successful null result so that the checks which follow do not blame the
        // binding. A binding that failed for a reason of its own is left as a failure.
        binding = SqlStatement{"OK", json::Value(), std::nullopt, std::nullopt};
      }
    }
  }
  return statements;
}

std::expected<std::vector<SqlStatement>, LibError> decode(QueryAnswer answer, std::size_t offset) {
  auto statements = statement_list(std::move(answer));
  if (!statements) return std::unexpected(std::move(statements.error()));
  return check_statements(std::move(*statements), offset);
}

}  // namespace

std::expected<std::vector<SqlStatement>, LibError> decode_rpc_statements(unsigned status, std::string_view body,
                                                                         std::size_t statement_offset) {
  auto statements = rpc_statement_list(status, body);
  if (!statements) return std::unexpected(std::move(statements.error()));
  return check_statements(std::move(*statements), statement_offset);
}

std::expected<std::vector<SqlStatement>, LibError> decode_sql_statements(unsigned status, std::string body,
                                                                         std::size_t statement_offset) {
  auto statements = sql_statement_list(status, std::move(body));
  if (!statements) return std::unexpected(std::move(statements.error()));
  return check_statements(std::move(*statements), statement_offset);
}

std::expected<QueryStatementResult, LibError> take_statement_result(QueryAnswer answer, std::size_t offset) {
  auto statements = decode(std::move(answer), offset);
  if (!statements) return std::unexpected(std::move(statements.error()));
  // The index is in range because check_statements accepts a list only when it is longer than
  // offset.
  return std::move((*statements)[offset].result);
}

std::expected<std::vector<QueryStatementResult>, LibError> take_statement_results(QueryAnswer answer,
                                                                                  std::size_t offset) {
  auto statements = decode(std::move(answer), offset);
  if (!statements) return std::unexpected(std::move(statements.error()));
  std::vector<QueryStatementResult> out;
  out.reserve(statements->size() - offset);
  // Starts at offset, so the results of the binding statements are not handed to the caller.
  for (std::size_t i = offset; i < statements->size(); ++i) out.push_back(std::move((*statements)[i].result));
  return out;
}

namespace {

// The statements of an answer once the binding statements before the
// caller's text all ran; `at_least` caller statements must be there.
std::expected<std::vector<SqlStatement>, LibError> checked_caller_statements(QueryAnswer answer, std::size_t offset,
                                                                             std::size_t at_least) {
  auto statements = statement_list(std::move(answer));
  if (!statements) return std::unexpected(std::move(statements.error()));
  // The second bound matters when the answer has fewer statements than bindings. A failed binding
  // is reported before a short answer is, as it is the more useful error.
  for (std::size_t i = 0; i < offset && i < statements->size(); ++i) {
    const SqlStatement& binding = (*statements)[i];
    if (!succeeded(binding.status)) {
      return std::unexpected(
          LibError::statement_refused("SurrealDB query error: " + json::write_sorted(binding.result)));
    }
  }
  // With offset 2 and at_least 1, an answer of two statements is refused and the message names
  // index 2, the last one that had to be there.
  if (statements->size() < offset + at_least) {
    return std::unexpected(LibError::db(fmt::format("SurrealDB returned {} statement results; expected index {}",
                                                    statements->size(), offset + at_least - 1)));
  }
  return statements;
}

// Puts the statement in a list of its own, as index 0 of 1, so a conflict can be recognised
// wherever it stood in the answer. For the same reason a general transaction failure finds no
// cause here, because its neighbours are not in the list.
StatementOutcome judge_statement_alone(SqlStatement statement) {
  std::vector<SqlStatement> one;
  one.push_back(std::move(statement));
  auto checked = check_statements(std::move(one), 0);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::move(checked->front().result);
}

}  // namespace

std::expected<std::vector<StatementOutcome>, LibError> take_each_statement_result(QueryAnswer answer,
                                                                                  std::size_t offset) {
  auto statements = checked_caller_statements(std::move(answer), offset, 1);
  if (!statements) return std::unexpected(std::move(statements.error()));
  std::vector<StatementOutcome> out;
  out.reserve(statements->size() - offset);
  // A failure is stored in its own slot, so the outcomes of later statements are still returned.
  for (std::size_t i = offset; i < statements->size(); ++i)
    out.push_back(judge_statement_alone(std::move((*statements)[i])));
  return out;
}

// Splits the caller's statements into a leading group judged as a whole and a tail of each_count
// judged one by one. The outer error covers an unreadable or short answer and a failed binding; a
// failure in the group or the tail goes into the returned value.
std::expected<GroupThenEach, LibError> take_group_then_each(QueryAnswer answer, std::size_t offset,
                                                            std::size_t each_count) {
  auto statements = checked_caller_statements(std::move(answer), offset, each_count + 1);
  if (!statements) return std::unexpected(std::move(statements.error()));
  // With offset 1, each_count 2 and five statements, group_end is 3: the group takes indexes 0 to
  // 2, binding included, and the tail takes 3 and 4. Asking for each_count + 1 caller statements
  // above ensures that the group has at least one of them.
  const std::size_t group_end = statements->size() - each_count;
  std::vector<SqlStatement> group(
      std::make_move_iterator(statements->begin()),
      std::make_move_iterator(statements->begin() + static_cast<std::ptrdiff_t>(group_end)));
  GroupThenEach out;
  auto checked = check_statements(std::move(group), offset);
  if (checked) {
    // Only the result of the group's first caller statement is kept, though all of the group must
    // have succeeded.
    out.group = std::move((*checked)[offset].result);
  } else {
    out.group = std::unexpected(std::move(checked.error()));
  }
  // The elements before group_end have been moved from, so this loop must start there.
  for (std::size_t i = group_end; i < statements->size(); ++i)
    out.each.push_back(judge_statement_alone(std::move((*statements)[i])));
  return out;
}

// Matches loosely, on phrases found anywhere in the text and without regard to ASCII case. A true
// result is therefore weaker evidence than is_missing_repo_node_table, which compares one whole
// message.
bool is_missing_table_error(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("does not exist") != std::string::npos || lower.find("no such table") != std::string::npos ||
         lower.find("not found") != std::string::npos;
}

}  // namespace kavro::db
