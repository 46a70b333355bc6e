// The tool records: their members, their input schemas against golden files,
// and every input schema compiled and exercised by ajv in draft 2020-12 mode.

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "conversion/conversion_settings_request.hpp"
#include "proc/process_runner.hpp"
#include "source_dir.hpp"
#include "tool_kit/ai_integration_args.hpp"
#include "tool_kit/arg_schema.hpp"
#include "tool_kit/file_tool_args.hpp"
#include "tool_kit/module_git_args.hpp"
#include "tool_kit/pack_args.hpp"
#include "tool_kit/search_files_args.hpp"
#include "tool_kit/tool_record.hpp"
#include "tool_table/tool_router.hpp"

namespace kavro::tool_kit {
namespace {

using njson = nlohmann::json;

// Holds the built-in tool records to the name table, to golden files and to the verdicts of a
// separate JSON Schema validator. Records come from builtin_tool_records; input_schema_for_args
// gives the schema a record carries, and schema_for_args the fuller one that still has its title
// and description. The early tests look at single members, the golden test fixes the whole text,
// and run_ajv sends the schemas and sample arguments to a Node process in one batch. find returns
// a reference into the caller's vector, which must outlive it, and throws on an unknown name so
// that the failure names the tool.
const ToolRecord& find(const std::vector<ToolRecord>& records, std::string_view name) {
  for (const auto& r : records) {
    if (r.name == name) return r;
  }
  throw std::runtime_error("no record " + std::string(name));
}

bool is_session_tool(std::string_view name) {
  return std::find(std::begin(kSessionTools), std::end(kSessionTools), name) != std::end(kSessionTools);
}

TEST(ToolRecords, RecordsCarryOnlyNameAndInputSchema) {
  const auto records = builtin_tool_records();
  EXPECT_EQ(records.size(), 34u);
  for (const auto& r : records) {
    SCOPED_TRACE(std::string(r.name));
    const auto j = to_json(r);
    // Session tools also carry a description and annotations, which makes four members; the others
    // have only name and inputSchema. A member added to the written record fails here with the
    // record printed.
    EXPECT_EQ(j.size(), is_session_tool(r.name) ? 4u : 2u) << j.dump();
    EXPECT_EQ(j["name"], r.name);
    const auto& schema = j["inputSchema"];
    EXPECT_EQ(schema["type"], "object");
    EXPECT_FALSE(schema.contains("title"));
    EXPECT_FALSE(schema.contains("description"));
    // current_user takes no arguments and has the bare empty object schema, without $schema or
    // additionalProperties, so the checks of the other branch would fail on it.
    if (r.name == "current_user") {
      EXPECT_EQ(schema, njson::parse(R"({"type":"object","properties":{}})"));
    } else {
      EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
      // Unknown arguments are refused, so a misspelt member is an error and is not silently
      // ignored.
      EXPECT_EQ(schema["additionalProperties"], false);
    }
    // Every record's name is one of the built-in tool table.
    const auto& names = builtin_tool_names();
    EXPECT_NE(std::find(names.begin(), names.end(), r.name), names.end());
  }
  EXPECT_EQ(builtin_tool_names().size(), 34u);

  // Every name of the table has exactly one record.
  for (auto name : builtin_tool_names()) {
    // The loop above shows that each record's name is in the table; this one shows that each name
    // in the table has a single record. Both are needed: a missing record would pass the first
    // check and a doubled one too.
    EXPECT_EQ(std::count_if(records.begin(), records.end(), [&](const ToolRecord& r) { return r.name == name; }), 1)
        << name;
  }

  const auto edit = to_json(find(records, "edit_file"))["inputSchema"];
  // Arrays compare in order, so this fixes the order of the required members as well as the set.
  EXPECT_EQ(edit["required"], njson::array({"module", "path", "old_text", "new_text"}));
  // Descriptions on fields are optional: edit_file has none, while depth of list_directory below
  // has one.
  for (const auto& [name, p] : edit["properties"].items()) EXPECT_FALSE(p.contains("description")) << name;
  const auto list = to_json(find(records, "list_directory"))["inputSchema"];
  EXPECT_EQ(list["required"], njson::array({"module"}));
  EXPECT_TRUE(list["properties"]["depth"].contains("description"));
}

TEST(ToolRecords, InputSchemasAreBuiltOnceAndShared) {
  const auto a = builtin_tool_records();
  const auto b = builtin_tool_records();
  // Compares the pointers and not the contents: two calls must hand out the same schema object, so
  // a caller that changed it would change it for the others too.
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].input_schema.get(), b[i].input_schema.get()) << a[i].name;
  // The generated schema keeps what the record's schema drops.
  const auto full = schema_for_args(kListRepoDirArgs);
  EXPECT_EQ(full["title"], "ListRepoDirArgs");
  EXPECT_EQ(full["description"], "List one directory in an admitted module from canonical disk.");
}

