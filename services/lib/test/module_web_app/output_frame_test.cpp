// The output frame's limit and decoder, and the summary of a failed build.

#include "module_web_app/output_frame.hpp"

#include <gtest/gtest.h>

#include "text/utf8.hpp"

namespace kavro::module_web_app {
namespace {

std::string frame_of(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out = R"({"files":[)";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i) out += ',';
    out += R"({"path":")" + files[i].first + R"(","data":")" + files[i].second + R"("})";
  }
  return out + "]}";
}

TEST(FrameLimit, Table) {
  struct Case {
    std::uint64_t files, bytes, limit;
  };
  // The values fit 12 bytes for the frame, 2064 for each file and 4 for each started group of
  // three data bytes, with the data split in the worst way. Two files with 2 bytes in all can hold
  // one byte each, so they need 8 characters and not 4. For one file of 1024 bytes it is 342
  // groups, so 1368. No files gives 0, whatever the byte limit.
  for (const Case& c : {Case{4096, 67108864, 97943564}, Case{0, 100, 0}, Case{1, 0, 2076}, Case{1, 1, 2080},
                        Case{1, 3, 2080}, Case{1, 4, 2084}, Case{2, 2, 2 * 2064 + 12 + 8},
                        Case{2, 4, 2 * 2064 + 12 + 8}, Case{1, 1024, 12 + 2064 + 1368}}) {
    EXPECT_EQ(frame_limit(c.files, c.bytes), c.limit) << c.files << " " << c.bytes;
  }
}

TEST(DecodeOutputFrame, AcceptsAndSortsASafeFrame) {
  // White space around the JSON is allowed. The entries arrive unsorted and come back in path
  // order, with "eA==" decoded to "x" and "eHk=" to "xy".
  auto files = decode_output_frame(" \n" + frame_of({{"b/c.js", "eA=="}, {"a", ""}, {"ab/c", "eHk="}}) + "\t\r\n", 4096,
                                   67108864);
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, (WebAppFiles{{"a", ""}, {"ab/c", "xy"}, {"b/c.js", "x"}}));
  // a/b and ab/c: no collision.
  EXPECT_TRUE(decode_output_frame(frame_of({{"a/b", ""}, {"ab/c", ""}}), 2, 10));
}

TEST(DecodeOutputFrame, RefusalTable) {
  const std::string invalid = "Invalid Web App output frame";
  const std::string count = "Web App output file count is outside its limit";
  const std::string unsafe = "Unsafe or duplicate Web App output path";
  const std::string bytes = "Invalid Web App output bytes";
  struct Case {
    std::string name;
    std::string frame;
    std::uint64_t max_files, max_bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"not JSON", "", 1, 1024, invalid},
      {"trailing text", frame_of({{"a", ""}}) + "x", 1, 1024, invalid},
      {"extra top member", R"({"files":[],"x":1})", 1, 1024, invalid},
      {"repeated member", R"({"files":[],"files":[]})", 1, 1024, invalid},
      {"extra file member", R"({"files":[{"path":"a","data":"","x":1}]})", 1, 1024, invalid},
      {"missing data", R"({"files":[{"path":"a"}]})", 1, 1024, invalid},
      {"number path", R"({"files":[{"path":1,"data":""}]})", 1, 1024, invalid},
      {"not an array", R"({"files":{}})", 1, 1024, invalid},
      {"empty", R"({"files":[]})", 1, 1024, count},
      {"too many", frame_of({{"a", ""}, {"b", ""}}), 1, 1024, count},
      {"leading slash", frame_of({{"/a", ""}}), 1, 1024, unsafe},
      {"trailing slash", frame_of({{"a/", ""}}), 1, 1024, unsafe},
      {"double slash", frame_of({{"a//b", ""}}), 1, 1024, unsafe},
      {"dot dot", frame_of({{"a/../b", ""}}), 1, 1024, unsafe},
      {"backslash", frame_of({{"a\\\\b", ""}}), 1, 1024, unsafe},
      {"control", frame_of({{"a\\u0001", ""}}), 1, 1024, unsafe},
      {"C1 control", frame_of({{"a\\u0085", ""}}), 1, 1024, unsafe},
      {"1025 bytes", frame_of({{std::string(1025, 'a'), ""}}), 1, 1024, unsafe},
      {"256-byte part", frame_of({{std::string(256, 'a'), ""}}), 1, 1024, unsafe},
      {"duplicate", frame_of({{"a", ""}, {"a", ""}}), 2, 1024, unsafe},
      {"no padding", frame_of({{"a", "eA"}}), 1, 1024, bytes},
      {"non-zero final bits", frame_of({{"a", "eB=="}}), 1, 1024, bytes},
      {"bytes form", frame_of({{"a", "eHk="}}), 1, 1, "Web App outputs exceed 1 bytes"},
      {"collision", frame_of({{"a", ""}, {"a/b", ""}}), 2, 1024, "Web App output file/directory collision"},
      {"deep collision", frame_of({{"x/y/z", ""}, {"x", ""}}), 2, 1024, "Web App output file/directory collision"},
  };
  for (const auto& c : cases) {
    auto r = decode_output_frame(c.frame, c.max_files, c.max_bytes);
    // Stops the test here, since reading error() from a successful result is undefined.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.text) << c.name;
  }
  // 1024 bytes (five parts of 204) and a part of 255 bytes are the longest there are.
  const std::string part(204, 'p');
  EXPECT_TRUE(decode_output_frame(frame_of({{part + "/" + part + "/" + part + "/" + part + "/" + part, ""}}), 1, 1));
  EXPECT_TRUE(decode_output_frame(frame_of({{std::string(255, 'p') + "/a", ""}}), 1, 1));
}

