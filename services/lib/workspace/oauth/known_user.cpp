/*
 * Turns a signed-in session and a request's headers into an admitted request session, or into the
 * refusal to send back. The target is settled first from the header, the registry and the
 * session's app target; then one admission path is chosen by comparing that target with the
 * session's own module. The strict path puts a reading check in front of local admission: it reads
 * the registry and the home account, opens the target's database, reads both again, and then asks
 * the target about the person. Substrate errors become answers through
 * module_binding_failure_response, while a mismatch with the app target is a bare 403.
 */
#include "oauth/known_user.hpp"

#include "db/connection.hpp"
#include "json/writer.hpp"
#include "module/module_address.hpp"
#include "oauth/module_binding.hpp"
#include "oauth/session_authority.hpp"
#include "registry/local_user.hpp"
#include "registry/module_chain.hpp"
#include "registry/module_lookup.hpp"
#include "registry/registry_address.hpp"
#include "registry/user_subject.hpp"
#include "session/descendant_admission.hpp"
#include "session/local_admission.hpp"
#include "session/request_admission.hpp"
#include "session/target_principal.hpp"

namespace kavro::oauth {
namespace {

namespace s = module::substrate;
using module::ModuleSubstrateError;
using registry::ModuleId;
using registry::ModuleRef;

// The missing row is tested first: on NONE the root_subject comparison below would throw, and an
// unknown person would be reported as a conflicting one instead of 'absent'. An account whose
// `enabled` is unset is refused, while an unset must_reset_password passes, since only the value
// true stops it.
constexpr std::string_view kKnownUserStatement =
    "RETURN {\n"
    "LET $id = type::record('user', $user);\n"
    "LET $existing = SELECT id, root_subject, module_incarnation, enabled, must_reset_password FROM ONLY $id;\n"
    "IF $existing = NONE { RETURN 'absent'; };\n"
    "IF $existing.root_subject NOT IN $subjects OR $existing.module_incarnation != <uuid>$incarnation { THROW 'same-ID "
    "target principal is independent, inactive or stale'; };\n"
    "IF $existing.enabled != true OR $existing.must_reset_password = true { THROW 'descendant account must sign in "
    "here'; };\n"
    "RETURN 'present';\n"
    "};";

http::Response forbidden() { return http::Response::empty(403); }

// A failed connection is reported as RegistryReadFailed, which binding_status turns into 503, so
// an unreachable module database does not read as a refusal of the person.
boost::asio::awaitable<std::expected<db::DbClient, ModuleSubstrateError>> module_database(const KnownUserInputs& in,
                                                                                          const ModuleId& module) {
  auto client = co_await db::module_system_connection(in.settings, module.text(), in.stage);
  if (!client) {
    co_return std::unexpected(
        ModuleSubstrateError(s::RegistryReadFailed{"module registry read failed: " + client.error().text()}));
  }
  co_return std::move(*client);
}

// Reads the registry rows afresh on each call; check_known_user relies on that to compare two
// snapshots taken at different moments.
boost::asio::awaitable<std::expected<registry::RegistrySnapshot, ModuleSubstrateError>> read_registry(
    const KnownUserInputs& in) {
  ModuleId root(in.registry_root);
  auto snapshot = co_await registry::read_registry_rows(std::move(root), in.root_client);
  if (!snapshot) {
    co_return std::unexpected(
        ModuleSubstrateError(s::RegistryReadFailed{"module registry read failed: " + snapshot.error().text()}));
  }
  co_return std::move(*snapshot);
}

// The target must hold the person's same-ID projection of the session
// module's account, current and active, and still be where admission lets
// the person in from there (above, or below for an administrator); it only
// reads.
boost::asio::awaitable<std::expected<void, ModuleSubstrateError>> check_known_user(const KnownUserInputs& in,
                                                                                   const sealing::UserSession& user,
                                                                                   const ModuleId& home,
                                                                                   const ModuleId& target) {
  auto snapshot = co_await read_registry(in);
  if (!snapshot) co_return std::unexpected(snapshot.error());
  auto home_ref = registry::lookup_registry_module(*snapshot, home);
  if (!home_ref) co_return std::unexpected(home_ref.error());
  auto target_ref = registry::lookup_registry_module(*snapshot, target);
  if (!target_ref) co_return std::unexpected(target_ref.error());
  // The position needs only the snapshot, so a target out of reach is refused before any module
  // database is opened.
  if (auto position = session::target_reach(*snapshot, *home_ref, *target_ref); !position) {
    co_return std::unexpected(position.error());
  }
  auto home_db = co_await module_database(in, home);
  if (!home_db) co_return std::unexpected(home_db.error());
  auto home_user = co_await registry::load_local_user(*home_db, user.subject);
  if (!home_user) co_return std::unexpected(home_user.error());
  // The reach found here is kept as the reference value for the second pass below.
  auto reach = session::caller_reach(*snapshot, *home_ref, *target_ref, *home_user);
  if (!reach) co_return std::unexpected(reach.error());
  auto target_db = co_await module_database(in, target);
  if (!target_db) co_return std::unexpected(target_db.error());

  // Both databases are open: the registry and the person must still agree.
  auto again = co_await read_registry(in);
  if (!again) co_return std::unexpected(again.error());
  auto home_now = registry::lookup_registry_module(*again, home);
  // The whole module reference is compared, so a home module that has changed since the first read
  // is refused just like one that is gone, both as NotAdmitted.
  if (!home_now || *home_now != *home_ref) co_return std::unexpected(s::NotAdmitted{*home_ref, *target_ref});
  auto home_user_now = co_await registry::load_local_user(*home_db, user.subject);
  if (!home_user_now) co_return std::unexpected(home_user_now.error());
  auto still = session::caller_reach(*again, *home_now, *target_ref, *home_user_now);
  // The reach must equal the first one. A different reach is refused even if it would admit the
  // person by itself, because the earlier steps were decided on the old one.
  if (!still || *still != *reach) co_return std::unexpected(s::NotAdmitted{*home_ref, *target_ref});

  auto id = registry::user_subject_token(user.subject);
  if (!id) co_return std::unexpected(s::InactivePrincipal{});
  const std::string qualified = home.text() + "@" + home_ref->incarnation.text() + "/" + user.subject;
  auto lookup = db::query_statement(db::QueryBindings(*target_db, std::string(kKnownUserStatement))
                                        .bind("user", *id)
                                        .bind("subjects", module::user_subject_spellings(qualified))
                                        .bind("incarnation", target_ref->incarnation.text()));
  auto answer = co_await std::move(lookup);
  // The statement's two THROWs arrive here as query errors, and the classifier turns them into
  // substrate errors.
  if (!answer) {
    auto classified = session::classify_provision_throw(answer.error());
    co_return std::unexpected(std::move(classified));
  }
  // Only the exact strings 'present' and 'absent' are understood. Anything else counts as a failed
  // lookup, answered 503, with the returned value kept in the error text.
  if (answer->is_string() && answer->as_string() == "present") co_return std::expected<void, ModuleSubstrateError>{};
  if (answer->is_string() && answer->as_string() == "absent") co_return std::unexpected(s::UnknownMember{});
  co_return std::unexpected(
      s::TargetPrincipalLookupFailed{"target module principal lookup failed: known-user lookup "
                                     "returned " +
                                     json::write_compact(*answer)});
}

}  // namespace

// The inputs, headers and user are held by reference across every suspension, so the caller must
// keep them alive until the awaitable has finished.
boost::asio::awaitable<std::expected<request::RequestSession, http::Response>> ensure_known_user(
    const KnownUserInputs& in, const http::HeaderMap& headers, const sealing::UserSession& user, bool known_user,
    const request::CompanionReads* companion) {
  auto requested = module_target_header(headers);
  if (!requested) co_return std::unexpected(std::move(requested.error()));

  std::optional<std::string> session_module;
  // A session that names the registry root is treated like one that names no module:
  // session_module stays empty and the root path is taken below.
  if (user.module && *user.module != in.registry_root) {
    if (!valid_module_key(*user.module)) co_return std::unexpected(forbidden());
    session_module = *user.module;
  } else if (in.settings.surreal_namespace != in.registry_root) {
    co_return std::unexpected(module_binding_failure_response(s::MissingUserProjection{user.subject}, user.subject));
  }

  std::optional<std::string> target;
  if (*requested) {
    ModuleId root(in.registry_root);
    // The header's address is resolved through the registry, so `target` holds the resolved module
    // id, and the comparisons below work on ids.
    auto resolved = co_await registry::resolve_registry_address(std::move(root), in.root_client, **requested);
    if (!resolved) co_return std::unexpected(module_binding_failure_response(resolved.error(), user.subject));
    if (!*resolved) {
      co_return std::unexpected(module_binding_failure_response(s::UnknownModule{ModuleId(**requested)}, user.subject));
    }
    target = (*resolved)->text();
  }

  // A session bound to an app must name the app's module in the header: with app target m, a
  // request without the header is refused. The incarnation is not known yet and is compared after
  // admission.
  if (user.app_target) {
    if (!target || *target != user.app_target->module || user.app_target->stage != in.stage) {
      co_return std::unexpected(forbidden());
    }
  }

  // Starts as a refusal, so a branch that failed to set it could not admit anyone.
  std::expected<request::RequestSession, ModuleSubstrateError> admitted = std::unexpected(s::InactivePrincipal{});
  if (!session_module) {
    session::AdmissionRequest request{user.subject, in.stage, in.registry_root, target};
    request.companion = companion;
    admitted = co_await session::admit_request(std::move(request), in.root_client, in.settings);
  } else {
    // For a session of module a, no header gives a and local admission, and so does a header
    // naming a; a header naming b leads to descendant admission or the strict check.
    const std::string chosen = target.value_or(*session_module);
    if (chosen == *session_module) {
      session::LocalAdmissionRequest request{user.subject, chosen, in.stage, in.registry_root, companion};
      admitted = co_await session::resolve_admission_target(std::move(request), in.root_client, in.settings);
    } else if (!known_user) {
      session::DescendantAdmissionRequest request{user.subject, *session_module, in.stage, in.registry_root, chosen};
      admitted = co_await session::admit_local_caller(std::move(request), in.root_client, in.settings);
    } else {
      const ModuleId home(*session_module);
      const ModuleId target_id(chosen);
      // The local request that follows carries the subject and the target but not the home module,
      // so this check is what ties the target's account to the person signed in at home. It must
      // come first.
      auto known = co_await check_known_user(in, user, home, target_id);
      if (!known) co_return std::unexpected(module_binding_failure_response(known.error(), user.subject));
      session::LocalAdmissionRequest request{user.subject, chosen, in.stage, in.registry_root, companion};
      admitted = co_await session::resolve_admission_target(std::move(request), in.root_client, in.settings);
    }
  }
  if (!admitted) co_return std::unexpected(module_binding_failure_response(admitted.error(), user.subject));

  if (user.app_target) {
    const auto& t = *user.app_target;
    // Compares what was really opened, not what was asked for: a module with the right id and
    // stage but another incarnation is caught here.
    if (admitted->ns != t.module || admitted->database != t.stage || admitted->incarnation != t.incarnation) {
      (void)request::finish_request_session(std::move(*admitted));
      co_return std::unexpected(forbidden());
    }
  }
  co_return std::move(*admitted);
}

}  // namespace kavro::oauth
