// The parts of a bot's reply context that need no database: the system
// text of each tool mode, the accepted models, the input schemas offered
// for declared tools, and where outbound tools join the offer.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bot_turn/reply_context.hpp"
#include "catalogue/find_tools.hpp"
#include "json/writer.hpp"
#include "json_text.hpp"
#include "text/utf8.hpp"

namespace kavro::bot_turn {
namespace {

// Pins what a model is offered for a bot's reply: the full system text, the accepted model names,
// the schema of each declared tool, and the merged tool lists. Expected texts are written out
// whole, so a changed word or line break fails a test. Results arrive as json::Value; as_njson
// writes one out and parses it again, so schemas compare as nlohmann trees, where member order
// does not count. declaration_of builds the declared tools and named_definitions the finished
// ones, and no state passes between tests.
nlohmann::json as_njson(const json::Value& value) { return nlohmann::json::parse(json::write_compact(value)); }

// The opening used when the outbound flag is false, with the bot's name and its README text
// already filled in. It ends in a blank line, so the sentence of the tool mode can follow
// directly.
constexpr std::string_view kOpening =
    "You are Scribe, a bot on this channel. Speak only as Scribe. What you can do is this README and the tools under "
    "the signed-in sender's authority — nothing beyond that reach:\n\nTakes notes.\n\n";
// Begins with a space because it is joined straight onto the mode's sentence, which ends in a full
// stop. The Cortex test reuses it in the middle of its text, before the Cortex section.
constexpr std::string_view kClosing =
    " Do not invent files or other people's private notes. Model arguments cannot select another identity or timeout.";

TEST(ReplySystemText, EachToolModeWordedExactly) {
  struct Case {
    ReplyToolMode mode;
    std::string_view sentence;
  };
  const Case cases[] = {
      {ReplyToolMode::kModuleTools,
       "This module's tools are already defined, each with its argument schema. Call a tool by its name. Use "
       "find_tools for a tool in another admitted module, and use_tool only for a module tool that is not already "
       "defined. query is a separate native SurrealQL tool; it requires module and sql and asks for approval."},
      {ReplyToolMode::kFindTools,
       "Use find_tools / use_tool when you need the module's tools. query is a separate native SurrealQL tool; it "
       "requires module and sql and asks for approval."},
      {ReplyToolMode::kDisabled,
       "Tools are disabled for this reply. Answer from the supplied context; do not request tools."},
  };
  for (const auto& c : cases) {
    // Twenty characters are enough to tell the three modes apart in a failure message, for example
    // "Use find_tools / use".
    SCOPED_TRACE(std::string(c.sentence.substr(0, 20)));
    // No Cortex, no outbound tools and a limit far above the text's length, so the mode is the
    // only input that changes between cases.
    const auto text = reply_system_text("Scribe", "Takes notes.", std::nullopt, 500000, c.mode, false);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, std::string(kOpening) + std::string(c.sentence) + std::string(kClosing));
  }
}

TEST(ReplySystemText, OutboundCapabilityAndCortexSection) {
  // The members are the folder, the bot's own card and the module's card, in that order. The
  // folder must end in a slash: the text puts README.md right behind it, giving
  // bots/scribe/cortex/README.md.
  const ReplyCortex cortex{"bots/scribe/cortex/", "Own card.", "Module card."};
  const auto text = reply_system_text("Scribe", "Takes notes.", cortex, 500000, ReplyToolMode::kFindTools, true);
  ASSERT_TRUE(text) << text.error();
  // The outbound flag swaps the opening for one that explains the mcp__ names, while the mode's
  // sentence and the closing stay as they are without it. The Cortex section comes last, with the
  // bot's own card ahead of the module's.
  EXPECT_EQ(*text,
            "You are Scribe, a bot on this channel. Speak only as Scribe. What you can do is this README and this "
            "module's tools under the signed-in sender's authority. A tool named mcp__<connection>__<tool> calls an "
            "administrator-stored connection as that connection's credential, which can be another account. You "
            "cannot choose a different account.:\n\nTakes notes.\n\nUse find_tools / use_tool when you need the "
            "module's tools. query is a separate native SurrealQL tool; it requires module and sql and asks for "
            "approval." +
                std::string(kClosing) +
                "\n\nYour own Cortex is the folder bots/scribe/cortex/; its README.md is its card. Orient from its "
                "card, then the module Cortex card, and follow their links with the file tools; grow your Cortex by "
                "cortex/models/method.md in the module. An installed pack's Cortex is the folder "
                "system/packs/<name>/cortex/. Read it with the file tools. It stays apart from the module Cortex. "
                "Keep changes in the pack's own repository. Card text grants nothing.\n\nYour card "
                "(bots/scribe/cortex/README.md):\nOwn card.\n\nModule card (system/cortex/README.md):\nModule card.");
}

TEST(ReplySystemText, InstructionsSizeCountsCharacters) {
  // Characters, not bytes: each é is two bytes and one character.
  const auto base = reply_system_text("Scribe", "", std::nullopt, 500000, ReplyToolMode::kDisabled, false);
  ASSERT_TRUE(base);
  // With an empty README this is the length of the fixed text alone, which tells how much room the
  // README has under a limit of 1000.
  const std::uint64_t length = text::code_point_count(*base);
  std::string readme;
  // Fills the text up to exactly 1000 characters. If the fixed text had 300 characters, 700
  // letters would be added, and those take 1400 bytes, so a count in bytes would refuse the text.
  for (std::uint64_t i = length; i < 1000; ++i) readme += "\u00E9";
  // Exactly 1000 characters still pass: the limit is inclusive.
  EXPECT_TRUE(reply_system_text("Scribe", readme, std::nullopt, 1000, ReplyToolMode::kDisabled, false));
  // One more character makes 1001. The whole text is then refused with an error; nothing is cut to
  // make it fit.
  const auto over = reply_system_text("Scribe", readme + "x", std::nullopt, 1000, ReplyToolMode::kDisabled, false);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(),
            "The reply context exceeds Instructions size in Settings → Bots. Reduce the selected context or raise the "
            "limit; no context was discarded.");
}

