#pragma once
// One guarded removal as SurrealQL for a caller's transaction: the statements
// re-check inside the transaction what was observed before (the live
// definition, a table's child metadata, the ledger rows that make the entity
// this module's own), remove the entity, clear a removed field's stored
// values, delete the ledger rows and prove the entity gone. Every failed check
// throws, so the whole transaction lands as planned or not at all.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "error/lib_error.hpp"
#include "json/value.hpp"
#include "schema_apply/entity_key.hpp"

namespace kavro::schema_apply {

// Appends the statements of one removal to `text` and their operation names
// to `operations`. `index` keeps this removal's variables apart from the
// others of the same transaction. `definition` is what INFO listed (a text,
// or null when absent); `table_metadata` the observed INFO FOR TABLE answer of
// a present table, else null; `owner_rows` the ledger rows that own it;
// `replacement` the guard statement that follows the removal of bot.readme.
// Refusal: "non-string schema definition".
[[nodiscard]] std::expected<void, error::LibError> append_removal_script(
    std::string& text, std::vector<std::string>& operations, std::size_t index, const SchemaEntityKey& key,
    const CanonicalEntityKey& target, const json::Value& definition, const json::Value& table_metadata,
    const std::vector<json::Value>& owner_rows, std::string_view replacement);

// An identifier between the SurrealQL angle brackets, nothing escaped.
[[nodiscard]] std::string angle_quoted(std::string_view name);

}  // namespace kavro::schema_apply
