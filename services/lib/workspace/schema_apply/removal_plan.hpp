#pragma once
// A plan of removals: the ledger answer it was made from and the ordered
// operations. Made by the explicit REMOVE plan and the absent removal plan,
// carried out by the removal executor.

#include <string>
#include <vector>

#include "json/value.hpp"
#include "schema_apply/entity_key.hpp"

namespace kavro::schema_apply {

struct PlannedRemoval {
  SchemaEntityKey key;
  CanonicalEntityKey target;
  std::string source;       // the ledger row's source path, "database/schema/…"
  std::string replacement;  // the guard statement that follows removing bot.readme; usually empty
};

struct RemovalPlan {
  json::Value ledger = json::Value::array({});
  std::vector<PlannedRemoval> operations;
};

}  // namespace kavro::schema_apply
