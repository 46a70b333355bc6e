#pragma once
// The content of a module configuration file (`module.config.json`): which
// members it may hold, the module identity recorded in its `configure`
// section, and the one written form every writer produces. Pure functions
// over JSON values.

#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace kavro::module {

// The module id and incarnation a repository records as its own.
struct RecordedIdentity {
  std::string module;
  std::string incarnation;
  friend bool operator==(const RecordedIdentity&, const RecordedIdentity&) = default;
};

// True for an object with at most `configure` (an object with at most
// `module` and `incarnation`, strings, and `git`, a git settings object) and
// `reported` (an object with `generated`, which must be true, and at most
// `basis`, `values` and `edit_in`, of any value). The empty object passes.
[[nodiscard]] bool config_keys_check(const json::Value& value);

// The identity when `object` holds non-empty strings for both `module` and
// `incarnation`; nothing otherwise (a value that is no object included).
[[nodiscard]] std::optional<RecordedIdentity> recorded_identity(const json::Value& object);

// The identity when `configure` holds non-empty strings for both `module`
// and `incarnation`; nothing otherwise.
[[nodiscard]] std::optional<RecordedIdentity> identity_from_config(const json::Value& config);

// The `configure` object of `config`, inserted empty when missing. A
// non-object `config` or `configure` is replaced by an empty object first.
[[nodiscard]] json::Value& configure_section(json::Value& config);

// Sets `configure.module` and `configure.incarnation`, replacing earlier
// values and keeping every other member.
void set_config_identity(json::Value& config, std::string_view module, std::string_view incarnation);

// The bytes a writer puts on disk: two-space indentation, members in byte
// order of their names at every level, one final line break.
[[nodiscard]] std::string module_config_written_form(const json::Value& config);

}  // namespace kavro::module
