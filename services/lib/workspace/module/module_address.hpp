#pragma once
// The validators every name passes before it is used as a module id, a
// module key, a service stage name or a record id inside SurrealQL. Pure:
// each trims Unicode white space and returns its own copy of the text.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error/lib_error.hpp"
#include "module/module_id.hpp"
#include "module/module_substrate_error.hpp"

namespace kavro::module {

// 1–64 bytes of [a-z0-9_-], first byte [a-z0-9]. InvalidAddress{"module", trimmed} otherwise.
[[nodiscard]] std::expected<ModuleId, ModuleSubstrateError> parse_module_address(std::string_view text);

// Like parse_module_address but the first byte must be [a-z]; the error carries `label`.
[[nodiscard]] std::expected<std::string, ModuleSubstrateError> parse_address_token(std::string_view text,
                                                                                 std::string_view label);

// 1+ bytes of [A-Za-z0-9_-]: safe to write into SurrealQL as a bare identifier.
// LibError::Config "{label} must be a simple record id token" otherwise.
[[nodiscard]] std::expected<std::string, error::LibError> check_record_id_token(std::string_view text,
                                                                              std::string_view label);

// The token of "user:<token>", or nothing when the text is no user record id.
[[nodiscard]] std::optional<std::string> parse_user_record_id(std::string_view text);

// (trimmed display name, module key). LibError::Db with "module name must
// contain letters, numbers, spaces or dashes", the InvalidAddress text of the
// key, or "module name is too long".
[[nodiscard]] std::expected<std::pair<std::string, std::string>, error::LibError> module_key_from_name(
    std::string_view display_name);

}  // namespace kavro::module
