#include "session/target_principal.hpp"

#include <vector>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "module/module_address.hpp"
#include "registry/json_fields.hpp"
#include "registry/user_subject.hpp"

namespace kavro::session {
namespace {

namespace s = module::substrate;

constexpr std::string_view kQueryErrorHead = "SurrealDB query error: ";

}  // namespace

// The key of a new home: the slug of the name, or of the address before the
// @, as the account table derives it. A key that is too long or not a home
// key, or whose home is not free, gives way to one made from the origin
// link; when that one is not free either the creation is refused, because a
// home that holds anything belongs to whoever left it there. A home is free
// when no account has its key and nothing is at users/<key>: no file or
// folder of that name (the engine's file check answers for a folder too,
// whatever lies below it), no projected file below it and no path grant into
// it. The system session this runs in may look at every file. An account
// made an administrator here is marked as one by a right above
// (admin_source 'above'); one whose right above had ended (lookup_member_principal
// took it back) is an administrator again, while a decision of the target's
// own administrators stands. An administrator's account from before the mark
// was kept is one a right above gave: before the mark, nothing but a root
// administrator's admission made a root member an administrator of a child.
// A database whose account table still lacks the mark (its schema predates
// it) gets the right alone.
const std::string_view kSameIdProvisionScript = R"(RETURN {
  LET $id = type::record('user', $user);
  LET $existing = SELECT id, name, email, timezone, root_subject, module_incarnation, enabled, must_reset_password, is_admin, admin_source FROM ONLY $id;
  IF $existing != NONE {
    IF $existing.root_subject NOT IN $subjects OR $existing.module_incarnation != <uuid>$incarnation {
      THROW 'same-ID target principal is independent, inactive or stale';
    };
    IF $existing.enabled != true OR $existing.must_reset_password = true {
      THROW 'descendant account must sign in here';
    };
    LET $name = $profile.name ?? NONE;
    LET $email = $profile.email;
    LET $timezone = $profile.timezone ?? NONE;
    IF $existing.name != $name OR $existing.email != string::lowercase(string::trim($email)) OR $existing.timezone != $timezone {
      UPDATE ONLY $id SET name = $name, email = $email, timezone = $timezone RETURN NONE;
    };
    IF $profile.is_admin = true AND $existing.is_admin != true AND $existing.admin_source = 'above_ended' {
      UPDATE ONLY $id SET is_admin = true, admin_source = 'above' RETURN NONE;
    };
    IF $profile.is_admin = true AND $existing.is_admin = true AND $existing.admin_source = NONE
      AND (INFO FOR TABLE user).fields.admin_source != NONE {
      UPDATE ONLY $id SET admin_source = 'above' RETURN NONE;
    };
    RETURN 'present';
  };
  IF array::len(SELECT id FROM user WHERE root_subject IN $subjects) > 0 {
    THROW 'origin link is already claimed';
  };
  LET $home_free = |$key: string| {
    LET $home = 'users/' + $key;
    LET $prefix = $home + '/';
    RETURN array::len(SELECT VALUE id FROM user WHERE home_key = $key LIMIT 1) = 0
      AND !file::exists(type::file('repo', $home))
      AND !file::exists(type::file('repo', $prefix + 'README.md'))
      AND array::len(file::list('repo', { prefix: $prefix, limit: 1 })) = 0
      AND array::len(SELECT VALUE id FROM repo_node WHERE string::starts_with(dir, $prefix) LIMIT 1) = 0
      AND array::len(SELECT VALUE id FROM access_grant WHERE path_prefix = $home OR string::starts_with(path_prefix, $prefix) LIMIT 1) = 0;
  };
  LET $ordinary_key = string::slug(string::replace($profile.name ?? string::split($profile.email, '@')[0], /_+/, ' '));
  LET $ordinary_usable = string::len($ordinary_key) > 0 AND string::len($ordinary_key) <= 80
    AND string::matches($ordinary_key, '^[a-z0-9]+(-[a-z0-9]+)*$');
  LET $ordinary_free = IF $ordinary_usable { $home_free($ordinary_key) } ELSE { false };
  LET $home_key = IF $ordinary_free { $ordinary_key } ELSE { 'user-' + crypto::sha256($subject) };
  IF !$ordinary_free AND !$home_free($home_key) {
    THROW 'user home destination is occupied';
  };
  LET $account = {
    name: $profile.name ?? NONE,
    email: $profile.email,
    timezone: $profile.timezone ?? NONE,
    home_key: $home_key,
    password_hash: crypto::argon2::generate(<string> rand::uuid::v4()),
    is_admin: $profile.is_admin ?? false,
    enabled: true,
    must_reset_password: false,
    root_subject: $subject,
    module_incarnation: <uuid>$incarnation
  };
  CREATE ONLY $id CONTENT IF $profile.is_admin = true AND (INFO FOR TABLE user).fields.admin_source != NONE {
    object::extend($account, { admin_source: 'above' })
  } ELSE { $account } RETURN NONE;
  RETURN 'created';
};)";