TEST(ToolRecords, SharedTypesAreDefinitionsReferencedFromTheirFields) {
  const auto outline = *input_schema_for_args(kOutlineRepoFileArgs);
  // Draft 2020-12 allows other keywords beside $ref, so the default stays with the field while the
  // list of values is shared under $defs.
  EXPECT_EQ(outline["properties"]["representation"]["$ref"], "#/$defs/DocumentRepresentation");
  EXPECT_EQ(outline["properties"]["representation"]["default"], "canonical");
  EXPECT_EQ(outline["$defs"]["DocumentRepresentation"],
            njson::parse(R"({"enum":["canonical","converted"],"type":"string"})"));
  const auto convert = *input_schema_for_args(kConvertFileArgs);
  EXPECT_EQ(convert["$defs"]["ConversionOperation"],
            njson::parse(R"({"enum":["pdf_text","ocr","describe","transcribe"],"type":"string"})"));
  // A schema that uses no shared type has no $defs member at all, not an empty one.
  EXPECT_FALSE(input_schema_for_args(kEditRepoFileArgs)->contains("$defs"));
}

TEST(ToolRecords, SessionToolsCarryTheirDescriptionsAndHints) {
  const auto records = builtin_tool_records();
  struct Want {
    const char* name;
    std::size_t length;
    bool read_only;
  };
  // The number is the description's length in bytes. An edit that changes the length has to be
  // repeated here, besides updating the golden file.
  for (const auto& w : {Want{"find_tools", 484, true}, Want{"use_tool", 601, false}, Want{"query", 820, false}}) {
    SCOPED_TRACE(w.name);
    const auto j = to_json(find(records, w.name));
    EXPECT_EQ(j["description"].get<std::string>().size(), w.length);
    // The two hints are opposites for these three tools: read-only find_tools is not destructive,
    // and the other two are marked destructive.
    EXPECT_EQ(j["annotations"], (njson{{"readOnlyHint", w.read_only}, {"destructiveHint", !w.read_only}}));
  }
  // A router holding every record lists them by name; stripped, only the session tools stay.
  tool_table::ToolRouter router;
  // The routes get empty handlers because this test lists tools and calls none. Each record is
  // moved out, which is fine as the vector is used only for this loop.
  for (auto& r : builtin_tool_records()) router.insert(tool_table::Route{std::move(r), {}});
  const auto listed = router.list();
  ASSERT_EQ(listed.size(), 34u);
  EXPECT_EQ(listed.front().name, "ai_integration");
  // Checks a name in the middle too: fourteen names sort before current_user, so the order is not
  // judged by its two ends alone.
  EXPECT_EQ(listed[14].name, "current_user");
  EXPECT_EQ(listed.back().name, "use_tool");
  tool_table::keep_session_tools(router);
  const auto session = router.list();
  ASSERT_EQ(session.size(), 3u);
  EXPECT_EQ(session[0].name, "find_tools");
  EXPECT_EQ(session[1].name, "query");
  EXPECT_EQ(session[2].name, "use_tool");
  EXPECT_EQ(router.find("bot_mcp_remove"), nullptr);
}

