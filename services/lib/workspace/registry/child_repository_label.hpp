#pragma once
// Records which repository a child module came from: in the child's registry
// row, and for a parent other than the root also in the child's row of the
// parent's own child list (table `module` of the parent's database). The two
// writes share no transaction; writing the same label again repairs a half.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "config/env_config.hpp"
#include "db/db_client.hpp"
#include "error/lib_error.hpp"
#include "module/module_id.hpp"

namespace kavro::registry {

extern const std::string_view kChildRepositoryLabelStatement;

// A label that trims to nothing writes nothing. A row that is absent or under
// another parent is left unchanged without an error. LibError::Db "child
// repository label could not update the registry listing: {}", "... could
// not reach the parent listing: {}", "... could not update the parent
// listing: {}", or the failure of reading the parent's tables unchanged.
[[nodiscard]] boost::asio::awaitable<std::expected<void, error::LibError>> label_child_repository(
    db::DbClient system, config::EnvConfig config, module::ModuleId parent, module::ModuleId child, std::string stage,
    std::string label);

}  // namespace kavro::registry
