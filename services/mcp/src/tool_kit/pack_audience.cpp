#include "tool_kit/pack_audience.hpp"

#include "module/module_substrate_error.hpp"

namespace kavro::tool_kit {
namespace {

// The database answered and refused: it raised an error for the statement,
// or it refused the session's token (the account changed since its
// admission). No answer, one that could not be read, a server error and the
// session's own refusal to send are failures of another kind. The words are
// the database client's status line (db/response_decoder.cpp).
bool refused_by_database(const module::ModuleSubstrateError& error) {
  const auto* cause = module::database_cause(error);
  if (cause == nullptr) return false;
  if (cause->statement_refused) return true;
  if (cause->kind != error::LibError::Kind::kDb) return false;
  const auto text = error.text();
  return text.find("SurrealDB HTTP 401") != std::string::npos || text.find("SurrealDB HTTP 403") != std::string::npos;
}

}  // namespace

boost::asio::awaitable<std::expected<bool, session::AdmissionError>> caller_is_admin_or_system(
    const request::RequestSession& session) {
  if (session.opened_by_service()) co_return true;
  const bool was_uncertain = session.is_uncertain();
  auto answer = co_await request::request_query(session, std::string(kAdministratorStatement));
  if (!answer) {
    if (!was_uncertain) session.uncertain->store(false);
    const auto code =
        refused_by_database(answer.error()) ? session::AdmissionErrc::kRefused : session::AdmissionErrc::kUnavailable;
    co_return std::unexpected(session::AdmissionError{code, std::string(session::kAdmissionFailedText)});
  }
  co_return answer->is_bool() && answer->as_bool();
}

}  // namespace kavro::tool_kit
