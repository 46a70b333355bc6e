// The rows of find_tools: what one module lists for a query, the limits, the
// kind, and the character budget when input schemas are asked for.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalogue/find_tools.hpp"

namespace kavro::catalogue {
namespace {

using njson = nlohmann::json;

// "read" is both a tool's name and part of the description "Reads things.", which lets one query
// test a name match against a description match. beta has no description, so it can match by name
// alone.
std::vector<CatalogueTool> sample() {
  return {{"alpha", "Reads things.\nMore about alpha.", njson{{"type", "object"}}},
          {"beta", "", njson{{"type", "object"}}},
          {"read", "Alpha helper.", njson{{"type", "object"}}}};
}

// A row without a name, such as a miss, is shown by its kind.
std::vector<std::string> names_of(const std::vector<njson>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.value("name", row.value("kind", "")));
  return out;
}

TEST(FindToolsRows, QueryMatchesNamesThenDescriptionsWithAnExactNameFirst) {
  tools::FindToolsArgs args;
  auto all = list_module_tools(sample(), args, "root");
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(names_of(*all), (std::vector<std::string>{"alpha", "beta", "read"}));
  // Equality of the whole row shows that the description is cut at the first line break, and that
  // detail and input_schema stay out unless asked for.
  EXPECT_EQ((*all)[0], (njson{{"kind", "tool"}, {"name", "alpha"}, {"description", "Reads things."}, {"module", "root"}}));

  // The query is trimmed and lower-cased before matching, so this searches for "read". beta
  // matches neither way and drops out.
  args.query = "  READ ";
  auto read = list_module_tools(sample(), args, "root");
  ASSERT_TRUE(read);
  // "read" is the exact name; alpha matches through its description.
  EXPECT_EQ(names_of(*read), (std::vector<std::string>{"read", "alpha"}));

  // The limit applies after the ranking. Cutting the list first would have left alpha, which comes
  // before read in the sample.
  args.limit = 1;
  EXPECT_EQ(names_of(*list_module_tools(sample(), args, "root")), (std::vector<std::string>{"read"}));

  args.query = "Nothing Here";
  // No match is a successful answer with one miss row, not an error. It repeats the query in its
  // lower-cased form.
  auto miss = list_module_tools(sample(), args, "kid");
  ASSERT_TRUE(miss);
  EXPECT_EQ(*miss, (std::vector<njson>{njson{{"kind", "miss"},
                                            {"query", "nothing here"},
                                            {"detail", "No tool matched. List them with find_tools and no query."},
                                            {"module", "kid"}}}));

  // The reset also clears the query and the limit of 1 set above.
  args = {};
  args.include_detail = true;
  args.include_schema = true;
  const auto detailed = list_module_tools(sample(), args, "root");
  EXPECT_EQ((*detailed)[0]["detail"], "Reads things.\nMore about alpha.");
  EXPECT_EQ((*detailed)[0]["input_schema"], (njson{{"type", "object"}}));
}

TEST(FindToolsRows, Refusals) {
  tools::FindToolsArgs args;
  args.query = std::string(501, 'q');
  args.limit = 0;
  // The query is checked before the limit.
  EXPECT_EQ(list_module_tools(sample(), args, "root").error(), "find_tools: query must be at most 500 characters");
  // 500 characters is still allowed, so the refusal now comes from the limit, which is still 0.
  args.query = std::string(500, 'q');
  EXPECT_EQ(list_module_tools(sample(), args, "root").error(), "find_tools: limit must be between 1 and 100000");
  args.limit = 100001;
  EXPECT_FALSE(list_module_tools(sample(), args, "root"));
  args.limit = 100000;
  // Both ends of the ranges are accepted. The 500-letter query matches no tool, and that still
  // counts as success.
  EXPECT_TRUE(list_module_tools(sample(), args, "root"));

  struct Case {
    std::optional<std::string> kind;
    bool ok;
  };
  // The kind is trimmed, and an empty one counts as absent. Unlike the query it keeps its case, so
  // "Tool" is refused.
  for (const auto& c : std::vector<Case>{{std::nullopt, true}, {" tool ", true}, {"", true}, {"technique", false},
                                         {"Tool", false}}) {
    tools::FindToolsArgs k;
    k.kind = c.kind;
    EXPECT_EQ(check_find_tools_kind(k).has_value(), c.ok) << c.kind.value_or("<absent>");
  }
}

TEST(FindToolsRows, TheBudgetStripsSchemasThenLeavesRowsOut) {
  // Each schema takes a little over 3000 characters. Two fit in the 8000 that the notice names and
  // a third would pass 9000, so rows 2 and 3 lose their schemas but stay listed, and a fifth row
  // reports 2 omitted and 0 left out.
  const njson big{{"type", "object"}, {"description", std::string(3000, 'x')}};
  std::vector<njson> rows;
  for (int i = 0; i < 4; ++i) {
    rows.push_back(njson{{"kind", "tool"}, {"name", "t" + std::to_string(i)}, {"input_schema", big}});
  }
  const auto kept = cap_catalogue_rows(rows);
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_TRUE(kept[0].contains("input_schema"));
  EXPECT_TRUE(kept[1].contains("input_schema"));
  EXPECT_FALSE(kept[2].contains("input_schema"));
  EXPECT_FALSE(kept[3].contains("input_schema"));
  EXPECT_EQ(kept[4]["detail"],
            "2 schemas omitted and 0 rows left out so this answer stays within 8000 characters. Request "
            "include_schema for one name, or lower limit.");
  // The closing notice counts towards the budget too.
  EXPECT_LE(njson(kept).dump().size(), kSchemaBudget);

  // A list within the budget comes back unchanged.
  rows.resize(1);
  EXPECT_EQ(cap_catalogue_rows(rows), rows);
}

TEST(FindToolsRows, TheCatalogueHoldsWhatUseToolReachesWithoutTheModuleArgument) {
  const auto tools = builtin_catalogue();
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const auto* name : {"create_file", "read_file_section", "list_directory", "delete_directory", "current_user"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  for (const auto* name : {"query", "use_tool", "find_tools"}) {
    EXPECT_EQ(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  for (const auto& t : tools) {
    SCOPED_TRACE(t.name);
    // The tool is const here, so operator[] cannot add a missing key: each schema must have
    // "properties". "required" may be absent, which is why it is looked up with contains first.
    EXPECT_FALSE(t.input_schema["properties"].contains("module"));
    if (t.input_schema.contains("required")) {
      const auto& required = t.input_schema["required"];
      EXPECT_EQ(std::find(required.begin(), required.end(), "module"), required.end());
    }
  }
}

}  // namespace
}  // namespace kavro::catalogue
