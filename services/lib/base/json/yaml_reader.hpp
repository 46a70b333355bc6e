#pragma once
// YAML 1.2 core-schema reading into the JSON value model: exactly one
// document, plain scalars typed as the core schema says (a plain 12 is a
// number, "12" a string), mappings with scalar keys only. Nesting and the
// expanded size of aliases are bounded, so a small hostile text cannot make
// a huge tree.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kavro::json {

// Nothing for text that is not UTF-8, not YAML, holds no document or more
// than one, nests too deeply, uses a non-scalar key or expands too far.
[[nodiscard]] std::optional<nlohmann::json> read_yaml_document(std::string_view text);

// The text with every YAML line break (CR LF, a lone CR, LF) written as LF.
// YAML readers, pnpm's among them, end a line at a lone CR too; a check that
// reads lines itself must see the same lines they do.
[[nodiscard]] std::string yaml_line_breaks_as_lf(std::string_view text);

// Whether the text's nesting stays within the bound the reader keeps; readers
// that walk yaml-cpp's nodes themselves ask before parsing, since the parser
// recurses once per level.
[[nodiscard]] bool yaml_nesting_within_limit(std::string_view text);

// Whether the text holds only characters a YAML stream may (no C0 control
// but tab, line feed and carriage return, no DEL); readers that call
// yaml-cpp themselves ask first, since it can loop without end on a NUL.
[[nodiscard]] bool yaml_characters_allowed(std::string_view text);

}  // namespace kavro::json
