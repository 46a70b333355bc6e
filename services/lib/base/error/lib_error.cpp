/*
 * Builds LibError values and renders them as display text or debug text. Each construction path
 * sets the kind together with the payload alternative that belongs to it. Several kinds share the
 * plain string alternative, so the kind, not the variant, tells them apart. The renderers switch
 * on the kind and then read the matching payload, which is why they use its pointer without a null
 * check. The refusal flag sits beside the payload and appears in neither text.
 */
#include "error/lib_error.hpp"

#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace kavro::error {

std::string JsonError::text() const {
  // Both parts are needed; a line without a column is left out of the text.
  if (line && column) return fmt::format("{} at line {} column {}", message, *line, *column);
  return message;
}

// Keeps only the number; the description is looked up when text() runs. Number 0 would read as a
// custom error with an empty message.
IoError IoError::from_errno(int number) { return IoError{number, {}}; }
IoError IoError::custom(std::string message) { return IoError{0, std::move(message)}; }

std::string IoError::text() const {
  if (os_error == 0) return message;
  char buffer[256];
  // GNU strerror_r returns the text (maybe not in the buffer).
  const char* description = strerror_r(os_error, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", description, os_error);
}

LibError::LibError(http::HttpError e) : kind_(Kind::kHttp), payload_(std::move(e)) {}
LibError::LibError(JsonError e) : kind_(Kind::kJson), payload_(std::move(e)) {}
LibError::LibError(IoError e) : kind_(Kind::kIo), payload_(std::move(e)) {}
LibError::LibError(SchemaHalt h) : kind_(Kind::kSchemaHalt), payload_(std::move(h)) {}
// Serves the string kinds only. Passing a kind such as kHttp here would leave http() null and
// break the renderers, so the constructor is private and reached through the named factories.
LibError::LibError(Kind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}
LibError::LibError(const LibError& other) = default;
LibError::LibError(LibError&& other) noexcept = default;
LibError& LibError::operator=(const LibError& other) = default;
LibError& LibError::operator=(LibError&& other) noexcept = default;
LibError::~LibError() = default;

LibError LibError::config(std::string text) { return LibError(Kind::kConfig, std::move(text)); }
LibError LibError::db(std::string text) { return LibError(Kind::kDb, std::move(text)); }
LibError LibError::statement_refused(std::string text) {
  // The kind stays kDb, so callers that must know whether the outcome is certain have to ask
  // is_statement_refusal(), not kind().
  LibError refused(Kind::kDb, std::move(text));
  refused.statement_refused_ = true;
  return refused;
}
LibError LibError::generation_publication_unconfirmed(std::string text) {
  return LibError(Kind::kGenerationPublicationUnconfirmed, std::move(text));
}
// A conflict refused the statement whole, as any refusal the database
// answers does: nothing of it ran.
LibError LibError::transaction_conflict(std::string text) {
  LibError conflict(Kind::kTransactionConflict, std::move(text));
  conflict.statement_refused_ = true;
  return conflict;
}

const std::string& LibError::message() const {
  // Static, because the function returns a reference that must outlive the call for errors with no
  // string payload.
  static const std::string kEmpty;
  if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
  return kEmpty;
}

// Appends to out and leaves what it already holds, so a caller can put its own text in front. The
// switch has no default, which lets the compiler warn when a new kind lacks a case.
void lib_error_fmt(const LibError& e, std::string& out) {
  switch (e.kind()) {
    case LibError::Kind::kConfig:
      out += "config: ";
      out += e.message();
      return;
    case LibError::Kind::kDb:
      out += "database: ";
      out += e.message();
      return;
    // No prefix here or for a schema halt: the message is the whole display text.
    case LibError::Kind::kGenerationPublicationUnconfirmed:
      out += e.message();
      return;
    case LibError::Kind::kTransactionConflict:
      out += "database transaction conflict: ";
      out += e.message();
      return;
    case LibError::Kind::kHttp:
      out += "http: ";
      out += e.http()->message;
      return;
    case LibError::Kind::kJson:
      out += "json: ";
      out += e.json()->text();
      return;
    case LibError::Kind::kIo:
      out += "io: ";
      out += e.io()->text();
      return;
    case LibError::Kind::kSchemaHalt:
      out += e.schema_halt()->message;
      return;
  }
}

std::string LibError::text() const {
  std::string out;
  lib_error_fmt(*this, out);
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  // Works byte by byte. Bytes from 0x80 up are copied unchanged, so multi-byte UTF-8 characters
  // come through whole.
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out += '"';
  return out;
}

// Follows the same kind-to-payload pairing as lib_error_fmt but names the variant and quotes its
// texts, so line feeds and quotes inside a message cannot blur where it ends.
std::string LibError::debug() const {
  switch (kind_) {
    case Kind::kConfig:
      return "Config(" + debug_quote(message()) + ")";
    case Kind::kDb:
      return "Db(" + debug_quote(message()) + ")";
    case Kind::kGenerationPublicationUnconfirmed:
      return "GenerationPublicationUnconfirmed(" + debug_quote(message()) + ")";
    case Kind::kTransactionConflict:
      return "TransactionConflict(" + debug_quote(message()) + ")";
    case Kind::kHttp:
      return fmt::format("Http(HttpError {{ kind: {}, message: {} }})", to_string(http()->kind),
                         debug_quote(http()->message));
    case Kind::kJson: {
      const auto* j = json();
      if (j->line && j->column) {
        return fmt::format("Json(Error({}, line: {}, column: {}))", debug_quote(j->message), *j->line, *j->column);
      }
      return fmt::format("Json(Error({}))", debug_quote(j->message));
    }
    case Kind::kIo: {
      const auto* e = io();
      if (e->os_error != 0) {
        // Uses text(), not the message field, which from_errno leaves empty; the code therefore
        // shows twice, as the number and inside "(os error N)".
        return fmt::format("Io(Os {{ code: {}, message: {} }})", e->os_error, debug_quote(e->text()));
      }
      return fmt::format("Io(Custom {{ message: {} }})", debug_quote(e->message));
    }
    case Kind::kSchemaHalt: {
      const auto* h = schema_halt();
      return fmt::format("SchemaHalt(SchemaHalt {{ code: {}, message: {} }})", h->code, debug_quote(h->message));
    }
  }
  // Reached only if the kind holds a value outside the enumeration, as every enumerator returns
  // above.
  return {};
}

}  // namespace kavro::error
