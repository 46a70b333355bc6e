// The tool records: their members, their input schemas against golden files,
// and every input schema compiled and exercised by ajv in draft 2020-12 mode.

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proc/process_runner.hpp"
#include "tools/arg_schema.hpp"
#include "tools/file_tool_args.hpp"
#include "tools/tool_record.hpp"
#include "source_dir.hpp"

namespace kavro::tools {
namespace {

using nlohmann::json;

// The reference points into the caller's vector, which must outlive it. A missing name throws, so
// the test fails there instead of going on with a wrong record.
const ToolRecord& find(const std::vector<ToolRecord>& records, std::string_view name) {
  for (const auto& r : records) {
    if (r.name == name) return r;
  }
  throw std::runtime_error("no record " + std::string(name));
}

TEST(ToolRecords, RecordsCarryOnlyNameAndInputSchema) {
  const auto records = builtin_tool_records();
  for (const auto& r : records) {
    SCOPED_TRACE(std::string(r.name));
    const auto j = to_json(r);
    EXPECT_EQ(j.size(), 2u) << j.dump();
    EXPECT_EQ(j["name"], r.name);
    const auto& schema = j["inputSchema"];
    EXPECT_EQ(schema["type"], "object");
    EXPECT_FALSE(schema.contains("title"));
    EXPECT_FALSE(schema.contains("description"));
    // current_user takes no arguments, and its schema is compared whole: it carries neither
    // $schema nor additionalProperties. The other schemas are closed, so an argument they do not
    // list is refused.
    if (r.name == "current_user") {
      EXPECT_EQ(schema, json::parse(R"({"type":"object","properties":{}})"));
    } else {
      EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
      EXPECT_EQ(schema["additionalProperties"], false);
    }
    // Every record's name is one of the built-in tool table.
    const auto& names = builtin_tool_names();
    EXPECT_NE(std::find(names.begin(), names.end(), r.name), names.end());
  }
  // The count covers the whole name table, so adding or removing a built-in tool means changing
  // this number.
  EXPECT_EQ(builtin_tool_names().size(), 34u);

  const auto edit = to_json(find(records, "edit_file"))["inputSchema"];
  // JSON arrays compare in order, so the required fields must keep this sequence.
  EXPECT_EQ(edit["required"], json::array({"module", "path", "old_text", "new_text"}));
  for (const auto& [name, p] : edit["properties"].items()) EXPECT_FALSE(p.contains("description")) << name;
  const auto list = to_json(find(records, "list_directory"))["inputSchema"];
  EXPECT_EQ(list["required"], json::array({"module"}));
  // Descriptions belong to single fields: depth keeps its own, while the fields of edit_file have
  // none.
  EXPECT_TRUE(list["properties"]["depth"].contains("description"));
}

TEST(ToolRecords, InputSchemasAreBuiltOnceAndShared) {
  const auto a = builtin_tool_records();
  const auto b = builtin_tool_records();
  // The pointers are compared, not the contents. An equal schema built afresh on the second call
  // would fail.
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].input_schema.get(), b[i].input_schema.get()) << a[i].name;
  // The generated schema keeps what the record's schema drops.
  const auto full = schema_for_args(kListRepoDirArgs);
  EXPECT_EQ(full["title"], "ListRepoDirArgs");
  EXPECT_EQ(full["description"], "List one directory in an admitted module from canonical disk.");
}

TEST(ToolRecords, SharedTypesAreDefinitionsReferencedFromTheirFields) {
  const auto outline = *input_schema_for_args(kOutlineRepoFileArgs);
  // The default stands beside $ref in the field, which draft 2020-12 allows, while the permitted
  // values live once in the shared definition.
  EXPECT_EQ(outline["properties"]["representation"]["$ref"], "#/$defs/DocumentRepresentation");
  EXPECT_EQ(outline["properties"]["representation"]["default"], "canonical");
  EXPECT_EQ(outline["$defs"]["DocumentRepresentation"], json::parse(R"({"enum":["canonical","converted"],"type":"string"})"));
  const auto convert = *input_schema_for_args(kConvertFileArgs);
  EXPECT_EQ(convert["$defs"]["ConversionOperation"],
            json::parse(R"({"enum":["pdf_text","ocr","describe","transcribe"],"type":"string"})"));
  // An argument type without shared types has no $defs key at all, not an empty one.
  EXPECT_FALSE(input_schema_for_args(kEditRepoFileArgs)->contains("$defs"));
}

