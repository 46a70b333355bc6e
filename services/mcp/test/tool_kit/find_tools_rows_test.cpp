// The rows of find_tools: what one module lists for a query, the limits, the
// kind, and the character budget when input schemas are asked for.

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalogue/find_tools.hpp"
#include "dispatch/local_tool_definitions.hpp"
#include "text/utf8.hpp"

namespace kavro::catalogue {
namespace {

using njson = nlohmann::json;

// Follows the answer of find_tools from tool records to the rows a caller receives. Tools are
// filtered and ordered for a query, rows are trimmed to a character budget, and results of several
// modules are merged by embedding score or joined in module order. Further tests cover the inputs
// of those steps: published schemas, declared tools, the order of modules and stored vectors. The
// sample here lets `read` be both an exact name and, through "Reads things.", part of another
// tool's description, which makes the ranking visible; `beta` has no description.
std::vector<CatalogueTool> sample() {
  return {{"alpha", "Reads things.\nMore about alpha.", njson{{"type", "object"}}},
          {"beta", "", njson{{"type", "object"}}},
          {"read", "Alpha helper.", njson{{"type", "object"}}}};
}

// Rows without a name are listed by their kind, which is why problem rows show up as "problem" in
// the expected lists below.
std::vector<std::string> names_of(const std::vector<njson>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.value("name", row.value("kind", "")));
  return out;
}

TEST(FindToolsRows, QueryMatchesNamesThenDescriptionsWithAnExactNameFirst) {
  tool_kit::FindToolsArgs args;
  auto all = list_module_tools(sample(), args, "root");
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(names_of(*all), (std::vector<std::string>{"alpha", "beta", "read"}));
  // By default a row has just the first line of the description, and neither detail nor schema.
  EXPECT_EQ((*all)[0],
            (njson{{"kind", "tool"}, {"name", "alpha"}, {"description", "Reads things."}, {"module", "root"}}));

  // The query is trimmed and its case ignored before matching.
  args.query = "  READ ";
  auto read = list_module_tools(sample(), args, "root");
  ASSERT_TRUE(read);
  // "read" is the exact name; alpha matches through its description.
  EXPECT_EQ(names_of(*read), (std::vector<std::string>{"read", "alpha"}));

  // The limit is applied after ranking, so the exact name survives although `alpha` comes first in
  // the sample.
  args.limit = 1;
  EXPECT_EQ(names_of(*list_module_tools(sample(), args, "root")), (std::vector<std::string>{"read"}));

  args.query = "Nothing Here";
  auto miss = list_module_tools(sample(), args, "kid");
  ASSERT_TRUE(miss);
  // No match is a successful answer with one `miss` row, not an error. It repeats the query in its
  // cleaned form, in lower case.
  EXPECT_EQ(*miss, (std::vector<njson>{njson{{"kind", "miss"},
                                             {"query", "nothing here"},
                                             {"detail", "No tool matched. List them with find_tools and no query."},
                                             {"module", "kid"}}}));

  // Drops the query and the limit of 1 set above, which would otherwise still filter the rows.
  args = {};
  args.include_detail = true;
  args.include_schema = true;
  const auto detailed = list_module_tools(sample(), args, "root");
  EXPECT_EQ((*detailed)[0]["detail"], "Reads things.\nMore about alpha.");
  EXPECT_EQ((*detailed)[0]["input_schema"], (njson{{"type", "object"}}));
}

TEST(FindToolsRows, Refusals) {
  tool_kit::FindToolsArgs args;
  // Both arguments are out of range on purpose, so the error shows which check runs first. At 500
  // characters the query passes and the limit is reported instead.
  args.query = std::string(501, 'q');
  args.limit = 0;
  // The query is checked before the limit.
  EXPECT_EQ(list_module_tools(sample(), args, "root").error(), "find_tools: query must be at most 500 characters");
  args.query = std::string(500, 'q');
  EXPECT_EQ(list_module_tools(sample(), args, "root").error(), "find_tools: limit must be between 1 and 100000");
  args.limit = 100001;
  EXPECT_FALSE(list_module_tools(sample(), args, "root"));
  args.limit = 100000;
  EXPECT_TRUE(list_module_tools(sample(), args, "root"));

  struct Case {
    std::optional<std::string> kind;
    bool ok;
  };
  // The kind is trimmed, and blank means no filter. Case matters, so `Tool` is refused.
  for (const auto& c :
       std::vector<Case>{{std::nullopt, true}, {" tool ", true}, {"", true}, {"technique", false}, {"Tool", false}}) {
    tool_kit::FindToolsArgs k;
    k.kind = c.kind;
    EXPECT_EQ(check_find_tools_kind(k).has_value(), c.ok) << c.kind.value_or("<absent>");
  }
}

TEST(FindToolsRows, TheBudgetStripsSchemasThenLeavesRowsOut) {
  // Each row takes a little over 3000 characters. Two with schemas fit into 8000 and a third would
  // not, so rows 2 and 3 lose their schemas but stay in the list.
  const njson big{{"type", "object"}, {"description", std::string(3000, 'x')}};
  std::vector<njson> rows;
  for (int i = 0; i < 4; ++i) {
    rows.push_back(njson{{"kind", "tool"}, {"name", "t" + std::to_string(i)}, {"input_schema", big}});
  }
  const auto kept = cap_catalogue_rows(rows);
  // Four rows plus the closing one that tells the caller what was removed.
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_TRUE(kept[0].contains("input_schema"));
  EXPECT_TRUE(kept[1].contains("input_schema"));
  EXPECT_FALSE(kept[2].contains("input_schema"));
  EXPECT_FALSE(kept[3].contains("input_schema"));
  EXPECT_EQ(kept[4]["detail"],
            "2 schemas omitted and 0 rows left out so this answer stays within 8000 characters. Request "
            "include_schema for one name, or lower limit.");
  // The budget holds for the serialized array with the closing row included. The text is ASCII, so
  // bytes equal characters.
  EXPECT_LE(njson(kept).dump().size(), kSchemaBudget);

  // A list within the budget comes back unchanged.
  rows.resize(1);
  EXPECT_EQ(cap_catalogue_rows(rows), rows);
}

// Rows whose schemas leave every room from none to more than the truncated
// row needs below the budget: a cut answer still ends with that row, within
// the budget, its counts those of the rows it cut.
TEST(FindToolsRows, ACutAnswerEndsWithTheTruncatedRowHoweverFullTheBudgetIs) {
  const auto tool = [](std::string name, std::size_t schema_chars) {
    return njson{{"kind", "tool"},
                 {"name", std::move(name)},
                 {"input_schema", {{"type", "object"}, {"description", std::string(schema_chars, 'x')}}}};
  };
  // The first schema grows from 7500 in steps of 7 characters, moving the total across the 8000
  // limit. A step smaller than the closing row makes sure that the tight cases, where that row
  // itself hardly fits, are met.
  for (std::size_t first = 7500; first <= 8100; first += 7) {
    SCOPED_TRACE(first);
    std::vector<njson> rows{tool("big", first)};
    for (int i = 0; i < 6; ++i) rows.push_back(tool("small" + std::to_string(i), 20));
    const auto kept = cap_catalogue_rows(rows);
    // Counts code points, since the budget is in characters and not bytes.
    EXPECT_LE(text::code_point_count(njson(kept).dump()), kSchemaBudget);
    ASSERT_FALSE(kept.empty());
    ASSERT_EQ(kept.back().value("kind", ""), "truncated") << njson(kept).dump().substr(7900);
    std::size_t stripped = 0;
    std::vector<std::string> names;
    // Leaves out the last row, which is the notice and not a tool.
    for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
      names.push_back(kept[i]["name"]);
      if (!kept[i].contains("input_schema")) ++stripped;
    }
    // Whatever is kept keeps its order.
    std::vector<std::string> in_order;
    for (const auto& row : rows) {
      if (std::find(names.begin(), names.end(), row["name"]) != names.end()) in_order.push_back(row["name"]);
    }
    EXPECT_EQ(names, in_order);
    // The two counts do not overlap: a schema counts as omitted only if its row was kept, and a
    // row left out counts once, with or without its schema. With 7 rows and 5 kept, 2 are left
    // out.
    EXPECT_EQ(kept.back()["detail"],
              fmt::format("{} schemas omitted and {} rows left out so this answer stays within 8000 characters. "
                          "Request include_schema for one name, or lower limit.",
                          stripped, rows.size() - names.size()));
  }
}

