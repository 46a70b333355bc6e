// The declarations a module's projection rows yield (shadowing, problems,
// the use_tool texts of a missing tool), the argument contract of a declared
// function, the texts of its failures, and the template's declarations of
// the built-in tools a fresh module publishes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "capability_markdown/declared_tool.hpp"
#include "catalogue/find_tools.hpp"
#include "dispatch/builtin_dispatch.hpp"
#include "dispatch/module_catalogue.hpp"
#include "dispatch/module_declarations.hpp"
#include "source_dir.hpp"
#include "tool_kit/declared_tool_call.hpp"
#include "tool_kit/tool_record.hpp"

namespace kavro::dispatch {
namespace {

using njson = nlohmann::json;

// Builds one projection row in the JSON shape declarations_from_tool_rows reads. It sets no
// embedding_len, so the rows that need one, or that lack a dir, are written out as literals in the
// test below.
njson row(std::string_view dir, std::string_view name, njson properties, std::string_view body = "Does it.") {
  return njson{{"dir", dir}, {"name", name}, {"properties", std::move(properties)}, {"body", body}};
}

// The smallest properties in these tests that yield a declaration. input_schema is carried as JSON
// text, not as a nested object, and leaving it out is what makes a row malformed. The handler
// argument marks a row, so a test can tell which of several files with one name was kept.
njson valid(std::string_view handler = "h") {
  return njson{{"handler", handler}, {"input_schema", R"({"type":"object"})"}};
}

// Renders a result as name@dir in its own order, so that one vector comparison checks which file
// won a name and where it stands in the list.
std::vector<std::string> names_of(const DeclaredTools& tools) {
  std::vector<std::string> out;
  for (const auto& d : tools.declarations) out.push_back(d.name + "@" + d.dir);
  return out;
}

// A name goes to the file in the module's own folder, whatever the row order, and a malformed file
// there still holds its name. Among pack files a malformed one does not hold the name, and the
// smallest path of the valid ones wins.
TEST(ModuleDeclarations, ModuleFileShadowsPackFiles) {
  // Row order is part of the input. The pack's `x` comes before the module's `x` and still loses,
  // so the choice rests on the path. `y` and `w` are the contrasting pair: the malformed
  // system/tools/ `y` blocks the valid pack `y`, while the malformed `w` of pack a leaves the name
  // to pack b.
  const njson rows = njson::array({
      row("system/packs/p/tools/", "x", valid("pack_x")),
      row("system/tools/", "x", valid("own_x")),
      row("system/tools/", "y", {{"handler", "y"}}),  // malformed
      row("system/packs/p/tools/", "y", valid()),     // shadowed by the malformed file
      row("system/packs/q/tools/", "z", valid()),
      row("packs/q/tools/", "z", valid()),                    // "packs/" sorts first
      row("system/packs/a/tools/", "w", {{"handler", "w"}}),  // malformed, smaller path
      row("system/packs/b/tools/", "w", valid()),
      row("system/packs/Up/tools/", "v", valid()),   // not a pack folder: ignored
      row("system/packs/p/x/tools/", "v", valid()),  // nested: ignored
      row("docs/", "v", valid()),
      row("system/tools/", "ReadMe", valid()),
      row("system/tools/", "x", valid("again")),  // same path met twice
      njson("not a row"),
      njson{{"name", " dirless "}, {"properties", valid()}, {"body", "b"}, {"embedding_len", -1}},
      njson{{"dir", "system/tools/"}, {"name", "e"}, {"properties", valid()}, {"body", "b"}, {"embedding_len", 2.5}},
      njson{{"dir", "system/tools/"}, {"name", "f"}, {"properties", valid()}, {"body", "b"}, {"embedding_len", 768}},
  });
  // The folder passed here is also the dir a row without one ends up with: the row named " dirless
  // " comes out as dirless@system/tools/, its name trimmed.
  const auto got = declarations_from_tool_rows(rows, kModuleToolsFolder);
  // Declarations stand in the order in which their names first appear among the rows, so `x` leads
  // although its kept file is the second row. `y` is absent because its holder is malformed, and
  // `v` and `ReadMe` yield nothing.
  EXPECT_EQ(names_of(got), (std::vector<std::string>{"x@system/tools/", "z@packs/q/tools/", "w@system/packs/b/tools/",
                                                     "dirless@system/tools/", "e@system/tools/", "f@system/tools/"}));
  // Three rows in play carry the name `x`. The later one with the very same path, handler `again`,
  // does not replace the first.
  EXPECT_EQ(got.declarations[0].handler, "own_x");
  // Index 4 is `e`, whose length 2.5 is not a whole number and reads as 0. A bad length costs the
  // tool its length, not its declaration: the row with -1 is kept as well.
  EXPECT_EQ(got.declarations[4].embedding_len, 0U);
  EXPECT_EQ(got.declarations[5].embedding_len, 768U);
  const njson problems = got.problems;
  // Problems follow the order of the rows that raised them, so the repeated `x` comes last, with
  // the same path as kept and as shadowed. Rows that are ignored, such as nested folders, docs/
  // and the plain string, leave no problem here. `w` gets one entry for its malformed file and no
  // duplicate entry, since that file never held the name.
  EXPECT_EQ(problems, njson::parse(R"([
    {"kind":"problem","path":"system/packs/p/tools/x.md","detail":"duplicate tool name; kept system/tools/x.md; shadowed system/packs/p/tools/x.md"},
    {"kind":"problem","path":"system/tools/y.md","detail":"tool `y` input_schema is missing"},
    {"kind":"problem","path":"system/packs/p/tools/y.md","detail":"duplicate tool name; kept system/tools/y.md; shadowed system/packs/p/tools/y.md"},
    {"kind":"problem","path":"system/packs/q/tools/z.md","detail":"duplicate tool name; kept packs/q/tools/z.md; shadowed system/packs/q/tools/z.md"},
    {"kind":"problem","path":"system/packs/a/tools/w.md","detail":"tool `w` input_schema is missing"},
    {"kind":"problem","path":"system/tools/x.md","detail":"duplicate tool name; kept system/tools/x.md; shadowed system/tools/x.md"}
  ])"))
      << problems.dump(1);

  // `y` has two problems, a malformed module file and a shadowed pack file, and the answer is
  // built from the first. Its detail already begins with "tool `y`", which is why the name appears
  // twice in the text.
  const auto malformed = missing_tool_error(got.problems, "y", kModuleToolsFolder);
  EXPECT_EQ(malformed.code, DeclarationErrc::kMalformed);
  EXPECT_EQ(malformed.text, "use_tool: tool_malformed: `y` tool `y` input_schema is missing");
  // `w` also has a malformed problem, but the file lies in a pack folder and not in the folder
  // passed in, so the tool counts as unavailable instead of malformed.
  const auto unavailable = missing_tool_error(got.problems, "w", kModuleToolsFolder);
  EXPECT_EQ(unavailable.code, DeclarationErrc::kUnavailable);
  EXPECT_EQ(unavailable.text, kToolUnavailableText);
  // Looking the tool up straight from the rows must give the same answer as collecting the
  // problems first and asking missing_tool_error.
  EXPECT_EQ(find_declared_tool(rows, "y", kModuleToolsFolder).error().text,
            "use_tool: tool_malformed: `y` tool `y` input_schema is missing");
  EXPECT_EQ(find_declared_tool(rows, "x", kModuleToolsFolder)->handler, "own_x");
  // One object is one row.
  EXPECT_EQ(declarations_from_tool_rows(row("system/tools/", "solo", valid()), kModuleToolsFolder).declarations.size(),
            1U);
}

TEST(ModuleDeclarations, StatementsAndTextHelpers) {
  // The first two lines hold just a space and a tab, so both are skipped, and the third comes back
  // trimmed. Text with no such line gives an empty string, not an error.
  EXPECT_EQ(first_nonblank_line(" \n\t\n  first line \nsecond"), "first line");
  EXPECT_EQ(first_nonblank_line(" \n "), "");
  // Both parts are trimmed before they are compared. " Same " and "Same" are then equal and appear
  // once, where different parts are joined by a blank line.
  EXPECT_EQ(join_summary_description(" Sum ", " Desc "), "Sum\n\nDesc");
  EXPECT_EQ(join_summary_description(" Same ", "Same"), "Same");
  // No text at all means the tool is unavailable; text that is there but cannot be parsed means it
  // is malformed. Callers tell the two apart by the code.
  EXPECT_EQ(stock_tool_declaration(std::nullopt, "t").error().code, DeclarationErrc::kUnavailable);
  EXPECT_EQ(stock_tool_declaration(std::nullopt, "t").error().text, kToolUnavailableText);
  // The byte 0xFF cannot occur in UTF-8, and here it stands ahead of the fence. The refusal speaks
  // of the missing fence, not of the encoding.
  EXPECT_EQ(stock_tool_declaration(std::string("\xFF---\n"), "t").error().text,
            "use_tool: tool_malformed: `t` markdown definition must open with a frontmatter fence");
  // A malformed tool whose name reads as the unavailable code is still
  // malformed: nothing looks for it elsewhere.
  const auto named = stock_tool_declaration(std::string("\xFF---\n"), "tool_unavailable");
  EXPECT_EQ(named.error().code, DeclarationErrc::kMalformed);
  EXPECT_EQ(named.error().text,
            "use_tool: tool_malformed: `tool_unavailable` markdown definition must open with a frontmatter fence");
  // With no packs listed, a tool in system/tools/ is allowed for an admin, since it belongs to no
  // pack. For a pack's tool the outcome differs between the two calls: a member with false is
  // refused, an admin with true is allowed.
  const pack::InstalledPacks none;
  EXPECT_TRUE(pack_tool_use_rule(none, "system/tools/", "t", "admin", false));
  EXPECT_FALSE(pack_tool_use_rule(none, "system/packs/p/tools/", "t", "member", false));
  EXPECT_TRUE(pack_tool_use_rule(none, "system/packs/p/tools/", "t", "admin", true));
  // One pack `p` with one rule, giving tool `t` to members. An admin passes that member rule, and
  // the folder packs/p/tools/ leads to the pack just as a system/packs/ folder would. The rule
  // does not carry over to tool `u` or to the same tool name in pack `q`.
  const pack::InstalledPacks listed{true, {{"p", "p", {{"tool", "t", "member"}}}}};
  EXPECT_TRUE(pack_tool_use_rule(listed, "packs/p/tools/", "t", "admin", false));
  EXPECT_FALSE(pack_tool_use_rule(listed, "packs/p/tools/", "u", "Member", false));
  EXPECT_FALSE(pack_tool_use_rule(listed, "packs/q/tools/", "t", "member", false));
}

// A refusal reads as a fixed prefix, the pointer to the failing value, the schema keyword and,
// where it can be shown, the keyword's detail. The root is written as "/". A part that is too long
// or not printable is dropped or falls back to the root, and the rest of the text stays.
TEST(DeclaredToolCall, ArgumentContractTexts) {
  struct Case {
    const char* name;
    const char* schema;
    const char* args;
    const char* want;  // empty: accepted
  };
  // These strings must outlive the table below, because Case stores bare pointers taken with
  // c_str(). With 65 characters the name is too long to be quoted: the text stops at "required",
  // where the four-letter `name` is printed after it.
  const std::string long_name(65, 'n');
  // A pointer through this key would run past 170 characters, so the refusal points at "/"
  // instead, although the failing value lies one level down.
  const std::string long_key(170, 'k');
  const std::string long_required = R"({"type":"object","required":[")" + long_name + R"("]})";
  const std::string deep_schema = R"({"type":"object","properties":{")" + long_key + R"(":{"type":"string"}}})";
  const std::string deep_args = R"({")" + long_key + R"(":1})";
  // Limits are printed as plain numbers (10, 1.5, 0.5), while 1e300 is left out. In [1,"x"] the
  // second item fails, hence /items/1. Without $schema a schema is judged as draft 7, where
  // unevaluatedProperties is unknown and the schema itself is refused; naming 2020-12 turns the
  // same keyword into a rule on the arguments. An outside reference is refused as a schema fault
  // even for empty arguments, and format is not enforced.
  const Case cases[] = {
      {"extra member", R"({"type":"object","additionalProperties":false})", R"({"x":1})",
       "use_tool: argument_contract_refused: / additionalProperties"},
      {"required", R"({"type":"object","required":["name"]})", "{}",
       "use_tool: argument_contract_refused: / required name"},
      {"required too long", long_required.c_str(), "{}", "use_tool: argument_contract_refused: / required"},
      {"maximum", R"({"type":"object","properties":{"n":{"maximum":10}}})", R"({"n":11})",
       "use_tool: argument_contract_refused: /n maximum 10"},
      {"maximum fraction", R"({"type":"object","properties":{"n":{"maximum":1.5}}})", R"({"n":2})",
       "use_tool: argument_contract_refused: /n maximum 1.5"},
      {"maxLength", R"({"type":"object","properties":{"s":{"maxLength":5}}})", R"({"s":"abcdef"})",
       "use_tool: argument_contract_refused: /s maxLength 5"},
      {"multipleOf half", R"({"type":"object","properties":{"n":{"multipleOf":0.5}}})", R"({"n":0.3})",
       "use_tool: argument_contract_refused: /n multipleOf 0.5"},
      {"multipleOf huge", R"({"type":"object","properties":{"n":{"multipleOf":1e300}}})", R"({"n":3})",
       "use_tool: argument_contract_refused: /n multipleOf"},
      {"deep type", R"({"type":"object","properties":{"items":{"type":"array","items":{"type":"integer"}}}})",
       R"({"items":[1,"x"]})", "use_tool: argument_contract_refused: /items/1 type"},
      {"long pointer", deep_schema.c_str(), deep_args.c_str(), "use_tool: argument_contract_refused: / type"},
      {"control character", R"({"type":"object","additionalProperties":{"type":"string"}})", R"({"a\u0001":1})",
       "use_tool: argument_contract_refused: / type"},
      {"false schema", R"({"type":"object","properties":{"a":false}})", R"({"a":1})",
       "use_tool: argument_contract_refused: /a falseSchema"},
      {"format off", R"({"type":"object","properties":{"e":{"format":"email"}}})", R"({"e":"nope"})", ""},
      {"draft 7 does not know unevaluatedProperties", R"({"type":"object","unevaluatedProperties":false})",
       R"({"a":1})", "use_tool: argument_contract_refused: / schema"},
      {"2020-12 unevaluated",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object","unevaluatedProperties":false})",
       R"({"a":1})", "use_tool: argument_contract_refused: / unevaluatedProperties"},
      {"outside reference", R"({"type":"object","properties":{"a":{"$ref":"https://example.com/s.json"}}})", "{}",
       "use_tool: argument_contract_refused: / schema"},
      {"not an object schema", "true", R"({"a":1})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = tool_kit::check_declared_arguments(njson::parse(c.schema), njson::parse(c.args));
    if (std::string_view(c.want).empty()) {
      // The streamed error() is evaluated just when the expectation fails, which is when there is
      // an error to read.
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      // ASSERT, because the next line reads error(), which needs a result without a value. It ends
      // the whole test, so later cases do not run after such a failure.
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), c.want);
    }
  }
}

TEST(DeclaredToolCall, HandlerStatementAndFailureTexts) {
  // The handler name is spliced into the statement text, while the arguments stay behind the bound
  // $args. A name with anything beyond a plain function name therefore yields no statement at all.
  EXPECT_EQ(tool_kit::handler_call_statement("greet").value(), "RETURN fn::greet($args);");
  EXPECT_EQ(tool_kit::handler_call_statement("Greet; DELETE x").error(), "module admission failed for this request");
  using module::substrate::TargetOperationFailed;
  const std::string missing =
      "use_tool: function_missing: the declared handler or a function it calls is absent; check the handler and "
      "apply_schema to install its definition";
  const std::string failed =
      "use_tool: function_execution_failed: the custom function query failed; check its definition and "
      "dependencies; database error details are withheld because they may contain secrets";
  struct Case {
    std::string text;
    std::string want;
  };
  // The database's words are matched and then replaced by fixed texts. The missing-function
  // sentence counts when it stands alone or in quotes after the query error prefix; unquoted after
  // that prefix it is a general failure. The retired setting is recognised with ", really" behind
  // it, but the summary sentence with "!" is not. Unrecognised text such as the last case must not
  // reach the caller.
  const Case cases[] = {
      {"database: SurrealDB query error: \"The function 'fn::greet' does not exist\"", missing},
      {"database: SurrealDB query error: The function 'fn::greet' does not exist", failed},
      {"The function 'fn::greet' does not exist", missing},
      // As the engine words it.
      {"database: SurrealDB query error: \"Function 'fn::greet' not found: The function 'fn::greet' does not exist\"",
       missing},
      {"An error occurred: directory scope setting is retired, really",
       "use_tool: invalid_function_arguments: directory scope setting is retired; check one directory with RETURN "
       "fn::repo_node_scope_changes(dir, NONE)"},
      {"An error occurred: a bot needs a summary: pass summary or put summary in README frontmatter!", failed},
      {"database: Incorrect arguments for function fn::greet(). x",
       "use_tool: invalid_function_arguments: a function rejected its arguments; custom handlers receive one object "
       "as fn::<handler>($args); check the live function signature and argument types, then apply_schema after "
       "correcting schema source"},
      {"You don't have permission to run fn::greet function",
       "use_tool: function_permission_denied: the bound caller cannot execute a function; check its PERMISSIONS "
       "definition"},
      {"secret=hunter2 broke", failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tool_kit::translate_function_error(TargetOperationFailed{c.text}), c.want);
  }
  // A session that is not authenticated gets the same words as a refused handler name, so the text
  // does not tell the two apart.
  EXPECT_EQ(tool_kit::translate_function_error(module::substrate::UnauthenticatedSession{}),
            "module admission failed for this request");
}

// The name after the prefix must be a known tool, matched with its case. query, use_tool and
// find_tools are refused as handlers although they are built-in tools with input schemas.
TEST(DeclaredToolCall, HandlersNamingBuiltInTools) {
  EXPECT_EQ(builtin_tool_name("builtin_edit_file"), "edit_file");
  EXPECT_EQ(builtin_tool_name("builtin_web_app_packages"), "web_app_packages");
  EXPECT_EQ(builtin_tool_name("builtin_build_web_app"), "build_web_app");
  for (const auto* none : {"builtin_", "builtin_query", "builtin_use_tool", "builtin_find_tools", "builtin_Edit_file",
                           "edit_file", "greet"}) {
    SCOPED_TRACE(none);
    EXPECT_FALSE(builtin_tool_name(none).has_value());
  }
}

// The template's declarations publish the built-in tools with their own
// input schemas (less `module`, which use_tool supplies), asking consent
// for the tools that change files.
TEST(DeclaredToolCall, TemplateDeclaresTheFreshModulesTools) {
  const auto folder = ::kavro::test::source_dir() / "module-template/system/tools";
  // Expected consent is "ask" for these names and "auto" for the rest, so a new template tool that
  // asks has to be added here.
  const std::set<std::string> asking{"create_file",          "edit_file",      "move_file",      "delete_file",
                                     "delete_directory",     "convert_file",   "module_secrets", "ai_integration",
                                     "module_git",           "bot_mcp_save",   "bot_mcp_remove", "bot_mcp_oauth_begin",
                                     "bot_mcp_oauth_finish", "apply_schema",   "pack",           "archive_bot",
                                     "restore_bot",          "module_storage", "create_module",  "delete_module"};
  // Expected schemas by tool name, prepared before the files are read. A built-in tool without a
  // schema is skipped here and would show up below if the template declared it.
  std::map<std::string, njson> schemas;
  for (const auto& name : tool_kit::builtin_tool_names()) {
    if (auto schema = tool_kit::builtin_input_schema(name)) {
      schemas[std::string(name)] = tool_kit::without_module_argument(*schema);
    }
  }
  std::set<std::string> declared;
  // The tool name is the file name without its extension, so whatever lies in this folder must
  // parse as a declaration. The iteration order is unspecified, and nothing below depends on it.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const auto name = entry.path().stem().string();
    SCOPED_TRACE(name);
    std::ifstream in(entry.path());
    // The stream buffer iterators keep whitespace, which the frontmatter needs. The extra
    // parentheses stop the line from being read as a function declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = capability_markdown::parse_tool_declaration(name, text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->handler, "builtin_" + name);
    // The way back from handler to tool must work too; a handler spelled correctly for a tool that
    // builtin_tool_name refuses would fail here.
    EXPECT_EQ(builtin_tool_name(parsed->handler), name);
    EXPECT_EQ(parsed->consent, asking.contains(name) ? "ask" : "auto");
    // Checked first because operator[] on the map would insert a null schema for an unknown name.
    ASSERT_TRUE(schemas.contains(name));
    EXPECT_EQ(parsed->input_schema, schemas[name]) << "input_schema: " << schemas[name].dump();
    declared.insert(name);
  }
  // The loop judges the files it finds, so a deleted one would go unnoticed without this count.
  // Adding or removing a template tool means changing it.
  EXPECT_EQ(declared.size(), 31U);
}

}  // namespace
}  // namespace kavro::dispatch