// The records as written, one golden file per tool; UPDATE_GOLDEN=1 rewrites them.
TEST(ToolRecords, RecordsMatchTheirGoldenFiles) {
  const std::filesystem::path dir = kavro::test::source_dir() / "services/mcp/test/tools/golden";
  // Being set is what counts: UPDATE_GOLDEN=0 or an empty value also turns rewriting on. The files
  // are then written into the source tree and nothing is compared.
  const bool update = std::getenv("UPDATE_GOLDEN") != nullptr;
  for (const auto& r : builtin_tool_records()) {
    SCOPED_TRACE(std::string(r.name));
    // The indent of 2 and the final line break are part of the golden text, since the comparison
    // is exact.
    const auto text = to_json(r).dump(2) + "\n";
    const auto path = dir / (std::string(r.name) + ".json");
    if (update) {
      std::ofstream(path) << text;
      continue;
    }
    std::ifstream in(path);
    // ASSERT leaves the test at the first missing file, so the records after it are not compared
    // in that run.
    ASSERT_TRUE(in) << "no golden file " << path;
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(text, golden.str());
  }
}

// Sends the schemas and cases to a node script as JSON on standard input and parses its standard
// output as the report. Anything else printed there would make the parse throw. A process that
// cannot be run and one that ends in failure throw different messages, the second with both output
// streams. The run has a limit of 120 seconds.
json run_ajv(const json& input) {
  const auto dir = kavro::test::source_dir() / "tools/schema-peer";
  proc::Command cmd;
  cmd.program = "node";
  cmd.args = {(dir / "check-schemas.mjs").string()};
  cmd.env = proc::base_environment();
  proc::inherit(cmd.env, {"HOME", "NODE_OPTIONS"});
  cmd.cwd = dir;
  cmd.stdin_data = input.dump();
  cmd.timeout = std::chrono::seconds(120);
  auto out = proc::run(cmd);
  if (!out) throw std::runtime_error("cannot run node: " + out.error().detail);
  if (!out->success()) throw std::runtime_error("ajv peer failed:\n" + out->out + out->err);
  return json::parse(out->out);
}

TEST(ToolRecords, AjvCompilesEverySchemaAndJudgesLikeTheReaders) {
  json input{{"schemas", json::object()}, {"cases", json::array()}};
  // Schemas are keyed by tool name, which is how each case below picks the one it is judged by.
  for (const auto& r : builtin_tool_records()) input["schemas"][std::string(r.name)] = *r.input_schema;
  struct Case {
    const char* tool;
    const char* value;
    bool valid;
  };
  // The rows pin the edges of the schemas. depth takes whole numbers from 1 to 1024, so 0, 1025
  // and 1.5 fail. null is accepted for path, limit and revision but not for the body of
  // create_file, though an empty body passes. Enum values keep their case: "ocr" is valid and
  // "OCR" is not. known_operating_revision is a listed argument, while operating_revision is
  // refused as unknown.
  const Case cases[] = {
      {"list_directory", R"({"module":"m"})", true},
      {"list_directory", R"({"module":"m","path":null,"depth":1024,"limit":null})", true},
      {"list_directory", R"({"module":"m","depth":0})", false},
      {"list_directory", R"({"module":"m","depth":1025})", false},
      {"list_directory", R"({"module":"m","depth":1.5})", false},
      {"list_directory", R"({"path":"a"})", false},
      {"list_directory", R"({"module":"m","extra":1})", false},
      {"search_file", R"({"module":"m","path":"p","pattern":"x","context":0})", true},
      {"search_file", R"({"module":"m","path":"p"})", false},
      {"count_file", R"({"module":"m","path":"p","representation":"converted"})", true},
      {"count_file", R"({"module":"m","path":"p","representation":"other"})", false},
      {"convert_file", R"({"module":"m","path":"p","operation":"ocr"})", true},
      {"convert_file", R"({"module":"m","path":"p","operation":"OCR"})", false},
      {"create_file", R"({"module":"m","path":"p","body":""})", true},
      {"create_file", R"({"module":"m","path":"p","body":null})", false},
      {"delete_directory", R"({"module":"m","path":"p","revision":null})", true},
      {"bootstrap_session", R"({})", true},
      {"bootstrap_session", R"({"module":null,"known_operating_revision":"abc"})", true},
      {"bootstrap_session", R"({"operating_revision":"abc"})", false},
      {"current_user", R"({})", true},
  };
  for (const auto& c : cases) input["cases"].push_back({{"schema", c.tool}, {"value", json::parse(c.value)}});
  const auto report = run_ajv(input);
  for (const auto& [name, outcome] : report["compiled"].items()) EXPECT_EQ(outcome, "ok") << name;
  // Results are matched to cases by position, so the counts must agree before the loop indexes
  // both.
  ASSERT_EQ(report["results"].size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(report["results"][i], cases[i].valid) << cases[i].tool << " " << cases[i].value;
  }
}

}  // namespace
}  // namespace kavro::tools
