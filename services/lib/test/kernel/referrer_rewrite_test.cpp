// Re-spelling of links after moves: referrers of a moved file or folder, and
// the moved note's own path-shaped links. Files live on disk under the module
// root (the bucket's backend); the projection writer runs the rewrite, which
// updates the projection and queues the new texts for the watcher to write.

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

class ReferrerRewriteTest : public KernelTest {
 protected:
  // One file move, as the watcher pairs it.
  static njson file_move(std::string_view old_path, std::string_view old_name, std::string_view old_ext,
                         std::string_view dir, std::string_view name, std::string_view ext) {
    return {{"old_path", old_path}, {"old_name", old_name}, {"old_extension", old_ext},
            {"dir", dir},           {"name", name},         {"extension", ext}};
  }
  void rewrite(const njson& files, const njson& dirs = njson::array(), bool incremental = false) {
    const njson moves{{"files", files}, {"dirs", dirs}, {"incremental", incremental}};
    as_value(writer(), "fn::rewrite_git_move_referrers(" + moves.dump() + ");");
  }
  // The text a note will have: the queued rewrite, or the file as it is.
  std::string text_of(const std::string& path) {
    const auto queued =
        root_value("RETURN (SELECT VALUE text FROM repo_note_rewrite WHERE path = " + sql_text(path) + ")[0];");
    return queued.is_string() ? queued.get<std::string>() : file_text(*this, path);
  }
  // Builds a note's link references and edges, as the watcher's write does.
  void linked(const std::string& id, std::string_view dir) {
    root_value("fn::sync_node_links(" + id + ", fn::projected_note_text(" + id + "), " + sql_text(dir) + ", NONE);");
  }
  njson row(const std::string& id) {
    return root_value("SELECT body, body_len, content_sha256, embedding_body, properties FROM ONLY " + body_row(id) +
                      ";");
  }
};

TEST_F(ReferrerRewriteTest, PathHelpers) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases{
      {R"(fn::relative_link_target("a/b/", "a/c/d.md"))", "../c/d.md"},
      {R"(fn::relative_link_target("", "x/y.md"))", "x/y.md"},
      {R"(fn::relative_link_target("a/", "a/y.md"))", "y.md"},
      {R"(fn::relative_link_target("a/b/", "a/b"))", ""},
      {R"(fn::relative_link_prefix("a/", "a/new"))", "new/"},
      {R"(fn::relative_link_prefix("x/", "a/new"))", "../a/new/"},
      {R"(fn::link_target_without_default_extension("a/b.md", "md"))", "a/b"},
      {R"(fn::link_target_without_default_extension("a/b.md", "txt"))", "a/b.md"},
      {R"(fn::markdown_link_escape_path("Old Plan.md"))", "Old%20Plan.md"},
  };
  for (const auto& [expr, want] : cases) {
    SCOPED_TRACE(std::string(expr));
    EXPECT_EQ(root_value("RETURN " + std::string(expr) + ";"), want);
  }
  EXPECT_EQ(root_value(R"(RETURN fn::rewrite_link_target_in_body("[[x]] [[x|X]] [l](x.md) [[x#h]] [m](x) [[xy]]",
                                                                 "x", "y", "y.md");)"),
            "[[y]] [[y|X]] [l](x.md) [[x#h]] [m](y.md) [[xy]]");
}

TEST_F(ReferrerRewriteTest, MoveRespellsReferrersFromTheirOwnFolder) {
  put_note(*this, "archive/", "Old Plan", "plan");
  const auto root_note = put_note(*this, "", "root", "[[notes/Old Plan]] and [p](notes/Old%20Plan.md)\n");
  const auto deep = put_note(*this, "deep/x/", "far",
                             "[s](../../notes/Old%20Plan.md) [[../../notes/Old Plan]] [[/notes/Old Plan.md]]");
  const auto inside = put_note(*this, "notes/", "inside", "[[Old Plan]] and [q](Old%20Plan.md)");
  // Put an embedding on the referrer: a rewrite must clear it.
  root("UPDATE " + body_row(root_note) + " SET embedding_body = array::concat([0.1], array::repeat(0.5, 767));");

  rewrite(njson::array({file_move("notes/Old Plan.md", "Old Plan", "md", "archive/", "Old Plan", "md")}));

  EXPECT_EQ(text_of("root.md"), "[[archive/Old Plan]] and [p](archive/Old%20Plan.md)\n");
  EXPECT_EQ(text_of("deep/x/far.md"),
            "[s](../../archive/Old%20Plan.md) [[../../archive/Old Plan]] [[/archive/Old Plan.md]]");
  // The bare name still reaches the only "Old Plan" and stays bare.
  EXPECT_EQ(text_of("notes/inside.md"), "[[Old Plan]] and [q](../archive/Old%20Plan.md)");

  const auto projected = row(root_note);
  EXPECT_EQ(projected["body"], "[[archive/Old Plan]] and [p](archive/Old%20Plan.md)\n");
  EXPECT_EQ(projected["body_len"], 52);
  EXPECT_EQ(
      projected["content_sha256"],
      root_value("RETURN crypto::sha256(" + sql_text("[[archive/Old Plan]] and [p](archive/Old%20Plan.md)\n") + ");"));
  EXPECT_FALSE(projected.contains("embedding_body") && !projected["embedding_body"].is_null());
  EXPECT_EQ(row(deep)["body"], text_of("deep/x/far.md"));
  EXPECT_EQ(row(inside)["body"], text_of("notes/inside.md"));
}

