#pragma once
// Proof that a schema entity is this module's own: the schema-sync tool's
// ledger (__entity) must record it exactly once, from a plain schema source
// path, with well-formed hashes. Removals act only on entities proven so.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "error/lib_error.hpp"
#include "json/value.hpp"
#include "schema_apply/entity_key.hpp"

namespace kavro::schema_apply {

// Every "schema" and "schema@…" ledger row, in the order ownership checks rely on.
inline constexpr std::string_view kLedgerQuery =
    "SELECT * FROM __entity WHERE ns = 'schema' OR string::starts_with(ns, 'schema@') ORDER BY ns, key;";

// kind ":" scope ":" name.
[[nodiscard]] std::string target_identity_text(const CanonicalEntityKey& target);

// 64 characters of 0-9 and a-f.
[[nodiscard]] bool is_lower_hex64(std::string_view text);

// The ledger rows of the target (and, for a table, of the objects on it), in
// the answer's order. Refusals: "invalid ownership response", "missing/
// ambiguous ownership for {}", "unverified selected-module ownership for {}".
[[nodiscard]] std::expected<std::vector<json::Value>, error::LibError> check_target_ownership(
    const CanonicalEntityKey& target, const json::Value& ledger);

// The text member `name` of `row`, else empty.
[[nodiscard]] std::string_view ledger_text(const json::Value& row, std::string_view name);

}  // namespace kavro::schema_apply
