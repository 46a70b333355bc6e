#pragma once
// The refusal every fail-closed step of schema apply and migration raises:
// LibError::Db "schema_migration: refused: {text}". The apply_schema tool
// tells migration failures apart by "schema_migration:", so the prefix is
// part of the contract. I/O errors and file bytes behind a refusal are
// dropped on purpose: a refusal never echoes what it could not read.

#include <string>
#include <string_view>

#include "error/lib_error.hpp"

namespace kavro::schema_apply {

inline constexpr std::string_view kRefusalPrefix = "schema_migration: refused: ";

[[nodiscard]] error::LibError schema_refused(std::string_view text);
[[nodiscard]] error::LibError schema_refused_owned(std::string text);

// "cannot read schema source", "cannot prepare schema source", "schema
// source is not UTF-8".
[[nodiscard]] error::LibError schema_source_read_error();
[[nodiscard]] error::LibError schema_source_prepare_error();
[[nodiscard]] error::LibError schema_source_utf8_error();

}  // namespace kavro::schema_apply
