/*
 * Turns the password of a Basic header into a hosted git caller, or into one of two refusals.
 * authenticate_git_request takes the token out of the header, reads its row by id and compares the
 * secret's digest, then asks whether the module's placement still has the token's incarnation and
 * whether the user still has authority there. Bad credentials and stale tokens end as
 * Unauthenticated; failed reads, other than of a token table that does not exist yet, end as
 * AuthorityUnavailable. The placement walk is also used where tokens are minted, so both sides
 * judge an incarnation by the same rule.
 */
#include "hosted_git_tokens/git_token_auth.hpp"

#include "codec/base64.hpp"
#include "crypto/sha256.hpp"
#include "db/connection.hpp"
#include "db/response_decoder.hpp"
#include "hosted_git/hosted_id.hpp"
#include "json/value.hpp"
#include "log/logger.hpp"
#include "oauth/session_authority.hpp"
#include "sealing/user_session.hpp"
#include "text/utf8.hpp"

namespace kavro::hosted_git_tokens {
namespace {

constexpr std::string_view kLogTarget = "kavro_mcp::hosted_git";
constexpr std::string_view kTokenRow = "RETURN SELECT * FROM ONLY type::record('git_token', $id);";
constexpr std::string_view kModuleRow = "RETURN SELECT incarnation, parent FROM ONLY type::record('module', $id);";
// Bounds the walk up the parents, so that parents which form a loop end in no placement instead of
// endless queries.
constexpr int kPlacementDepth = 16;

bool visible_ascii_or_tab(std::string_view text) {
  // Unsigned, so that bytes of 0x80 and above compare as greater than 126 and are refused whether
  // or not plain char is signed.
  for (unsigned char c : text) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

bool is_text(const json::Value* value) { return value != nullptr && value->is_string(); }

}  // namespace

std::optional<std::string> basic_credential_token(std::string_view authorization) {
  if (!visible_ascii_or_tab(authorization) || authorization.size() < 6) return std::nullopt;
  if (!authorization.starts_with("Basic ") && !authorization.starts_with("basic ")) return std::nullopt;
  auto decoded = codec::base64_decode(text::trim_unicode(authorization.substr(6)));
  if (!decoded || !text::is_valid_utf8(*decoded)) return std::nullopt;
  // The first colon splits, so a token may hold colons and a user name may not: "git:a:b" gives
  // "a:b", while "git:" and "git" give nothing.
  const auto colon = decoded->find(':');
  if (colon == std::string::npos || colon + 1 == decoded->size()) return std::nullopt;
  return decoded->substr(colon + 1);
}

boost::asio::awaitable<std::expected<std::optional<std::string>, error::LibError>> module_placement_lookup(
    const db::DbClient& db, std::string_view module) {
  if (module.empty() || module.find(':') != std::string_view::npos || module.find('`') != std::string_view::npos) {
    co_return std::nullopt;
  }
  std::optional<std::string> incarnation;
  std::string key(module);
  for (int depth = 0; depth < kPlacementDepth; ++depth) {
    db::QueryBindings query(db, std::string(kModuleRow));
    query.bind("id", key);
    auto row = co_await db::query_statement(std::move(query));
    if (!row) co_return std::unexpected(std::move(row.error()));
    if (!row->is_object()) co_return std::nullopt;
    // The first row, the module's own, gives the answer; rows further up are read just to show
    // that the chain is whole, and a missing one voids the incarnation already found.
    if (!incarnation) {
      incarnation = hosted_git::json_field_text(*row, "incarnation");
      if (!incarnation) co_return std::nullopt;
    }
    const auto* parent_value = row->find("parent");
    if (key == oauth::kRegistryRootKey || parent_value == nullptr || parent_value->is_null()) co_return incarnation;
    auto parent = hosted_git::record_key(*parent_value);
    // A row that names itself as parent also ends the chain here; without this test it would be
    // read again until the depth ran out and then count as unplaced.
    if (!parent || *parent == oauth::kRegistryRootKey || *parent == key) co_return incarnation;
    key = std::move(*parent);
  }
  co_return std::nullopt;
}

boost::asio::awaitable<GitAuthResult> authenticate_git_request(const http::HeaderMap& headers, const db::DbClient& db,
                                                               const oauth::AuthorizationState& auth) {
  const auto header = headers.get("authorization");
  if (!header) co_return Unauthenticated{};
  const auto token = basic_credential_token(*header);
  if (!token) co_return Unauthenticated{};
  auto parts = hosted_git::parse_git_token(*token);
  if (!parts) co_return Unauthenticated{};

  db::QueryBindings query(db, std::string(kTokenRow));
  query.bind("id", parts->id);
  auto row = co_await db::query_statement(std::move(query));
  // The table comes with the first token minted: without it no token was
  // ever issued, which is a refusal, not an outage to wait out.
  if (!row && db::is_missing_table_error(row.error().text())) co_return Unauthenticated{};
  if (!row) {
    log::warn(kLogTarget, "hosted git token lookup failed", {{"error", row.error().text()}});
    co_return AuthorityUnavailable{};
  }
  if (!row->is_object()) co_return Unauthenticated{};
  const auto* digest = row->find("secret_sha256");
  if (!is_text(digest) || !hosted_git::hex_digests_equal(digest->as_string(), crypto::sha256_hex(parts->secret))) {
    co_return Unauthenticated{};
  }
  // An absent field and a null both mean not revoked; any other value refuses the token, whatever
  // its type.
  if (const auto* revoked = row->find("revoked_at"); revoked != nullptr && !revoked->is_null()) {
    co_return Unauthenticated{};
  }
  const auto* user = row->find("user");
  const auto* module = row->find("module");
  const auto* incarnation = row->find("module_incarnation");
  if (!is_text(user) || !is_text(module) || !is_text(incarnation)) co_return Unauthenticated{};

  hosted_git::HostedGitCaller caller;
  caller.token_id = parts->id;
  caller.user = user->as_string();
  caller.module = module->as_string();
  caller.incarnation = incarnation->as_string();
  // A key_epoch that does not read as a number becomes 0, while home_key_epoch then stays unset;
  // the session check below gets both in that form.
  caller.key_epoch = hosted_git::json_u64(row->find("key_epoch")).value_or(0);
  caller.home_key_epoch = hosted_git::json_u64(row->find("home_key_epoch"));

  // The module first: a token of a module that is gone (deleted, or placed
  // again as another incarnation) is refused as unauthenticated, never
  // reported as an outage its client would retry for ever.
  auto placement = co_await module_placement_lookup(db, caller.module);
  if (!placement) {
    log::warn(kLogTarget, "hosted git placement lookup failed", {{"error", placement.error().text()}});
    co_return AuthorityUnavailable{};
  }
  // The outer value is the lookup's success, the inner one the incarnation, so an unplaced module
  // and one placed again under the same key are both refused here.
  if (!*placement || **placement != caller.incarnation) co_return Unauthenticated{};

  sealing::UserSession session;
  session.subject = "user:" + caller.user;
  // The root module's accounts live in the service's own database.
  if (caller.module != oauth::kRegistryRootKey) session.module = caller.module;
  session.key_epoch = caller.key_epoch;
  session.home_key_epoch = caller.home_key_epoch;
  auto checking = oauth::check_session_authority(auth, std::move(session));
  auto authority = co_await std::move(checking);
  if (!authority) {
    // Only 401 counts as a refusal of the user; any other error is reported as an outage.
    if (authority.error() == 401) co_return Unauthenticated{};
    co_return AuthorityUnavailable{};
  }
  // Set last, so that a caller is marked usable only once the row, the placement and the authority
  // have all passed.
  caller.usable = true;
  co_return caller;
}

}  // namespace kavro::hosted_git_tokens