TEST_F(ReferrerRewriteTest, RenameInOneFolder) {
  put_note(*this, "a/", "y", "renamed");
  put_note(*this, "a/", "r", "[[x]] [[x|X]] [l](x.md) [[x#h]]");
  rewrite(njson::array({file_move("a/x.md", "x", "md", "a/", "y", "md")}));
  EXPECT_EQ(text_of("a/r.md"), "[[y]] [[y|X]] [l](y.md) [[x#h]]");
}

// The fault this guards against: replacing link spellings wherever they occur
// as text re-points links that reached other files.
TEST_F(ReferrerRewriteTest, LinksThatDidNotReachTheMovedFileKeepTheirBytes) {
  put_note(*this, "archive/", "Plan", "moved plan");
  put_note(*this, "other/", "Plan", "another plan");
  struct Note {
    std::string_view dir, name, text;
  };
  const std::vector<Note> untouched{
      // A sibling named like the moved file: bare and relative links reach it.
      {"other/", "sibling", "[[Plan]] and [r](Plan.md) and [[Plan|p]]"},
      // The old path only as a part of a longer path.
      {"", "longer", "[[archive/notes/Plan]] [x](archive/notes/Plan.md) [[notes/Planning]] [[notes/Plan B]]"},
      // An explicit path is relative to the note: from x/ it names x/notes/Plan.md.
      {"x/", "relative", "[[notes/Plan]] [y](notes/Plan.md)"},
      // The old path as plain text, not a link.
      {"", "prose", "We moved notes/Plan.md last week; see (notes/Plan.md)."},
  };
  for (const auto& n : untouched) put_note(*this, n.dir, n.name, n.text);
  const auto real = put_note(*this, "", "real", "[[notes/Plan]]");

  for (const bool incremental : {false, true}) {
    SCOPED_TRACE(incremental ? "incremental" : "full search");
    if (incremental) {
      // Reference keys as the projection records them, for every note.
      for (const auto& n : untouched) {
        const auto id = root_value("SELECT VALUE id FROM ONLY repo_node WHERE dir = " + sql_text(n.dir) +
                                   " AND name = " + sql_text(n.name) + " LIMIT 1;");
        as_value(writer(), "fn::sync_node_links(" + id.get<std::string>() + ", " + sql_text(n.text) + ", " +
                               sql_text(n.dir) + ");");
      }
    }
    rewrite(njson::array({file_move("notes/Plan.md", "Plan", "md", "archive/", "Plan", "md")}), njson::array(),
            incremental);
    for (const auto& n : untouched) {
      SCOPED_TRACE(std::string(n.dir) + std::string(n.name));
      EXPECT_EQ(text_of(std::string(n.dir) + std::string(n.name) + ".md"), n.text);
    }
  }
  EXPECT_EQ(text_of("real.md"), "[[archive/Plan]]");
  EXPECT_EQ(row(real)["body"], "[[archive/Plan]]");
}

