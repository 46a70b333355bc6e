#pragma once
// The document read of the file tools (count, search, outline, read a
// section): the file's own text, read between two grant checks, or the text
// a conversion produced from it together with its conversion view. Every
// failure becomes one error text for the tool's reply.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "request/request_session.hpp"

namespace kavro::document {

enum class DocumentRepresentation {
  kCanonical,  // the file's own bytes, which must be UTF-8
  kConverted,  // the text a conversion produced from the file
};

struct DocumentText {
  std::string text;
  // The conversion view, the provenance of a converted text; none for the
  // file's own text.
  std::optional<json::Value> view;
};

// Canonical errors, each prefixed with "<tool>: ": "not_found", "file is not
// UTF-8 text", "file_read_not_permitted" (either grant check), "file exceeds
// <cap> bytes; raise Settings → Files → Size or use a smaller file", else the
// file layer's text. Converted errors: the conversion reads' bare codes
// unchanged, else "<tool>: converted text is not ready (<state>)",
// "<tool>: converted text is unavailable" or "<tool>: converted text exceeds
// the configured document read size". A text of exactly `max_bytes` passes.
[[nodiscard]] boost::asio::awaitable<std::expected<DocumentText, std::string>> read_document_text(
    std::string_view tool_name, std::string_view path, std::uint64_t max_bytes, const request::RequestSession& session,
    DocumentRepresentation representation);

}  // namespace kavro::document