// The lookup, and on the one row it finds an administrator's right that the
// target's own administrators did not give (admin_source 'module') taken
// back, in one statement: a right marked as given above, and one from before
// the mark, which a root administrator's admission gave. A database whose
// account table lacks the mark loses the right alone.
constexpr std::string_view kMemberPrincipalQuery = R"(RETURN {
  LET $rows = SELECT id, is_admin, admin_source FROM user WHERE root_subject IN $root_subjects
    AND module_incarnation = <uuid>$module_incarnation AND enabled = true AND must_reset_password != true LIMIT 2;
  IF array::len($rows) = 1 AND $rows[0].is_admin = true AND $rows[0].admin_source != 'module' {
    IF (INFO FOR TABLE user).fields.admin_source != NONE {
      UPDATE ONLY $rows[0].id SET is_admin = false, admin_source = 'above_ended' RETURN NONE;
    } ELSE {
      UPDATE ONLY $rows[0].id SET is_admin = false RETURN NONE;
    };
  };
  RETURN $rows.map(|$row| { id: $row.id });
};)";

// The row of this origin and lifetime as `text` (bound like the lookup)
// answers it.
boost::asio::awaitable<std::expected<std::string, module::ModuleSubstrateError>> principal_by(
    std::string_view text, const db::DbClient& target, std::string_view root_subject, const module::ModuleRef& module) {
  auto answer = co_await db::query_statement(db::QueryBindings(target, std::string(text))
                                                 .bind("root_subjects", module::user_subject_spellings(root_subject))
                                                 .bind("module_incarnation", module.incarnation.text()));
  if (!answer) co_return std::unexpected(s::TargetPrincipalLookupFailed{answer.error().text()});
  co_return parse_target_user_lookup(module, root_subject, *answer);
}

boost::asio::awaitable<std::expected<std::string, module::ModuleSubstrateError>> lookup_member_principal(
    const db::DbClient& target, std::string_view root_subject, const module::ModuleRef& module) {
  co_return co_await principal_by(kMemberPrincipalQuery, target, root_subject, module);
}

boost::asio::awaitable<std::expected<std::string, module::ModuleSubstrateError>> lookup_target_principal(
    const db::DbClient& target, std::string_view root_subject, const module::ModuleRef& module) {
  co_return co_await principal_by(kTargetUserLookupQuery, target, root_subject, module);
}

std::expected<std::string, module::ModuleSubstrateError> parse_target_user_lookup(const module::ModuleRef& module,
                                                                                  std::string_view root_subject,
                                                                                  const json::Value& answer) {
  if (!answer.is_array()) {
    return std::unexpected(s::TargetPrincipalLookupFailed{
        fmt::format("target user lookup returned non-array value: {}", json::write_compact(answer))});
  }
  const auto& rows = answer.items();
  if (rows.empty()) return std::unexpected(s::MissingTargetPrincipal{module.module, std::string(root_subject)});
  if (rows.size() > 1) return std::unexpected(s::AmbiguousTargetPrincipal{module.module, std::string(root_subject)});
  auto id = registry::json_object_string_field(rows.front(), "id");
  if (!id) return std::unexpected(s::TargetPrincipalLookupFailed{id.error().text()});
  // The database quotes an id part that is not a plain identifier.
  if (auto token = registry::user_subject_token(*id)) return "user:" + *token;
  return std::unexpected(
      s::TargetPrincipalLookupFailed{fmt::format("target user lookup returned non-user record `{}`", *id)});
}