// A note that links to two files moved together is rewritten once for each;
// the watcher writes the queued text only while the file still has the queued
// digest, so the queue keeps the digest of the file as it is on disk, not of
// the first rewrite's text.
TEST_F(ReferrerRewriteTest, ANoteLinkingTwoMovedFilesIsQueuedAgainstTheFileOnDisk) {
  put_note(*this, "archive/", "a", "first");
  put_note(*this, "archive/", "b", "second");
  const std::string before = "[[notes/a]] and [b](notes/b.md)\n";
  const auto referrer = put_note(*this, "", "root", before);

  rewrite(njson::array({file_move("notes/a.md", "a", "md", "archive/", "a", "md"),
                        file_move("notes/b.md", "b", "md", "archive/", "b", "md")}));

  const auto queued = root_value("SELECT path, sha256, text FROM repo_note_rewrite;");
  ASSERT_EQ(queued.size(), 1U) << queued.dump();
  EXPECT_EQ(queued[0]["path"], "root.md");
  EXPECT_EQ(queued[0]["text"], "[[archive/a]] and [b](archive/b.md)\n");
  EXPECT_EQ(queued[0]["sha256"], root_value("RETURN crypto::sha256(" + sql_text(file_text(*this, "root.md")) + ");"));
  EXPECT_EQ(file_text(*this, "root.md"), before);
  EXPECT_EQ(row(referrer)["body"], queued[0]["text"]);
}

TEST_F(ReferrerRewriteTest, BareNameThatWouldBecomeAmbiguousIsSpelledAsAPath) {
  put_note(*this, "archive/", "Plan", "moved");
  put_note(*this, "other/", "Plan", "other");
  put_note(*this, "notes/", "inside", "[[Plan]]");
  rewrite(njson::array({file_move("notes/Plan.md", "Plan", "md", "archive/", "Plan", "md")}));
  EXPECT_EQ(text_of("notes/inside.md"), "[[../archive/Plan]]");
}

TEST_F(ReferrerRewriteTest, FolderMoveRespellsOnlyLinksIntoTheFolder) {
  put_note(*this, "manual/", "a", "doc a");
  // The referrers as the watcher leaves them, with their link references:
  // a folder's referrers are found through those.
  linked(put_note(*this, "", "root", "[[docs/a]] [d](docs/a.md) [[docsx/a]]"), "");
  linked(put_note(*this, "z/", "sub", "[[docs/a]] [[../docs/a]]"), "z/");
  linked(put_note(*this, "y/", "quoted", "`docs/a` and [[docs.a]]"), "y/");
  rewrite(njson::array(), njson::array({{{"old_path", "docs"}, {"path", "manual"}}}));
  EXPECT_EQ(text_of("root.md"), "[[manual/a]] [d](manual/a.md) [[docsx/a]]");
  // From z/, "docs/a" names z/docs/a.md and stays.
  EXPECT_EQ(text_of("z/sub.md"), "[[docs/a]] [[../manual/a]]");
  EXPECT_EQ(text_of("y/quoted.md"), "`docs/a` and [[docs.a]]");
}

TEST_F(ReferrerRewriteTest, MovedNoteRebasesItsPathShapedLinks) {
  put_note(*this, "b/sub/", "n", "[t](../c/d.md) [[sibling]] [[../c/e]] [w](./w.md)");
  rewrite(njson::array({file_move("a/n.md", "n", "md", "b/sub", "n", "md")}));
  EXPECT_EQ(text_of("b/sub/n.md"), "[t](../../c/d.md) [[sibling]] [[../../c/e]] [w](../../a/w.md)");

  // The same relative spelling from the new folder changes nothing.
  put_note(*this, "b/", "m", "[t](../c/d.md)");
  rewrite(njson::array({file_move("a/m.md", "m", "md", "b/", "m", "md")}));
  EXPECT_EQ(text_of("b/m.md"), "[t](../c/d.md)");
}

TEST_F(ReferrerRewriteTest, EmptyOrNoOpMovesChangeNothing) {
  const std::string text = "[[x]] [l](x.md)";
  put_note(*this, "a/", "r", text);
  rewrite(njson::array({file_move("a/x.md", "x", "md", "a/", "x", "md"), file_move("", "x", "md", "a/", "y", "md")}));
  rewrite(njson::array());
  EXPECT_EQ(text_of("a/r.md"), text);
}

TEST_F(ReferrerRewriteTest, PeopleCannotRunTheRewrite) {
  put_note(*this, "", "root", "[[notes/a]]");
  const njson moves{{"files", njson::array({{{"old_path", "notes/a.md"},
                                             {"old_name", "a"},
                                             {"old_extension", "md"},
                                             {"dir", "b/"},
                                             {"name", "a"},
                                             {"extension", "md"}}})},
                    {"dirs", njson::array()},
                    {"incremental", false}};
  const auto answer = as(person(), "fn::rewrite_git_move_referrers(" + moves.dump() + ");");
  EXPECT_NE(first_error(answer), "");
  EXPECT_EQ(text_of("root.md"), "[[notes/a]]");
}

}  // namespace
}  // namespace kavro::test
