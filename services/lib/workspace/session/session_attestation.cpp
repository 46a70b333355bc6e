/*
 * Finds out from the database who a signed-in client is and builds a RequestSession from it once
 * the compared facts agree with the expectation. attest_request_session drives this: it first
 * compares values already in memory, then sends kAttestationQuery alone or together with companion
 * reads, decodes the object its second statement returns, and passes it to the check chosen by
 * `kind`. The first mismatch ends the attempt, and an error in reading or decoding is turned into
 * AttestationFailed. bootstrap_scope_check uses the same field comparison on configured names and
 * sends nothing.
 */
#include "session/session_attestation.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/statement_outcomes.hpp"
#include "module/module_address.hpp"
#include "module/session_field.hpp"
#include "registry/attested_database.hpp"

namespace kavro::session {

// The LET and the RETURN give one outcome each, and read_attestation_with counts on that: outcome
// 1 is the object and companion answers begin at 2. The member names must match those in
// decode_session_attestation, because an unknown name is skipped and its field would just stay
// absent. The incarnation is cast to a string since read_text refuses other types. The text ends
// after a semicolon and newline, so further statements can be appended directly.
const std::string_view kAttestationQuery =
    "\n"
    "LET $auth_principal = SELECT id, root_subject, module_incarnation, module_id, stage, service,\n"
    "    enabled, must_reset_password, is_admin FROM ONLY $auth;\n"
    "RETURN {\n"
    "    namespace: session::ns(),\n"
    "    database: session::db(),\n"
    "    access: session::ac(),\n"
    "    session_namespace: $session.ns,\n"
    "    session_database: $session.db,\n"
    "    auth_id: $auth_principal.id,\n"
    "    auth_root_subject: $auth_principal.root_subject,\n"
    "    auth_module_incarnation: <string>$auth_principal.module_incarnation,\n"
    "    auth_module_id: $auth_principal.module_id,\n"
    "    auth_stage: $auth_principal.stage,\n"
    "    auth_service: $auth_principal.service,\n"
    "    auth_enabled: $auth_principal.enabled,\n"
    "    auth_must_reset_password: $auth_principal.must_reset_password,\n"
    "    auth_is_admin: $auth_principal.is_admin\n"
    "};\n";

using module::ModuleSubstrateError;

namespace {

using module::expect_session_field;
using module::substrate::AttestationFailed;
using module::substrate::InactivePrincipal;
using module::substrate::StaleModule;
using module::substrate::UnauthenticatedSession;

error::LibError json_error(std::string message) { return error::JsonError{std::move(message), {}, {}}; }

// Null leaves `out` untouched. The decoder starts from an empty struct, so null and a missing
// member end up the same. A value of another type is an error and is not converted: the number 7
// is refused, not read as "7".
std::expected<void, error::LibError> read_text(const json::Value& v, std::string_view name,
                                               std::optional<std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(json_error(fmt::format("`{}` must be a string or null", name)));
  out = v.as_string();
  return {};
}

// Absent stays distinct from false here, and active_auth_id depends on it: an absent
// `auth_enabled` refuses the session, while an absent `auth_must_reset_password` does not.
std::expected<void, error::LibError> read_flag(const json::Value& v, std::string_view name, std::optional<bool>& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return std::unexpected(json_error(fmt::format("`{}` must be a boolean or null", name)));
  out = v.as_bool();
  return {};
}

// Both principal checks run this first, so a session in the wrong place is reported as a scope
// mismatch before its identity is looked at.
std::expected<void, ModuleSubstrateError> check_scope_and_access(const SessionAttestation& a,
                                                                 const SessionExpectation& e) {
  // The four attested names are passed by position, each name from the session functions followed
  // by its counterpart from `$session`. They are all optional strings, so a swapped pair would
  // still compile.
  auto scope =
      registry::check_attested_database({a.ns, a.session_namespace, a.database, a.session_database}, e.ns, e.database);
  if (!scope) return scope;
  return expect_session_field("access", a.access, e.access);
}

// The attested id or link, given as the expected text when it is a spelling
// of it: the database quotes an id that is no plain identifier, and links
// stored before they were kept bare carry it quoted.
std::optional<std::string> same_link(const std::optional<std::string>& attested, std::string_view expected) {
  // After a match the later comparison sees two equal texts. Otherwise the attested value passes
  // through unchanged, so a mismatch is judged on what the database reported, and an absent value
  // stays absent.
  if (attested && module::is_spelling_of_link(*attested, expected)) return std::string(expected);
  return attested;
}

std::expected<std::string, ModuleSubstrateError> active_auth_id(const SessionAttestation& a) {
  // Comparing an optional with a bool makes absence count: absent != true holds, so a missing
  // `auth_enabled` is refused, while absent == true does not hold, so a missing reset flag passes.
  // This test precedes the id test, so a record with neither flag nor id gives InactivePrincipal,
  // and UnauthenticatedSession needs an enabled record without an id.
  if (a.auth_enabled != true || a.auth_must_reset_password == true) return std::unexpected(InactivePrincipal{});
  if (!a.auth_id || a.auth_id->empty()) return std::unexpected(UnauthenticatedSession{});
  return *a.auth_id;
}

}  // namespace

std::expected<SessionAttestation, error::LibError> decode_session_attestation(const json::Value& value) {
  if (!value.is_object()) {
    return std::unexpected(
        json_error(fmt::format("invalid type: {}, expected struct SessionAttestation", json::kind_name(value.kind()))));
  }
  SessionAttestation out;
  // Holds views into the member names of `value`, which outlives the set. Names are added after
  // the unknown ones were skipped, so an unknown member given twice is no error.
  std::set<std::string_view> seen;
  for (const auto& m : value.members()) {
    const std::string_view name = m.name;
    // For a known name exactly one of these two pointers is set, and that choice later selects the
    // reader for the value.
    std::optional<std::string>* text = nullptr;
    std::optional<bool>* flag = nullptr;
    if (name == "namespace")
      text = &out.ns;
    else if (name == "database")
      text = &out.database;
    else if (name == "access")
      text = &out.access;
    else if (name == "session_namespace")
      text = &out.session_namespace;
    else if (name == "session_database")
      text = &out.session_database;
    else if (name == "auth_id")
      text = &out.auth_id;
    else if (name == "auth_root_subject")
      text = &out.auth_root_subject;
    else if (name == "auth_module_incarnation")
      text = &out.auth_module_incarnation;
    else if (name == "auth_module_id")
      text = &out.auth_module_id;
    else if (name == "auth_stage")
      text = &out.auth_stage;
    else if (name == "auth_service")
      text = &out.auth_service;
    else if (name == "auth_enabled")
      flag = &out.auth_enabled;
    else if (name == "auth_must_reset_password")
      flag = &out.auth_must_reset_password;
    else if (name == "auth_is_admin")
      flag = &out.auth_is_admin;
    else
      continue;  // unknown members are ignored
    // Tested before the value is read, so a second occurrence fails even when either of the two is
    // null.
    if (!seen.insert(name).second) return std::unexpected(json_error(fmt::format("duplicate field `{}`", name)));
    auto read = text != nullptr ? read_text(m.value, name, *text) : read_flag(m.value, name, *flag);
    if (!read) return std::unexpected(std::move(read.error()));
  }
  return out;
}

namespace {

// The reads that can share one request: a read whose binding names another
// read's binding with a different value waits for its own step.
std::vector<const request::CompanionRead*> sendable_reads(const request::CompanionReads& reads) {
  std::vector<const request::CompanionRead*> out;
  // Collects the bindings of accepted reads alone. With A binding x=1, B binding x=2 and C binding
  // x=1, A and C are sent and B is left out; since B adds nothing here, a later read that differs
  // only from B still goes. The first read has nothing to clash with, so a non-empty list sends at
  // least one. The returned pointers refer into `reads`.
  request::Bindings bound;
  for (const auto& read : reads) {
    const bool clashes = std::any_of(read.bindings.begin(), read.bindings.end(), [&](const auto& binding) {
      return std::any_of(bound.begin(), bound.end(), [&](const auto& taken) {
        return taken.first == binding.first && !(taken.second == binding.second);
      });
    });
    if (clashes) continue;
    bound.insert(bound.end(), read.bindings.begin(), read.bindings.end());
    out.push_back(&read);
  }
  return out;
}

// The attestation's two statements and the companion reads in one request:
// the attestation judged as if sent alone, each read apart from it.
// The attestation and its companions are the service's own texts: a copy of
// the session's handle sends them to run as one piece.
db::DbClient sending_whole(const db::DbClient& client) {
  // The flag is set on the copy, so the client that attest_request_session later moves into the
  // RequestSession keeps its own setting.
  db::DbClient copy = client;
  copy.statements_whole = true;
  return copy;
}

boost::asio::awaitable<std::expected<SessionAttestation, error::LibError>> read_attestation_with(
    const db::DbClient& session_client, const request::CompanionReads& reads,
    std::shared_ptr<request::CompanionAnswers>& answers) {
  const db::DbClient client = sending_whole(session_client);
  const auto sent = sendable_reads(reads);
  std::string text(kAttestationQuery);
  for (const auto* read : sent) text += read->sql;
  db::QueryBindings query(client, std::move(text));
  // Two sent reads may share a binding name, which is then bound once. Whose value is taken makes
  // no difference, because sendable_reads let both through only if the values are equal.
  std::set<std::string_view> named;
  for (const auto* read : sent) {
    for (const auto& [name, value] : read->bindings) {
      if (named.insert(name).second) query.bind(name, value);
    }
  }
  auto outcomes = co_await db::query_each(std::move(query));
  if (!outcomes) co_return std::unexpected(std::move(outcomes.error()));
  // Every companion read must add exactly one outcome: with three reads sent, five are expected.
  // Any other count fails the attestation, since outcomes could no longer be matched to reads by
  // position.
  if (outcomes->size() != 2 + sent.size()) {
    co_return std::unexpected(error::LibError::db("module session attestation returned no statement results"));
  }
  // A failed attestation statement fails the whole call, the LET first because the RETURN uses its
  // variable. A failed companion read does not: its error is stored in that read's answer below.
  for (std::size_t i = 0; i < 2; ++i) {
    if (!(*outcomes)[i]) co_return std::unexpected(std::move((*outcomes)[i].error()));
  }
  answers = std::make_shared<request::CompanionAnswers>();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    answers->push_back(request::CompanionAnswer{*sent[i], std::move((*outcomes)[2 + i])});
  }
  co_return decode_session_attestation(*(*outcomes)[1]);
}

}  // namespace