TEST(FindToolsRows, PublishedBuiltinSchemasLoseOnlyTheModuleArgument) {
  for (const auto* name : {"create_file", "read_file_section", "list_directory", "pack", "current_user"}) {
    SCOPED_TRACE(name);
    const auto published = tool_kit::builtin_input_schema(name);
    ASSERT_TRUE(published.has_value());
    const auto schema = tool_kit::without_module_argument(*published);
    EXPECT_FALSE(schema["properties"].contains("module"));
    // A schema need not have a `required` list, so it is looked at only when present; indexing a
    // missing key of a const json is not allowed.
    if (schema.contains("required")) {
      const auto& required = schema["required"];
      EXPECT_EQ(std::find(required.begin(), required.end(), "module"), required.end());
    }
  }
  // An unknown name gives no value, so callers must check before using the schema.
  EXPECT_FALSE(tool_kit::builtin_input_schema("no_such_tool").has_value());
  // The other required names keep their order.
  EXPECT_EQ(tool_kit::without_module_argument(
                njson::parse(R"({"properties":{"module":{},"a":{}},"required":["b","module","a"]})")),
            njson::parse(R"({"properties":{"a":{}},"required":["b","a"]})"));
}

TEST(FindToolsRows, RecordsJoinSummaryAndDescriptionAndNeedAnObjectSchema) {
  // The second declaration has no input schema and must vanish from the records. The first has an
  // empty object, which is enough to keep it.
  std::vector<dispatch::ToolDeclaration> declared(3);
  declared[0].name = "a";
  declared[0].summary = "Short";
  declared[0].description = "Long text.";
  declared[0].input_schema = njson::object();
  declared[1].name = "b";
  declared[1].description = "No schema.";
  declared[2].name = "c";
  declared[2].summary = " Same ";
  declared[2].description = "Same";
  declared[2].input_schema = njson{{"type", "object"}};
  const auto records = declared_tool_records(declared);
  ASSERT_EQ(records.size(), 2u);
  // Summary and description are joined by a blank line. If they are equal after trimming, as in
  // `c`, the text appears once.
  EXPECT_EQ(records[0].description, "Short\n\nLong text.");
  EXPECT_EQ(records[1].name, "c");
  EXPECT_EQ(records[1].description, "Same");
}

