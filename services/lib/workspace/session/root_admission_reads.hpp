#pragma once
// The reads root admission starts from, sent as one request: the caller's
// user projection, the registry snapshot and the caller's administrator
// flag. The three statements stand apart (no transaction spans them) and none
// takes another's answer, so each keeps the judgement it has when sent alone.

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "db/statement_outcomes.hpp"
#include "error/lib_error.hpp"
#include "json/value.hpp"
#include "module/module_substrate_error.hpp"
#include "registry/registry_snapshot.hpp"
#include "session/user_projection.hpp"

namespace kavro::session {

struct RootAdmissionReads {
  // As load_user_projection answers.
  std::expected<std::optional<UserProjection>, error::LibError> projection;
  // As registry::read_registry_rows answers.
  std::expected<registry::RegistrySnapshot, error::LibError> snapshot;
  // As registry::load_user_is_admin answers for the same user.
  std::expected<std::optional<json::Value>, module::ModuleSubstrateError> admin;
};

// Nothing is sent for a `subject` that is not "user:<token>": no projection,
// and the other two fail. A failure of the whole request is each read's.
[[nodiscard]] boost::asio::awaitable<RootAdmissionReads> read_root_admission(const db::DbClient& root,
                                                                             std::string_view subject,
                                                                             std::string_view root_module);

// The three statements of read_root_admission, for a request that sends
// them beside statements of its own; `$user` is bound to the subject's token.
[[nodiscard]] std::string root_admission_text();
// The token `$user` is bound to for `subject`; none when it is no "user:<token>".
[[nodiscard]] std::optional<std::string> root_admission_user(std::string_view subject);
// The reads from the three statements' outcomes (or the request's failure),
// judged as read_root_admission judges its own.
[[nodiscard]] RootAdmissionReads judge_root_admission(
    std::expected<std::vector<db::StatementOutcome>, error::LibError> answers, std::string_view root_module);

// Root admission reads made ahead, in the request of an MCP request's bearer
// check: the first root admission of that request for the same subject in
// the same database takes them, once; any later one reads again.
class RootReadsAhead {
 public:
  RootReadsAhead(std::string subject, const db::DbClient& root, RootAdmissionReads reads);
  RootReadsAhead(const RootReadsAhead&) = delete;
  RootReadsAhead& operator=(const RootReadsAhead&) = delete;

  [[nodiscard]] std::optional<RootAdmissionReads> take(std::string_view subject, const db::DbClient& root);

 private:
  std::mutex mutex_;
  std::string subject_;
  std::string endpoint_, ns_, database_;
  std::optional<RootAdmissionReads> reads_;
};

}  // namespace kavro::session