boost::asio::awaitable<std::expected<SessionAttestation, error::LibError>> read_session_attestation(
    const db::DbClient& session_client) {
  const db::DbClient client = sending_whole(session_client);
  auto results = co_await db::query_statements(db::QueryBindings(client, std::string(kAttestationQuery)));
  if (!results) co_return std::unexpected(std::move(results.error()));
  // Must come before back(), which is undefined on an empty vector.
  if (results->empty()) {
    co_return std::unexpected(error::LibError::db("module session attestation returned no statement results"));
  }
  co_return decode_session_attestation(results->back());
}

// Matches the record through its root subject and incarnation, not through its own id. The
// returned id is therefore news to the caller and may differ from `expectation.principal`.
std::expected<std::string, ModuleSubstrateError> check_attested_principal(const SessionAttestation& attestation,
                                                                          const SessionExpectation& expectation) {
  if (auto ok = check_scope_and_access(attestation, expectation); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = expect_session_field("root_subject", same_link(attestation.auth_root_subject, expectation.principal),
                                     expectation.principal);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Compared as exact text, with no tolerance for spelling as the root subject has. It ties the
  // record to one lifetime of the module, so a record carrying another incarnation is refused.
  if (auto ok =
          expect_session_field("module_incarnation", attestation.auth_module_incarnation, expectation.incarnation);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return active_auth_id(attestation);
}

// Compares the record's own id and no incarnation. The result is the id as the database spelled
// it, even where same_link accepted it as another spelling of the expected one.
std::expected<std::string, ModuleSubstrateError> check_attested_access(const SessionAttestation& attestation,
                                                                       const SessionExpectation& expectation) {
  if (auto ok = check_scope_and_access(attestation, expectation); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok =
          expect_session_field("auth", same_link(attestation.auth_id, expectation.principal), expectation.principal);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return active_auth_id(attestation);
}

boost::asio::awaitable<std::expected<request::RequestSession, ModuleSubstrateError>> attest_request_session(
    db::DbClient client, SessionExpectation expectation, AttestationCheck kind) {
  // These comparisons need no request, so a wrong target is refused before the database is asked.
  // An empty chain has no end to compare and skips both. A different module id is a mismatch; the
  // right id with another incarnation is StaleModule.
  if (!expectation.chain.empty()) {
    const auto& last = expectation.chain.back().module;
    if (auto ok = expect_session_field("repo path target", last.module.text(), expectation.ns); !ok) {
      co_return std::unexpected(std::move(ok.error()));
    }
    if (last.incarnation.text() != expectation.incarnation) co_return std::unexpected(StaleModule{last});
  }
  if (auto ok = expect_session_field("configured namespace", client.ns, expectation.ns); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = expect_session_field("configured database", client.database, expectation.database); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  std::shared_ptr<request::CompanionAnswers> companion;
  std::expected<SessionAttestation, error::LibError> attestation;
  // Without reads to send, `companion` stays null, and so does the session's. The list is held by
  // pointer and must live until this await has finished.
  if (expectation.companion == nullptr || expectation.companion->empty()) {
    attestation = co_await read_session_attestation(client);
  } else {
    attestation = co_await read_attestation_with(client, *expectation.companion, companion);
  }
  if (!attestation) co_return std::unexpected(AttestationFailed{attestation.error().text()});
  auto principal = kind == AttestationCheck::kPrincipal ? check_attested_principal(*attestation, expectation)
                                                        : check_attested_access(*attestation, expectation);
  if (!principal) co_return std::unexpected(std::move(principal.error()));
  // Filled after the last comparison, because the moves empty `expectation`. `expected_principal`
  // keeps what was asked for and `principal` what the database reported; the client stored is the
  // one the attested request went through.
  request::RequestSession session;
  session.ns = std::move(expectation.ns);
  session.incarnation = std::move(expectation.incarnation);
  session.database = std::move(expectation.database);
  session.expected_principal = std::move(expectation.principal);
  session.principal = std::move(*principal);
  session.chain = std::move(expectation.chain);
  session.client = std::move(client);
  session.companion = std::move(companion);
  co_return session;
}

// Takes the scope by value and returns the same one on success, so a caller cannot go on with it
// after a mismatch unless it kept a copy. The `first` client is carried along without being
// compared.
std::expected<BootstrapScope, ModuleSubstrateError> bootstrap_scope_check(BootstrapScope scope) {
  if (auto ok = expect_session_field("bootstrap namespace", scope.bootstrap.ns, scope.module.module.text()); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = expect_session_field("bootstrap database", scope.bootstrap.database, scope.database); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return scope;
}

}  // namespace kavro::session