// Builds the ranking of one module. `entries` and `vectors` belong together by index, so both are
// filled in the same loop. Provider and address are fixed, so the model name alone decides whether
// two rankings share an embedding space and their scores can be compared. Each ranking also
// carries one problem row.
ModuleRanking ranking_of(std::string module, std::vector<std::pair<std::string, ai::provider::EmbeddingVector>> tools,
                         ai::provider::EmbeddingVector query, std::string model = "m") {
  ModuleRanking r;
  for (auto& [name, vector] : tools) {
    r.entries.push_back(njson{{"kind", "tool"}, {"name", name}, {"description", ""}});
    r.vectors.push_back(std::move(vector));
  }
  r.query_vector = std::move(query);
  r.space = ai::provider::embedding_space_for("gemini", "http://127.0.0.1:1", model);
  r.query = "q";
  r.module = module;
  r.problems = {njson{{"kind", "problem"}, {"path", module + "/bad.md"}, {"module", module}}};
  return r;
}

TEST(FindToolsRows, MergeRanksAcrossOneSpaceAndJoinsOthersInModuleOrder) {
  const ai::provider::EmbeddingVector q{1, 0};
  // "q" is an exact name: first whatever its score; a zero vector is left out.
  const auto a = ranking_of("a", {{"a_low", {0, 1}}, {"a_high", {1, 0.1}}, {"zero", {0, 0}}}, q);
  // Against the query (1, 0) `b_mid` scores about 0.71 and `Q` -1, the lowest possible. `short`
  // has one dimension where the query has two and cannot be compared, so it is left out.
  const auto b = ranking_of("b", {{"b_mid", {1, 1}}, {"Q", {-1, 0}}, {"short", {1}}}, q);
  auto together = merge_module_results({a, b}, 10);
  // One shared space gives one ranking over both modules: the exact name regardless of case, then
  // 0.995, 0.71 and 0. The problems come last.
  EXPECT_EQ(names_of(together), (std::vector<std::string>{"Q", "a_high", "b_mid", "a_low", "problem", "problem"}));
  EXPECT_EQ(together[0]["module"], "b");
  // The score is the cosine: (1, 0.1) has length √1.01, so its product with (1, 0) divided by that
  // length is 1/√1.01.
  EXPECT_NEAR(together[1]["score"].get<double>(), 1 / std::sqrt(1.01), 1e-12);

  // Another model: each module ranked on its own, in module order, sharing the limit.
  const auto other = ranking_of("b", {{"b_mid", {1, 1}}, {"Q", {-1, 0}}}, q, "other");
  // Module `a` takes two of the three places and leaves one for `b`, which goes to its exact match
  // `Q`. Here that match does not move to the front of the whole list, and the problems do not use
  // up the limit.
  EXPECT_EQ(names_of(merge_module_results({a, other}, 3)),
            (std::vector<std::string>{"a_high", "a_low", "Q", "problem", "problem"}));

  // Listings contribute whole until the limit is reached; problems always follow.
  ModuleListing first{{njson{{"kind", "tool"}, {"name", "one"}}, njson{{"kind", "tool"}, {"name", "two"}}},
                      {njson{{"kind", "problem"}, {"path", "x"}}}};
  ModuleListing second{{njson{{"kind", "tool"}, {"name", "three"}}}, {njson{{"kind", "problem"}, {"path", "y"}}}};
  // The first listing fills the limit with `one`, so the second adds no tool, yet its problem is
  // still reported.
  const auto limited = merge_module_results({first, second}, 1);
  EXPECT_EQ(names_of(limited), (std::vector<std::string>{"one", "problem", "problem"}));
  EXPECT_TRUE(merge_module_results({}, 5).empty());
}