json::Value provision_profile(const json::Value& row, bool is_admin) {
  std::vector<json::Member> members;
  for (std::string_view name : {"name", "email", "timezone"}) {
    const json::Value* value = row.is_object() ? row.find(name) : nullptr;
    if (value != nullptr && !value->is_null()) {
      json::Member member;
      member.name = std::string(name);
      member.value = *value;
      members.push_back(std::move(member));
    }
  }
  json::Member admin;
  admin.name = "is_admin";
  admin.value = json::Value::boolean(is_admin);
  members.push_back(std::move(admin));
  return json::Value::object(std::move(members));
}

std::expected<db::QueryBindings, module::ModuleSubstrateError> provision_query(const db::DbClient& target,
                                                                               std::string_view user,
                                                                               std::string_view subject,
                                                                               std::string_view incarnation,
                                                                               const json::Value& profile) {
  // Creating accounts takes the service's own rights; a session's token
  // never does it.
  auto token = module::parse_user_record_id(user);
  if (target.bearer_only() || !token) return std::unexpected(s::InactivePrincipal{});
  db::QueryBindings query(target, std::string(kSameIdProvisionScript));
  query.bind("user", *token)
      .bind("subject", subject)
      .bind("subjects", module::user_subject_spellings(subject))
      .bind("incarnation", incarnation)
      .bind("profile", profile);
  return query;
}

std::expected<ProvisionOutcome, module::ModuleSubstrateError> provision_outcome(
    const std::expected<std::vector<json::Value>, error::LibError>& results) {
  if (!results) return std::unexpected(classify_provision_throw(results.error()));
  if (!results->empty() && results->back().is_string()) {
    if (results->back().as_string() == "created") return ProvisionOutcome::kCreated;
    if (results->back().as_string() == "present") return ProvisionOutcome::kPresent;
  }
  return std::unexpected(s::TargetPrincipalLookupFailed{
      fmt::format("same-ID target provision returned {}", json::write_compact(json::Value::array(*results)))});
}

boost::asio::awaitable<std::expected<ProvisionOutcome, module::ModuleSubstrateError>> provision_target_principal(
    const db::DbClient& target, std::string_view user, std::string_view subject, std::string_view incarnation,
    const json::Value& profile) {
  auto query = provision_query(target, user, subject, incarnation, profile);
  if (!query) co_return std::unexpected(std::move(query.error()));
  auto results = co_await db::query_statements(std::move(*query));
  co_return provision_outcome(results);
}

module::ModuleSubstrateError classify_provision_throw(const error::LibError& error) {
  const auto fallback = [&] { return module::ModuleSubstrateError(s::TargetPrincipalLookupFailed{error.text()}); };
  if (!error.is(error::LibError::Kind::kDb)) return fallback();
  const std::string& text = error.message();
  if (!text.starts_with(kQueryErrorHead)) return fallback();
  const std::string_view rest = std::string_view(text).substr(kQueryErrorHead.size());
  // One string literal and only JSON white space after it; the reader takes
  // leading white space too, which the database never writes.
  if (!rest.starts_with('"')) return fallback();
  auto thrown = json::read(rest);
  if (!thrown || !thrown->is_string()) return fallback();
  const std::string& said = thrown->as_string();
  if (said == "An error occurred: same-ID target principal is independent, inactive or stale" ||
      said == "An error occurred: origin link is already claimed") {
    return s::StaleSameIdTargetPrincipal{};
  }
  if (said == "An error occurred: descendant account must sign in here") return s::DescendantSignInRequired{};
  return fallback();
}

}  // namespace kavro::session
