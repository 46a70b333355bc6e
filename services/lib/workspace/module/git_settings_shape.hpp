#pragma once
// The shape of a module's stored git settings object, wherever it is kept
// (the git section of the module configuration, the git home's settings
// file). Readers refuse anything else rather than guess at its meaning.

#include "json/value.hpp"

namespace kavro::module {

// True for an object whose members are only `branch` and `repository`
// (strings), `connections` (an object of strings) and `upstream`,
// `directory`, `upstream_branch`, `upstream_connection`,
// `repository_connection` (string or null). Names match exactly, letter case
// included; the empty object passes.
[[nodiscard]] bool is_git_settings_shape(const json::Value& value);

}  // namespace kavro::module
