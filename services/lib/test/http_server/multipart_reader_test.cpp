// The streaming multipart/form-data reader: the boundary of a content type,
// bodies split at every byte and cut at every byte, and the bounds on text
// fields and part headers, through the parser and through a request.

#include "http/multipart_reader.hpp"

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_awaitable.hpp"

namespace kavro::http {
namespace {

using test::run;

// What a part comes to once its data events are joined. file_name stays empty for a plain text
// field, which differs from a file with an empty name.
struct Field {
  std::string name;
  std::optional<std::string> file_name;
  std::string data;
  friend bool operator==(const Field&, const Field&) = default;
};

// A file whose bytes hold near-misses of the delimiter (a boundary never
// occurs in a part, so these are all a sender may put there).
const std::string kFileBytes = std::string("line\r\n--xyz not it\r\n-\r\n--xy\0\xff end\r\n", 35);

// One body with the variations a sender may use: quoted and bare names, a header name in lower
// case, blanks after a boundary, an escaped quote in a file name, and text after the closing
// boundary. The boundary is case-sensitive, so the --xyz inside the file is data.
std::string sample_body() {
  return "--xyZ\r\n"
         "Content-Disposition: form-data; name=\"folder\"\r\n\r\n"
         "docs\r\n"
         "--xyZ\r\n"
         "content-disposition: form-data; name=intent\r\n\r\n"
         "create\r\n"
         "--xyZ  \r\n"
         "Content-Disposition: form-data; name=\"file\"; filename=\"Re\\\"port.PDF\"\r\n"
         "Content-Type: application/pdf\r\n\r\n" +
         kFileBytes +
         "\r\n--xyZ--\r\n"
         "epilogue is ignored";
}

// The line break before a delimiter belongs to the delimiter, not to the data. kFileBytes ends in
// a line break of its own, and that one must survive.
const std::vector<Field> kSampleFields = {
    {"folder", std::nullopt, "docs"},
    {"intent", std::nullopt, "create"},
    {"file", "Re\"port.PDF", kFileBytes},
};

// Every field the parser gives for `pieces` fed one after the other, or
// its error.
std::expected<std::vector<Field>, std::string> parse_pieces(const std::vector<std::string>& pieces) {
  using Kind = MultipartParser::Event::Kind;
  MultipartParser parser("xyZ");
  std::deque<std::string> left(pieces.begin(), pieces.end());
  std::vector<Field> fields;
  std::size_t fed = 0;
  // The parser is pulled: next() gives one event at a time and asks for input when it runs dry.
  // The loop ends only at kEnd or at an error.
  for (;;) {
    auto event = parser.next();
    if (!event) return std::unexpected(event.error());
    switch (event->kind) {
      case Kind::kNeedInput:
        if (left.empty()) {
          // With no pieces left, finish() tells the parser that no more input will come, so its
          // next event can be an error instead of another request for input.
          parser.finish();
        } else {
          // Alternately copied and taken over, so both ways of feeding
          // meet every split.
          if (fed++ % 2 == 0) {
            parser.feed(std::string_view(left.front()));
          } else {
            parser.feed(std::move(left.front()));
          }
          // This destroys the piece just fed, so the parser must not go on pointing into a piece
          // it was given as a view.
          left.pop_front();
        }
        break;
      case Kind::kPart:
        fields.push_back(Field{event->part.name, event->part.file_name, {}});
        break;
      case Kind::kData:
        EXPECT_FALSE(event->data.empty());
        // Relies on a kPart event coming before any kData; otherwise fields would be empty and
        // back() invalid.
        fields.back().data += event->data;
        break;
      case Kind::kPartEnd:
        break;
      case Kind::kEnd:
        return fields;
    }
  }
}

TEST(MultipartBoundary, IsReadFromAFormDataContentTypeOnly) {
  struct Case {
    std::string content_type;  // owned: a case may build its text
    std::optional<std::string> want;
  };
  // The parameter name is matched in any letter case and its value may be quoted. An empty value,
  // one that ends in a space and one of 71 characters are all refused.
  const std::vector<Case> cases = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;boundary=\"a b:c\"", "a b:c"},
      {"multipart/form-data; charset=utf-8; BOUNDARY=----WebKitFormBoundary7MA4", "----WebKitFormBoundary7MA4"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/x-www-form-urlencoded", std::nullopt},
      {"multipart/form-data; boundary=\"ends with space \"", std::nullopt},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(multipart_boundary(c.content_type), c.want);
  }
}

TEST(MultipartParser, GivesTheSameFieldsWhereverTheBodyIsSplit) {
  const std::string body = sample_body();
  auto whole = parse_pieces({body});
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(*whole, kSampleFields);
  // The range includes both ends, so the first and last rounds also feed an empty piece, which
  // must change nothing.
  for (std::size_t at = 0; at <= body.size(); ++at) {
    SCOPED_TRACE(at);
    auto split = parse_pieces({body.substr(0, at), body.substr(at)});
    ASSERT_TRUE(split) << split.error();
    EXPECT_EQ(*split, kSampleFields);
  }
  // One byte per piece makes every delimiter, header and escape arrive in fragments.
  std::vector<std::string> bytes;
  for (const char c : body) bytes.emplace_back(1, c);
  auto trickle = parse_pieces(bytes);
  ASSERT_TRUE(trickle) << trickle.error();
  EXPECT_EQ(*trickle, kSampleFields);
}

TEST(MultipartParser, ABodyCutBeforeItsClosingBoundaryIsAnError) {
  const std::string body = sample_body();
  // closing is the offset just past the final "--", so the longest cut lacks only the last dash
  // and still has to fail. The epilogue lies beyond it and is not needed.
  const auto closing = body.find("\r\n--xyZ--") + std::string_view("\r\n--xyZ--").size();
  for (std::size_t at = 0; at < closing; ++at) {
    SCOPED_TRACE(at);
    auto cut = parse_pieces({body.substr(0, at)});
    ASSERT_FALSE(cut);
    // Either message will do, depending on where the cut falls. The second is also what a body
    // with no boundary line at all gets, as "just text" does in the next test.
    EXPECT_TRUE(cut.error() == "multipart body ended before its closing boundary" ||
                cut.error() == "missing boundary line")
        << cut.error();
  }
}

TEST(MultipartParser, RefusesMalformedPartsAndOverlongHeaders) {
  struct Case {
    std::string_view name;
    std::string body;
    std::string_view want;
  };
  // An empty header block is well formed but names no field, so it gets the same message as a
  // missing name. The 20000-byte file name pushes the headers past the 16384-byte bound.
  const std::vector<Case> cases = {
      {"no name", "--xyZ\r\nContent-Disposition: form-data\r\n\r\nx\r\n--xyZ--", "part has no form-data name"},
      {"no headers", "--xyZ\r\n\r\nx\r\n--xyZ--", "part has no form-data name"},
      {"not form-data", "--xyZ\r\nContent-Disposition: attachment; name=a\r\n\r\nx\r\n--xyZ--",
       "malformed part header"},
      {"line without colon", "--xyZ\r\nfoo\r\n\r\nx\r\n--xyZ--", "malformed part header"},
      {"unclosed quote", "--xyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--xyZ--",
       "malformed part header"},
      {"text after boundary", "--xyZ junk\r\n", "malformed boundary line"},
      {"no boundary at all", "just text", "missing boundary line"},
      {"overlong headers",
       "--xyZ\r\nContent-Disposition: form-data; name=\"a\"; filename=\"" + std::string(20000, 'f') +
           "\"\r\n\r\nx\r\n--xyZ--",
       "part headers are longer than 16384 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_pieces({c.body});
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.want);
  }
}

// Hands out the body in the pieces given, then its end.
class PiecesBody : public BodySource {
 public:
  explicit PiecesBody(std::vector<std::string> pieces) : pieces_(pieces.begin(), pieces.end()) {}
  // An empty optional marks the end of the body. reads counts every call, including the one that
  // reports the end.
  boost::asio::awaitable<std::expected<std::optional<std::string>, BodyError>> next() override {
    ++reads;
    if (pieces_.empty()) co_return std::optional<std::string>();
    auto piece = std::move(pieces_.front());
    pieces_.pop_front();
    co_return std::optional<std::string>(std::move(piece));
  }
  // No length is declared, so a reader cannot judge the size beforehand and has to count as it
  // goes.
  std::optional<std::uint64_t> declared_length() const override { return std::nullopt; }
  bool finished() const override { return pieces_.empty(); }
  int reads = 0;