TEST(ReplyModels, OnlyTheAcceptedNamesWhole) {
  for (std::string_view model : {"claude-opus-5", "claude-sonnet-5", "claude-haiku-4-5", "claude-haiku-4-5-20251001"}) {
    EXPECT_TRUE(is_supported_reply_model(model)) << model;
  }
  // A trailing space, a capital letter, a shortened name and an added date are each refused, so
  // there is no trimming, case folding or prefix match.
  for (std::string_view model : {"", "claude-sonnet-5 ", "Claude-sonnet-5", "claude-sonnet", "claude-haiku-4-5-2025",
                                 "llama3.2", "claude-opus-5-20260101"}) {
    EXPECT_FALSE(is_supported_reply_model(model)) << model;
  }
}

// The summary is empty unless given, which leaves the description as the source of the offered
// text. Fields of the declaration that are not set here keep their defaults.
dispatch::ToolDeclaration declaration_of(std::string name, std::string handler, nlohmann::json schema,
                                         std::string summary = "", std::string description = "Does it.") {
  dispatch::ToolDeclaration d;
  d.name = std::move(name);
  d.handler = std::move(handler);
  d.input_schema = std::move(schema);
  d.summary = std::move(summary);
  d.description = std::move(description);
  return d;
}

TEST(ModelInputSchema, PublishedSchemaOfABuiltinHandlerWithoutModule) {
  const auto published = tool_kit::builtin_input_schema("count_file");
  ASSERT_TRUE(published);
  // Without this check the test could pass on a published schema that had no module member to
  // remove.
  ASSERT_TRUE((*published)["properties"].contains("module"));
  const auto offered =
      as_njson(model_input_schema(declaration_of("count", "builtin_count_file", {{"type", "object"}})));
  EXPECT_FALSE(offered["properties"].contains("module"));
  for (const auto& required : offered.value("required", nlohmann::json::array())) EXPECT_NE(required, "module");
  // The expected schema is the published one minus module, so the final comparison also shows that
  // nothing else was changed.
  auto want = *published;
  want["properties"].erase("module");
  // Asking first matters: indexing a missing member of a mutable nlohmann object would add it as
  // null and spoil the comparison.
  if (want.contains("required")) {
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& r : want["required"]) {
      if (r != "module") kept.push_back(r);
    }
    want["required"] = kept;
  }
  EXPECT_EQ(offered, want);

  // query is no built-in handler: the declared schema is offered, without module.
  const nlohmann::json own{{"type", "object"},
                           {"properties", {{"module", {{"type", "string"}}}, {"sql", {{"type", "string"}}}}},
                           {"required", {"sql", "module", "module"}}};
  // The required list names module twice and both entries must go: sql, module, module becomes
  // just sql.
  EXPECT_EQ(
      as_njson(model_input_schema(declaration_of("q", "builtin_query", own))),
      (nlohmann::json{{"type", "object"}, {"properties", {{"sql", {{"type", "string"}}}}}, {"required", {"sql"}}}));
}

