#pragma once
// LibError, the error of the library's database layer and of the code beside
// it (configuration, decoding, settings, schema apply). Its display texts are
// what people and AI clients read, so they are fixed byte for byte.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/http_error.hpp"

namespace kavro::error {

// A schema check or apply that stopped, fail-closed.
struct SchemaHalt {
  std::uint32_t code = 0;
  std::string message;
};

// An error of the JSON reader or writer, with a position when it has one.
struct JsonError {
  std::string message;
  std::optional<std::size_t> line;
  std::optional<std::size_t> column;

  // The message, then " at line {line} column {column}" when positioned.
  [[nodiscard]] std::string text() const;
};

// An operating-system error (os_error != 0) or one the I/O layer raises itself.
struct IoError {
  int os_error = 0;
  std::string message;  // used when os_error is 0

  [[nodiscard]] static IoError from_errno(int number);
  [[nodiscard]] static IoError custom(std::string message);
  // The OS description and " (os error N)", or the layer's own message.
  [[nodiscard]] std::string text() const;
};

// The I/O layer's message for a file that is not UTF-8.
inline constexpr std::string_view kInvalidUtf8Stream = "stream did not contain valid UTF-8";

class LibError {
 public:
  enum class Kind {
    kConfig,
    kDb,
    kGenerationPublicationUnconfirmed,
    kTransactionConflict,
    kHttp,
    kJson,
    kIo,
    kSchemaHalt
  };

  [[nodiscard]] static LibError config(std::string text);
  [[nodiscard]] static LibError db(std::string text);
  // A kDb error that is the database's answer to a statement (an error it
  // raised, a THROW) or to a request it refused whole before running any of
  // it (a text it could not parse): the statement was refused, so nothing
  // about its outcome is in doubt. Shown as any kDb error.
  [[nodiscard]] static LibError statement_refused(std::string text);
  [[nodiscard]] static LibError generation_publication_unconfirmed(std::string text);
  [[nodiscard]] static LibError transaction_conflict(std::string text);
  // Conversions that let library code pass these errors on unchanged. They
  // and the copies and moves are out of line, so the payload variant's
  // constructors and special members are instantiated once, not in every
  // file that passes a LibError on. NOLINTBEGIN(google-explicit-constructor)
  LibError(http::HttpError e);
  LibError(JsonError e);
  LibError(IoError e);
  LibError(SchemaHalt h);
  // NOLINTEND(google-explicit-constructor)
  LibError(const LibError& other);
  LibError(LibError&& other) noexcept;
  LibError& operator=(const LibError& other);
  LibError& operator=(LibError&& other) noexcept;
  ~LibError();

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is(Kind k) const { return kind_ == k; }
  [[nodiscard]] bool is_statement_refusal() const { return statement_refused_; }

  // The text payload of the four text variants (empty for the others).
  [[nodiscard]] const std::string& message() const;
  // Payloads of the other variants; nullptr when the variant differs.
  [[nodiscard]] const http::HttpError* http() const { return std::get_if<http::HttpError>(&payload_); }
  [[nodiscard]] const JsonError* json() const { return std::get_if<JsonError>(&payload_); }
  [[nodiscard]] const IoError* io() const { return std::get_if<IoError>(&payload_); }
  [[nodiscard]] const SchemaHalt* schema_halt() const { return std::get_if<SchemaHalt>(&payload_); }

  // The display text: prefix and payload (see lib_error_fmt).
  [[nodiscard]] std::string text() const;
  // Variant name and payload, texts quoted: `Db("x")`.
  [[nodiscard]] std::string debug() const;

 private:
  LibError(Kind kind, std::string text);

  Kind kind_;
  bool statement_refused_ = false;
  std::variant<std::string, http::HttpError, JsonError, IoError, SchemaHalt> payload_;
};

// The operating system's text for error `number`, with its code.
[[nodiscard]] inline std::string os_error_text(int number) { return IoError::from_errno(number).text(); }

// A database-layer failure with this text, as the error side of a result:
// the refusal of a step that found the rows or the state it needs wrong.
[[nodiscard]] inline std::unexpected<LibError> db_failure(std::string_view text) {
  return std::unexpected(LibError::db(std::string(text)));
}

// Writes the display text of `e` to `out`.
void lib_error_fmt(const LibError& e, std::string& out);

// A text quoted the way debug forms show texts: double quotes, with \" \\ and
// control characters escaped.
[[nodiscard]] std::string debug_quote(std::string_view text);

}  // namespace kavro::error
