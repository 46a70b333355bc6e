#pragma once
// A caller's principal in a target module: the target `user` row with the
// caller's own record id ("same-ID") whose `root_subject` is the caller's
// origin link and whose `module_incarnation` is the target's current
// lifetime. Finding it, creating or refreshing it, and naming the refusals of
// the creation script. A row of another origin or lifetime is an independent
// account of the target and is never taken over.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "db/query.hpp"
#include "error/lib_error.hpp"
#include "json/value.hpp"
#include "module/module_id.hpp"
#include "module/module_substrate_error.hpp"

namespace kavro::session {

struct TargetPrincipal {
  std::string user;      // "user:<token>" in the target database
  bool created = false;  // this admission created the row, so its failure must remove it
};

enum class ProvisionOutcome { kCreated, kPresent };

// Binding `root_subjects` (every spelling of the origin link, see
// module::user_subject_spellings) and `module_incarnation` (text).
inline constexpr std::string_view kTargetUserLookupQuery =
    "RETURN SELECT id FROM user WHERE root_subject IN $root_subjects AND module_incarnation = "
    "<uuid>$module_incarnation AND enabled = true AND must_reset_password != true LIMIT 2;";

// The same-ID script: refreshes the profile of this origin's own row (and
// gives an administrator back the right lookup_member_principal took), or
// creates the row with a home that holds nothing yet, an administrator's
// marked as given from above. Bindings `user`
// (token), `subject` (origin link, stored as given), `subjects` (its
// spellings, which an existing row's link may carry), `incarnation` and `profile`
// ({name, email, timezone, is_admin}). One statement; it throws before its
// only write, so a refusal writes nothing.
extern const std::string_view kSameIdProvisionScript;

// The record id of the one active row of this origin and lifetime.
// TargetPrincipalLookupFailed (query or answer), MissingTargetPrincipal,
// AmbiguousTargetPrincipal.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, module::ModuleSubstrateError>> lookup_target_principal(
    const db::DbClient& target, std::string_view root_subject, const module::ModuleRef& module);

// lookup_target_principal for a caller who administers no module above the
// target: the row it finds loses in the same statement an administrator's
// right the target's administrators did not give (marked 'above', or from
// before the mark), while one they gave ('module') stays. The same failures.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, module::ModuleSubstrateError>> lookup_member_principal(
    const db::DbClient& target, std::string_view root_subject, const module::ModuleRef& module);

// The lookup's answer: "target user lookup returned non-array value: {json}",
// the display of "id is missing or not a string", "target user lookup
// returned non-user record `{id}`" (all TargetPrincipalLookupFailed); none
// gives MissingTargetPrincipal, two AmbiguousTargetPrincipal.
[[nodiscard]] std::expected<std::string, module::ModuleSubstrateError> parse_target_user_lookup(
    const module::ModuleRef& module, std::string_view root_subject, const json::Value& answer);

// The profile the script takes from a caller's own user row: name, email and
// timezone as stored (absent when null or missing) and `is_admin` as given.
[[nodiscard]] json::Value provision_profile(const json::Value& row, bool is_admin);

// Runs kSameIdProvisionScript on the service's own client of the target.
// InactivePrincipal for a bearer-only client or a user id that is not
// "user:<token>" (nothing sent); the script's refusals through
// classify_provision_throw; TargetPrincipalLookupFailed "same-ID target
// provision returned {results}" for any other answer.
[[nodiscard]] boost::asio::awaitable<std::expected<ProvisionOutcome, module::ModuleSubstrateError>>
provision_target_principal(const db::DbClient& target, std::string_view user, std::string_view subject,
                           std::string_view incarnation, const json::Value& profile);

// The script of provision_target_principal with its bindings, ready to send
// (alone, or with statements after it); the same refusals before anything is sent.
[[nodiscard]] std::expected<db::QueryBindings, module::ModuleSubstrateError> provision_query(
    const db::DbClient& target, std::string_view user, std::string_view subject, std::string_view incarnation,
    const json::Value& profile);

// The outcome of the script from its statement results, or its failure.
[[nodiscard]] std::expected<ProvisionOutcome, module::ModuleSubstrateError> provision_outcome(
    const std::expected<std::vector<json::Value>, error::LibError>& results);

// StaleSameIdTargetPrincipal for "same-ID target principal is independent,
// inactive or stale" and "origin link is already claimed",
// DescendantSignInRequired for "descendant account must sign in here" (each a
// database error "SurrealDB query error: " followed by the thrown text as one
// JSON string and nothing but white space); TargetPrincipalLookupFailed with
// the error's display otherwise.
[[nodiscard]] module::ModuleSubstrateError classify_provision_throw(const error::LibError& error);

}  // namespace kavro::session