TEST(ToolRecords, HandWrittenFieldSchemasAndDefinitions) {
  const auto search = *input_schema_for_args(kSearchFilesArgs);
  const auto& props = search["properties"];
  // An optional choice is written as null or the enum, with null as default. Null comes first,
  // which is why the next check finds the enum of sort_by at index 1.
  EXPECT_EQ(props["sort_order"],
            njson::parse(R"({"anyOf":[{"type":"null"},{"enum":["asc","desc"],"type":"string"}],"default":null})"));
  EXPECT_EQ(props["sort_by"]["anyOf"][1]["enum"],
            njson::parse(R"(["created_at","updated_at","name","file_type","body_len"])"));
  EXPECT_EQ(props["fields"]["items"]["enum"],
            njson::parse(R"(["body","body_len","byte_size","content_sha256","created_at","embedding_body",
                            "embedding_body_len","file_type","id","dir","directory","name","path","score","summary",
                            "updated_at"])"));
  // At least one field must be named when the member is given, and there is no default: leaving
  // fields out is valid, an empty list is not. file_types below differs, as its default is an
  // empty list.
  EXPECT_EQ(props["fields"]["minItems"], 1);
  EXPECT_FALSE(props["fields"].contains("default"));
  EXPECT_EQ(props["path"]["anyOf"].size(), 3u);
  EXPECT_FALSE(props["path"].contains("default"));
  EXPECT_EQ(props["file_types"], njson::parse(R"({"default":[],"items":{"type":"string"},"type":"array"})"));
  EXPECT_EQ(props["name_match"]["default"], "substring");
  // The values under properties are free-form, unlike the tool's own arguments, where unknown
  // members are refused.
  EXPECT_EQ(props["properties"]["additionalProperties"], true);
  EXPECT_EQ(search["required"], njson::array({"module"}));
  // Only the name match is a shared definition; the choices for sorting and for fields are written
  // into their own fields.
  EXPECT_EQ(search["$defs"],
            njson::parse(R"({"SearchNameMatch":{"enum":["substring","exact","fulltext"],"type":"string"}})"));

  const auto ai = *input_schema_for_args(kAiIntegrationArgs);
  EXPECT_EQ(ai["$defs"].size(), 3u);  // AiAction, AiModel, ConversionSettingsRequest
  EXPECT_EQ(ai["properties"]["models"]["items"], njson::parse(R"({"$ref":"#/$defs/AiModel"})"));
  EXPECT_EQ(ai["$defs"]["AiModel"]["required"], njson::array({"id", "operation"}));
  EXPECT_EQ(ai["$defs"]["AiModel"]["additionalProperties"], false);
  const auto& conversion = ai["$defs"]["ConversionSettingsRequest"];
  EXPECT_EQ(conversion["required"], njson::array({"max_input_bytes", "timeout_seconds", "excluded_path_prefixes"}));
  // Taken from the conversion code itself, so the default in the schema and the one in use cannot
  // drift apart unnoticed.
  EXPECT_EQ(conversion["properties"]["ocr_preset"]["default"], conversion::default_ocr_preset());
  EXPECT_EQ(conversion["properties"]["automatic"]["default"], false);
  EXPECT_EQ(ai["required"], njson::array({"module", "action"}));

  const auto pack = *input_schema_for_args(kPackArgs);
  EXPECT_EQ(pack["properties"]["views"]["items"], njson::parse(R"({"$ref":"#/$defs/PackViewArg"})"));
  // views has no default while tools defaults to an empty list, so the two list arguments are not
  // described alike.
  EXPECT_FALSE(pack["properties"]["views"].contains("default"));
  EXPECT_EQ(pack["properties"]["tools"]["default"], njson::array());
  // The actions are split over three branches: the first groups 14 of them in one enum, and the
  // third is the single value outdated. An action added to the group changes the count.
  EXPECT_EQ(pack["$defs"]["PackAction"]["oneOf"].size(), 3u);
  EXPECT_EQ(pack["$defs"]["PackAction"]["oneOf"][0]["enum"].size(), 14u);
  EXPECT_EQ(pack["$defs"]["PackAction"]["oneOf"][2]["const"], "outdated");

  const auto git = *input_schema_for_args(kModuleGitArgs);
  EXPECT_EQ(git["required"], njson::array({"module", "action"}));
  EXPECT_EQ(git["properties"].size(), 21u);
  // The conditions between fields, which required and properties alone cannot express. Their
  // effect shows in the ajv cases: commit needs a message, and offset is refused with status.
  EXPECT_EQ(git["allOf"].size(), 8u);
  EXPECT_EQ(git["properties"]["limit"]["minimum"], 1);
  // Both bounds are inclusive: the ajv cases accept a limit of 64 and refuse 65.
  EXPECT_EQ(git["properties"]["limit"]["maximum"], 64);
  EXPECT_EQ(git["properties"]["connections"]["additionalProperties"], njson::parse(R"({"type":"string"})"));
  EXPECT_EQ(git["$defs"].size(), 1u);
  EXPECT_EQ(git["$defs"]["GitAction"]["oneOf"][0]["enum"].size(), 12u);
  EXPECT_FALSE(git.contains("description"));
  // The first 33 characters are just the opening sentence, so the rest of the description can
  // change without touching this test.
  EXPECT_EQ(schema_for_args(kModuleGitArgs)["description"].get<std::string>().substr(0, 33),
            "Administrator Git for one module.");

  // Definitions are only ever named types: no wrapper ever gets a key.
  for (const auto& r : builtin_tool_records()) {
    if (!r.input_schema->contains("$defs")) continue;
    for (const auto& [key, value] : (*r.input_schema)["$defs"].items()) {
      // These prefixes would mark a wrapper around another type. Optional values, lists and maps
      // have to be written into the field that uses them, so that $defs holds only types with a
      // name of their own.
      EXPECT_FALSE(key.starts_with("Nullable_") || key.starts_with("Array_of_") || key.starts_with("Map_of_"))
          << r.name << " " << key;
    }
  }
}

// The records as written, one golden file per tool; UPDATE_GOLDEN=1 rewrites them.
TEST(ToolRecords, RecordsMatchTheirGoldenFiles) {
  const std::filesystem::path dir = kavro::test::source_dir() / "services/mcp/test/tool_kit/golden";
  // Only the presence of the variable counts: an empty value, or 0, also turns rewriting on.
  const bool update = std::getenv("UPDATE_GOLDEN") != nullptr;
  for (const auto& r : builtin_tool_records()) {
    SCOPED_TRACE(std::string(r.name));
    // Indented by two, with a line break at the end. The comparison is of text, so a golden file
    // edited by hand must keep both.
    const auto text = to_json(r).dump(2) + "\n";
    const auto path = dir / (std::string(r.name) + ".json");
    if (update) {
      std::ofstream(path) << text;
      // Skips the comparison, so a rewriting run reports no differences; they have to be read from
      // the changed files.
      continue;
    }
    std::ifstream in(path);
    // Ends the test at the first missing file, so a new tool needs its golden file written before
    // the tools after it are compared.
    ASSERT_TRUE(in) << "no golden file " << path;
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(text, golden.str());
  }
}

// Hands the input to the script on its standard input and parses what it prints, so the script may
// write nothing but the report there. The script's own folder is the working directory.
njson run_ajv(const njson& input) {
  const auto dir = kavro::test::source_dir() / "tools/schema-peer";
  proc::Command cmd;
  cmd.program = "node";
  cmd.args = {(dir / "check-schemas.mjs").string()};
  cmd.env = proc::base_environment();
  // Only these two variables are added to the base environment, so other settings of the caller's
  // shell do not reach the script by this call.
  proc::inherit(cmd.env, {"HOME", "NODE_OPTIONS"});
  cmd.cwd = dir;
  cmd.stdin_data = input.dump();
  cmd.timeout = std::chrono::seconds(120);
  auto out = proc::run(cmd);
  if (!out) throw std::runtime_error("cannot run node: " + out.error().detail);
  // A script that started but failed is told apart from one that could not be run, and both of its
  // outputs go into the message.
  if (!out->success()) throw std::runtime_error("ajv peer failed:\n" + out->out + out->err);
  return njson::parse(out->out);
}

TEST(ToolRecords, AjvCompilesEverySchemaAndJudgesLikeTheReaders) {
  njson input{{"schemas", njson::object()}, {"cases", njson::array()}};
  // Schemas are stored under the tool's name, and the cases refer to them by it, so a misspelt
  // tool in the table below has no schema to be judged by.
  for (const auto& r : builtin_tool_records()) input["schemas"][std::string(r.name)] = *r.input_schema;
  struct Case {
    const char* tool;
    const char* value;
    bool valid;
  };
  // Most pairs sit on both sides of one rule. A depth of 1024 passes, while 1025, 0 and 1.5 fail.
  // Null is fine for an optional limit but not for a body, which may however be empty. Choices
  // keep their case, so OCR fails where ocr passes. A commit message of three blanks counts as
  // missing, yet a pull_source with blanks around it is accepted. "enabled":"true" fails because
  // text is not taken for a boolean.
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
      {"search_files", R"({"module":"m","path":"a/b","sort_by":null,"fields":["id","score"]})", true},
      {"search_files", R"({"module":"m","path":["a"],"sort_order":"desc","properties":{"t":[1]}})", true},
      {"search_files", R"({"module":"m","fields":[]})", false},
      {"search_files", R"({"module":"m","fields":["zzz"]})", false},
      {"search_files", R"({"module":"m","sort_order":"DESC"})", false},
      {"search_files", R"({"module":"m","path":5})", false},
      {"search_files", R"({"module":"m","limit":-1})", false},
      {"module_git", R"({"module":"m","action":"status"})", true},
      {"module_git", R"({"module":"m","action":"begin_github"})", true},
      {"module_git", R"({"module":"m","action":"Status"})", false},
      {"module_git", R"({"module":"m"})", false},
      {"module_git", R"({"module":"m","action":"commit"})", false},
      {"module_git", R"({"module":"m","action":"commit","message":"   "})", false},
      {"module_git", R"({"module":"m","action":"commit","message":"fix"})", true},
      {"module_git", R"({"module":"m","action":"push_source","publication_commit":"c","publication_review":"r"})",
       true},
      {"module_git", R"({"module":"m","action":"status","publication_review":"r"})", false},
      {"module_git", R"({"module":"m","action":"status","exclude_paths":[]})", false},
      {"module_git", R"({"module":"m","action":"inspect_publication","limit":64,"offset":0})", true},
      {"module_git", R"({"module":"m","action":"inspect_publication","limit":65})", false},
      {"module_git", R"({"module":"m","action":"status","offset":1})", false},
      {"module_git", R"({"module":"m","action":"pull_upstream","pull_source":" repository "})", true},
      {"module_git", R"({"module":"m","action":"status","pull_source":"upstream"})", false},
      {"module_git", R"({"module":"m","action":"save_connection","connection_id":"tolvarn","connection_name":"T"})",
       true},
      {"module_git", R"({"module":"m","action":"save_connection","connection_id":"x","connection_name":"T"})", false},
      {"module_git", R"({"module":"m","action":"status","connections":{"u":1}})", false},
      {"create_module", R"({"module":"m","child":"c","branch":null})", true},
      {"delete_module", R"({"module":"m","child":"c","confirm_name":"n"})", false},
      {"module_secrets", R"({"module":"m","action":"list"})", true},
      {"module_secrets", R"({"module":"m","action":"List"})", false},
      {"module_storage", R"({"module":"m","cap_canonical_bytes":-1})", true},
      {"module_storage", R"({"module":"m","cap_canonical_bytes":1.5})", false},
      {"module_storage", R"({"module":"m","action":null})", false},
      {"pack", R"({"module":"m","action":"apply","views":[{"id":"v","label":"V"}],"token":null})", true},
      {"pack", R"({"module":"m","action":"outdated","tools":["a"]})", true},
      {"pack", R"({"module":"m","action":"Install"})", false},
      {"pack", R"({"module":"m","action":"adopt","views":[{"id":"v"}]})", false},
      {"pack", R"({"module":"m","action":"adopt","tools":null})", false},
      {"ai_integration", R"({"module":"m","action":"status","models":null,"conversion":null})", true},
      {"ai_integration",
       R"({"module":"m","action":"save_conversion_settings","conversion":{"max_input_bytes":1,"timeout_seconds":2,"excluded_path_prefixes":[]},"models":[{"id":"a","operation":"chat"}]})",
       true},
      {"ai_integration", R"({"module":"m","action":"status","conversion":{"max_input_bytes":1}})", false},
      {"ai_integration", R"({"module":"m","action":"status","models":[{"id":"a"}]})", false},
      {"ai_integration", R"({"module":"m","action":"status","enabled":"true"})", false},
      {"ai_integration", R"({"module":"m","action":"status","Module":"x"})", false},
      {"find_tools", R"({})", true},
      {"find_tools", R"({"query":null,"limit":0,"modules":["a"],"cascade":null})", true},
      {"find_tools", R"({"include_schema":"true"})", false},
      {"use_tool", R"({"tool":"t","module":"m","args":{"x":[1,{}]}})", true},
      {"use_tool", R"({"tool":"t","module":"m","args":null})", false},
      {"use_tool", R"({})", false},
      // The reader lets these through for the handler's own refusal
      // ("module_required"); the schema says no call runs without a module.
      {"use_tool", R"({"tool":"t","args":{}})", false},
      {"use_tool", R"({"tool":"t","module":null})", false},
      {"apply_schema", R"({"module":"m","inventory":true,"limit":null})", true},
      {"apply_schema", R"({"module":"m","inventory":null})", false},
      {"query", R"({"module":"m","sql":""})", true},
      {"query", R"({"module":"m","sql":"s","params":{}})", false},
      {"bot_ask", R"({"module":"m","name":"n","body":"b","context":{"a":1}})", true},
      {"bot_ask", R"({"module":"m","name":"n","body":"b","context":[]})", false},
      {"archive_bot", R"({"module":"m","name":null})", false},
      {"restore_bot", R"({"module":"m","name":"n","new_name":null})", true},
      {"bot_mcp_list", R"({"module":"m"})", true},
      {"bot_mcp_remove", R"({"module":"m","bot":"b"})", false},
      {"bot_mcp_save", R"({"module":"m","name":"n","tools":[],"allow_private":true,"scopes":null})", true},
      {"bot_mcp_save", R"({"module":"m","name":"n","enabled":"true"})", false},
      {"bot_mcp_oauth_begin", R"({"module":"m","name":"n","url":"u","redirect_uri":"r"})", true},
      {"bot_mcp_oauth_begin", R"({"module":"m","name":"n","url":"u","redirect_uri":"r","bearer":"t"})", false},
      {"bot_mcp_oauth_finish", R"({"module":"m","name":"n","callback_url":"c","code":"x"})", false},
  };
  // Added in table order, because the results are matched to the cases by position alone.
  for (const auto& c : cases) input["cases"].push_back({{"schema", c.tool}, {"value", njson::parse(c.value)}});
  const auto report = run_ajv(input);
  // A schema that does not compile is reported by tool name, which explains the wrong verdicts
  // that would follow from it.
  for (const auto& [name, outcome] : report["compiled"].items()) EXPECT_EQ(outcome, "ok") << name;
  // Must stop the test on a mismatch, since the loop below indexes the results by the number of
  // cases.
  ASSERT_EQ(report["results"].size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(report["results"][i], cases[i].valid) << cases[i].tool << " " << cases[i].value;
  }
}

}  // namespace
}  // namespace kavro::tool_kit
