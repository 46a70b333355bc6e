#pragma once
// The operating discipline: the fixed briefing of how an AI client works
// over a connection, and the revision that names its current wording. The
// server instructions quote the revision; the entry briefing returns the
// text, or only the revision to a client that already holds it.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kavro::briefing {

// Seven paragraphs joined by one empty line, no line feed at the end.
extern const std::string_view kOperatingDiscipline;

// 16 lower-case hexadecimal digits, computed from the text on every call.
[[nodiscard]] std::string operating_discipline_revision();

// {"revision", "unchanged": true} when `known_revision` equals the revision
// byte for byte; otherwise {"revision", "text"}.
[[nodiscard]] nlohmann::json operating_discipline_block(std::optional<std::string_view> known_revision);

}  // namespace kavro::briefing
