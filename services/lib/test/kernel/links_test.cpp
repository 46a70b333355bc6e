// Link extraction, resolution and the edge and reference writers of the
// kernel, against the real database.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kernel_test_fixture.hpp"
#include "repo_notes.hpp"

namespace kavro::test {
namespace {

using njson = nlohmann::json;

// Adds nothing to the fixture but gives these tests their own suite name; each still starts with a
// fresh database.
class LinksTest : public KernelTest {};

// One call of a kernel function that needs no stored notes. Both sides are compared as parsed
// JSON, so key order and spacing do not matter, and "null" is expected where the function finds
// nothing to return.
struct PureCase {
  std::string_view name;
  std::string_view expr;
  std::string_view want;  // JSON
};

// The expressions use the q delimiter because some contain a closing parenthesis followed by a
// quote, which would end a plain raw string. Two rules are easy to miss in the table. A leaf
// splits at its last dot, so archive.tar.gz gives type gz, but an upper-case suffix is no type and
// image.PNG stays whole as an md name. A relative path starts from the note's folder: "../c/d" in
// "a/b/" drops b/ and gives dir "a/c/" with leaf "d".
TEST_F(LinksTest, ExtractsSplitsAndNormalisesTargets) {
  const std::vector<PureCase> cases{
      {"wiki and markdown in order", R"q(fn::extract_link_targets("[[A]] and [b](B.md) and [[C|see C]]"))q",
       R"(["A","B.md","C"])"},
      {"web, mail, anchor and rooted markdown skipped",
       R"q(fn::extract_link_targets("[x](http://a) [h](https://b) [m](mailto:x) [y](#top) [z](/abs.md)"))q", "[]"},
      {"angle brackets and %20 decode", R"q(fn::extract_link_targets("[v](<my file.md>) [u](my%20file.md)"))q",
       R"(["my file.md","my file.md"])"},
      {"unclosed wikilink ends the walk", R"q(fn::extract_link_targets("[[open and [b](B.md)"))q", "[]"},
      {"heading and alias cut, empty dropped", R"q(fn::extract_link_targets("[[A#h|x]] [[ ]] [[B]]"))q",
       R"(["A","B"])"},
      {"markdown after a wikilink in the same piece", R"q(fn::extract_link_targets("[[A]] [t](t.md) [[B]]"))q",
       R"(["A","t.md","B"])"},
      {"markdown without closing paren ends markdown walk",
       R"q(fn::extract_markdown_link_targets("[a](a.md) [b](b.md [c](c.md)"))q", R"(["a.md"])"},
      {"none body", "fn::extract_link_targets(NONE)", "[]"},
      {"leaf plain", R"q(fn::split_link_leaf("Note"))q", R"({"file_type":"md","name":"Note"})"},
      {"leaf md", R"q(fn::split_link_leaf("Note.md"))q", R"({"file_type":"md","name":"Note"})"},
      {"leaf upper suffix", R"q(fn::split_link_leaf("image.PNG"))q", R"({"file_type":"md","name":"image.PNG"})"},
      {"leaf two dots", R"q(fn::split_link_leaf("archive.tar.gz"))q", R"({"file_type":"gz","name":"archive.tar"})"},
      {"leaf dotfile", R"q(fn::split_link_leaf(".env"))q", "null"},
      {"leaf dotdot", R"q(fn::split_link_leaf(".."))q", "null"},
      {"parent relative", R"q(fn::normalize_link_parts("../c/d", "a/b/"))q",
       R"({"dir":"a/c/","leaf":"d","rooted":true})"},
      {"repo rooted", R"q(fn::normalize_link_parts("/x/y.md", "a/b"))q", R"({"dir":"x/","leaf":"y.md","rooted":true})"},
      {"above the root stays at root", R"q(fn::normalize_link_parts("../../../z", "a/b/"))q",
       R"({"dir":"","leaf":"z","rooted":true})"},
      {"explicit path is relative to the note", R"q(fn::normalize_link_parts("docs/a", "x/"))q",
       R"({"dir":"x/docs/","leaf":"a","rooted":true})"},
      {"bare name", R"q(fn::normalize_link_parts(" Plan ", "a"))q", R"({"dir":"a/","leaf":"Plan","rooted":false})"},
      {"blank target", R"q(fn::normalize_link_parts("  ", "a/"))q", "null"},
      {"only slashes", R"q(fn::normalize_link_parts("/", ""))q", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(root_value("RETURN " + std::string(c.expr) + ";"), njson::parse(c.want));
  }
}

// Plan exists in a/ and b/, Solo and pic only in c/. From a/, "Plan" takes the neighbour; from c/
// it has no neighbour and two candidates, so it resolves to nothing. "c/Solo" written in x/ means
// x/c/Solo, which does not exist, and the unique Solo is not used instead.
TEST_F(LinksTest, ResolvesExplicitPathThenSameFolderThenUniqueName) {
  const auto a_plan = put_note(*this, "a/", "Plan", "a plan");
  const auto b_plan = put_note(*this, "b/", "Plan", "b plan");
  const auto solo = put_note(*this, "c/", "Solo", "solo");
  const auto pic = put_note(*this, "c/", "pic", "png bytes", "png");
  struct Case {
    std::string_view name, target, context;
    std::string want;  // record id or "" for none
  };
  const std::vector<Case> cases{
      {"same folder wins over elsewhere", "Plan", "a/", a_plan},
      {"name in two other folders is ambiguous", "Plan", "c/", ""},
      {"unique name anywhere", "Solo", "a/", solo},
      {"relative path", "../b/Plan", "a/", b_plan},
      {"rooted path with extension", "/c/Solo.md", "x/", solo},
      {"explicit path never falls back to the name", "c/Solo", "x/", ""},
      {"other file type", "pic.png", "c/", pic},
      {"missing", "Nope", "a/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = root_value("RETURN fn::wikilink_id(" + sql_text(c.target) + ", " + sql_text(c.context) + ");");
    // An unresolved link must come back as null, not as an empty text or an error.
    if (c.want.empty()) {
      EXPECT_TRUE(got.is_null()) << got.dump();
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// Follows one note through a first sync, an identical sync, an explicit reordering and the lookup
// of waiting notes. The steps share the same rows, so each depends on the ones before it.
TEST_F(LinksTest, SyncWritesOrderedEdgesAndReferenceKeysOnlyWhenTheyChange) {
  // The link functions are called in the writer's session because other principals are refused;
  // the results are read back as root.
  const auto& w = writer();
  const auto plan = put_note(*this, "a/", "Plan", "plan");
  const auto solo = put_note(*this, "c/", "Solo", "solo");
  const auto other = put_note(*this, "b/", "Other", "other");
  // Plan resolves in a/ and gets ordinal 0, Solo is found by its unique name in c/ and gets 1, and
  // Other is reached by path and gets 2. Later has no note, Note is the source itself, and the
  // second Plan repeats the first.
  const std::string body = "[[Plan]] [[Solo]] [[Later]] [x](../b/Other.md) [[Note]] [[Plan]]";
  const auto note = put_note(*this, "a/", "Note", body);

  as_value(w, "fn::sync_node_links(" + note + ", " + sql_text(body) + ", 'a/');");
  // The ordinal is selected along with the target because SurrealQL sorts on selected fields; the
  // trailing .out then keeps only the targets.
  const auto edges =
      root_value("RETURN (SELECT out, ordinal FROM repo_link WHERE in = " + note + " ORDER BY ordinal).out;");
  // Unresolved, self and repeated links are dropped; order is link order.
  EXPECT_EQ(edges, njson::array({plan, solo, other}));
  // Ordinals count the edges kept, not the links in the text, so dropped links leave no gaps.
  EXPECT_EQ(root_value("RETURN array::sort(SELECT VALUE ordinal FROM repo_link WHERE in = " + note + ");"),
            njson::array({0, 1, 2}));
  const auto keys =
      root_value("RETURN array::sort(SELECT VALUE key FROM repo_link_reference WHERE source = " + note + ");");
  // Keys cover unresolved and self links too. A bare name found in the note's own folder, like
  // Plan and Note, gives only a path key. Later and Solo are not in a/, so each gives the a/ path
  // it would have there plus a name key. The explicit path to Other gives only its path.
  EXPECT_EQ(keys, njson::parse(R"(["name:Later.md","name:Solo.md","path:a/Later.md","path:a/Note.md",
                                  "path:a/Plan.md","path:a/Solo.md","path:b/Other.md"])"));

  // The same body again rewrites nothing: the edge and reference rows keep
  // their ids.
  const auto edge_ids = root_value("RETURN array::sort(SELECT VALUE id FROM repo_link WHERE in = " + note + ");");
  const auto key_ids =
      root_value("RETURN array::sort(SELECT VALUE id FROM repo_link_reference WHERE source = " + note + ");");
  as_value(w, "fn::sync_node_links(" + note + ", " + sql_text(body) + ", 'a/');");
  EXPECT_EQ(root_value("RETURN array::sort(SELECT VALUE id FROM repo_link WHERE in = " + note + ");"), edge_ids);
  EXPECT_EQ(root_value("RETURN array::sort(SELECT VALUE id FROM repo_link_reference WHERE source = " + note + ");"),
            key_ids);

  // A new order is written with new ordinals.
  as_value(w, "fn::set_node_links(" + note + ", [" + other + ", " + plan + ", " + note + "]);");
  // The given list replaces the whole set: Solo is gone because it is not listed, and the note's
  // link to itself is dropped here as well.
  EXPECT_EQ(root_value("RETURN (SELECT out, ordinal FROM repo_link WHERE in = " + note + " ORDER BY ordinal).out;"),
            njson::array({other, plan}));

  // A note waiting for "Later" is found when Later.md appears anywhere.
  EXPECT_EQ(as_value(w, "RETURN fn::affected_link_sources('z/', 'Later', 'md', true);"), njson::array({note}));
  // With the last argument false the name key is not used. The note holds path:a/Later.md but no
  // path:z/Later.md, so a new file in z/ does not affect it while one in a/ does.
  EXPECT_EQ(as_value(w, "RETURN fn::affected_link_sources('z/', 'Later', 'md', false);"), njson::array());
  EXPECT_EQ(as_value(w, "RETURN fn::affected_link_sources('a/', 'Later', 'md', false);"), njson::array({note}));

  // NONE as the node does nothing.
  as_value(w, "fn::sync_node_links(NONE, '[[Plan]]', 'a/');");
}

// The keys are computed from the text passed in; neither stored note has to be synced first.
TEST_F(LinksTest, BareNameFoundInItsOwnFolderRecordsOnlyThePathKey) {
  put_note(*this, "a/", "Plan", "plan");
  put_note(*this, "b/", "Plan", "plan");
  // The bare Plan has a neighbour in a/, so no name key is recorded although b/ holds another
  // Plan. The rooted link ignores the 'a/' context and yields the b/ path.
  EXPECT_EQ(as_value(writer(), "RETURN fn::link_reference_keys('[[Plan]] [[/b/Plan]]', 'a/');"),
            njson::parse(R"(["path:a/Plan.md","path:b/Plan.md"])"));
  // Two notes share the name, so there is no single target for it outside a folder's context.
  EXPECT_TRUE(as_value(writer(), "RETURN fn::global_link_target('Plan', 'md');").is_null());
}

// The same call is made by three refused roles and then by the writer, so the refusals can be put
// down to the role and not to the arguments.
TEST_F(LinksTest, OnlyTheProjectionWriterMayWriteLinks) {
  const auto note = put_note(*this, "", "n", "[[m]]");
  put_note(*this, "", "m", "m");
  for (const Role role : {Role::kAdmin, Role::kPerson, Role::kAgent}) {
    SCOPED_TRACE(std::string(role_name(role)));
    // Uses as() because as_value() would throw on the very error this expects.
    const auto answer = as(principal(role), "fn::sync_node_links(" + note + ", '[[m]]', '');");
    EXPECT_NE(first_error(answer), "");
  }
  // The refused calls left no edge behind. It also shows that storing a note whose text holds a
  // link creates no edge by itself; that takes a sync.
  EXPECT_EQ(root_value("RETURN count(SELECT * FROM repo_link);"), 0);
  as_value(writer(), "fn::sync_node_links(" + note + ", '[[m]]', '');");
  EXPECT_EQ(root_value("RETURN count(SELECT * FROM repo_link);"), 1);
}

}  // namespace
}  // namespace kavro::test
