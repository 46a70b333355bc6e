// The module_git argument check judged beside ajv on the same published
// schema, the pull source reading, and the adapter schemas of the two web
// app operations and of pack.

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "catalogue/find_tools.hpp"
#include "module_tools/module_git.hpp"
#include "node_peer.hpp"
#include "temp_dir.hpp"

namespace kavro::module_tools {
namespace {

using njson = nlohmann::json;

// The exact refusal of the save_connection id check. A refused case not marked id_refusal must
// give kGitArgumentsMismatch instead.
constexpr std::string_view kIdForms = "module_git: connection_id must be tolvarn, connection:<name>, or secret:<name>";

// One request with its expected verdict. The verdict holds for check_git_request and for ajv
// alike, except where id_refusal is set: there ajv's answer is not compared.
struct CheckCase {
  const char* name;
  njson request;  // the GitRequest members
  bool passes;
  bool id_refusal = false;  // refused by the save_connection id pre-check, before the schema
};

// The position in this list matters: the test sends the requests to the peer in this order and
// pairs the verdicts by index.
std::vector<CheckCase> check_cases() {
  const std::string spaces_and_feeds = "  \n \n";
  // The message limit counts characters, not bytes: 4095 letters and one é make 4096 characters in
  // 4097 bytes of UTF-8 and pass. The id limit counts bytes: "secret:" is 7 and 154 more make 161,
  // which is refused, while the bare prefix passes. null counts as not given, but 0 and an empty
  // array count as given, so they are refused with an action that does not take them. limit runs
  // from 1 to 64.
  return {
      {"status alone", {{"action", "status"}}, true},
      {"status with a message", {{"action", "status"}, {"message", "free"}}, true},
      {"commit without message", {{"action", "commit"}}, false},
      {"commit null message", {{"action", "commit"}, {"message", nullptr}}, false},
      {"commit empty message", {{"action", "commit"}, {"message", ""}}, false},
      {"commit blank message", {{"action", "commit"}, {"message", spaces_and_feeds}}, false},
      {"commit ideographic space", {{"action", "commit"}, {"message", "\u3000\u2003"}}, false},
      {"commit 4096 characters", {{"action", "commit"}, {"message", std::string(4095, 'm') + "\u00e9"}}, true},
      {"commit 4097 characters", {{"action", "commit"}, {"message", std::string(4097, 'm')}}, false},
      {"prepare_source without message", {{"action", "prepare_source"}}, false},
      {"save_connection without id", {{"action", "save_connection"}, {"connection_name", "x"}}, false, true},
      {"save_connection 161 bytes",
       {{"action", "save_connection"}, {"connection_id", "secret:" + std::string(154, 'a')}, {"connection_name", "x"}},
       false,
       true},
      {"save_connection tolvarn without name", {{"action", "save_connection"}, {"connection_id", "tolvarn"}}, false},
      {"save_connection bare prefixes",
       {{"action", "save_connection"}, {"connection_id", "connection:"}, {"connection_name", "x"}},
       true},
      {"save_connection secret prefix",
       {{"action", "save_connection"}, {"connection_id", "secret:"}, {"connection_name", "n"}},
       true},
      {"save_connection empty name",
       {{"action", "save_connection"}, {"connection_id", "tolvarn"}, {"connection_name", ""}},
       false},
      {"other action any id", {{"action", "status"}, {"connection_id", "whatever"}}, true},
      {"review with inspect", {{"action", "inspect_publication"}, {"publication_review", "r"}}, false},
      {"commit with inspect", {{"action", "inspect_publication"}, {"publication_commit", "c"}}, true},
      {"commit with status", {{"action", "status"}, {"publication_commit", "c"}}, false},
      {"push_source commit only", {{"action", "push_source"}, {"publication_commit", "c"}}, false},
      {"push_source review only", {{"action", "push_source"}, {"publication_review", "r"}}, false},
      {"push_source both", {{"action", "push_source"}, {"publication_commit", "c"}, {"publication_review", "r"}}, true},
      {"offset zero with status", {{"action", "status"}, {"offset", 0}}, false},
      {"offset null with status", {{"action", "status"}, {"offset", nullptr}}, true},
      {"limit 0", {{"action", "inspect_publication"}, {"limit", 0}}, false},
      {"limit 65", {{"action", "inspect_publication"}, {"limit", 65}}, false},
      {"limit 1", {{"action", "inspect_publication"}, {"limit", 1}}, true},
      {"limit 64 offset 3", {{"action", "inspect_publication"}, {"limit", 64}, {"offset", 3}}, true},
      {"empty exclusions with commit",
       {{"action", "commit"}, {"message", "m"}, {"exclude_paths", njson::array()}},
       false},
      {"null exclusions with commit", {{"action", "commit"}, {"message", "m"}, {"exclude_paths", nullptr}}, true},
      {"exclusions with prepare", {{"action", "prepare_source"}, {"message", "m"}, {"exclude_paths", {"a"}}}, true},
      {"padded repository source", {{"action", "pull_upstream"}, {"pull_source", " repository\u00a0"}}, true},
      {"capitalised upstream", {{"action", "pull_upstream"}, {"pull_source", "Upstream"}}, false},
      {"blank source with status", {{"action", "status"}, {"pull_source", "   "}}, true},
      {"source with status", {{"action", "status"}, {"pull_source", "upstream"}}, false},
      {"begin_github alone", {{"action", "begin_github"}}, true},
      {"cancel_github alone", {{"action", "cancel_github"}}, true},
  };
}

// Guards against the C++ check and the published schema drifting apart: a rule changed in one of
// them alone makes the two verdicts differ on some case.
TEST(ModuleGitCheck, AgreesWithAjvOnTheActionRules) {
  const auto cases = check_cases();
  auto schema = tool_kit::builtin_input_schema("module_git");
  ASSERT_TRUE(schema);
  // The schema is taken without `module`, since the requests hold just the GitRequest members.
  const auto published = tool_kit::without_module_argument(*schema);
  njson input{{"rows", njson::array()}};
  for (const auto& c : cases) input["rows"].push_back({{"schema", published}, {"value", c.request}});
  ::kavro::test::TempDir dir;
  const auto file = dir.path() / "rows.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the peer opens it.
  std::ofstream(file) << input.dump();
  const auto report = ::kavro::test::run_node_peer("schema-peer", "judge-validator.mjs", {file.string()});
  // Must hold before the loop, which reads the report by the index of the case.
  ASSERT_EQ(report["rows"].size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Every case has to deserialize, the refused ones too: a limit of 0 or a null message is read
    // without complaint here and is left for check_git_request to judge.
    auto request = tool_kit::deserialize_git_request(c.request);
    ASSERT_TRUE(request) << request.error();
    const auto checked = check_git_request(*request);
    EXPECT_EQ(checked.has_value(), c.passes);
    if (!checked) {
      // The text shows which of the two checks refused. A save_connection with a good id but no
      // name passes the id check and gets the schema's text.
      EXPECT_EQ(checked.error(), c.id_refusal ? std::string(kIdForms) : std::string(kGitArgumentsMismatch));
    }
    // Without a compiled schema the peer's verdict would say nothing about the request, so this is
    // settled before `valid` is read.
    ASSERT_TRUE(report["rows"][i]["compiled"].get<bool>());
    // The id pre-check is no schema rule: ajv judges only the schema.
    if (!c.id_refusal) {
      EXPECT_EQ(report["rows"][i]["valid"].get<bool>(), c.passes);
    }
  }
}

// The first argument tells whether the action takes a source at all. If it does, an absent or
// blank source means upstream.
TEST(ModuleGitCheck, ReadsThePullSource) {
  using module_git::PullSource;
  EXPECT_EQ(parse_pull_source(true, std::nullopt), PullSource::kUpstream);
  EXPECT_EQ(parse_pull_source(true, std::string(" \t")), PullSource::kUpstream);
  // Trimming covers Unicode spaces such as U+2003, but the word itself is matched with its case,
  // so "Repository" is refused.
  EXPECT_EQ(parse_pull_source(true, std::string("\u2003repository ")), PullSource::kRepository);
  EXPECT_EQ(parse_pull_source(true, std::string("upstream")), PullSource::kUpstream);
  EXPECT_EQ(parse_pull_source(true, std::string("Repository")).error(),
            "module_git: pull_source must be upstream or repository");
  // For other actions blank still counts as not given and yields the default. A real word is
  // refused, even "upstream", which names that same default.
  EXPECT_EQ(parse_pull_source(false, std::string("  ")), PullSource::kUpstream);
  EXPECT_EQ(parse_pull_source(false, std::string("upstream")).error(),
            "module_git: pull_source applies only to pull_upstream");
}

TEST(AdapterSchemas, HoldTheWebAppOperationsAndPack) {
  // The tool takes no arguments: the schema lists no properties and additionalProperties is false,
  // so {} is the one object it accepts.
  EXPECT_EQ(
      tool_kit::builtin_input_schema("build_web_app"),
      njson::parse(
          R"({"$schema":"https://json-schema.org/draft/2020-12/schema","additionalProperties":false,"type":"object"})"));
  const auto packages = tool_kit::builtin_input_schema("web_app_packages");
  ASSERT_TRUE(packages);
  // Neither list is required and both default to empty, so a call may add, remove or do neither.
  // The comparison covers the descriptions as well, so rewording one means changing this text.
  EXPECT_EQ(*packages, njson::parse(R"({
    "$schema":"https://json-schema.org/draft/2020-12/schema","additionalProperties":false,"type":"object",
    "properties":{
      "add":{"default":[],"description":"Packages to add: an npm name, optionally with @version or a range, e.g. \"chart.js\" or \"chart.js@^4\".","items":{"type":"string"},"type":"array"},
      "remove":{"default":[],"description":"Package names to remove, without a version.","items":{"type":"string"},"type":"array"}}})"));
  const auto pack = tool_kit::builtin_input_schema("pack");
  ASSERT_TRUE(pack);
  // For pack just a few traits are pinned, so its other properties can change without touching
  // this test.
  EXPECT_FALSE(pack->contains("title"));
  EXPECT_EQ((*pack)["type"], "object");
  EXPECT_TRUE((*pack)["properties"].contains("repository"));
  // An unknown name gives an empty result, which callers test before they use the schema.
  EXPECT_FALSE(tool_kit::builtin_input_schema("nonexistent_tool"));
  for (const auto* name : {"query", "use_tool", "find_tools", "module_git", "module_storage"}) {
    EXPECT_TRUE(tool_kit::builtin_input_schema(name)) << name;
  }
}

}  // namespace
}  // namespace kavro::module_tools
