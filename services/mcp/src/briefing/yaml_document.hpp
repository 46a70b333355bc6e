#pragma once
// A JSON tree written as one YAML document, object members in byte order of
// their names. Every text is a double-quoted scalar, so no text can read back
// as another type.

#include <string>

#include "json/value.hpp"

namespace kavro::briefing {

[[nodiscard]] std::string yaml_document(const json::Value& value);

}  // namespace kavro::briefing
