#pragma once
// RequestSession: the database side of one admitted request in one target
// module. Every statement of the request runs through it; it refuses text
// that could move it to another namespace or database, and once a
// statement's outcome is unknown it refuses all further work.

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "db/query.hpp"
#include "error/lib_error.hpp"
#include "json/value.hpp"
#include "module/module_substrate_error.hpp"
#include "module/repo_target.hpp"
#include "module/scope_change.hpp"
#include "registry/module_chain.hpp"

namespace kavro::request {

using module::ModuleSubstrateError;

// The preparation failure of a session that is already uncertain; also the
// database failure of an execution that finds the flag set.
inline constexpr std::string_view kUncertainPriorOperation = "request session has an uncertain prior operation";
inline constexpr std::string_view kUncertainFinish = "uncertain request operation cannot be terminalized";
inline constexpr std::string_view kNotReadmitted = "The reply's original caller and module could not be readmitted.";

using Bindings = std::vector<std::pair<std::string, json::Value>>;

// A read in the caller's session that the request's first steps need, sent
// in the request of the admission's attestation instead of a request of its
// own. It runs as the attested principal, after the attestation's own
// statements and judged apart from them; an admission that fails discards it.
// A read is one statement.
struct CompanionRead {
  std::string sql;
  Bindings bindings;
};
using CompanionReads = std::vector<CompanionRead>;

// The answer of a CompanionRead, held by the session it was admitted with
// (and the sessions shared from it) until a step that needs it takes it
// (once).
struct CompanionAnswer {
  CompanionRead read;
  std::optional<std::expected<json::Value, error::LibError>> answer;
};
using CompanionAnswers = std::vector<CompanionAnswer>;

// A write that lands with the admission: its statements go into the
// revalidation's transaction, so they commit exactly when the admission
// holds and never for a refused one; `answer`, one statement after the
// transaction, gives the value the caller keeps. Sent only where the
// registry and the target are one database (a call into the root module);
// elsewhere the caller writes it on its own.
struct AdmissionWrite {
  std::string sql;     // inside the transaction; names no binding of the revalidation
  std::string answer;  // one statement after it
  Bindings bindings;
};

struct RequestSession {
  // Identity: two sessions with equal identity stand for the same caller in
  // the same target module.
  std::string ns;           // the target module id
  std::string incarnation;  // the target module's lifetime
  std::string database;
  std::string expected_principal;  // what the attestation compared
  std::string principal;           // the attested record id ("user:…")

  registry::ModuleChain chain;  // as admission resolved it; may be empty
  db::DbClient client;          // bearer-only, holding the principal's access token
  std::string created_principal;

  // Heap-held so a session can move while prepared statements and in-flight
  // guards keep pointing at the same flag.
  std::unique_ptr<std::atomic<bool>> uncertain = std::make_unique<std::atomic<bool>>(false);

  // Set by an admission that was given CompanionReads, and by
  // request_query_with_companion; a session shared from this one (a built-in
  // running in use_tool's admission) takes from the same answers.
  std::shared_ptr<CompanionAnswers> companion;
  // The answer of the AdmissionWrite the admission carried, when it was sent
  // and committed with the revalidation; taken once by the step that wrote
  // it. Not handed to sessions shared from this one.
  std::optional<std::expected<json::Value, error::LibError>> admission_write;

  // A moved-from session has no flag: it counts as uncertain, so it refuses
  // all work instead of dereferencing nothing.
  [[nodiscard]] bool is_uncertain() const { return uncertain == nullptr || uncertain->load(); }

  // Whether the service opened this session for itself: its client holds
  // the service's stored credentials, where every record user's session is
  // bearer-only.
  [[nodiscard]] bool opened_by_service() const { return !client.bearer_only(); }

  // The module the repository file layer works in for this request: the
  // attested principal, the chain, and the tenant and module root the
  // client was configured with.
  [[nodiscard]] module::RepoTarget repo_target() const;

