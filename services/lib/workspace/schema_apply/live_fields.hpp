#pragma once
// The live side of the additive gate: the field definitions a batch of
// INFO FOR TABLE statements answered, and one live definition read back into
// the clause record the gate compares. Fail-closed: any answer of another
// shape gives nothing, after one "(fail-closed)" line on standard error.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schema_apply/field_clauses.hpp"

namespace kavro::schema_apply {

// table -> field -> the definition text as the engine renders it.
using LiveFieldDefinitions = std::map<std::string, std::map<std::string, std::string>>;

// The i-th answer element belongs to the i-th table.
[[nodiscard]] std::optional<LiveFieldDefinitions> parse_info_for_table(std::string_view answer,
                                                                       const std::vector<std::string>& tables);

// The clauses of the one DEFINE FIELD in `definition`, when it names exactly
// `table` and `field`.
[[nodiscard]] std::optional<DefineFieldClauses> check_live_field_definition(std::string_view definition,
                                                                            std::string_view table,
                                                                            std::string_view field);

}  // namespace kavro::schema_apply
