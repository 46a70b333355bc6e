#pragma once
// Which conversion operations apply to a file, judged by its extension, and
// the upload status the files API reports for a committed canonical file.

#include <string_view>

namespace kavro::conversion {

// True when `operation` ("pdf_text", "ocr", "local_ocr", "describe",
// "transcribe") applies to the file: the extension is the text after the
// path's last dot (the whole path without one), compared ASCII lower-cased.
// Unknown operations and empty extensions apply to nothing.
[[nodiscard]] bool parse_conversion_operation(std::string_view path, std::string_view operation);

// The one status an upload's canonical file can have once it is answered.
enum class CanonicalStatus { kCommitted };

// "committed", the JSON string of the status.
[[nodiscard]] std::string_view canonical_status_text(CanonicalStatus status);

}  // namespace kavro::conversion
