#pragma once
// The mcp_audit row of one audited call: opened with outcome "open" and the
// redacted inputs before the work runs, completed once with "ok" or "error"
// after it. Both writes go through the target module's system connection,
// since record users may neither create nor change audit rows.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>  // complete type: a member holds a json value

#include "config/env_config.hpp"
#include "db/db_client.hpp"
#include "json/value.hpp"
#include "request/request_session.hpp"
#include "tool_kit/service_context.hpp"

namespace kavro::audit {

inline constexpr std::string_view kAttributionUnavailable = "access attribution unavailable";
inline constexpr std::string_view kAttributionUncertain = "access attribution outcome is uncertain";
// The member the caller's audit origin is recorded under.
inline constexpr std::string_view kOriginMember = "_kavro_origin";

// The system connection of the module the session is in; a failure is logged
// and answered with kAttributionUnavailable.
[[nodiscard]] boost::asio::awaitable<std::expected<db::DbClient, std::string>> audit_system_connection(
    const config::EnvConfig& config, const request::RequestSession& session);

// What opening a row needs to know about the caller.
struct AuditCaller {
  std::string actor;                         // "user:<id>"
  std::optional<std::string> caller_module;  // from the sealed client registration; informative only
  std::optional<std::string> origin;         // the access token's audit origin
};

// The row id text, or the text the call fails with.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> open_audit_row(
    const config::EnvConfig& config, const request::RequestSession& session, AuditCaller caller, std::string tool,
    nlohmann::json inputs);

// The row's opening as a write that lands with the caller's admission
// (request::AdmissionWrite): it commits with the admission's revalidation,
// so a refused admission leaves no row. None without an actor (the row's own
// opening then fails as it does).
[[nodiscard]] std::optional<request::AdmissionWrite> admission_opening(const AuditCaller& caller,
                                                                       const std::string& tool, nlohmann::json inputs);

// The row the admission opened (admission_opening), judged as open_audit_row
// judges its own and taken from the session; none when the admission did
// not carry it, and the caller opens the row itself.
[[nodiscard]] std::optional<std::expected<std::string, std::string>> take_admission_opening(
    request::RequestSession& session, const std::string& tool);

// Completes the row once: a second completion, or one of a row that never
// existed, fails with kAttributionUncertain.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> complete_audit_row(
    const config::EnvConfig& config, const request::RequestSession& session, std::string row_id, nlohmann::json outputs,
    std::optional<std::string> error);

// The same two operations for a tool call: the caller, its actor record,
// caller module and audit origin come from the context.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> open_tool_audit(
    const tool_kit::ServiceContext& context, std::string tool, nlohmann::json inputs,
    const request::RequestSession& session);
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> complete_tool_audit(
    const tool_kit::ServiceContext& context, const request::RequestSession& session, std::string row_id,
    nlohmann::json outputs, std::optional<std::string> error);

// use_tool's own row while a built-in that shares use_tool's admitted
// session runs: both rows live in the same module database, so the
// built-in's row is opened in the request that opens this one (after it, and
// only if it opened) and completed in the request that completes this one
// (before it; this row records the built-in's completion failing, as it
// would if the two went one after the other). use_tool opens it alone
// whenever other work comes first.
class JoinedRow {
 public:
  JoinedRow(const config::EnvConfig& config, const request::RequestSession& session, AuditCaller caller,
            std::string tool, nlohmann::json inputs);

  // Nothing sent yet; open, or its opening failed.
  [[nodiscard]] bool pending() const { return state_ == State::kPending; }
  [[nodiscard]] bool failed() const { return state_ == State::kFailed; }
  // The joined opening got no answer (the call was cancelled meanwhile, the
  // connection broke): whether either row exists is not known.
  [[nodiscard]] bool unsettled() const { return state_ == State::kSent; }
  [[nodiscard]] const std::string& row_id() const { return row_; }

  // Opens this row by itself unless that was done (or tried) already;
  // kAttributionUnavailable when it is not open.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> open_alone();

  // Opens this row, then the built-in's (`caller`, `tool`, `inputs` as for
  // open_audit_row), in one request. The built-in's row id, or
  // kAttributionUnavailable: when this row failed to open, the other one is
  // not created. Only while pending.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> open_with(AuditCaller caller,
                                                                                          std::string tool,
                                                                                          nlohmann::json inputs);

  // The built-in's completion, left to complete_both: only for the row
  // open_with opened, once (takes_deferred).
  [[nodiscard]] bool takes_deferred() const { return joined_ && !deferred_ && state_ == State::kOpen; }
  void defer(std::string row_id, nlohmann::json outputs, std::optional<std::string> error);
  [[nodiscard]] bool has_deferred() const { return deferred_.has_value(); }

  struct Completion {
    nlohmann::json outputs;
    std::optional<std::string> error;
  };
  struct Completed {
    std::expected<void, std::string> joined;  // the built-in's row, as complete_audit_row answers
    std::expected<void, std::string> own;     // this row
  };
  // Completes the deferred row and then this one in one request: this one
  // with `done` when the other completed, else with `if_not`.
  [[nodiscard]] boost::asio::awaitable<Completed> complete_both(Completion done, Completion if_not);

 private:
  enum class State { kPending, kSent, kOpen, kFailed };
  struct Deferred {
    std::string row_id;
    nlohmann::json outputs;
    std::optional<std::string> error;
  };

  const config::EnvConfig* config_;
  const request::RequestSession* session_;
  AuditCaller caller_;
  std::string tool_;
  nlohmann::json inputs_;
  State state_ = State::kPending;
  std::string row_;
  bool joined_ = false;
  std::optional<Deferred> deferred_;
};

// The inputs with the origin recorded: set on an object, wrapping anything else
// as {"_kavro_origin": origin, "value": inputs}.
[[nodiscard]] nlohmann::json with_audit_origin(nlohmann::json inputs, const std::optional<std::string>& origin);

// The record id a statement result names, if any.
[[nodiscard]] std::optional<std::string> record_id_json_text(const json::Value& value);

// The key of an audit row's id as its opening answered it, for a completion
// that names the row as type::record('mcp_audit', $key): the table and the
// key apart need no reader of a whole id (the kernel's fn::record_from_text
// cost some 0.6 ms of a root request's engine time on every tool call). Null,
// which names no row, for a text that is no id of an mcp_audit row with a
// text key (every opening makes one).
[[nodiscard]] json::Value audit_row_key(std::string_view row_id);

// "validation", "db", "auth", "io" or "internal".
[[nodiscard]] std::string_view audit_error_category(std::string_view error);

}  // namespace kavro::audit