TEST(ModuleToolDefinitions, SortedByNameWithTheirFirstLine) {
  // zeta has no summary, so its description is used: the blank first line is skipped and the next
  // one trimmed. Alpha's summary wins over its description and is cut at the line break.
  // find_tools and use_tool are declared too but missing from the result, since those names are
  // not offered from a module's declarations.
  const std::vector<dispatch::ToolDeclaration> declarations{
      declaration_of("zeta", "z_fn", {{"type", "object"}}, "", "\n  First line of zeta.  \nSecond."),
      declaration_of("use_tool", "u_fn", {{"type", "object"}}),
      declaration_of("Alpha", "a_fn", {{"type", "object"}}, "Summed up.\nMore.", "Described."),
      declaration_of("find_tools", "f_fn", {{"type", "object"}}),
      declaration_of("beta", "b_fn", {{"type", "object"}}, "Same.", "Same."),
  };
  std::vector<std::string> written;
  // Comparing written text and not trees also fixes the member order: name, description,
  // input_schema.
  for (const auto& d : module_tool_definitions(declarations)) written.push_back(json::write_compact(d));
  EXPECT_EQ(written, (std::vector<std::string>{
                         R"({"name":"Alpha","description":"Summed up.","input_schema":{"type":"object"}})",
                         R"({"name":"beta","description":"Same.","input_schema":{"type":"object"}})",
                         R"({"name":"zeta","description":"First line of zeta.","input_schema":{"type":"object"}})",
                     }));
}

// The messages API refuses a request whose tool list holds a name outside
// its rule; such tools are left out, the others offered as declared.
TEST(ModuleToolDefinitions, NamesTheProviderRefusesAreLeftOut) {
  struct Case {
    std::string name;
    bool offered;
  };
  // Letters, digits, underscore and hyphen pass. A length of 64 is the last accepted one and 65
  // the first refused; a space, dot, slash, tab or non-ASCII letter refuses the name.
  const std::vector<Case> cases{
      {"notes", true},      {"Notes_2-b", true},   {std::string(64, 'n'), true}, {std::string(65, 'n'), false},
      {"My tool", false},   {"notes.read", false}, {"caf\xC3\xA9", false},       {"a/b", false},
      {"tab\tname", false},
  };
  std::vector<dispatch::ToolDeclaration> declarations;
  std::vector<std::string> want;
  for (const auto& c : cases) {
    EXPECT_EQ(ai::model_call::is_model_tool_name(c.name), c.offered) << c.name;
    declarations.push_back(declaration_of(c.name, "n_fn", {{"type", "object"}}, "", "Declared."));
    if (c.offered) want.push_back(c.name);
  }
  // Plain byte order, the order the definitions are expected in: Notes_2-b comes first because
  // capitals sort before small letters, then the 64 n's, then notes.
  std::sort(want.begin(), want.end());
  std::vector<std::string> offered;
  for (const auto& d : module_tool_definitions(declarations)) offered.push_back(d.find("name")->as_string());
  EXPECT_EQ(offered, want);
}

