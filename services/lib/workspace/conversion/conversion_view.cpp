/*
 * Looks up the request row, settles one state from it and the record, then fills the view and
 * checks the read grant last. A "ready" state is validated against the file before any member is
 * written, so a downgrade to "stale" reaches every later step. No view leaves before the final
 * grant check passes.
 */
#include "conversion/conversion_view.hpp"

#include <array>

#include "conversion/conversion_row.hpp"
#include "conversion/conversion_state.hpp"
#include "conversion/converted_snapshot.hpp"
#include "repo/granted_read.hpp"
#include "repo/repair_request.hpp"

namespace kavro::conversion {
namespace {

// Matching on path and node keeps out a request made for another node at the same path. The
// database's clock decides `expired`, and no match comes back as NULL, which the decoder treats as
// no request.
constexpr std::string_view kRequestQuery =
    "RETURN (SELECT <string>id AS id, state, operation, attempt, expires_at < "
    "time::now() AS expired\n"
    "        FROM conversion_request WHERE path = $path AND node = "
    "fn::record_from_text($node) LIMIT 1)[0] ?? NULL;";

// Members copied from the record, in the order the view lists them.
constexpr std::array<std::string_view, 5> kCopied = {"operation", "source_sha256", "body_sha256", "size", "diagnostic"};

// Treats a null member like an absent one, so the view leaves it out instead of listing a null.
const json::Value* present(const json::Value& row, std::string_view name) {
  const auto* found = row.is_object() ? row.find(name) : nullptr;
  return found != nullptr && !found->is_null() ? found : nullptr;
}

// Sets `name`, replacing an earlier value, so each member appears once.
void put(std::vector<json::Member>& view, std::string_view name, json::Value value) {
  for (auto& m : view) {
    if (m.name == name) {
      m.value = std::move(value);
      return;
    }
  }
  view.push_back({std::string(name), std::move(value), {}});
}

bool has(const std::vector<json::Member>& view, std::string_view name) {
  for (const auto& m : view) {
    if (m.name == name) return true;
  }
  return false;
}

}  // namespace

// The parameters are references and a view, used after suspension points: what they refer to must
// outlive the awaited call.
boost::asio::awaitable<std::expected<json::Value, std::string>> read_converted_text(
    const json::Value& row, const request::RequestSession& session, std::string_view path) {
  const json::Value* conversion_member = row.is_object() ? row.find("conversion") : nullptr;
  const json::Value conversion = conversion_member != nullptr ? *conversion_member : json::Value();

  json::Value request;
  // Without a string id no lookup runs and `request` stays null, so the record alone decides the
  // state.
  if (const auto* id = row.is_object() ? row.find("id") : nullptr; id != nullptr && id->is_string()) {
    request::Bindings bindings;
    bindings.emplace_back("path", json::Value::string(std::string(path)));
    bindings.emplace_back("node", *id);
    auto found = co_await request::request_query(session, std::string(kRequestQuery), bindings);
    if (!found) co_return std::unexpected(std::string(kConversionReadFailed));
    request = std::move(*found);
  }

  auto state = decode_conversion_state(conversion, request);
  if (state.state == "ready") {
    const bool valid = co_await validate_converted_snapshot(session, path, row);
    if (!valid) {
      state.state = "stale";
      // A failed request leaves the session uncertain, so the grant check
      // below refuses and the caller sees the denial, not a stale view.
      co_await repo::request_repo_repair(session);
    }
  }

  std::vector<json::Member> view;
  put(view, "path", json::Value::string(std::string(path)));
  put(view, "state", json::Value::string(state.state));
  put(view, "representation", json::Value::string("converted"));
  put(view, "read_only", json::Value::boolean(true));
  // When request attempt 3 meets record attempt 2, the record's hashes, size and diagnostic
  // describe an earlier attempt and are left out.
  if (!state.from_request || state.matches) {
    for (auto name : kCopied) {
      if (const auto* value = present(conversion, name)) put(view, name, *value);
    }
  }
  // After a match the operation is already in the view with the same value; put() overwrites it
  // rather than adding a second member.
  if (state.from_request) {
    if (const auto* operation = present(request, "operation")) put(view, "operation", *operation);
  }
  // Runs after the copy, so a diagnostic from the record takes precedence over this general one.
  if (state.state == "failed" && !has(view, "diagnostic")) {
    put(view, "diagnostic", json::Value::string("conversion_failed"));
  }
  // The body comes from the same `row` whose text the validation hashed, so what is shown is what
  // was checked.
  if (state.state == "ready") {
    const auto* body = row.is_object() ? row.find("body") : nullptr;
    put(view, "body", body != nullptr ? *body : json::Value());
    put(view, "validated_snapshot", json::Value::boolean(true));
  }

  const std::string granted_path(path);
  // Asked after the lookup, validation and repair request, so access withdrawn during those awaits
  // still withholds the view.
  auto granted = co_await repo::check_read_grant(session, granted_path);
  if (!granted) co_return std::unexpected(std::string(kFileReadDenied));
  co_return json::Value::object(std::move(view));
}

}  // namespace kavro::conversion
