#pragma once
// Before a freshly signed-in session client runs any work, the database is
// asked who the session is, and every fact is compared with what admission
// expected. Only an attested client becomes a RequestSession.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"
#include "json/value.hpp"
#include "module/module_substrate_error.hpp"
#include "registry/module_chain.hpp"
#include "request/request_session.hpp"

namespace kavro::session {

// What the database reports about a session; absent = missing or null.
struct SessionAttestation {
  std::optional<std::string> ns;
  std::optional<std::string> database;
  std::optional<std::string> access;
  std::optional<std::string> session_namespace;
  std::optional<std::string> session_database;
  std::optional<std::string> auth_id;
  std::optional<std::string> auth_root_subject;
  std::optional<std::string> auth_module_incarnation;
  std::optional<std::string> auth_module_id;
  std::optional<std::string> auth_stage;
  std::optional<std::string> auth_service;
  std::optional<bool> auth_enabled;
  std::optional<bool> auth_must_reset_password;
  std::optional<bool> auth_is_admin;
};

struct SessionExpectation {
  std::string ns;  // the target module id
  std::string incarnation;
  std::string database;
  std::string access;     // always "module_session" from the credential lifecycle
  std::string principal;  // root subject (principal check) or record id (access check)
  registry::ModuleChain chain;
  // Sent with the attestation; their answers go with the session.
  const request::CompanionReads* companion = nullptr;
};

// Principal: a caller projected from another module, whose target record
// carries its root subject and the target's lifetime. Access: a caller whose
// own account is the target record.
enum class AttestationCheck { kPrincipal, kAccess };

// The two statements, 755 bytes, sent without bindings.
extern const std::string_view kAttestationQuery;

// LibError::Json for a non-object, a member of the wrong type, or a member
// given twice; unknown members are ignored.
[[nodiscard]] std::expected<SessionAttestation, error::LibError> decode_session_attestation(const json::Value& value);

// Runs kAttestationQuery and decodes the last statement's value. The query's
// LibError; LibError::Db "module session attestation returned no statement
// results"; the decoding error.
[[nodiscard]] boost::asio::awaitable<std::expected<SessionAttestation, error::LibError>> read_session_attestation(
    const db::DbClient& client);

// Both return the authenticated record id. SessionMismatch for the scope,
// "access" and then "root_subject"/"module_incarnation" (principal) or
// "auth" (access); InactivePrincipal; UnauthenticatedSession.
[[nodiscard]] std::expected<std::string, module::ModuleSubstrateError> check_attested_principal(
    const SessionAttestation& attestation, const SessionExpectation& expectation);
[[nodiscard]] std::expected<std::string, module::ModuleSubstrateError> check_attested_access(
    const SessionAttestation& attestation, const SessionExpectation& expectation);

// The chain's end ("repo path target" mismatch, StaleModule), the client's
// configured namespace and database, then the database's own report
// (AttestationFailed when it cannot be read) and the check of `kind`.
[[nodiscard]] boost::asio::awaitable<std::expected<request::RequestSession, module::ModuleSubstrateError>>
attest_request_session(db::DbClient client, SessionExpectation expectation, AttestationCheck kind);

// What child module staging is about to use, handed back whole once the
// bootstrap connection is known to point at the looked-up module's namespace
// and the expected database.
struct BootstrapScope {
  db::DbClient first;
  db::DbClient bootstrap;
  std::string text;
  registry::ModuleRef module;
  std::string database;
  registry::ModuleChain chain;
};

// SessionMismatch "bootstrap namespace" (the bootstrap connection's namespace
// against the module id) or "bootstrap database"; no database is asked.
[[nodiscard]] std::expected<BootstrapScope, module::ModuleSubstrateError> bootstrap_scope_check(BootstrapScope scope);

}  // namespace kavro::session
