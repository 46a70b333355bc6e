#pragma once
// Module lists as tools take them from their arguments and from the
// database, and the answer object of a query result.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace kavro::tool_kit {

// The modules a catalogue search covers: `module`, then `modules` in the
// caller's order, each trimmed, empty and repeated texts skipped, at most 32.
// Not validated here: the catalogue resolves each one.
[[nodiscard]] std::vector<std::string> requested_module_names(const std::optional<std::string>& module,
                                                              const std::optional<std::vector<std::string>>& modules);

// The key of a module record id in any spelling of the database's
// ("module:⟨1kid⟩"), of "module:<key>", "`<key>`" or "<key>", or nothing when
// the rest is no module key.
[[nodiscard]] std::optional<std::string> parse_module_reference(std::string_view text);

// The keys of a reference or a list of references, sorted in byte order
// without repeats; what is no reference is skipped.
[[nodiscard]] std::vector<std::string> module_key_list(const json::Value& value);

// The last object of an array (null when it holds none); any other value as it is.
[[nodiscard]] json::Value last_object_of_result(const json::Value& value);

}  // namespace kavro::tool_kit
