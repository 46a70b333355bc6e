// The pure rules of the conversion reads: a path's row key, which operation
// applies to which file, and the one state derived from a conversion record
// and its request row.

#include <gtest/gtest.h>

#include "conversion/conversion_operation.hpp"
#include "conversion/conversion_state.hpp"
#include "conversion/path_tail.hpp"
#include "json/reader.hpp"

namespace kavro::conversion {
namespace {

TEST(PathTail, SplitsTheLastSegmentOnlyAtARealExtension) {
  struct Case {
    std::string_view path, dir, name, file_type;
  };
  // An extension is 1 to 16 lower-case letters or digits after the last dot: the 16 letters a to p
  // pass, and adding q makes 17 and fails. What stands before the dot matters too: an empty stem,
  // one of dots only, or one ending in a space gives no extension. A refused extension stays part
  // of the name and file_type is empty, so no text of the path is lost. Dots in a directory, as in
  // v1.2/, play no part.
  const Case cases[] = {
      {"docs/report.pdf", "docs/", "report", "pdf"},
      {"README", "", "README", ""},
      {".gitignore", "", ".gitignore", ""},
      {"scan.PDF", "", "scan.PDF", ""},
      {"a/b/archive.tar.gz", "a/b/", "archive.tar", "gz"},
      {"..pdf", "", "..pdf", ""},
      {"...pdf", "", "...pdf", ""},
      {"note .md", "", "note .md", ""},
      {"x.abcdefghijklmnop", "", "x", "abcdefghijklmnop"},
      {"x.abcdefghijklmnopq", "", "x.abcdefghijklmnopq", ""},
      {"x.", "", "x.", ""},
      {"x.m-d", "", "x.m-d", ""},
      {"v1.2/notes.md2", "v1.2/", "notes", "md2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto tail = check_path_tail(c.path);
    EXPECT_EQ(row_dir(tail), c.dir);
    EXPECT_EQ(tail.name, c.name);
    EXPECT_EQ(tail.file_type, c.file_type);
  }
}

TEST(ConversionOperation, AppliesByLowerCasedExtension) {
  struct Case {
    std::string_view path, operation;
    bool applies;
  };
  // Here the extension is folded to lower case, unlike in check_path_tail, so scan.JPG can be
  // described. A path with no dot counts as its own extension, which is why "pdf" accepts
  // pdf_text, while "b." has an empty one and accepts nothing. An unknown operation is refused
  // even for a known file type.
  const Case cases[] = {
      {"scan.JPG", "describe", true},    {"scan.jpg", "pdf_text", false}, {"voice.wav", "ocr", false},
      {"pdf", "pdf_text", true},         {"a/b.pdf", "ocr", true},        {"a/b.jpeg", "local_ocr", true},
      {"voice.WAV", "transcribe", true}, {"b.png", "describe", true},     {"b.png", "pdf_text", false},
      {"b.pdf", "summarise", false},     {"b.", "pdf_text", false},       {"", "pdf_text", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::string(c.operation));
    EXPECT_EQ(parse_conversion_operation(c.path, c.operation), c.applies);
  }
  EXPECT_EQ(canonical_status_text(CanonicalStatus::kCommitted), "committed");
}

json::Value parse(std::string_view text) {
  auto v = json::read(text);
  // A bad text marks the test as failed but lets it go on with a default Value, since a function
  // that returns a value cannot use ASSERT.
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(ConversionState, RequestAndRecordGiveOneState) {
  // Attempt 3 is the pivot for the cases below: a request with attempt 2 is older and ignored, one
  // with 3 or more decides the state.
  constexpr std::string_view kRecord3 =
      R"({"state":"ready","request":"conversion_request:a","attempt":3,"operation":"pdf_text"})";
  struct Case {
    std::string_view name, record, request, state;
    bool matches, from_request;
  };
  // A request that decides gives "ready" only if its id, attempt and operation all equal the
  // record's; otherwise its ready becomes "stale". A passed deadline turns pending into "expired"
  // and processing into "interrupted", but leaves ready alone. An attempt that is missing or not
  // an integer counts as 0: 2.0 becomes 0, which is below the record's 1, so the record's state
  // stands. With both missing, 0 against 0 is not older and the request wins.
  const Case cases[] = {
      {"nothing at all", "null", "null", "not_requested", false, false},
      {"record without a state", R"({"attempt":1})", "null", "not_requested", false, false},
      {"record alone", R"({"state":"failed"})", "null", "failed", false, false},
      {"older request ignored", kRecord3,
       R"({"id":"conversion_request:a","state":"pending","attempt":2,"operation":"pdf_text","expired":false})", "ready",
       false, false},
      {"matching ready request", kRecord3,
       R"({"id":"conversion_request:a","state":"ready","attempt":3,"operation":"pdf_text","expired":false})", "ready",
       true, true},
      {"ready request of another id", kRecord3,
       R"({"id":"conversion_request:b","state":"ready","attempt":3,"operation":"pdf_text","expired":false})", "stale",
       false, true},
      {"ready request of another operation", kRecord3,
       R"({"id":"conversion_request:a","state":"ready","attempt":3,"operation":"ocr","expired":false})", "stale", false,
       true},
      {"newer ready request, record not yet written", kRecord3,
       R"({"id":"conversion_request:a","state":"ready","attempt":4,"operation":"pdf_text","expired":false})", "stale",
       false, true},
      {"pending", kRecord3, R"({"id":"conversion_request:c","state":"pending","attempt":4,"expired":false})", "pending",
       false, true},
      {"pending past its deadline", kRecord3,
       R"({"id":"conversion_request:c","state":"pending","attempt":4,"expired":true})", "expired", false, true},
      {"processing past its deadline", "null", R"({"state":"processing","attempt":1,"expired":true})", "interrupted",
       false, true},
      {"matching ready past its deadline goes on", kRecord3,
       R"({"id":"conversion_request:a","state":"ready","attempt":3,"operation":"pdf_text","expired":true})", "ready",
       true, true},
      {"expired only when exactly true", "null", R"({"state":"pending","attempt":1,"expired":"true"})", "pending",
       false, true},
      {"request without a state", "null", R"({"attempt":1})", "not_requested", false, true},
      {"both without attempts: request wins", R"({"state":"ready"})", R"({"state":"failed"})", "failed", true, true},
      {"fractional attempt counts 0", R"({"state":"ready","attempt":1})", R"({"state":"pending","attempt":2.0})",
       "ready", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decode_conversion_state(parse(c.record), parse(c.request));
    EXPECT_EQ(got.state, c.state);
    // matches compares identity, not state: in the case without attempts both sides lack the same
    // members, so it is true although one says ready and the other failed.
    EXPECT_EQ(got.matches, c.matches);
    EXPECT_EQ(got.from_request, c.from_request);
  }
}

}  // namespace
}  // namespace kavro::conversion
