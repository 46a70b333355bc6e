#pragma once
// A minimal version 1 kernel contract and a managed schema that satisfies it.

#include <string>

namespace kavro::schema_guard::testing {

// The contract JSON; `extra_access` and `extra_table` are spliced in as
// further array items when not empty.
std::string kernel_contract_json(const std::string& extra_access = "", const std::string& extra_table = "");

// SurrealQL that defines everything kernel_contract_json() names, each
// definition with a COMMENT.
std::string kernel_schema_surql();

}  // namespace kavro::schema_guard::testing
