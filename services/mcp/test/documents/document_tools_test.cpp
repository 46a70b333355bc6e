// The four document tool bodies against the kernel schema and a real file
// tree: the replies as clients read them, the converted provenance, the
// Files limits read per call, and each failure text in the order the checks
// run.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "conversion_world.hpp"
#include "dispatch/in_process_calls.hpp"
#include "documents/document_tools.hpp"
#include "request/request_session.hpp"
#include "run_awaitable.hpp"
#include "tool_kit/file_tool_args.hpp"
#include "tool_kit/tool_result_cap.hpp"

namespace kavro::documents {
namespace {

using njson = nlohmann::json;
using tool_kit::DocumentRepresentation;

// The reply text, or "error: " and the failure text.
std::string text_of(const audit::ToolResult& r) { return r ? *r : "error: " + r.error().text; }

// The path is handed over untouched, so trimming and the check for an empty path are left to the
// tool body under test. Without a representation the file's own text is counted.
std::string count(const request::RequestSession& s, std::string path,
                  DocumentRepresentation rep = DocumentRepresentation::kCanonical) {
  auto& session = const_cast<request::RequestSession&>(s);
  return text_of(test::run(count_file_body({"m", rep, std::move(path)}, session)));
}

// The arguments are filled by position: module, representation, path, then start, count and
// boundary pattern. An empty {} means that the caller left the field out, which is not the same as
// sending 0.
std::string section(const request::RequestSession& s, tool_kit::ReadRepoFileSectionArgs args) {
  return text_of(test::run(read_file_section_body(std::move(args), const_cast<request::RequestSession&>(s))));
}

// After the path come the pattern, the context and the limit, in that order. In the cases below a
// 0 in last place is therefore a bad limit and not a bad context.
std::string grep(const request::RequestSession& s, tool_kit::GrepRepoFileArgs args) {
  return text_of(test::run(search_file_body(std::move(args), const_cast<request::RequestSession&>(s))));
}

// After the path come the header pattern and the limit.
std::string outline(const request::RequestSession& s, tool_kit::OutlineRepoFileArgs args) {
  return text_of(test::run(outline_file_body(std::move(args), const_cast<request::RequestSession&>(s))));
}

constexpr auto kCanonical = DocumentRepresentation::kCanonical;

TEST(DocumentTools, CountFileReadsTheGrantedFile) {
  test::ConversionWorld world;
  world.put_file("notes/a.md", "h\xC3\xA9llo w\xC3\xB6rld\n");
  world.put_file("notes/empty.txt", "");
  const auto boss = world.session_as("boss");
  // Blanks and line feeds around the path are dropped before the read, and the reply gives the
  // trimmed path.
  EXPECT_EQ(count(boss, " notes/a.md\n"),
            R"({"blank_lines":1,"chars":12,"lines":2,"longest_line":11,"path":"notes/a.md","words":2})");
  EXPECT_EQ(count(boss, "notes/empty.txt"),
            R"({"blank_lines":1,"chars":0,"lines":1,"longest_line":0,"path":"notes/empty.txt","words":0})");
  // U+3000 counts as a blank too, so this path is empty once trimmed and is refused before any
  // file is looked up.
  EXPECT_EQ(count(boss, " \xE3\x80\x80 "), R"(error: count_file: path is required. Example: {"path":"docs/Guide.md"})");
  EXPECT_EQ(count(boss, "notes/missing.md"), "error: count_file: not_found");

  const auto alice = world.session_as("alice");
  // The file exists, and alice is refused only because nothing has been granted to her yet. The
  // grant below works for the session she already has, so permission is looked up on each call and
  // not kept from the session's start.
  EXPECT_EQ(count(alice, "notes/a.md"), "error: count_file: file_read_not_permitted");
  world.grant("notes/", "file");
  EXPECT_TRUE(count(alice, "notes/a.md").starts_with(R"({"blank_lines":1,)"));

  // The document size is Settings → Files, read on every call.
  world.sql("RETURN fn::files_settings_set({ document_read_bytes: 1024 });");
  // One byte above the limit of 1024 just set, the smallest size that must be refused.
  world.put_file("notes/big.md", std::string(1025, 'x'));
  EXPECT_EQ(count(boss, "notes/big.md"),
            "error: count_file: file exceeds 1024 bytes; raise Settings → Files → Size or use a smaller file");
  // Replaces the settings function with one that returns a plain text, which the tool cannot use
  // as settings. The call fails instead of falling back to defaults. This comes last because every
  // later read in this world would fail as well.
  world.sql("DEFINE FUNCTION OVERWRITE fn::files_settings_get() { RETURN 'text'; } PERMISSIONS FULL;");
  EXPECT_EQ(count(boss, "notes/a.md"), "error: could not read Settings → Files");
}

// What use_tool sends ahead with the admission is exactly what each body
// asks first: every answer given ahead is taken, and the reply is the same.
TEST(DocumentTools, TheReadsSentAheadAreTheOnesEachBodyAsksFirst) {
  test::ConversionWorld world;
  world.put_file("notes/a.md", "# A\nalpha\n");
  const auto alice = world.session_as("alice");
  world.grant("notes/", "file");
  // The arguments carry no module here, since that is how the function giving the first reads
  // receives them. The module is added only when a body is run.
  const struct {
    std::string tool;
    njson args;
  } calls[] = {
      {"count_file", {{"path", " notes/a.md"}}},
      {"read_file_section", {{"path", "notes/a.md"}, {"start", 0}, {"count", 5}}},
      {"search_file", {{"path", "notes/a.md"}, {"pattern", "alpha"}}},
      {"outline_file", {{"path", "notes/a.md"}, {"representation", "canonical"}}},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.tool);
    const auto reads = document_first_reads(call.tool, call.args);
    ASSERT_EQ(reads.size(), 2u);
    // The first call's path has a leading blank. The read must bind the trimmed path as the body
    // does, or the answer given ahead would not fit the body's own question.
    EXPECT_EQ(reads[1].bindings.at(0).second.as_string(), "notes/a.md");
    // Each call goes through the tool's own deserializer, so the body gets its arguments in the
    // form a real call gives them. The last return serves outline_file, the one name left.
    auto run_body = [&](request::RequestSession& session) {
      njson args = call.args;
      args["module"] = "m";
      if (call.tool == "count_file") {
        return text_of(test::run(count_file_body(*tool_kit::deserialize_count_repo_file_args(args), session)));
      }
      if (call.tool == "read_file_section") {
        return text_of(
            test::run(read_file_section_body(*tool_kit::deserialize_read_repo_file_section_args(args), session)));
      }
      if (call.tool == "search_file") {
        return text_of(test::run(search_file_body(*tool_kit::deserialize_grep_repo_file_args(args), session)));
      }
      return text_of(test::run(outline_file_body(*tool_kit::deserialize_outline_repo_file_args(args), session)));
    };
    // The direct run and the run with answers ahead use separate sessions, so nothing held by one
    // can help the other.
    auto direct = world.session_as("alice");
    const auto expected = run_body(direct);
    auto ahead = world.session_as("alice");
    ahead.companion = std::make_shared<request::CompanionAnswers>();
    // The answers are real ones, obtained by asking the same queries with the same bindings as
    // alice. Any difference in the replies would thus come from how the answers are used.
    for (const auto& read : reads) {
      auto answer = test::run(request::request_query(ahead, read.sql, read.bindings));
      ASSERT_TRUE(answer) << answer.error().text();
      ahead.companion->push_back({read, std::move(*answer)});
    }
    EXPECT_EQ(run_body(ahead), expected);
    // A used answer is moved out of its place. One still present here would mean that the body
    // asked something else and the read ahead was wasted.
    for (const auto& held : *ahead.companion) EXPECT_FALSE(held.answer) << held.read.sql;
  }
  // Nothing ahead where the body's first request is another one.
  EXPECT_TRUE(document_first_reads("read_file_section", {{"path", " \t"}}).empty());
  EXPECT_TRUE(document_first_reads("read_file_section", {{"path", "a.md"}, {"representation", "converted"}}).empty());
  EXPECT_TRUE(document_first_reads("read_file_section", {{"start", 0}}).empty());
  EXPECT_TRUE(document_first_reads("list_directory", {{"path", "notes"}}).empty());
  // Arguments that are not an object give no reads, and the function must not throw on them.
  EXPECT_TRUE(document_first_reads("count_file", njson::array()).empty());
}

TEST(DocumentTools, ReadFileSectionChoosesItsMode) {
  test::ConversionWorld world;
  const std::string doc = "intro\n# A\na1\na2\n## B\nb1\n";
  world.put_file("docs/Guide.md", doc);
  world.put_file("docs/Upper.MD", doc);
  const auto boss = world.session_as("boss");

  // With start, count and pattern all left out, a .md file is read by its headings and the first
  // section is returned.
  EXPECT_EQ(section(boss, {"m", kCanonical, "docs/Guide.md", {}, {}, {}}),
            R"({"boundary_pat":"^#{1,6}\\s","found":true,"header":"# A","index":1,"line_end":3,"line_start":1,)"
            R"("lines":["# A","a1","a2"],"mode":"boundary","path":"docs/Guide.md","truncated":false})");
  EXPECT_EQ(section(boss, {"m", kCanonical, "docs/Guide.md", {}, 5, {}}),
            R"({"found":true,"line_end":4,"line_start":0,"lines":["intro","# A","a1","a2","## B"],"mode":"numeric",)"
            R"("path":"docs/Guide.md","truncated":true})");
  // The ending is compared with its case: .MD is not taken for Markdown, and the same text is read
  // by line numbers.
  EXPECT_TRUE(section(boss, {"m", kCanonical, "docs/Upper.MD", {}, {}, {}}).find(R"("mode":"numeric")") !=
              std::string::npos);
  // A start alone keeps the heading mode, where it picks a section and not a line. The document
  // has sections 0 and 1, so 2 is not found.
  EXPECT_EQ(section(boss, {"m", kCanonical, "docs/Guide.md", 2, {}, {}}),
            R"({"found":false,"lines":[],"mode":"boundary","path":"docs/Guide.md","truncated":false})");
  // A given pattern selects the boundary mode even when a count is present. Only "## B" matches
  // ^##, so there is a section 0 but no section 1.
  EXPECT_EQ(section(boss, {"m", kCanonical, "docs/Guide.md", 1, 1, "^##"}),
            R"({"found":false,"lines":[],"mode":"boundary","path":"docs/Guide.md","truncated":false})");

  world.sql("RETURN fn::files_settings_set({ section_count_max: 3 });");
  const std::string invalid_count =
      R"(error: read_file_section: invalid_count: count must be between 1 and 3. Raise Settings → Files → Sections or pass a smaller count. Example: {"path":"docs/Guide.md","start":0,"count":20})";
  struct Case {
    tool_kit::ReadRepoFileSectionArgs args;
    std::string want;
  };
  // Together the cases fix the order of the checks: the path, then the count, then the read, and
  // the pattern last. A blank path with a count of 0 gives the path error, and a missing file with
  // a bad count gives the count error.
  const Case cases[] = {
      // The count is checked before the read, even in boundary mode.
      {{"m", kCanonical, "docs/missing.md", {}, 0, "^#"}, invalid_count},
      {{"m", kCanonical, "docs/Guide.md", {}, 4, {}}, invalid_count},
      {{"m", kCanonical, "  ", {}, 0, {}},
       R"(error: read_file_section: path is required. Example: {"path":"docs/Guide.md"})"},
      // A blank pattern and a bad one only after a successful read.
      {{"m", kCanonical, "docs/missing.md", {}, {}, "  "}, "error: read_file_section: not_found"},
      {{"m", kCanonical, "docs/Guide.md", {}, {}, "  "},
       "error: read_file_section: boundary_pat cannot be blank. Omit it for numeric line ranges."},
      {{"m", kCanonical, "docs/Guide.md", {}, {}, "(a)\\1"},
       R"(error: read_file_section: invalid_pattern: invalid escape sequence: \1. Example: {"path":"docs/Guide.md","pattern":"TODO"})"},
      // The default count is the setting: a section longer than it is cut.
      {{"m", kCanonical, "docs/Guide.md", 1, {}, "^#"},
       R"({"boundary_pat":"^#","found":true,"header":"## B","index":4,"line_end":6,"line_start":4,)"
       R"("lines":["## B","b1",""],"mode":"boundary","path":"docs/Guide.md","truncated":false})"},
      {{"m", kCanonical, "docs/Guide.md", 0, 2, "^#"},
       R"({"boundary_pat":"^#","found":true,"header":"# A","index":1,"line_end":3,"line_start":1,)"
       R"("lines":["# A","a1"],"mode":"boundary","path":"docs/Guide.md","truncated":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.path);
    EXPECT_EQ(section(boss, c.args), c.want);
  }
}

TEST(DocumentTools, SearchFileAndOutlineFile) {
  test::ConversionWorld world;
  world.put_file("docs/todo.md", "a\nTODO one\nb\nTODO two\n");
  const auto boss = world.session_as("boss");
  EXPECT_EQ(grep(boss, {"m", kCanonical, "docs/todo.md", "  TODO  ", 1, 1}),
            R"({"matches":[{"context":["a","TODO one","b"],"context_start":0,"line":"TODO one","line_no":1}],)"
            R"("path":"docs/todo.md",)"
            R"("pattern":"TODO","truncated":true})");
  EXPECT_EQ(outline(boss, {"m", kCanonical, "docs/todo.md", "TODO ", {}}),
            R"({"entries":[{"char_len":10,"header":"TODO one","index":1,"line_end":2,"line_start":1},)"
            R"({"char_len":9,"header":"TODO two","index":3,"line_end":4,"line_start":3}],"header_pat":"TODO ",)"
            R"("path":"docs/todo.md","truncated":false})");

  // Low limits make the smallest excess testable: 3 is the first limit refused, and 2 the first
  // context.
  world.sql("RETURN fn::files_settings_set({ grep_limit_max: 2, grep_context_max: 1, outline_limit_max: 2 });");
  const std::string grep_example = R"(Example: {"path":"docs/Guide.md","pattern":"TODO","context":2})";
  struct Case {
    std::string got;
    std::string want;
  };
  // Each reply is computed while the list is built, so all of them run under the settings above. A
  // bad limit or context on a missing file gives the argument error, and not_found appears only
  // once both are in range. The last case finds no heading and is an empty list, not an error.
  const Case cases[] = {
      {grep(boss, {"m", kCanonical, "docs/todo.md", "   ", {}, {}}),
       "error: search_file: pattern is required. " + grep_example},
      {grep(boss, {"m", kCanonical, "docs/missing.md", "x", {}, 0}),
       "error: search_file: invalid_limit: limit must be between 1 and 2"},
      {grep(boss, {"m", kCanonical, "docs/missing.md", "x", {}, 3}),
       "error: search_file: invalid_limit: limit must be between 1 and 2"},
      {grep(boss, {"m", kCanonical, "docs/missing.md", "x", 2, {}}),
       "error: search_file: invalid_context: context must be between 0 and 1. Raise Settings → Files → Grep or "
       "pass a smaller context. " +
           grep_example},
      {grep(boss, {"m", kCanonical, "docs/missing.md", "x", 1, {}}), "error: search_file: not_found"},
      {grep(boss, {"m", kCanonical, "docs/todo.md", "((((((((((((((((((x))))))))))))))))))", 1, {}}),
       R"(error: search_file: invalid_pattern: pattern nests deeper than 16 groups and classes. Example: {"path":"docs/Guide.md","pattern":"TODO"})"},
      {outline(boss, {"m", kCanonical, "docs/todo.md", " ", {}}),
       R"(error: outline_file: header_pat cannot be blank. Example header_pat: "^#{1,6}\s")"},
      {outline(boss, {"m", kCanonical, "docs/todo.md", {}, 0}),
       "error: outline_file: invalid_limit: limit must be between 1 and 2"},
      {outline(boss, {"m", kCanonical, "docs/todo.md", "(?<=x)", {}}),
       R"(error: outline_file: invalid_pattern: invalid perl operator: (?<. Example: {"path":"docs/Guide.md","pattern":"TODO"})"},
      {outline(boss, {"m", kCanonical, "docs/todo.md", {}, {}}),
       R"({"entries":[],"header_pat":"^#{1,6}\\s","path":"docs/todo.md","truncated":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A 100,000-line file, every line matching, the widest context and the
// largest limit: the reply stays within the tool-result cap and says it was
// cut.
TEST(DocumentTools, SearchFileAnswersWithinTheToolResultCap) {
  test::ConversionWorld world;
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "line " + std::to_string(i) + "\n";
  world.put_file("docs/long.txt", text);
  const auto boss = world.session_as("boss");
  const auto reply = grep(boss, {"m", kCanonical, "docs/long.txt", ".", 100000, {}});
  // Parsing without exceptions turns a reply cut in the middle of its JSON into a discarded value,
  // which the next line reports with the start of the text.
  const auto parsed = njson::parse(reply, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << reply.substr(0, 200);
  EXPECT_LE(reply.size(), tool_kit::kToolResultCharCap);
  EXPECT_EQ(parsed["truncated"], true);
  // An empty list would also fit the cap, so at least one match has to be there, with a context
  // that starts at the first line.
  ASSERT_FALSE(parsed["matches"].empty());
  EXPECT_EQ(parsed["matches"][0]["context"][0], "line 0");
}

TEST(DocumentTools, ConvertedReadsCarryTheirProvenance) {
  test::ConversionWorld world;
  world.put_file("scans/a.pdf", "%PDF-1.7");
  // The converted text is stored directly, so the test needs no converter and knows the exact text
  // that the counts and the outline refer to.
  world.record_conversion("scans/a.pdf", "# A\ntext\n## B\nmore");
  const auto boss = world.session_as("boss");
  auto reply = njson::parse(count(boss, "scans/a.pdf", DocumentRepresentation::kConverted));
  EXPECT_EQ(reply["representation"], "converted");
  EXPECT_EQ(reply["state"], "ready");
  EXPECT_EQ(reply["operation"], "pdf_text");
  EXPECT_TRUE(reply["source_sha256"].is_string());
  EXPECT_TRUE(reply["body_sha256"].is_string());
  // The provenance describes the conversion, and the converted text itself must not come along
  // with it.
  EXPECT_FALSE(reply.contains("body"));
  // Four lines is the count of the converted text. The PDF's own bytes hold a single line.
  EXPECT_EQ(reply["lines"], 4);

  // No header pattern is given, so the heading pattern is used although the path ends in .pdf, and
  // both headings of the converted text are found.
  auto heads = njson::parse(outline(boss, {"m", DocumentRepresentation::kConverted, "scans/a.pdf", {}, {}}));
  EXPECT_EQ(heads["entries"].size(), 2U);
  EXPECT_EQ(heads["representation"], "converted");
  // The file's own bytes carry no provenance.
  EXPECT_FALSE(njson::parse(count(boss, "scans/a.pdf")).contains("representation"));

  // When the conversion's record is not an object there are no fields to copy. The reply is then
  // only marked as converted, and what it already held is kept.
  njson bare{{"path", "x"}};
  const auto not_object = kavro::json::Value::string("x");
  insert_converted_provenance(bare, &not_object);
  EXPECT_EQ(bare, (njson{{"path", "x"}, {"representation", "converted"}}));
}

// The four names must be found in the table of built-in tools. The call leaves out the path, which
// each of them requires, and so shows that the route leads to that tool's own argument check.
TEST(DocumentTools, TheFourToolsRunOnTheInProcessRoad) {
  const auto tools = dispatch::builtin_in_process_tools();
  for (const auto* name : {"count_file", "read_file_section", "search_file", "outline_file"}) {
    SCOPED_TRACE(name);
    const auto* route = tools.find(name);
    ASSERT_NE(route, nullptr);
    // The arguments are refused when the call is started, before anything is awaited, so an empty
    // service context is enough here.
    auto started = route->start(tool_kit::ServiceContext{}, name, njson{{"module", "m"}});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), std::string(name) + ": invalid arguments: missing field `path`");
  }
}

}  // namespace
}  // namespace kavro::documents
