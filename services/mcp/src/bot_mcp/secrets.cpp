/*
 * Reads a connection's stored secrets and decides what a stored token record allows. Plain
 * functions look into the record's `token` object and, given the time, choose between using the
 * access token, asking for a refresh and reporting that a sign-in is needed. Two coroutines query
 * module_env: one fetches a single value by name, the other gathers the texts to redact by walking
 * the query's answer recursively. Nothing here contacts a token server or writes to the database;
 * RefreshToken only tells the caller what to do next.
 */
#include "bot_mcp/secrets.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "bot_mcp/error_text.hpp"
#include "db/connection.hpp"
#include "db/query.hpp"
#include "json/reader.hpp"
#include "module/module_address.hpp"

namespace kavro::bot_mcp {
namespace {

// Gives null for a record or a `token` that is no object, so the readers built on it treat a
// malformed record as one without a token. The pointer leads into `record` and is valid only as
// long as that is.
const json::Value* token_object(const json::Value& record) {
  if (!record.is_object()) return nullptr;
  const auto* token = record.find("token");
  return token != nullptr && token->is_object() ? token : nullptr;
}

const json::Value* token_member(const json::Value& record, std::string_view name) {
  const auto* token = token_object(record);
  return token == nullptr ? nullptr : token->find(name);
}

// A JSON integer that is zero or positive; fractions, texts and negatives do not count.
std::optional<std::uint64_t> whole_seconds(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->as_u64();
}

// Clamps at the maximum. Without this a huge expires_in would wrap to a small sum and a fresh
// token would look overdue.
std::uint64_t add_saturating_seconds(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::uint64_t now_unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// With received_at 1000 and expires_in 3600 the token ends at 4600, so it is due from 4570 on:
// 4570 + 30 reaches 4600, 4569 + 30 does not. A record without a usable expires_in is never due by
// age.
bool token_refresh_due(const json::Value& record, std::uint64_t now) {
  // Past this test the record is known to be an object, so the direct record.find below is made
  // only on one.
  if (token_object(record) == nullptr) return false;
  const auto expires_in = whole_seconds(token_member(record, "expires_in"));
  if (!expires_in) return false;
  const auto received_at = whole_seconds(record.find("received_at"));
  // The lifetime is known but not its start, so the age cannot be worked out and the token counts
  // as due.
  if (!received_at) return true;
  return add_saturating_seconds(now, kRefreshMarginSeconds) >= add_saturating_seconds(*received_at, *expires_in);
}

// A token that is neither forced nor due is used as it stands, or RefreshToken is returned if no
// access token is stored; that branch does not look for a refresh token. A forced or due one needs
// a stored refresh token, else the result is the sign-in text, even if the access token has a few
// seconds left.
std::expected<TokenChoice, std::string> choose_connection_token(std::string_view connection_name,
                                                                const json::Value& record, bool force,
                                                                std::uint64_t now) {
  if (!force && !token_refresh_due(record, now)) {
    if (auto access = stored_access_token(record)) return UseToken{std::move(*access)};
    return RefreshToken{};
  }
  if (stored_refresh_token(record)) return RefreshToken{};
  return std::unexpected(needs_sign_in_text(connection_name));
}

std::optional<std::string> stored_access_token(const json::Value& record) {
  const auto* access = token_member(record, "access_token");
  if (access == nullptr || !access->is_string()) return std::nullopt;
  return access->as_string();
}

std::optional<std::string> stored_refresh_token(const json::Value& record) {
  const auto* refresh = token_member(record, "refresh_token");
  // An empty text counts as none, unlike in stored_access_token, so it leads to the sign-in text
  // and not to a refresh with nothing to send.
  if (refresh == nullptr || !refresh->is_string() || refresh->as_string().empty()) return std::nullopt;
  return refresh->as_string();
}

std::expected<std::string, std::string> engine_client_identity(std::string_view module_id) {
  auto id = module::parse_module_address(module_id);
  if (!id) return std::unexpected(std::string("module must be a valid module identifier"));
  return "kavro-engine:" + id->text();
}

boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> read_mcp_secret(const db::DbClient& db,
                                                                                               std::string name) {
  // The name is bound as a parameter and never becomes query text. FROM ONLY yields the single
  // value itself instead of a list, which the is_string test below depends on.
  db::QueryBindings query(db, "RETURN SELECT VALUE value FROM ONLY module_env WHERE name = $key AND group = 'mcp';");
  query.bind("key", name);
  auto value = co_await db::query_statement(std::move(query));
  if (!value) co_return std::unexpected(value.error().text());
  if (!value->is_string()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(value->as_string());
}

boost::asio::awaitable<std::optional<std::vector<std::string>>> read_connection_secrets(const db::DbClient& db,
                                                                                        const json::Value& connection) {
  const auto* key = connection.find("credential_key");
  if (key == nullptr || !key->is_string()) co_return std::vector<std::string>{};
  db::QueryBindings query(db, "SELECT VALUE `value` FROM module_env WHERE group = 'mcp' AND name IN [$key, $secret];");
  query.bind("key", key->as_string());
  query.bind("secret", key->as_string() + "_secret");
  auto value = co_await db::query_statement(std::move(query));
  // Kept apart from an empty list, so that a caller can tell a failed read from a connection with
  // nothing to redact.
  if (!value) co_return std::nullopt;
  std::vector<std::string> found;
  collect_secret_texts(*value, found);
  // Runs after collecting because the tokens inside a record can be empty too, not only the stored
  // values.
  std::erase_if(found, [](const std::string& s) { return s.empty(); });
  co_return found;
}

// A stored text {"token":{"access_token":"a1"}} adds the whole text first and then "a1", since a
// message may quote the token without its record. Results are appended to `out` and duplicates
// stay.
void collect_secret_texts(const json::Value& value, std::vector<std::string>& out) {
  switch (value.kind()) {
    case json::Kind::kString: {
      out.push_back(value.as_string());
      // A stored OAuth record also carries its tokens as texts of their own.
      auto record = json::read(value.as_string());
      // A plain bearer token that is not JSON, or reads as something like a number, stops here
      // with only its own text added.
      if (record && record->is_object()) {
        if (const auto* token = token_object(*record)) {
          for (const auto* name : {"access_token", "refresh_token"}) {
            const auto* t = token->find(name);
            if (t != nullptr && t->is_string()) out.push_back(t->as_string());
          }
        }
      }
      return;
    }
    case json::Kind::kArray:
      for (const auto& item : value.items()) collect_secret_texts(item, out);
      return;
    case json::Kind::kObject:
      // Values in key order; keys are never secrets.
      {
        // Sorts pointers, so no member is copied; the stable sort keeps members of equal name in
        // their stored order.
        std::vector<const json::Member*> members;
        for (const auto& m : value.members()) members.push_back(&m);
        std::stable_sort(members.begin(), members.end(),
                         [](const json::Member* a, const json::Member* b) { return a->name < b->name; });
        for (const auto* m : members) collect_secret_texts(m->value, out);
      }
      return;
    default:
      return;
  }
}

}  // namespace kavro::bot_mcp
