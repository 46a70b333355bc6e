// links against the front with the kernel schema: the two one-hop pages of
// repo_link edges, their truncation flags, and the argument refusals.

#include "file_tools/links.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "file_tool_call.hpp"
#include "file_world.hpp"

namespace kavro::file_tools {
namespace {

using test::call_tool;
using test::reply_json;

std::string links(const request::RequestSession& s, nlohmann::json args) {
  args["module"] = "m";
  return call_tool("links", std::move(args), s);
}

std::vector<std::string> paths(const nlohmann::json& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i["path"].get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Links, OneHopPagesWithTruncation) {
  const auto& world = kavro::test::shared_file_world();
  const auto boss = world.session_as("boss");
  world.sql(R"(
    CREATE repo_node:hub SET dir = 'notes/', name = 'Hub', file_type = 'md';
    UPDATE repo_node_body:hub SET properties.summary = 'the hub';
    CREATE repo_node:n1 SET dir = 'notes/', name = 'One', file_type = 'md';
    CREATE repo_node:n2 SET dir = 'notes/', name = 'Two', file_type = 'md';
    CREATE repo_node:n3 SET dir = '', name = 'Three', file_type = 'md';
    RELATE repo_node:hub->repo_link->repo_node:n2 SET ordinal = 2;
    RELATE repo_node:hub->repo_link->repo_node:n1 SET ordinal = 1;
    RELATE repo_node:hub->repo_link->repo_node:n3 SET ordinal = 3;
    RELATE repo_node:n1->repo_link->repo_node:hub SET ordinal = 0;
  )");

  const auto all = reply_json(links(boss, {{"path", "  notes/Hub.md "}}));
  EXPECT_EQ(all["path"], "notes/Hub.md");
  EXPECT_EQ(paths(all["outlinks"]), (std::vector<std::string>{"Three.md", "notes/One.md", "notes/Two.md"}));
  EXPECT_EQ(all["outlinks_truncated"], false);
  EXPECT_EQ(all["backlinks"].dump(), R"([{"dir":"notes/","file_type":"md","name":"One","path":"notes/One.md"}])");
  EXPECT_EQ(all["backlinks_truncated"], false);

  // The page is chosen by position in the document.
  const auto two = reply_json(links(boss, {{"path", "notes/Hub.md"}, {"limit", 2}}));
  EXPECT_EQ(paths(two["outlinks"]), (std::vector<std::string>{"notes/One.md", "notes/Two.md"}));
  EXPECT_EQ(two["outlinks_truncated"], true);
  const auto exact = reply_json(links(boss, {{"path", "notes/Hub.md"}, {"limit", 3}}));
  EXPECT_EQ(exact["outlinks_truncated"], false);

  EXPECT_EQ(links(boss, {{"path", "notes/Nothing.md"}}),
            R"({"backlinks":[],"backlinks_truncated":false,"outlinks":[],"outlinks_truncated":false,)"
            R"("path":"notes/Nothing.md"})");
  EXPECT_EQ(links(boss, {{"path", "  "}}), "error: links: path is required");
  // White space is Unicode's: a no-break or ideographic space is trimmed too.
  EXPECT_EQ(reply_json(links(boss, {{"path", "\u00a0notes/Hub.md\u3000"}}))["path"], "notes/Hub.md");
  EXPECT_EQ(links(boss, {{"path", "\u2003\u00a0"}}), "error: links: path is required");
  EXPECT_EQ(links(boss, {{"path", "notes\\Hub.md"}}),
            "error: links: path must be a canonical module-relative file path");
  EXPECT_EQ(links(boss, {{"path", "notes/Hub.md"}, {"limit", 0}}),
            "error: links: limit must be between 1 and 100000. Raise Settings → Files → Search or pass a smaller "
            "limit.");
}

// A file whose leaf has dots or no type at all is found by its path; a
// path that only spells another file's folder, name and type together
// finds nothing.
TEST(Links, AnchorOfEveryLeafForm) {
  const auto& world = kavro::test::shared_file_world();
  const auto boss = world.session_as("boss");
  world.sql(R"(
    CREATE repo_node:dotted SET dir = 'leaf/', name = 'v1.2 plan', file_type = 'md';
    CREATE repo_node:bare SET dir = 'leaf/', name = 'Makefile', file_type = '';
    CREATE repo_node:top SET dir = '', name = 'Top', file_type = 'txt';
    CREATE repo_node:deep SET dir = 'leaf/in/', name = 'Deep', file_type = 'md';
    RELATE repo_node:dotted->repo_link->repo_node:bare SET ordinal = 0;
    RELATE repo_node:bare->repo_link->repo_node:top SET ordinal = 0;
    RELATE repo_node:top->repo_link->repo_node:dotted SET ordinal = 0;
  )");
  struct Case {
    const char* path;
    std::vector<std::string> outlinks;
  };
  const std::vector<Case> cases{
      {"leaf/v1.2 plan.md", {"leaf/Makefile"}},
      {"leaf/Makefile", {"Top.txt"}},
      {"Top.txt", {"leaf/v1.2 plan.md"}},
      {"leaf/v1.2", {}},
      {"leaf/in", {}},
      {"Deep.md", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(paths(reply_json(links(boss, {{"path", c.path}}))["outlinks"]), c.outlinks);
  }
}

// Every read of a links request goes through an index or by id: a scan of
// repo_node runs the table's permission on every note of the module.
TEST(Links, EveryReadGoesThroughAnIndexOrById) {
  const auto& world = kavro::test::shared_file_world();
  for (const auto& read : links_reads()) {
    SCOPED_TRACE(read);
    const auto plan = world
                          .sql(
                              "LET $dir = 'notes/'; LET $name = 'Hub'; LET $file_type = 'md'; LET $anchor = "
                              "repo_node:hub; LET $take = 3; LET $ids = [repo_node:n1, repo_node:n2]; " +
                              read + " EXPLAIN;")
                          .back()
                          .dump();
    EXPECT_EQ(plan.find("TableScan"), std::string::npos)
        << plan;  // absence-marker: structural (an operator name of the plan)
  }
}

}  // namespace
}  // namespace kavro::file_tools