TEST(DecodeOutputFrame, SizeMessagesFollowTheLimitsUnit) {
  // One byte over 2 MiB, the smallest content that breaks that limit.
  const std::string two_mib_and_one(2 * 1048576 + 1, 'x');
  std::string encoded;
  {
    // Base64 of the bytes above, built without the codec under test.
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < two_mib_and_one.size(); i += 3) {
      const std::size_t n = std::min<std::size_t>(3, two_mib_and_one.size() - i);
      std::uint32_t v = 0;
      // Bytes past the end count as zero, so the group always fills 24 bits.
      for (std::size_t j = 0; j < 3; ++j)
        v = (v << 8) | (j < n ? static_cast<unsigned char>(two_mib_and_one[i + j]) : 0);
      // A group of n bytes yields n + 1 characters and is filled up with '='. The shifts 18, 12, 6
      // and 0 take the 24 bits six at a time from the top.
      for (std::size_t j = 0; j < 4; ++j) encoded += j <= n ? kAlphabet[(v >> (18 - 6 * j)) & 63] : '=';
    }
  }
  // A limit that is a whole number of MiB is reported in MiB.
  auto mib = decode_output_frame(frame_of({{"a", encoded}}), 1, 2 * 1048576);
  ASSERT_FALSE(mib);
  EXPECT_EQ(mib.error(), "Web App outputs exceed 2 MiB");
  // 1000000 is not a multiple of 1048576, so the same content is refused with the limit in bytes.
  auto plain = decode_output_frame(frame_of({{"a", encoded}}), 1, 1000000);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "Web App outputs exceed 1000000 bytes");
}

TEST(SummarizeBuildFailure, PicksErrorLinesAndCleansText) {
  const std::string diagnostics =
      "Progress: resolved 14\r\n  src/main.ts(2,7): error TS2322: Type 'number' is not assignable.  \nok\n"
      "error: oops\nbell\x07here\n";
  // The error lines come first, trimmed, then "---" and the whole text with its own spacing. The
  // carriage return and the bell are dropped from it. A line feed is added at the end even though
  // the text already has one, hence the two.
  EXPECT_EQ(summarize_build_failure("Web App build failed (exit status: 2)", diagnostics),
            "Web App build failed (exit status: 2)\n"
            "src/main.ts(2,7): error TS2322: Type 'number' is not assignable.\n"
            "error: oops\n"
            "---\n"
            "Progress: resolved 14\n  src/main.ts(2,7): error TS2322: Type 'number' is not assignable.  \nok\n"
            "error: oops\nbellhere\n\n");
  // Without an error line there is no "---" part. The invalid byte becomes U+FFFD instead of being
  // dropped.
  EXPECT_EQ(summarize_build_failure("H", "plain\xff"), "H\nplain\xEF\xBF\xBD\n");
  // C2 85 is the control character U+0085 and is removed, while the tab stays. The literal is
  // split because a 'b' right after \x85 would be read as another hex digit.
  EXPECT_EQ(summarize_build_failure("H",
                                    "a\xC2\x85"
                                    "b\tc"),
            "H\nab\tc\n");
}

TEST(SummarizeBuildFailure, CutsAt8192BytesOnACharacterBoundary) {
  // Two-byte characters whose boundary falls just past byte 8192.
  std::string diagnostics;
  // 10000 bytes, well past the limit, so both headers below force a cut.
  for (int i = 0; i < 5000; ++i) diagnostics += "\xC3\xA9";
  // With the line feed after it, the header takes 2 or 3 bytes, so the characters start at an even
  // offset once and at an odd one once. Whatever fixed byte the cut aims at, one of the two
  // headers puts it inside a character.
  for (const std::string header : {"H", "Hx"}) {
    const std::string summary = summarize_build_failure(header, diagnostics);
    EXPECT_LE(summary.size(), 8192u);
    // Giving up half a character costs one byte at most, so a much shorter summary would mean that
    // the cut dropped too much.
    EXPECT_GE(summary.size(), 8191u);
    EXPECT_TRUE(text::is_valid_utf8(summary)) << header;
  }
}

}  // namespace
}  // namespace kavro::module_web_app