  // Who acts in which database: the key under which a note this caller can
  // repeat at will is bounded (log::RepeatGate).
  [[nodiscard]] std::string caller_key() const { return principal + "\n" + ns + "\n" + database; }
};

// One statement on its way to the database; borrows the session's client and flag.
struct PreparedRequestStatement {
  db::QueryBindings bindings;
  std::atomic<bool>* uncertain = nullptr;
};

// Sets the flag unless the statement's outcome became known (complete()),
// so a task cancelled while its statement is on the wire leaves the session
// uncertain.
class InFlightGuard {
 public:
  explicit InFlightGuard(std::atomic<bool>* flag) : flag_(flag) {}
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  ~InFlightGuard() {
    if (!completed_) flag_->store(true);
  }
  void complete() { completed_ = true; }

 private:
  std::atomic<bool>* flag_;
  bool completed_ = false;
};

// "USE" when a code word of `sql` is USE (see module/scope_change.hpp).
using module::find_scope_change_statement;

// TargetOperationFailed (kUncertainPriorOperation) when the session is
// uncertain; ScopeChangeRejected when the text holds a USE word. Nothing is
// sent and the flag is unchanged in both cases.
[[nodiscard]] std::expected<PreparedRequestStatement, ModuleSubstrateError> prepare_request_query(
    const RequestSession& session, std::string sql);

// A failure the database answered for a statement it ran and refused (a
// THROW, a permission, a write conflict): its outcome is known, so it leaves
// the session as it was.
[[nodiscard]] bool is_answered_refusal(const error::LibError& error);
// A failure before anything reached the database (no connection could be
// made, after the client's own resends): the statement never ran, so its
// outcome is known too, and the session stays as it was.
[[nodiscard]] bool is_unsent(const error::LibError& error);
// A statement that went out and whose answer never came: its connection
// broke (the database went away with it on its way), or the database
// stopped answering altogether and the request was abandoned (a hung
// database may still run it once it goes on). Whether it ran is unknown, so
// it leaves the session uncertain.
[[nodiscard]] bool is_lost(const error::LibError& error);

// The first statement's value. A failure on the way (the connection, a
// binding error found before sending, an unreadable answer) and an
// execution abandoned in flight set the flag; an answered refusal does not.
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, error::LibError>> execute_request_statement(
    PreparedRequestStatement statement);

// Prepare, bind in order, execute; a LibError becomes TargetOperationFailed
// with its display text.
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, ModuleSubstrateError>> request_query(
    const RequestSession& session, std::string sql, const Bindings& bindings = {});
// request_query, answered by one of the session's companion reads when it is
// that statement with those bindings and not taken yet: the answer is what
// request_query would have given (a failed read leaves the session
// uncertain, as a failed statement does).
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, ModuleSubstrateError>> request_query_or_companion(
    const RequestSession& session, std::string sql, const Bindings& bindings);
// The answer of a companion read of the session that is `sql` with
// `bindings` and not taken yet (taking it leaves the session uncertain when
// the read failed, as a failed statement does); nothing otherwise.
[[nodiscard]] std::optional<std::expected<json::Value, error::LibError>> take_companion_answer(
    const RequestSession& session, std::string_view sql, const Bindings& bindings);

// request_query of the one statement `sql`, with `read` sent in the same
// request and judged apart; its answer is left with the session as a
// companion for the step that asks it next. A failure of `sql` drops it.
// When both already wait among the session's companions (sent with the
// attestation), `sql`'s answer is taken and nothing is sent.
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, ModuleSubstrateError>> request_query_with_companion(
    RequestSession& session, std::string sql, CompanionRead read);
// The values of every statement, in order.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<json::Value>, ModuleSubstrateError>>
request_query_statements(const RequestSession& session, std::string sql, const Bindings& bindings = {});

// Ends the session; TargetOperationFailed (kUncertainFinish) when it is
// uncertain. Sends nothing either way.
[[nodiscard]] std::expected<void, ModuleSubstrateError> finish_request_session(RequestSession session);

// The five identity texts are equal.
[[nodiscard]] bool same_identity(const RequestSession& a, const RequestSession& b);

// Gives `destination` the current access token of `source`.
// TargetOperationFailed: kUncertainPriorOperation when either is uncertain,
// kNotReadmitted when their identities differ (neither token touched), or the
// display of the token cell's error.
[[nodiscard]] std::expected<void, ModuleSubstrateError> sync_session_token(const RequestSession& destination,
                                                                           const RequestSession& source);

void set_created_principal(RequestSession& session, std::string_view text);

}  // namespace kavro::request
