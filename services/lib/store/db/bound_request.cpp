/*
 * Decodes one frame from the browser, checks its shape and rebuilds it with the channel's bound
 * session. A malformed frame gives Invalid, but a well-formed request that is not permitted still
 * gives Bound, with its id and allowed set to false. The caller must therefore look at allowed
 * before it sends the request on.
 */
#include "db/bound_request.hpp"

#include <array>
#include <vector>

#include "db/db_client.hpp"
#include "db/record_live_wire.hpp"
#include "db/scope_statement.hpp"

namespace kavro::db {

using codec::CborValue;

namespace {

constexpr std::size_t kIdMaxBytes = 128;
constexpr std::array<std::string_view, 5> kKeys = {"id", "txn", "method", "params", "session"};

// Keys that are not text fail here, which is what lets the code after the key check call string()
// on every key.
bool known_key(const CborValue& key) {
  if (!key.is_text()) return false;
  for (auto k : kKeys) {
    if (key.string() == k) return true;
  }
  return false;
}

// A list of what is permitted: a method that no branch names falls through to the final false.
bool method_allowed(std::string_view method, const std::vector<CborValue>& params, const DbClient& client) {
  if (method == "use") {
    return params.size() == 2 && params[0].is_text() && params[1].is_text() && params[0].string() == client.ns &&
           params[1].string() == client.database;
  }
  if (method == "ping" || method == "version") return params.empty();
  // A record session may not run KILL statements; the method stops one of
  // the session's own live queries (the database checks the owner), so a
  // page that stops following something does not leave it running.
  if (method == "kill") return params.size() == 1 && (params[0].is_text() || params[0].kind() == CborValue::Kind::kTag);
  if (method == "query") {
    if (params.empty() || params.size() > 2 || !params[0].is_text()) return false;
    if (find_scope_change_statement(params[0].string())) return false;
    return params.size() == 1 || params[1].is_map();
  }
  return false;
}

}  // namespace

BoundRequest bind_browser_request(std::string_view frame, const DbClient& client, const CborValue& bound_session,
                                  std::size_t frame_max_bytes) {
  // The size is checked before decoding, so an oversized frame costs no decoding.
  if (frame.size() > frame_max_bytes) return {BoundRequest::Oversize{}};
  auto decoded = decode_cbor_frame(frame);
  if (!decoded || !decoded->is_map()) return {BoundRequest::Invalid{}};
  CborValue& map = *decoded;

  for (std::size_t i = 0; i < map.pairs().size(); ++i) {
    const auto& key = map.pairs()[i].key;
    if (!known_key(key)) return {BoundRequest::Invalid{}};
    // Repeated keys are refused because a lookup by name yields a single value, while the rebuilt
    // map would carry both. The loop stays short: with five known keys, a sixth pair is unknown or
    // a repeat and ends it.
    for (std::size_t j = 0; j < i; ++j) {
      if (map.pairs()[j].key.string() == key.string()) return {BoundRequest::Invalid{}};
    }
  }
  const CborValue* id = map.find("id");
  if (id == nullptr || !id->is_text() || id->string().empty() || id->string().size() > kIdMaxBytes) {
    return {BoundRequest::Invalid{}};
  }
  const CborValue* method = map.find("method");
  if (method == nullptr || !method->is_text()) return {BoundRequest::Invalid{}};

  static const std::vector<CborValue> kNoParams;
  const CborValue* params = map.find("params");
  const std::vector<CborValue>& list = params != nullptr && params->is_array() ? params->items() : kNoParams;

  bool allowed = false;
  const CborValue* session = map.find("session");
  const CborValue* txn = map.find("txn");
  // A request that names a session or transaction of its own is not allowed, even if it names the
  // bound session. Null and none count as absent.
  if ((session == nullptr || session->is_null_or_none()) && (txn == nullptr || txn->is_null_or_none())) {
    allowed = method_allowed(method->string(), list, client);
  }

  BoundRequest::Bound bound;
  // Copied before the loop below moves the pairs out of the map that id points into.
  bound.id = id->string();
  bound.allowed = allowed;
  std::vector<codec::CborPair> pairs;
  pairs.reserve(map.pairs().size() + 1);
  for (auto& pair : map.pairs()) {
    // The browser's own session entry is dropped and the bound one appended, so the result has
    // exactly one, also when the frame had none.
    if (pair.key.string() == "session") continue;
    pairs.push_back(std::move(pair));
  }
  pairs.push_back(codec::CborPair{CborValue::text("session"), bound_session});
  bound.request = CborValue::map(std::move(pairs));
  return {std::move(bound)};
}

}  // namespace kavro::db
