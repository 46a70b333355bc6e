/*
 * Splits a multipart form body into parts while it arrives. MultipartReader pulls chunks from the
 * request and feeds them to MultipartParser, a state machine that turns bytes into events; the
 * reader asks for more input only when the parser has no event left. Parts come in body order and
 * share one read position, so moving to the next part gives up what is unread of the current one.
 * The boundary comes from the content type through read_multipart, and the same parameter reader
 * serves that header and the part headers.
 */
#include "http/multipart_reader.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "http/header_map.hpp"
#include "text/utf8.hpp"

namespace kavro::http {
namespace {

// Longest boundary RFC 2046 allows.
constexpr std::size_t kMaxBoundary = 70;
// Transport padding after a boundary is a few blanks; more is no form.
constexpr std::size_t kMaxBoundaryLineRest = 256;
// Consumed bytes kept at the front of the buffer before it is compacted.
constexpr std::size_t kCompactAfter = 65536;

constexpr std::string_view kMultipartEndedEarly = "multipart body ended before its closing boundary";
constexpr std::string_view kMalformedHeader = "malformed part header";

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One `name=value` parameter of a header value, value unquoted; the rest
// of the text after it. Nothing when the text does not read.
struct Parameter {
  std::string name;
  std::string value;
};

// Takes one parameter off the front of `rest` together with the ';' after it, so callers can loop
// until only blanks are left. From `name="a"; filename="b"` it returns name and a, and leaves `
// filename="b"`. After a failure `rest` may be partly consumed, so callers give up on the whole
// header.
std::optional<Parameter> take_parameter(std::string_view& rest) {
  rest = trim_blanks(rest);
  const auto eq = rest.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  Parameter out{std::string(trim_blanks(rest.substr(0, eq))), {}};
  if (out.name.empty()) return std::nullopt;
  rest = trim_blanks(rest.substr(eq + 1));
  if (!rest.empty() && rest.front() == '"') {
    std::size_t i = 1;
    for (; i < rest.size() && rest[i] != '"'; ++i) {
      // A backslash makes the next character literal, so an escaped quote does not end the value.
      if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
      out.value.push_back(rest[i]);
    }
    // The text ran out before the closing quote.
    if (i >= rest.size()) return std::nullopt;
    rest.remove_prefix(i + 1);
  } else {
    const auto end = rest.find(';');
    out.value = std::string(trim_blanks(rest.substr(0, end)));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  rest = trim_blanks(rest);
  if (!rest.empty()) {
    // After a quoted value only a ';' or the end may follow: `"a"b` is refused.
    if (rest.front() != ';') return std::nullopt;
    rest.remove_prefix(1);
  }
  return out;
}

// Takes the header block without its closing blank line. Headers other than the two known ones are
// ignored but still need a colon after a name, and when a header or parameter is repeated the last
// one wins.
std::expected<MultipartPart, std::string> parse_part_headers(std::string_view block) {
  MultipartPart part;
  bool named = false;
  while (!block.empty()) {
    const auto eol = block.find("\r\n");
    const auto line = block.substr(0, eol);
    // The last line has no line break of its own, so it uses up the whole block and ends the loop.
    block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::unexpected(std::string(kMalformedHeader));
    const auto name = line.substr(0, colon);
    const auto value = trim_blanks(line.substr(colon + 1));
    if (iequals(name, "content-type")) {
      part.content_type = std::string(value);
      continue;
    }
    if (!iequals(name, "content-disposition")) continue;
    std::string_view rest = value;
    const auto semi = rest.find(';');
    if (!iequals(trim_blanks(rest.substr(0, semi)), "form-data")) {
      return std::unexpected(std::string(kMalformedHeader));
    }
    rest.remove_prefix(semi == std::string_view::npos ? rest.size() : semi + 1);
    while (!trim_blanks(rest).empty()) {
      auto parameter = take_parameter(rest);
      if (!parameter) return std::unexpected(std::string(kMalformedHeader));
      if (iequals(parameter->name, "name")) {
        part.name = std::move(parameter->value);
        // Tracked apart from the text, because `name=""` is a given name and passes, while a
        // missing one is refused below.
        named = true;
      } else if (iequals(parameter->name, "filename")) {
        part.file_name = std::move(parameter->value);
      }
    }
  }
  if (!named) return std::unexpected(std::string("part has no form-data name"));
  return part;
}

bool boundary_character(char c) { return c >= 0x20 && c <= 0x7e; }

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const auto semi = content_type.find(';');
  if (!iequals(text::trim_unicode(content_type.substr(0, semi)), "multipart/form-data")) return std::nullopt;
  if (semi == std::string_view::npos) return std::nullopt;
  std::string_view rest = content_type.substr(semi + 1);
  while (!trim_blanks(rest).empty()) {
    auto parameter = take_parameter(rest);
    if (!parameter) return std::nullopt;
    // Parameters such as charset may come before the boundary; the first boundary found decides.
    if (!iequals(parameter->name, "boundary")) continue;
    const auto& b = parameter->value;
    if (b.empty() || b.size() > kMaxBoundary || b.back() == ' ') return std::nullopt;
    for (const char c : b) {
      if (!boundary_character(c)) return std::nullopt;
    }
    return b;
  }
  return std::nullopt;
}

// The length of the longest end of `text` that begins the delimiter: the
// bytes that must wait for more input before they can be judged.
std::size_t MultipartParser::delimiter_start_at_end(std::string_view text) const {
  // A complete delimiter is left to the caller's find, so at most all but its last byte is tried,
  // longest first. With the delimiter "\r\n--ab", text ending in "x\r\n-" gives 3: those bytes may
  // be completed by the next chunk.
  for (std::size_t k = std::min(text.size(), delimiter_.size() - 1); k > 0; --k) {
    if (text.ends_with(std::string_view(delimiter_).substr(0, k))) return k;
  }
  return 0;
}

// The buffer starts with a line break, so a body that opens with the
// boundary line matches the same delimiter as every later one.
MultipartParser::MultipartParser(std::string boundary) : delimiter_("\r\n--" + boundary), buffer_("\r\n") {}

void MultipartParser::feed(std::string_view bytes) {
  // Erasing moves the unread bytes to the front, so it waits until enough has been consumed to be
  // worth the move.
  if (start_ >= kCompactAfter) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

void MultipartParser::feed(std::string&& bytes) {
  // Everything before was consumed (the usual case inside a file part):
  // the piece becomes the buffer as it is.
  if (start_ == buffer_.size()) {
    buffer_ = std::move(bytes);
    start_ = 0;
    return;
  }
  feed(std::string_view(bytes));
}

// Turns "more bytes needed" into an error once finish() was called, which keeps a cut-off body
// from asking for input forever.
std::expected<MultipartParser::Event, std::string> MultipartParser::need_input() {
  if (finished_) return std::unexpected(std::string(kMultipartEndedEarly));
  return Event{};
}

// Steps that yield no event change the state and loop; the others return. The view is rebuilt on
// each turn because start_ moves. Once an error is returned, the state is not advanced past it.
std::expected<MultipartParser::Event, std::string> MultipartParser::next() {
  for (;;) {
    const std::string_view available = std::string_view(buffer_).substr(start_);
    switch (state_) {
      case State::kPreamble: {
        const auto at = available.find(delimiter_);
        if (at == std::string_view::npos) {
          if (finished_) return std::unexpected(std::string("missing boundary line"));
          // Keep what could still be the start of the delimiter.
          if (available.size() >= delimiter_.size()) start_ += available.size() - delimiter_.size() + 1;
          return Event{};
        }
        // Whatever stood before the first boundary is dropped here as preamble.
        start_ += at + delimiter_.size();
        state_ = State::kAfterBoundary;
        continue;
      }
      case State::kAfterBoundary: {
        // Two bytes are needed to tell the closing "--" from the line break of an ordinary
        // boundary line.
        if (available.size() < 2) return need_input();
        if (available.starts_with("--")) {
          // The dashes and any epilogue stay unread in the buffer; each later call answers kEnd
          // again.
          state_ = State::kEnd;
          return Event{Event::Kind::kEnd, {}, {}};
        }
        const auto eol = available.find("\r\n");
        if (eol == std::string_view::npos) {
          // Without this bound, a boundary line that never ends would grow the buffer with every
          // chunk.
          if (available.size() > kMaxBoundaryLineRest) return std::unexpected(std::string("malformed boundary line"));
          return need_input();
        }
        if (!trim_blanks(available.substr(0, eol)).empty()) {
          return std::unexpected(std::string("malformed boundary line"));
        }
        start_ += eol + 2;
        state_ = State::kHeaders;
        continue;
      }
      case State::kHeaders: {
        // A line break right here means an empty header block, which the search for a blank line
        // below would miss.
        if (available.starts_with("\r\n")) return std::unexpected(std::string("part has no form-data name"));
        const auto end = available.find("\r\n\r\n");
        if (end == std::string_view::npos || end > kMultipartHeaderBytes) {
          // A blank line found past the limit also lands here, since the buffer must then hold
          // more than the limit, so it is refused and does not wait for input.
          if (available.size() > kMultipartHeaderBytes + 2) {
            return std::unexpected(fmt::format("part headers are longer than {} bytes", kMultipartHeaderBytes));
          }
          return need_input();
        }
        auto part = parse_part_headers(available.substr(0, end));
        if (!part) return std::unexpected(std::move(part.error()));
        start_ += end + 4;
        state_ = State::kBody;
        return Event{Event::Kind::kPart, std::move(*part), {}};
      }
      case State::kBody: {
        // The delimiter includes the line break before the boundary, so that break is not part
        // data. When data stands before the delimiter, this call returns the data and the next one
        // finds the delimiter at 0 and ends the part.
        const auto at = available.find(delimiter_);
        if (at == 0) {
          start_ += delimiter_.size();
          state_ = State::kAfterBoundary;
          return Event{Event::Kind::kPartEnd, {}, {}};
        }
        // Bytes that cannot begin a delimiter are the part's for sure: all
        // but an end that could be the start of one.
        const std::size_t safe =
            at != std::string_view::npos ? at : available.size() - delimiter_start_at_end(available);
        // Nothing is certain yet: the buffer is empty or holds only a possible start of the
        // delimiter.
        if (safe == 0) return need_input();
        Event data{Event::Kind::kData, {}, {}};
        // Possible only when nothing was consumed from this buffer, the case that the moving
        // feed() sets up by resetting start_.
        if (start_ == 0 && safe == buffer_.size()) {
          // The whole buffer is the part's: handed on without a copy.
          data.data = std::move(buffer_);
          // A moved-from string has unspecified content; start_ is still 0 and needs an empty
          // buffer to match.
          buffer_.clear();
        } else {
          data.data = std::string(available.substr(0, safe));
          start_ += safe;
        }
        return data;
      }
      case State::kEnd:
        return Event{Event::Kind::kEnd, {}, {}};
    }
  }
}

// Keeps a pointer to the request, which must outlive the reader.
MultipartReader::MultipartReader(Request& request, std::string boundary)
    : request_(&request), parser_(std::move(boundary)) {}

// Empties the parser of events before it reads another chunk, so no more than needed is buffered.
boost::asio::awaitable<std::expected<MultipartParser::Event, std::string>> MultipartReader::next_event() {
  for (;;) {
    auto event = parser_.next();
    if (!event) co_return std::unexpected(std::move(event.error()));
    if (event->kind != MultipartParser::Event::Kind::kNeedInput) co_return std::move(*event);
    auto chunk = co_await request_->read_chunk();
    if (!chunk) co_return std::unexpected("the body could not be read: " + chunk.error().detail);
    if (!*chunk) {
      // The body has ended; the next turn gets either a last event or the parser's error, never
      // another request for input.
      parser_.finish();
    } else {
      parser_.feed(std::move(**chunk));
    }
  }
}

boost::asio::awaitable<std::expected<std::optional<MultipartPart>, std::string>> MultipartReader::next_part() {
  using Kind = MultipartParser::Event::Kind;
  // Reads the old part to its end, since the next header can only be found behind it.
  while (in_part_) {
    auto skipped = co_await next_chunk();
    if (!skipped) co_return std::unexpected(std::move(skipped.error()));
  }
  if (ended_) co_return std::nullopt;
  auto event = co_await next_event();
  if (!event) co_return std::unexpected(std::move(event.error()));
  if (event->kind == Kind::kEnd) {
    ended_ = true;
    co_return std::nullopt;
  }
  in_part_ = true;
  // Copied before the part is moved out; read_text names the field in its error.
  current_ = event->part.name;
  co_return std::move(event->part);
}

boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> MultipartReader::next_chunk() {
  if (!in_part_) co_return std::nullopt;
  auto event = co_await next_event();
  if (!event) co_return std::unexpected(std::move(event.error()));
  if (event->kind == MultipartParser::Event::Kind::kData) co_return std::move(event->data);
  // Inside a part the parser yields data or the part's end, so this is the end.
  in_part_ = false;
  co_return std::nullopt;
}

boost::asio::awaitable<std::expected<std::string, std::string>> MultipartReader::read_text(std::size_t max_bytes) {
  std::string text;
  for (;;) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) co_return text;
    // Compares with the room left; the text never exceeds the bound, so the subtraction cannot
    // wrap. With a bound of 10 and 8 bytes held, a chunk of 3 is refused. The part stays open, and
    // next_part can still skip the rest.
    if ((*chunk)->size() > max_bytes - text.size()) {
      co_return std::unexpected(fmt::format("field `{}` is longer than {} bytes", current_, max_bytes));
    }
    text += **chunk;
  }
}

// Reads from the request directly and leaves the parser out, so the reader can deliver no further
// parts afterwards. Bytes the parser already holds do not count towards the bound.
boost::asio::awaitable<bool> MultipartReader::discard_rest(std::size_t max_bytes) {
  std::size_t read = 0;
  for (;;) {
    auto chunk = co_await request_->read_chunk();
    if (!chunk) co_return false;
    if (!*chunk) co_return true;
    read += (*chunk)->size();
    if (read > max_bytes) co_return false;
  }
}

// A missing header, another content type and a bad boundary all get the same answer.
std::expected<MultipartReader, Response> read_multipart(Request& request) {
  const auto type = request.header("content-type");
  auto boundary = type ? multipart_boundary(*type) : std::nullopt;
  if (!boundary) {
    return std::unexpected(Response::text(400, "Invalid `boundary` for `multipart/form-data` request"));
  }
  return MultipartReader(request, std::move(*boundary));
}

}  // namespace kavro::http
