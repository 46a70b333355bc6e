#pragma once
// Turns the selected initial module tree into a running registry: the
// disabled registry staged, every module's release placed and proved on disk
// under its placement lock, its DEDIDIV principal provided, disk, registry and
// principals proved to describe one lifetime per module, the tree enabled in
// one transaction, and every module's service admission proved. A rerun only
// completes what is missing; an activated registry is never written again.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <vector>

#include "db/db_client.hpp"
#include "deployment/initial_registry.hpp"
#include "deployment/local_target.hpp"
#include "error/lib_error.hpp"

namespace kavro::deployment {

// The statement text that enables the registry; children first, the root
// last. Each entry: (module id, parent id or none).
[[nodiscard]] std::string activation_batch_text(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& order);

// Place, provide, prove, enable. The placement locks are held from the proof
// phase to the end and taken in ascending module id order. The disk work runs
// on threads of its own.
[[nodiscard]] boost::asio::awaitable<std::expected<void, error::LibError>> activate_module_registry(
    const db::DbClient& root_db, GenerationLimits limits, const InitialModulePlacement& root,
    const std::vector<InitialModulePlacement>& children);

}  // namespace kavro::deployment