TEST(FindToolsRows, CascadeOrderIsBreadthFirstOnceEachWithinTheCap) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> children{
      {"a", {"b", "c"}}, {"b", {"d"}}, {"c", {"d", "e"}}, {"n", {"a"}}};
  // The two starting modules come first, then their children level by level. `d` is reached
  // through both `b` and `c` but listed once, and `n` leading back to `a` does not cause a loop.
  EXPECT_EQ(catalogue_module_order({"a", "n"}, children, 32), (std::vector<std::string>{"a", "n", "b", "c", "d", "e"}));
  // The cap counts the starting modules too: two of them leave room for `b` alone.
  EXPECT_EQ(catalogue_module_order({"a", "n"}, children, 3), (std::vector<std::string>{"a", "n", "b"}));
}

TEST(FindToolsRows, StoredVectorsAreArraysOfNumbers) {
  // An empty array is a valid vector of no dimensions, while a single element that is not a number
  // refuses the whole array.
  EXPECT_EQ(embedding_from_json(njson::parse("[1, 2.5]")), (ai::provider::EmbeddingVector{1, 2.5}));
  EXPECT_EQ(embedding_from_json(njson::array()), ai::provider::EmbeddingVector{});
  EXPECT_FALSE(embedding_from_json(njson::parse(R"([1, "2"])")));
  EXPECT_FALSE(embedding_from_json(njson::object()));
}

TEST(FindToolsRows, LocalDefinitionsOfTheThreeBotTools) {
  const auto defs = dispatch::local_tool_definitions();
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_EQ(names_of(defs), (std::vector<std::string>{"find_tools", "use_tool", "query"}));
  for (const auto& def : defs) {
    const auto name = def["name"].get<std::string>();
    SCOPED_TRACE(name);
    EXPECT_TRUE(def["description"].is_string());
    const auto published = tool_kit::builtin_input_schema(name);
    ASSERT_TRUE(published.has_value());
    // The other two definitions must equal the published schema in full. `use_tool` differs in its
    // `required` list alone, so it is compared in two parts.
    if (name != "use_tool") {
      EXPECT_EQ(def["input_schema"], *published);
      continue;
    }
    const auto& required = def["input_schema"]["required"];
    // Exactly one entry: `module` must be required here and must not be added twice.
    EXPECT_EQ(std::count(required.begin(), required.end(), "module"), 1);
    // Copies are taken so that `required` can be removed from both sides; whatever remains has to
    // be identical.
    auto rest = def["input_schema"];
    rest.erase("required");
    auto expected = *published;
    expected.erase("required");
    EXPECT_EQ(rest, expected);
  }
}

}  // namespace
}  // namespace kavro::catalogue
