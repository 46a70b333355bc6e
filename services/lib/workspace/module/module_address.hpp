#pragma once
// The validators every name passes before it is used as a module id, a
// module key, a service stage name or a record id inside SurrealQL. Pure:
// each trims Unicode white space and returns its own copy of the text.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/lib_error.hpp"
#include "module/module_id.hpp"
#include "module/module_substrate_error.hpp"

namespace kavro::module {

// The longest module id or key (it names a namespace and a folder), and the
// longest display name a module is made with.
inline constexpr std::size_t kMaxModuleAddressBytes = 64;
inline constexpr std::size_t kMaxModuleNameBytes = 256;

// 1–64 bytes of [a-z0-9_-], first byte [a-z0-9]. InvalidAddress{"module", trimmed} otherwise.
[[nodiscard]] std::expected<ModuleId, ModuleSubstrateError> parse_module_address(std::string_view text);

// The id of a module row already stored: what parse_module_address takes,
// and ASCII upper-case letters as well, since the database kept any id until
// module rows refused other ids where they are made. InvalidAddress{"module",
// trimmed} otherwise.
[[nodiscard]] std::expected<ModuleId, ModuleSubstrateError> parse_stored_module_id(std::string_view text);

// Like parse_module_address but the first byte must be [a-z]; the error carries `label`.
[[nodiscard]] std::expected<std::string, ModuleSubstrateError> parse_address_token(std::string_view text,
                                                                                   std::string_view label);

// 1+ bytes of [A-Za-z0-9_-]: safe to write into SurrealQL as a bare identifier.
// LibError::Config "{label} must be a simple record id token" otherwise.
[[nodiscard]] std::expected<std::string, error::LibError> check_record_id_token(std::string_view text,
                                                                                std::string_view label);

// The token of "user:<token>" after trimming, or nothing when the text is no
// user record id whose key passes check_record_id_token. The id may be in any
// spelling the database writes (db::read_record_id): a subject that begins
// with a digit or holds a hyphen comes back as "user:⟨0abc⟩" or
// "user:`a-b`", the records of the tokens "0abc" and "a-b".
[[nodiscard]] std::optional<std::string> parse_user_record_id(std::string_view text);

// "user:<token>" with the token bare: the one spelling a user subject is
// stored and compared in. Nothing when the text is no user record id.
[[nodiscard]] std::optional<std::string> canonical_user_subject(std::string_view text);

// Every spelling a stored origin link of `link` may carry: the user record id
// at its end (after the last '/', or the whole text) bare, quoted with
// U+27E8 … U+27E9 and with backticks. Links written before subjects were
// stored bare hold either quoted form; the link alone when it ends in no
// user record id.
[[nodiscard]] std::vector<std::string> user_subject_spellings(std::string_view link);

// Whether `stored` is one of the spellings of `link`.
[[nodiscard]] bool is_spelling_of_link(std::string_view stored, std::string_view link);

// (trimmed display name, module key). LibError::Db with "module name must
// contain letters, numbers, spaces or dashes", the InvalidAddress text of the
// key, or "module name is too long".
[[nodiscard]] std::expected<std::pair<std::string, std::string>, error::LibError> module_key_from_name(
    std::string_view display_name);

}  // namespace kavro::module
