#pragma once
// DEFINE-only copies of schema sources and the check of their reviewed
// removals. The schema-sync tool only ever sees a source with its top-level
// REMOVE statements cut out; the apply pipeline runs reviewed removals itself.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schema_guard/halt.hpp"

namespace kavro::schema_guard {

struct RemoveSpan {
  std::string description;  // "REMOVE TABLE old", or "REMOVE (object could not be identified safely)"
  std::size_t start = 0;    // after the preceding top-level ';' (0 for the first statement)
  std::size_t end = 0;      // past the statement's ';' (the text length when it has none)
  std::size_t line = 1;     // line of the REMOVE keyword
  friend bool operator==(const RemoveSpan&, const RemoveSpan&) = default;
};

// Top-level REMOVE statements in source order; none when the blanked copy of
// the source changes length (the scan cannot be trusted then).
[[nodiscard]] std::optional<std::vector<RemoveSpan>> find_remove_statements(std::string_view source);

// The source with its top-level REMOVE statements cut out; the source itself,
// byte for byte, when it has none or cannot be cut cleanly.
[[nodiscard]] std::string define_only_text(std::string_view source);

// The text when it is 1..96 bytes of [A-Za-z0-9_.$:*[\]], else "[identifier redacted]".
[[nodiscard]] std::string redact_identifier(std::string_view text);

// True when the first component of a schema-relative path is exactly "900_extension".
[[nodiscard]] bool is_extension_area_path(std::string_view relative_path);

// Admits reviewed removals under database/schema; a plain halt for a REMOVE in
// the extension area or one that cannot be identified, an unreadable source or
// one that cannot be scanned.
[[nodiscard]] GuardResult check_schema_removals(const std::filesystem::path& schema_dir);

}  // namespace kavro::schema_guard
