#pragma once
// Reading a `multipart/form-data` body as it arrives: one part after the
// other, in the order sent, a text field whole (within a bound) and a file
// field as the chunks the connection delivers, so an upload is never held
// in memory. Part headers are read within a bound as well.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"

namespace kavro::http {

// The longest header block of one part: a few header lines with a file name
// of at most a repository path's length fit many times over.
inline constexpr std::size_t kMultipartHeaderBytes = 16384;

// One part's header: its form field name and, for a file field, the file
// name the sender gave (possibly empty); nothing when the part has none.
struct MultipartPart {
  std::string name;
  std::optional<std::string> file_name;
  std::string content_type;
};

// The boundary of a `multipart/form-data` content type (quoted or not, 1 to
// 70 characters); nothing for another type or a missing or bad boundary.
[[nodiscard]] std::optional<std::string> multipart_boundary(std::string_view content_type);

// The incremental parser under MultipartReader: bytes go in with feed() as
// they arrive, events come out of next(). Pure: no I/O.
class MultipartParser {
 public:
  struct Event {
    enum class Kind {
      kNeedInput,  // feed() more, or finish() at the end of the body
      kPart,       // a part begins: `part`
      kData,       // bytes of the current part: `data` (never empty)
      kPartEnd,    // the current part is complete
      kEnd,        // the closing boundary: nothing further is read
    };
    Kind kind = Kind::kNeedInput;
    MultipartPart part;
    std::string data;
  };

  explicit MultipartParser(std::string boundary);

  void feed(std::string_view bytes);
  // The same, taking the piece over instead of copying it when nothing
  // before it is left unread.
  void feed(std::string&& bytes);
  // The body has ended; a next() that needs more then fails.
  void finish() { finished_ = true; }

  // The next event, or why the body is not a well-formed form: "multipart
  // body ended before its closing boundary", "part headers are longer than
  // 16384 bytes", "malformed part header", "part has no form-data name",
  // "missing boundary line".
  [[nodiscard]] std::expected<Event, std::string> next();

 private:
  enum class State { kPreamble, kAfterBoundary, kHeaders, kBody, kEnd };

  [[nodiscard]] std::expected<Event, std::string> need_input();
  [[nodiscard]] std::size_t delimiter_start_at_end(std::string_view text) const;

  std::string delimiter_;  // "\r\n--" + boundary
  std::string buffer_;
  std::size_t start_ = 0;  // bytes of buffer_ already consumed
  State state_ = State::kPreamble;
  bool finished_ = false;
};

// A multipart body read from a request that streams its body.
class MultipartReader {
 public:
  MultipartReader(Request& request, std::string boundary);

  // The next part's header; nothing once the body has no further part. The
  // rest of the part before it, if not read, is skipped.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<MultipartPart>, std::string>> next_part();
  // The rest of the current part as text; "field `<name>` is longer than
  // <n> bytes" past `max_bytes`, found without buffering more than that.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> read_text(std::size_t max_bytes);
  // The next chunk of the current part; nothing at its end.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_chunk();
  // Reads what is left of the body without looking at it (the closing
  // boundary and any epilogue after the last part a handler wants), so the
  // connection can answer and stay open; false when more than `max_bytes`
  // remain or the body cannot be read.
  [[nodiscard]] boost::asio::awaitable<bool> discard_rest(std::size_t max_bytes);

 private:
  [[nodiscard]] boost::asio::awaitable<std::expected<MultipartParser::Event, std::string>> next_event();

  Request* request_;
  MultipartParser parser_;
  std::string current_;
  bool in_part_ = false;
  bool ended_ = false;
};

// The reader of a request whose content type is `multipart/form-data` with
// a boundary; otherwise the 400 plain-text refusal "Invalid `boundary` for
// `multipart/form-data` request".
[[nodiscard]] std::expected<MultipartReader, Response> read_multipart(Request& request);

}  // namespace kavro::http
