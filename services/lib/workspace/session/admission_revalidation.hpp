#pragma once
// The last check before a session is handed out: every registry fact the
// admission decided on (the caller's projection, every module on both paths
// to the root with its lifetime and parent, the admitting grant) is read
// again in one transaction, and any change refuses with a text ending in
// "before admission".

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "json/value.hpp"
#include "module/module_substrate_error.hpp"
#include "registry/admission_route.hpp"
#include "registry/registry_snapshot.hpp"
#include "request/request_session.hpp"

namespace kavro::session {

using module::ModuleSubstrateError;

// The ending every refusal of the transaction shares.
inline constexpr std::string_view kBeforeAdmission = "before admission";

struct RevalidationInput {
  std::vector<registry::RegistryModuleEntry> modules;  // from collect_session_modules; order numbers the blocks
  std::optional<std::string> projection_user;          // record key without "user:"; absent for a local caller
  const registry::AdmissionRoute* route = nullptr;     // needed only with a projection_user
  const db::DbClient* registry_client = nullptr;
  // Sent inside the transaction when the revalidation and the revocation
  // share one request (DatabaseCredentialSteps); other paths leave it out.
  const request::AdmissionWrite* write = nullptr;
};

struct RevalidationQuery {
  std::string text;
  std::vector<std::pair<std::string, std::string>> bindings;  // in the order they are added
};

// Pure: the transaction text and its text bindings; `write`'s statements,
// when given, just before the commit (its bindings are the caller's to add).
[[nodiscard]] RevalidationQuery build_revalidation_query(const RevalidationInput& input,
                                                         const request::AdmissionWrite* write = nullptr);

// One query. AdmissionRevalidationFailed with the LibError display on any
// failure: a refusal (its THROW text), a conflict, transport or decoding.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ModuleSubstrateError>> revalidate_admission(
    const RevalidationInput& input);

}  // namespace kavro::session