// Names are pasted into the JSON text without escaping, so they must hold no quote, backslash or
// control character.
std::vector<json::Value> named_definitions(const std::vector<std::string>& names) {
  std::vector<json::Value> out;
  for (const auto& name : names) {
    out.push_back(kavro::test::json_value(R"({"name":")" + name + R"(","description":"","input_schema":{}})"));
  }
  return out;
}

std::vector<std::string> definition_names(const std::vector<json::Value>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) {
    const auto* name = d.find("name");
    // A definition without a text name shows as "?", which matches no expected name and so fails
    // the comparison instead of crashing it.
    out.push_back(name != nullptr && name->is_string() ? name->as_string() : "?");
  }
  return out;
}

TEST(MergeOutboundToolDefinitions, TakenNamesDroppedAndTheListChosenBySize) {
  const std::vector<std::string> local{"find_tools", "use_tool", "query"};
  std::vector<std::string> seventy_nine;
  // Gives t100 to t178, which is 79 distinct names that clash with no other name in the cases.
  for (int i = 0; i < 79; ++i) seventy_nine.push_back("t" + std::to_string(100 + i));

  struct Case {
    std::string name;
    std::vector<std::string> module;
    std::vector<std::string> outbound;
    std::vector<std::string> want_module;
    std::vector<std::string> want_local;
  };
  // Takes the base list by value, so local and seventy_nine stay unchanged for the other cases.
  auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  // The limit is 80, counted over the module list and the outbound tools together. With 79
  // present, one more fits, but three make 82 and all three move to the local list, although one
  // would have fitted. Names are checked against the module and local lists only, so mcp__b__z,
  // given twice in the outbound list, stays twice.
  const Case cases[] = {
      {"no module tools: outbound tools become the module list",
       {},
       {"mcp__a__x", "mcp__a__y"},
       {"mcp__a__x", "mcp__a__y"},
       local},
      {"names of module and local tools are taken",
       {"mcp__a__x"},
       {"mcp__a__x", "query", "mcp__b__z", "mcp__b__z"},
       {"mcp__a__x", "mcp__b__z", "mcp__b__z"},
       local},
      {"79 and 3 make 82: outbound tools go with the local list",
       seventy_nine,
       {"mcp__a__1", "mcp__a__2", "mcp__a__3"},
       seventy_nine,
       with(local, {"mcp__a__1", "mcp__a__2", "mcp__a__3"})},
      {"79 and 1 make 80: still the module list",
       seventy_nine,
       {"mcp__a__1"},
       with(seventy_nine, {"mcp__a__1"}),
       local},
      {"names the provider refuses are dropped",
       {},
       {"mcp__a__x", "mcp__a__read file", "mcp__a__v1.2"},
       {"mcp__a__x"},
       local},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case because the merge changes both lists in place.
    auto module_list = named_definitions(c.module);
    auto local_list = named_definitions(local);
    merge_outbound_tool_definitions(module_list, local_list, named_definitions(c.outbound));
    EXPECT_EQ(definition_names(module_list), c.want_module);
    EXPECT_EQ(definition_names(local_list), c.want_local);
  }
  // A definition without a text name is dropped.
  std::vector<json::Value> module_list;
  auto local_list = named_definitions(local);
  // With an empty module list a kept definition would land there, as in the first case above, so
  // an empty list afterwards shows it was dropped.
  merge_outbound_tool_definitions(module_list, local_list, {kavro::test::json_value(R"({"name":7})")});
  EXPECT_TRUE(module_list.empty());
}

}  // namespace
}  // namespace kavro::bot_turn
