#pragma once
// What an ordinary schema apply of a module would do, observed without
// applying anything: every schema and seed source, context file and ledger
// entry classified, every entity an apply would retire, sorted, and the whole
// observation fingerprinted. Callers observe twice and compare fingerprints.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"
#include "json/value.hpp"

namespace kavro::schema_apply {

inline constexpr std::size_t kInventoryMaxItems = 8192;

struct InventoryObservation {
  std::string fingerprint;
  std::vector<json::Value> items;
  json::Value target;  // {"incarnation","module","stage"}
};

[[nodiscard]] boost::asio::awaitable<std::expected<InventoryObservation, error::LibError>> observe_schema_inventory(
    const db::DbClient& client, const std::filesystem::path& module_root, std::string incarnation);

}  // namespace kavro::schema_apply
