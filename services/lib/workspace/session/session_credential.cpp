/*
 * Turns a module_session grant into an attested RequestSession and revokes the grant that remains.
 * request_session_credential runs the order: obtain a grant, sign in with it, attest the client,
 * revalidate the admission, revoke. The work goes through CredentialSteps, whose base class runs
 * neighbouring steps one after another, while DatabaseCredentialSteps joins them into one request
 * where it can. An admission write can travel inside the revalidation's transaction, and its
 * answer is kept in `request.landed` so that a repeated attempt does not send it again.
 * request_kept_session_credential enters with a client that is already signed in and skips grant
 * and revocation; settle gives both paths their outcome.
 */
#include "session/session_credential.hpp"

#include <chrono>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/query.hpp"
#include "db/record_id.hpp"
#include "db/statement_outcomes.hpp"
#include "json/writer.hpp"
#include "log/log_targets.hpp"
#include "log/logger.hpp"
#include "module/module_address.hpp"

namespace kavro::session {
namespace {

using module::substrate::AdmissionRevalidationFailed;
using module::substrate::MissingUserProjection;
using module::substrate::TargetSessionGrantFailed;

// Carries the result of the attestation into the second half of the lifecycle. `revalidation`
// points at the request's route, so the request must outlive it and the route must not be moved
// away before the revalidation is done.
struct OpenedSession {
  request::RequestSession session;
  RevalidationInput revalidation;
};

// Steps 5 to 8 of the lifecycle on a signed-in client: attestation,
// projection check, and what the revalidation will read.
boost::asio::awaitable<std::expected<OpenedSession, ModuleSubstrateError>> attest_signed_in(
    SessionCredentialRequest& request, CredentialSteps& steps, db::DbClient client) {
  // Decides the expected principal and the kind of check together. With a projection user, that
  // user is compared with the record's root subject; without one, `request.subject` is compared
  // with the record's own id. Changing one choice without the other would compare unlike things.
  const bool projected = request.projection_user.has_value();
  // Filled by position in the field order of SessionExpectation. The first five are strings, so
  // two swapped entries would compile and show up as a mismatch at run time.
  SessionExpectation expectation{request.expected.ns,
                                 request.expected.incarnation,
                                 request.expected.database,
                                 std::string(kModuleSessionAccess),
                                 projected ? *request.projection_user : request.subject,
                                 request.expected.chain,
                                 request.companion};
  const auto kind = projected ? AttestationCheck::kPrincipal : AttestationCheck::kAccess;
  auto session = co_await steps.attest(std::move(client), std::move(expectation), kind);
  if (!session) co_return std::unexpected(std::move(session.error()));

  std::optional<std::string> projection_id;
  if (projected) {
    // Parsed after the attestation, so an attestation error is reported before
    // MissingUserProjection. A caller that is not projected leaves the id absent.
    projection_id = module::parse_user_record_id(*request.projection_user);
    if (!projection_id) {
      ModuleSubstrateError failed = MissingUserProjection{*request.projection_user};
      co_return std::unexpected(std::move(failed));
    }
  }

  auto modules = registry::collect_session_modules(*request.snapshot, request.route);
  if (!modules) co_return std::unexpected(std::move(modules.error()));
  // A write an earlier attempt landed is not sent again.
  const bool landed = request.landed != nullptr && request.landed->has_value();
  // A null write means that the registry is revalidated and nothing is written with it. The route
  // is passed by address, not copied.
  RevalidationInput input{std::move(*modules), std::move(projection_id), &request.route, request.registry_client,
                          landed ? nullptr : request.write};
  co_return OpenedSession{std::move(*session), std::move(input)};
}

// Steps 3 to 8 of the lifecycle: sign-in, then attest_signed_in. `leftover`
// always names the grant that is live at the moment, so the caller can
// revoke exactly that one whatever happens here.
boost::asio::awaitable<std::expected<OpenedSession, ModuleSubstrateError>> open_session(
    SessionCredentialRequest& request, CredentialSteps& steps, const SessionGrant& grant, std::string& leftover) {
  const db::DbClient& target = request.target_client;
  // If this fails, `leftover` still holds the issued grant's id, which the caller then revokes.
  auto signed_in = co_await steps.sign_in(target, grant.key);
  if (!signed_in) {
    ModuleSubstrateError failed = TargetSessionGrantFailed{signed_in.error().text()};
    co_return std::unexpected(std::move(failed));
  }
  auto& [client, refresh] = *signed_in;
  // Say the issued grant is g1 and the sign-in answers with a refresh grant g2: `leftover` changes
  // from g1 to g2. Without a refresh grant it stays g1. The change is made before attestation, so
  // an attestation failure already revokes g2.
  if (refresh) {
    // The sign-in redeemed the issued grant and left a refresh grant behind.
    auto refreshed = parse_refresh_grant_id(kModuleSessionAccess, *refresh);
    if (!refreshed) {
      ModuleSubstrateError failed = TargetSessionGrantFailed{refreshed.error().text()};
      co_return std::unexpected(std::move(failed));
    }
    leftover = std::move(*refreshed);
  }
  co_return co_await attest_signed_in(request, steps, std::move(client));
}

// Both clients act in one database with the same credentials.
bool same_database(const db::DbClient& a, const db::DbClient& b) {
  // Credentials are compared by content, so two separate but equal objects match. A client without
  // credentials matches nothing, not even another such client. A false result merely makes the
  // callers send separate requests.
  return a.credentials && b.credentials && *a.credentials == *b.credentials && a.endpoint == b.endpoint &&
         a.ns == b.ns && a.database == b.database;
}

}  // namespace

namespace {

// The subject is taken apart and its id written anew, so the caller's text does not reach the
// statement as it came. `user:⟨0abc⟩` is parsed to its id and comes out quoted again. A subject
// that is no user record fails before anything is sent.
std::expected<std::string, error::LibError> grant_statement(std::string_view subject) {
  // The subject comes in any spelling of the database's: an id that begins
  // with a digit or holds a hyphen is quoted ("user:⟨0abc⟩").
  auto id = module::parse_user_record_id(subject);
  if (!id)
    return std::unexpected(error::LibError::db(fmt::format("target subject `{}` is not a user record", subject)));
  // ACCESS statements take no bound record: the id is written as the
  // database reads it back.
  return fmt::format("ACCESS {} GRANT FOR RECORD {};", kModuleSessionAccess, db::record_id_text("user", *id));
}

}  // namespace

boost::asio::awaitable<std::expected<SessionGrant, error::LibError>> grant_module_session(const db::DbClient& target,
                                                                                          std::string_view subject) {
  auto statement = grant_statement(subject);
  if (!statement) co_return std::unexpected(std::move(statement.error()));
  auto answer = co_await db::query_statement(db::QueryBindings(target, std::move(*statement)));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return parse_access_grant_response(kModuleSessionAccess, *answer);
}

std::expected<SessionGrant, error::LibError> parse_access_grant_response(std::string_view label,
                                                                         const json::Value& answer) {
  const json::Value* grant = nullptr;
  // Two shapes are accepted: the object itself, or an array whose first item is that object.
  // Further items are ignored, and an empty array ends in the missing-grant error.
  if (answer.is_object()) {
    grant = answer.find("grant");
  } else if (answer.is_array() && !answer.items().empty() && answer.items().front().is_object()) {
    grant = answer.items().front().find("grant");
  }
  if (grant == nullptr) {
    return std::unexpected(
        error::LibError::db(fmt::format("{} grant response missing grant: {}", label, json::write_compact(answer))));
  }
  // A `grant` that is not an object is reported as a missing id. From here on the errors name the
  // missing field without quoting the answer, which may contain the key.
  const json::Value* id = grant->is_object() ? grant->find("id") : nullptr;
  if (id == nullptr || !id->is_string()) {
    return std::unexpected(error::LibError::db(fmt::format("{} grant response missing grant.id", label)));
  }
  const json::Value* key = grant->find("key");
  if (key == nullptr || !key->is_string()) {
    return std::unexpected(error::LibError::db(fmt::format("{} grant response missing grant.key", label)));
  }
  return SessionGrant{id->as_string(), key->as_string()};
}

// Takes the text between the prefix and the first hyphen: a remainder of `abc123-xyz` gives
// `abc123`. Without a hyphen the remainder is refused and not taken whole as an id. The two errors
// made here leave out the refresh text, since it can be used to sign in.
std::expected<std::string, error::LibError> parse_refresh_grant_id(std::string_view label, std::string_view refresh) {
  if (!refresh.starts_with(kRefreshPrefix)) {
    return std::unexpected(
        error::LibError::db(fmt::format("SurrealDB {} signin response omitted a refresh grant id", label)));
  }
  const auto rest = refresh.substr(kRefreshPrefix.size());
  const auto hyphen = rest.find('-');
  if (hyphen == std::string_view::npos) {
    return std::unexpected(
        error::LibError::db(fmt::format("SurrealDB {} signin response had an invalid refresh grant", label)));
  }
  return module::check_record_id_token(rest.substr(0, hyphen), fmt::format("{} refresh grant id", label));
}

namespace {

// The revocation statement, once the id passed the record id token check (so
// it is safe as a bare identifier; ACCESS statements take no bound record).
std::expected<std::string, error::LibError> revoke_statement(std::string_view grant_id) {
  auto id = module::check_record_id_token(grant_id, "module_session grant id");
  if (!id) return std::unexpected(std::move(id.error()));
  return fmt::format("ACCESS {} REVOKE GRANT {};", kModuleSessionAccess, *id);
}

}  // namespace

boost::asio::awaitable<std::expected<void, error::LibError>> revoke_session_grant(const db::DbClient& target,
                                                                                  std::string_view grant_id) {
  auto statement = revoke_statement(grant_id);
  if (!statement) co_return std::unexpected(std::move(statement.error()));
  auto answer = co_await db::query_statement(db::QueryBindings(target, std::move(*statement)));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::expected<void, error::LibError>{};
}

namespace {

// The revocation's outcome; the sweep's failure only logged.
std::expected<void, error::LibError> revoked_and_swept(std::vector<db::StatementOutcome>& answers) {
  // `answers` must not be empty. Position 0 is the revocation and position 1 the sweep, the order
  // in which revoke_and_sweep_text writes them; later entries are the caller's.
  auto& revoked = answers.front();
  if (!revoked) return std::unexpected(std::move(revoked.error()));
  if (answers.size() > 1 && !answers[1]) {
    // Two sweeps at once delete the same rows and one of them loses; the
    // rows wait for the next admission.
    log::debug(log::kSubstrateTarget, "token generation sweep skipped", {{"error", answers[1].error().text()}});
  }
  return {};
}

// The revocation statement with the sweep after it.
std::expected<std::string, error::LibError> revoke_and_sweep_text(std::string_view grant_id) {
  // The revocation comes first so that its outcome is at position 0. A refused id yields no text
  // at all, so the sweep is not sent without a revocation.
  auto statement = revoke_statement(grant_id);
  if (!statement) return std::unexpected(std::move(statement.error()));
  *statement += '\n';
  *statement += kTokenGenerationSweep;
  return statement;
}

}  // namespace

boost::asio::awaitable<std::expected<void, error::LibError>> revoke_session_grant_and_sweep(const db::DbClient& target,
                                                                                            std::string_view grant_id) {
  auto statement = revoke_and_sweep_text(grant_id);
  if (!statement) co_return std::unexpected(std::move(statement.error()));
  // Sent so that each statement has its own outcome, which lets a failed sweep be told from a
  // failed revocation.
  auto answers = co_await db::query_each(db::QueryBindings(target, std::move(*statement)));
  if (!answers) co_return std::unexpected(std::move(answers.error()));
  co_return revoked_and_swept(*answers);
}

// The empty second member says that no grant was asked for, which differs from a grant that was
// asked for and failed.
boost::asio::awaitable<CredentialSteps::Provisioned> CredentialSteps::provision(const db::DbClient& target,
                                                                                std::string_view user,
                                                                                std::string_view subject,
                                                                                std::string_view incarnation,
                                                                                const json::Value& profile) {
  auto outcome = co_await provision_target_principal(target, user, subject, incarnation, profile);
  co_return Provisioned{std::move(outcome), std::nullopt};
}

// Sends the provisioning script and the grant statement in one request, saving a round trip. The
// resulting `grant` has three states: absent when none was asked for or the script was refused, an
// error when the grant failed, or the grant itself.
boost::asio::awaitable<CredentialSteps::Provisioned> DatabaseCredentialSteps::provision(const db::DbClient& target,
                                                                                        std::string_view user,
                                                                                        std::string_view subject,
                                                                                        std::string_view incarnation,
                                                                                        const json::Value& profile) {
  auto script = provision_query(target, user, subject, incarnation, profile);
  if (!script) co_return Provisioned{std::unexpected(std::move(script.error())), std::nullopt};
  auto grant = grant_statement(user);
  // A user that cannot be written into a grant statement does not stop provisioning: the script
  // goes alone and its own outcome is reported.
  if (!grant) {
    auto alone = co_await CredentialSteps::provision(target, user, subject, incarnation, profile);
    co_return alone;
  }
  auto bindings = script->take_bindings();
  db::QueryBindings both(target, script->take_text() + "\n" + *grant);
  for (const auto& [name, value] : bindings) both.bind(name, value);
  auto sending = db::query_each(std::move(both));
  auto answers = co_await std::move(sending);
  // A failed request is passed through provision_outcome as well, so it is classified in the same
  // way as a failure of the script.
  if (!answers) {
    co_return Provisioned{provision_outcome(std::unexpected(answers.error())), std::nullopt};
  }
  auto& each = *answers;
  // The initial error is a placeholder that both branches replace. Position 0 is read as the
  // script's outcome and position 1 as the grant's, so the script must go on yielding a single
  // outcome.
  std::expected<std::vector<json::Value>, error::LibError> script_results = std::unexpected(error::LibError::db(""));
  if (each.front()) {
    script_results = std::vector<json::Value>{std::move(*each.front())};
  } else {
    script_results = std::unexpected(std::move(each.front().error()));
  }
  Provisioned out{provision_outcome(script_results), std::nullopt};
  std::expected<SessionGrant, error::LibError> issued = std::unexpected(error::LibError::db(""));
  // A missing second answer becomes an error and not an absent grant, because the grant was in
  // fact asked for.
  if (each.size() < 2) {
    issued = std::unexpected(error::LibError::db("module_session grant statement gave no answer"));
  } else if (each[1]) {
    issued = parse_access_grant_response(kModuleSessionAccess, *each[1]);
  } else {
    issued = std::unexpected(std::move(each[1].error()));
  }
  if (!out.principal) {
    // The script refused: the grant it was sent with must not outlive this
    // attempt. Its key was never handed out; the grant expires within
    // minutes anyway if this revocation fails.
    if (issued) {
      auto ignored = co_await revoke(target, issued->id);
      (void)ignored;
    }
    co_return out;
  }
  out.grant = std::move(issued);
  co_return out;
}

// The revocation runs even when the revalidation failed, so a refusal does not leave the grant
// behind. `written` stays empty, which leaves a pending write to the caller.
boost::asio::awaitable<CredentialSteps::Finished> CredentialSteps::revalidate_and_revoke(const RevalidationInput& input,
                                                                                         const db::DbClient& target,
                                                                                         std::string_view grant_id) {
  auto revalidated = co_await revalidate(input);
  auto revoked = co_await revoke(target, grant_id);
  co_return Finished{std::move(revalidated), std::move(revoked), std::nullopt};
}

// Puts the revalidation's transaction, the revocation, the sweep and, with a write, the statement
// reading its answer into one request. The transaction is judged as a group and the statements
// after it one by one.
boost::asio::awaitable<CredentialSteps::Finished> DatabaseCredentialSteps::revalidate_and_revoke(
    const RevalidationInput& input, const db::DbClient& target, std::string_view grant_id) {
  auto tail = revoke_and_sweep_text(grant_id);
  // One request runs with one client, so joining is possible only when registry and target are the
  // same database under the same credentials. An id that gives no revocation text also goes to the
  // base version, whose own revoke then reports it.
  if (input.registry_client == nullptr || !tail || !same_database(*input.registry_client, target)) {
    auto apart = co_await CredentialSteps::revalidate_and_revoke(input, target, grant_id);
    co_return apart;
  }
  const request::AdmissionWrite* write = input.write;
  // The order of the text fixes the positions read below: after the group come the revocation at
  // 0, the sweep at 1 and the write's answer at 2. The bindings of the revalidation and of the
  // write share one query, so a name used by both would collide.
  auto built = build_revalidation_query(input, write);
  built.text += *tail;
  if (write != nullptr) {
    built.text += '\n';
    built.text += write->answer;
  }
  db::QueryBindings query(target, std::move(built.text));
  for (const auto& [name, value] : built.bindings) query.bind(name, value);
  if (write != nullptr) {
    for (const auto& [name, value] : write->bindings) query.bind(name, value);
  }
  // The number is the count of statements after the transaction and must follow the text built
  // above: revocation and sweep make 2, the write's answer makes 3.
  auto answers = co_await db::query_group_then_each(std::move(query), write != nullptr ? 3 : 2);
  // When the request itself fails, neither part is known to have happened, so both are reported as
  // failed. settle looks at the revalidation first, so that is the error its caller gets.
  if (!answers) {
    co_return Finished{std::unexpected(AdmissionRevalidationFailed{answers.error().text()}),
                       std::unexpected(answers.error()), std::nullopt};
  }
  // Read whether or not the transaction held, since the revocation stands outside it and has its
  // own outcome.
  Finished out{{}, revoked_and_swept(answers->each), std::nullopt};
  if (answers->group) {
    if (write != nullptr) out.written = std::move(answers->each[2]);
    co_return out;
  }
  // Without a write, the refusal came from the revalidation and is final. With one, the
  // kBeforeAdmission text marks a refusal by the registry, which is final too; settle later looks
  // for the same text in the error. Any other failure may be the write's fault and says nothing
  // certain about the registry.
  const std::string failure = answers->group.error().text();
  if (write == nullptr || failure.find(kBeforeAdmission) != std::string::npos) {
    out.revalidated = std::unexpected(AdmissionRevalidationFailed{failure});
    co_return out;
  }
  // Something other than the registry refused the transaction: whether the
  // registry still holds is asked again without the write, which then lands
  // nowhere and is the caller's to send.
  auto alone = co_await revalidate(input);
  // `written` stays empty here, so settle stores no answer and the session carries none from this
  // attempt.
  out.revalidated = std::move(alone);
  co_return out;
}

boost::asio::awaitable<CredentialSteps::Finished> CredentialSteps::revalidate_kept(const RevalidationInput& input,
                                                                                   const db::DbClient& target) {
  (void)target;
  auto revalidated = co_await revalidate(input);
  // The empty second member counts as a successful revocation: no grant was issued on this path,
  // and settle would otherwise refuse the session.
  co_return Finished{std::move(revalidated), {}, std::nullopt};
}

boost::asio::awaitable<CredentialSteps::Finished> DatabaseCredentialSteps::revalidate_kept(
    const RevalidationInput& input, const db::DbClient& target) {
  const request::AdmissionWrite* write = input.write;
  // Joining gains something only when there is a write to carry; a revalidation on its own is a
  // single step anyway. The other two conditions are those of revalidate_and_revoke.
  if (write == nullptr || input.registry_client == nullptr || !same_database(*input.registry_client, target)) {
    auto alone = co_await CredentialSteps::revalidate_kept(input, target);
    co_return alone;
  }
  auto built = build_revalidation_query(input, write);
  built.text += write->answer;
  db::QueryBindings query(target, std::move(built.text));
  for (const auto& [name, value] : built.bindings) query.bind(name, value);
  for (const auto& [name, value] : write->bindings) query.bind(name, value);
  // With no grant to revoke, the write's answer is the one statement after the transaction, so it
  // is at position 0 here and not at 2.
  auto answers = co_await db::query_group_then_each(std::move(query), 1);
  if (!answers) {
    co_return Finished{std::unexpected(AdmissionRevalidationFailed{answers.error().text()}), {}, std::nullopt};
  }
  // The transaction held, so the write counts as landed even if the statement reading its answer
  // failed; that error is then what `written` holds.
  if (answers->group) co_return Finished{{}, {}, std::move(answers->each[0])};
  const std::string failure = answers->group.error().text();
  if (failure.find(kBeforeAdmission) != std::string::npos) {
    co_return Finished{std::unexpected(AdmissionRevalidationFailed{failure}), {}, std::nullopt};
  }
  // As in revalidate_and_revoke: the registry is asked again alone and the
  // write is the caller's to send.
  auto alone = co_await revalidate(input);
  co_return Finished{std::move(alone), {}, std::nullopt};
}

boost::asio::awaitable<std::expected<SessionGrant, error::LibError>> DatabaseCredentialSteps::grant(
    const db::DbClient& target, std::string_view subject) {
  co_return co_await grant_module_session(target, subject);
}

boost::asio::awaitable<std::expected<std::pair<db::DbClient, std::optional<std::string>>, error::LibError>>
DatabaseCredentialSteps::sign_in(const db::DbClient& target, std::string_view key) {
  co_return co_await db::refresh_signin(target, kModuleSessionAccess, key);
}

boost::asio::awaitable<std::expected<request::RequestSession, ModuleSubstrateError>> DatabaseCredentialSteps::attest(
    db::DbClient client, SessionExpectation expectation, AttestationCheck kind) {
  co_return co_await attest_request_session(std::move(client), std::move(expectation), kind);
}

boost::asio::awaitable<std::expected<void, ModuleSubstrateError>> DatabaseCredentialSteps::revalidate(
    const RevalidationInput& input) {
  co_return co_await revalidate_admission(input);
}

boost::asio::awaitable<std::expected<void, error::LibError>> DatabaseCredentialSteps::revoke(
    const db::DbClient& target, std::string_view grant_id) {
  // Revocations made through these steps take the sweep along, including those after a failed
  // attempt, so old token rows are cleared without a request of their own.
  co_return co_await revoke_session_grant_and_sweep(target, grant_id);
}

namespace {

// The outcome of an opened session once its revalidation (and revocation)
// finished.
CredentialOutcome settle(SessionCredentialRequest& request, request::RequestSession session,
                         CredentialSteps::Finished finished, std::chrono::steady_clock::time_point start) {
  // A landed write stays landed whatever this attempt ends in.
  std::optional<std::expected<json::Value, error::LibError>> kept;
  // Without a slot in the request a local one stands in, and the code below need not tell them
  // apart. The local one ends with this call, so a write's answer outlasts a failed attempt only
  // in the request's slot.
  auto* landed = request.landed != nullptr ? request.landed : &kept;
  // Stored before the outcome is judged, so a next attempt with the same slot finds it and
  // attest_signed_in passes no write. An empty `written` does not clear an answer from an earlier
  // attempt.
  if (finished.written) *landed = std::move(finished.written);
  if (!finished.revalidated) {
    // The revocation's failure is dropped: the grant expires on the server
    // within 5 minutes, and the refusal is what the caller must see.
    const auto* refused = finished.revalidated.error().get<AdmissionRevalidationFailed>();
    // Separates an admission that changed from other failures. The route is handed back with it,
    // so the caller has what it needs to admit again; it may be moved now because the revalidation
    // that pointed at it has ended.
    if (refused != nullptr && refused->text.find(kBeforeAdmission) != std::string::npos) {
      return CredentialAdmissionChanged{std::move(request.route)};
    }
    return CredentialFailed{std::move(finished.revalidated.error())};
  }
  // A session whose grant could not be revoked is withheld although the admission held. An answer
  // in the request's slot stays there.
  if (!finished.revoked) return CredentialFailed{TargetSessionGrantFailed{finished.revoked.error().text()}};
  // Moves the answer into the session and empties the slot, so one landed write is handed out
  // once.
  session.admission_write = std::exchange(*landed, std::nullopt);

  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  log::debug(log::kSubstrateTarget, "request session credential lifecycle",
             {{"session_us", std::to_string(elapsed.count())}});
  return CredentialReady{std::move(session)};
}

}  // namespace

boost::asio::awaitable<CredentialOutcome> request_session_credential(SessionCredentialRequest request) {
  // Lives in this coroutine's frame because the other overload takes the steps by reference and
  // uses them until the await below ends.
  DatabaseCredentialSteps steps;
  co_return co_await request_session_credential(std::move(request), steps);
}

// `request` is taken by value, so the coroutine's frame keeps it alive across each suspension.
// `target` and the pointers inside the revalidation input refer into it.
boost::asio::awaitable<CredentialOutcome> request_session_credential(SessionCredentialRequest request,
                                                                     CredentialSteps& steps) {
  const auto start = std::chrono::steady_clock::now();
  const db::DbClient& target = request.target_client;

  // A placeholder that both branches replace. A grant issued earlier, such as one that came with
  // provisioning, is used in place of asking for another.
  std::expected<SessionGrant, error::LibError> grant = std::unexpected(error::LibError::db(""));
  if (request.issued) {
    grant = std::move(*request.issued);
  } else {
    grant = co_await steps.grant(target, request.subject);
  }
  // Returns without a revocation because there is no grant id to revoke yet.
  if (!grant) co_return CredentialFailed{TargetSessionGrantFailed{grant.error().text()}};
  // From here on exactly one revocation is attempted at every exit, for the
  // grant that is live at that moment.
  std::string leftover = grant->id;

  // `leftover` is passed by reference, and its value after the await decides what is revoked: the
  // issued grant if the sign-in failed, the refresh grant if the sign-in left one.
  auto opened = co_await open_session(request, steps, *grant, leftover);
  if (!opened) {
    // A failed revocation is dropped: the grant expires on the server within
    // 5 minutes, and the step's own error is what the caller must see.
    auto ignored = co_await steps.revoke(target, leftover);
    (void)ignored;
    co_return CredentialFailed{std::move(opened.error())};
  }
  // The admission is revalidated after the attestation and not before, so a registry change during
  // sign-in is still noticed before the session is handed out.
  auto finished = co_await steps.revalidate_and_revoke(opened->revalidation, target, leftover);
  co_return settle(request, std::move(opened->session), std::move(finished), start);
}

// The kept client is attested again on each use, as a new one would be, because the record behind
// it may have been disabled since it signed in. There is no grant to clean up, so a failed
// attestation returns at once.
boost::asio::awaitable<CredentialOutcome> request_kept_session_credential(SessionCredentialRequest request,
                                                                          db::DbClient kept, CredentialSteps& steps) {
  const auto start = std::chrono::steady_clock::now();
  auto opened = co_await attest_signed_in(request, steps, std::move(kept));
  if (!opened) co_return CredentialFailed{std::move(opened.error())};
  auto finished = co_await steps.revalidate_kept(opened->revalidation, request.target_client);
  co_return settle(request, std::move(opened->session), std::move(finished), start);
}

}  // namespace kavro::session