 private:
  std::deque<std::string> pieces_;
};

Request form_request(std::vector<std::string> pieces, std::string content_type) {
  HeaderMap headers;
  headers.add("content-type", std::move(content_type));
  return Request("POST", "/", std::move(headers), std::make_unique<PiecesBody>(std::move(pieces)));
}

TEST(MultipartReader, ReadsTextFieldsWholeAndTheFileInChunks) {
  const std::string body = sample_body();
  std::vector<std::string> pieces;
  // Pieces of 7 bytes are shorter than any header line here, so each header reaches the reader
  // across several reads.
  for (std::size_t at = 0; at < body.size(); at += 7) pieces.push_back(body.substr(at, 7));
  auto request = form_request(pieces, "multipart/form-data; boundary=xyZ");
  auto reader = read_multipart(request);
  ASSERT_TRUE(reader);
  auto folder = run(reader->next_part());
  // There are two levels to check: the outer one fails on an error, the inner one is empty when no
  // part is left.
  ASSERT_TRUE(folder && *folder);
  EXPECT_EQ((*folder)->name, "folder");
  // The limit equals the length of "docs", which shows that a field of exactly the limit is
  // accepted.
  EXPECT_EQ(run(reader->read_text(4)), "docs");
  // An unread part is skipped on the way to the next one.
  auto intent = run(reader->next_part());
  ASSERT_TRUE(intent && *intent);
  auto file = run(reader->next_part());
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->file_name, "Re\"port.PDF");
  EXPECT_EQ((*file)->content_type, "application/pdf");
  std::string bytes;
  int chunks = 0;
  for (;;) {
    auto chunk = run(reader->next_chunk());
    ASSERT_TRUE(chunk) << chunk.error();
    // An empty chunk result ends this part only; next_part() then moves on.
    if (!*chunk) break;
    bytes += **chunk;
    ++chunks;
  }
  EXPECT_EQ(bytes, kFileBytes);
  // The 35 file bytes arrive in 7-byte pieces, so more than one chunk shows that the file is not
  // gathered up first.
  EXPECT_GT(chunks, 1);
  auto end = run(reader->next_part());
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(MultipartReader, AnOverlongTextFieldStopsBeforeItIsReadWhole) {
  const std::string big(1 << 20, 'p');
  // Five pieces: the headers, 4000 bytes, 4000 more, 1 MiB, and the closing boundary.
  auto body = std::make_unique<PiecesBody>(
      std::vector<std::string>{"--b\r\nContent-Disposition: form-data; name=\"folder\"\r\n\r\n", big.substr(0, 4000),
                               big.substr(4000, 4000), big, "\r\n--b--"});
  // Taken before ownership moves into the request, and valid while the request lives; it is the
  // way to see the read count later.
  const auto* source = body.get();
  HeaderMap headers;
  headers.add("content-type", "multipart/form-data; boundary=b");
  Request request("POST", "/", std::move(headers), std::move(body));
  auto reader = read_multipart(request);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(run(reader->next_part()));
  // After the second piece the text is 4000 bytes, within 4096. The third brings it to 8000, so
  // reading stops there, at three reads.
  auto text = run(reader->read_text(4096));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "field `folder` is longer than 4096 bytes");
  // The largest piece was never asked for.
  EXPECT_EQ(source->reads, 3);
}

TEST(MultipartReader, RefusesARequestWithoutABoundary) {
  // A form-data type without a boundary, another type and an empty one all get the same answer. It
  // comes from the header alone, before any part is asked for.
  for (const auto* type : {"multipart/form-data", "application/json", ""}) {
    SCOPED_TRACE(type);
    auto request = form_request({}, type);
    auto reader = read_multipart(request);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().status, 400);
    EXPECT_EQ(reader.error().body, "Invalid `boundary` for `multipart/form-data` request");
  }
}

}  // namespace
}  // namespace kavro::http
