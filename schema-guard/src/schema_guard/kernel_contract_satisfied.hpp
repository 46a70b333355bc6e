#pragma once
// Holds a module's managed schema (its .surql files outside 900_extension)
// against its kernel contract and reports every missing or deviating
// definition together.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "schema_guard/ddl_head.hpp"

namespace kavro::schema_guard {

struct ManagedSchemaScan {
  std::set<DdlIdentity> definitions;  // parsed DEFINE heads
  // (ON target, access name) -> the top-level words of each DEFINE ACCESS statement.
  std::map<std::pair<std::string, std::string>, std::vector<std::vector<std::string>>> access_statements;
  // (table, field) -> the TYPE token of the last DEFINE FIELD, none without TYPE.
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> field_types;
};

// Upper-cased words outside brackets of a blanked statement.
[[nodiscard]] std::vector<std::string> top_level_words(std::string_view blanked_statement);

[[nodiscard]] std::expected<ManagedSchemaScan, std::string> scan_managed_schema(
    const std::filesystem::path& schema_dir);

// Nothing when the schema satisfies the contract; otherwise one message: the
// contract's own fault, a read or walk failure, or every shortfall listed.
[[nodiscard]] std::expected<void, std::string> check_kernel_contract_satisfied(std::string_view contract_text,
                                                                               const std::filesystem::path& schema_dir);

}  // namespace kavro::schema_guard
