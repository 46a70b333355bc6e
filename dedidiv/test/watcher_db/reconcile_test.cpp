#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fs/dir_fd.hpp"
#include "git_snapshot/git_command_root.hpp"
#include "module_repo/reconcile_module_repo.hpp"
#include "password_hash.hpp"
#include "reconcile_fixture.hpp"
#include "run_awaitable.hpp"
#include "service_process.hpp"
#include "session/service_admission.hpp"
#include "watcher_world.hpp"

namespace kavro::module_repo {
namespace {

namespace stdfs = std::filesystem;
using test::expect_ok;
using test::root_sql;
using test::run;

const std::string kOtherTree(40, 'e');

TEST(ReconcileDbTest, FullAndIncrementalPassesFollowEditsMovesAndDeletes) {
  Fixture f("passes");
  write(f.files / "docs" / "a.md", "# A\nsee [[b]]\n");
  write(f.files / "docs" / "b.md", "bee\n");
  write(f.files / "top.txt", "top\n");
  write(f.files / "img.png", std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10));
  write(f.files / ".kavro" / "state.json", "{}");  // module state is never projected
  write(f.files / "README.md", "Read me\n");
  auto done = f.reconcile(std::nullopt);
  ASSERT_TRUE(done) << done.error().display();
  auto rows = f.rows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(body(rows, "README.md"), "Read me\n");
  EXPECT_EQ(body(rows, "docs/a.md"), "# A\nsee [[b]]\n");
  EXPECT_EQ(body(rows, "top.txt"), "top\n");
  EXPECT_EQ(body(rows, "img.png"), "NONE");
  const auto first_tree = f.tree();
  EXPECT_EQ(first_tree.size(), 40u);
  const auto b_id = f.id_of("docs/b.md");

  // A pass with nothing changed still acknowledges the capture.
  done = f.reconcile(std::nullopt);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(f.rows(), rows);
  EXPECT_EQ(f.tree(), first_tree);

  // echo x > docs/n.md; mv docs notes; rm notes/a.md, as file events report it.
  write(f.files / "docs" / "n.md", "x\n");
  stdfs::rename(f.files / "docs", f.files / "notes");
  stdfs::remove(f.files / "notes" / "a.md");
  write(f.files / "scan.pdf", "%PDF-1.4\n\xff\xfe");  // noted for conversion
  write(f.files / "README.md", "Read me again\n");
  expect_ok(root_sql(f.world->module, "UPSERT ai_settings:current SET conversion_automatic = true;"));
  done = f.reconcile(std::vector<std::string>{"docs", "docs/n.md", "notes", "notes/a.md", "scan.pdf", "README.md"});
  ASSERT_TRUE(done) << done.error().display();
  // Noted in the write's own transaction: a note (or the request promoted
  // from it) exists as soon as the write does.
  EXPECT_EQ(
      expect_ok(root_sql(f.world->module, R"(RETURN count(SELECT id FROM conversion_eligibility WHERE path = 'scan.pdf')
      + count(SELECT id FROM conversion_request WHERE path = 'scan.pdf');)"))
          .back(),
      1);
  rows = f.rows();
  EXPECT_EQ(body(rows, "scan.pdf"), "NONE");
  EXPECT_EQ(body(rows, "README.md"), "Read me again\n");
  rows.erase("scan.pdf");
  rows.erase("README.md");
  EXPECT_FALSE(rows.contains("docs/a.md"));
  EXPECT_FALSE(rows.contains("docs/b.md"));
  EXPECT_FALSE(rows.contains("notes/a.md"));
  EXPECT_EQ(f.id_of("notes/b.md"), b_id);
  EXPECT_EQ(body(rows, "notes/n.md"), "x\n");
  EXPECT_EQ(rows.size(), 4u);

  // A folder renamed on its own, then a full pass: every record under it
  // keeps its id; an edit and a deletion in the same pass.
  // A row that lost its body gets it back from its file in a full pass.
  expect_ok(root_sql(f.world->module, "UPDATE repo_node_body SET body = NONE WHERE name = 'b';"));
  done = f.reconcile(std::nullopt);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(body(f.rows(), "notes/b.md"), "bee\n");

  const auto n_id = f.id_of("notes/n.md");
  stdfs::rename(f.files / "notes", f.files / "papers");
  write(f.files / "top.txt", "top, edited\n");
  stdfs::remove(f.files / "img.png");
  done = f.reconcile(std::nullopt);
  ASSERT_TRUE(done) << done.error().display();
  rows = f.rows();
  EXPECT_EQ(f.id_of("papers/b.md"), b_id);
  EXPECT_EQ(f.id_of("papers/n.md"), n_id);
  EXPECT_EQ(body(rows, "top.txt"), "top, edited\n");
  EXPECT_FALSE(rows.contains("img.png"));
  EXPECT_EQ(rows.size(), 5u);

  // The private store lost the acknowledged tree (the module folder was
  // replaced): the pass captures anew, deletes what is gone, adds what is
  // new, and moved files become new records.
  stdfs::remove_all(f.files / ".kavro" / "dedidiv-git");
  stdfs::remove(f.files / "top.txt");
  stdfs::rename(f.files / "papers" / "n.md", f.files / "n.md");
  done = f.reconcile(std::vector<std::string>{"top.txt", "papers/n.md", "n.md"});
  ASSERT_TRUE(done) << done.error().display();
  rows = f.rows();
  EXPECT_FALSE(rows.contains("top.txt"));
  EXPECT_EQ(body(rows, "n.md"), "x\n");
  EXPECT_NE(f.id_of("n.md"), n_id);
  EXPECT_EQ(f.id_of("papers/b.md"), b_id);
  EXPECT_EQ(rows.size(), 4u);
}

TEST(ReconcileDbTest, ConcurrentChangeBetweenCaptureAndApplyIsRefusedWithNothingWritten) {
  Fixture f("concurrent");
  write(f.files / "a.md", "a\n");
  ASSERT_TRUE(f.reconcile(std::nullopt));
  const auto before = f.rows();
  write(f.files / "b.md", "b\n");

  // Another writer acknowledges a tree while the capture runs.
  const std::string acknowledge =
      "UPSERT repo_reconciliation:membership SET git_tree = '" + kOtherTree + "' RETURN NONE;";
  const test::TestDatabase where = f.world->module;
  ReconcileObserver racing{[&]() -> Step<void> {
    expect_ok(root_sql(where, acknowledge));
    co_return std::expected<void, StepError>{};
  }};
  struct Case {
    std::string_view name;
    PathList paths;
    std::string error;
  };
  const std::vector<Case> cases = {
      // Observed before the capture: the write itself finds the projection changed.
      {"full pass", std::nullopt, "apply exact module file membership: module projection changed during snapshot"},
      // Observed after the capture: the pass sees the tree moved.
      {"incremental pass", std::vector<std::string>{"b.md"}, "projection changed during Git capture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tree = f.tree();
    auto done = f.reconcile(c.paths, racing);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().display(), c.error);
    // Lost to another writer: a race, not the watcher's fault.
    EXPECT_EQ(done.error().kind(), StepKind::kRaced);
    EXPECT_EQ(f.rows(), before);
    EXPECT_EQ(f.tree(), kOtherTree);
    // Put the acknowledged tree back for the next case.
    expect_ok(root_sql(where, "UPSERT repo_reconciliation:membership SET git_tree = '" + tree + "' RETURN NONE;"));
  }
}

// A file edited again after the capture, in a full and in an incremental
// pass: the file on disk no longer has the captured digest, so the pass
// lands the bytes it captured (from its store) with the rest of the pass,
// and the next pass the edit.
TEST(ReconcileDbTest, AFileEditedAfterTheCaptureLandsAsCapturedAndItsEditWithTheNextPass) {
  Fixture f("editlate");
  write(f.files / "a.md", "a\n");
  ASSERT_TRUE(f.reconcile(std::nullopt));
  struct Edit {
    std::string_view name;
    PathList paths;
  };
  const std::vector<Edit> edits = {{"full pass", std::nullopt},
                                   {"incremental pass", std::vector<std::string>{"b.md", "c.md"}}};
  int round = 0;
  for (const auto& e : edits) {
    SCOPED_TRACE(e.name);
    const std::string captured = "b, captured " + std::to_string(round) + "\n";
    const std::string edited = "b, edited after the capture " + std::to_string(round) + "\n";
    const std::string other = "c " + std::to_string(round++) + "\n";
    write(f.files / "b.md", captured);
    write(f.files / "c.md", other);
    ReconcileObserver editing{[&]() -> Step<void> {
      write(f.files / "b.md", edited);
      co_return std::expected<void, StepError>{};
    }};
    auto done = f.reconcile(e.paths, editing);
    ASSERT_TRUE(done) << done.error().display();
    auto rows = f.rows();
    EXPECT_EQ(body(rows, "b.md"), captured);
    EXPECT_EQ(body(rows, "c.md"), other);
    EXPECT_EQ(body(rows, "a.md"), "a\n");
    ASSERT_TRUE(f.reconcile(std::vector<std::string>{"b.md"}));
    EXPECT_EQ(body(f.rows(), "b.md"), edited);
  }
}

// The database's file bucket follows symbolic links; each pass records the
// links of the tree so that the bucket functions refuse every key under one,
// and forgets the links that are gone from where it looked.
TEST(ReconcileDbTest, PassesRecordTheLinksOfTheTreeAndForgetTheGoneOnes) {
  Fixture f("links");
  expect_ok(root_sql(f.world->module,
                     "CREATE user:person SET email = 'person@example.com', kind = 'person', is_admin = false, "
                     "enabled = true, home_key = 'person', password_hash = " +
                         test::quick_password_hash_sql("person-password") + ";"));
  const auto token =
      test::record_signin(f.world->module, "user", {{"email", "person@example.com"}, {"password", "person-password"}});
  ASSERT_TRUE(token);
  const auto member = [&](std::string_view sql) { return test::token_sql(f.world->module, *token, sql).body.dump(); };
  const std::string read = "RETURN fn::bucket_text(type::file('repo', 'users/person/state/secret.txt'));";
  const std::string write_through =
      "RETURN fn::bucket_put_text(type::file('repo', 'users/person/state/new.txt'), 'x');";
  const std::string refused = "You don't have permission";

  write(f.files / ".kavro" / "secret.txt", "database password");
  write(f.files / "docs" / "a.md", "a\n");
  stdfs::create_directory_symlink(f.files / ".kavro", f.files / "users" / "person" / "state");
  stdfs::create_symlink("a.md", f.files / "docs" / "b.md");
  // Until a pass records it, the bucket follows the link.
  EXPECT_NE(member(read).find("database password"), std::string::npos) << member(read);
  ASSERT_TRUE(f.reconcile(std::nullopt));
  EXPECT_EQ(f.links(), (std::set<std::string>{"docs/b.md", "users/person/state"}));
  for (const auto& sql : {read, write_through}) {
    SCOPED_TRACE(sql);
    EXPECT_NE(member(sql).find(refused), std::string::npos) << member(sql);
    EXPECT_EQ(member(sql).find("database password"), std::string::npos);
  }
  EXPECT_NE(root_sql(f.world->module, read).dump().find("This file lies under a symbolic link of the module tree"),
            std::string::npos);
  EXPECT_FALSE(stdfs::exists(f.files / ".kavro" / "new.txt"));
  // The link's own file is not projected either.
  EXPECT_FALSE(f.rows().contains("docs/b.md"));

  // An event pass over the removed link forgets it and nothing else; the
  // member's folder is theirs again.
  stdfs::remove(f.files / "users" / "person" / "state");
  ASSERT_TRUE(f.reconcile(std::vector<std::string>{"users/person/state"}));
  EXPECT_EQ(f.links(), (std::set<std::string>{"docs/b.md"}));
  EXPECT_EQ(member(write_through).find(refused), std::string::npos);
  EXPECT_TRUE(stdfs::is_regular_file(f.files / "users" / "person" / "state" / "new.txt"));

  // A link gone outside any dirty path is forgotten by the next full pass.
  stdfs::remove(f.files / "docs" / "b.md");
  ASSERT_TRUE(f.reconcile(std::vector<std::string>{"users/person/state"}));
  EXPECT_EQ(f.links(), (std::set<std::string>{"docs/b.md"}));
  ASSERT_TRUE(f.reconcile(std::nullopt));
  EXPECT_EQ(f.links(), std::set<std::string>{});
}

// The engine's file bucket lower-cases keys, so a pass never reads or
// writes through it: each path gets its own text, capitals (ASCII or not)
// beside a lower-case sibling included, and a move's rewrite of link text
// lands in the note that links, not in its sibling.
TEST(ReconcileDbTest, PathsWithCapitalsGetTheirOwnTextAndRewrites) {
  Fixture f("capitals");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"\xC3\x9C"
       "ber/notes.md",
       "upper umlaut [[/Notes/A]]\n"},  // "Über"
      {"\xC3\xBC"
       "ber/notes.md",
       "lower umlaut [[/Notes/A]]\n"},  // "über"
      {"Notes/A.md", "upper ascii\n"},
      {"notes/a.md", "lower ascii\n"},
  };
  for (const auto& [path, text] : files) write(f.files / path, text);
  ASSERT_TRUE(f.reconcile(std::nullopt));
  auto rows = f.rows();
  for (const auto& [path, text] : files) {
    SCOPED_TRACE(path);
    EXPECT_EQ(body(rows, path), text);
  }

  // Edited, then an event pass over exactly those paths.
  std::vector<std::string> paths;
  for (const auto& [path, text] : files) {
    write(f.files / path, text + "edited\n");
    paths.push_back(path);
  }
  auto done = f.reconcile(paths);
  ASSERT_TRUE(done) << done.error().display();
  rows = f.rows();
  for (const auto& [path, text] : files) {
    SCOPED_TRACE(path);
    EXPECT_EQ(body(rows, path), text + "edited\n");
  }

  // Notes/A.md becomes Notes/B.md: the notes that link to it are rewritten
  // on disk and in the projection; the lower-case siblings keep their bytes.
  stdfs::rename(f.files / "Notes" / "A.md", f.files / "Notes" / "B.md");
  done = f.reconcile(std::vector<std::string>{"Notes/A.md", "Notes/B.md"});
  ASSERT_TRUE(done) << done.error().display();
  const auto read = [&](const std::string& path) {
    std::ifstream in(f.files / path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  rows = f.rows();
  EXPECT_EQ(read(files[0].first), "upper umlaut [[/Notes/B]]\nedited\n");
  EXPECT_EQ(read(files[1].first), "lower umlaut [[/Notes/B]]\nedited\n");
  EXPECT_EQ(body(rows, files[0].first), "upper umlaut [[/Notes/B]]\nedited\n");
  EXPECT_EQ(read("notes/a.md"), "lower ascii\nedited\n");
  EXPECT_EQ(body(rows, "notes/a.md"), "lower ascii\nedited\n");
  // The next pass finds disk and projection alike.
  done = f.reconcile(std::nullopt);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(f.rows(), rows);
}

// A linked note moves, alone or while the note that links to it is edited,
// and one event pass sees it all: the edit is projected, then its link text
// and its edge follow the move, on disk and in the projection. The edges
// hold from the first pass on, though every row is made in its write.
TEST(ReconcileDbTest, AMoveAndAnEditOfItsReferrerInOnePass) {
  struct Case {
    const char* name;
    std::string edited;  // what the referrer becomes beside the move; empty: left alone
    std::string after;
  };
  const std::vector<Case> cases{
      {"the move alone", "", "see [[/tgt/y]]\n"},
      {"the referrer edited too", "see [[/tgt/x]]\nedited\n", "see [[/tgt/y]]\nedited\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("move-edit-" + std::to_string(n++));
    write(f.files / "tgt/x.md", "target\n");
    write(f.files / "ref/r.md", "see [[/tgt/x]]\n");
    auto first = f.reconcile(std::nullopt);
    ASSERT_TRUE(first) << first.error().display();
    const auto edges = [&] {
      return expect_ok(root_sql(f.world->module,
                                "SELECT VALUE fn::grant_path(out.dir, out.name, out.file_type) FROM repo_link;"))
          .back();
    };
    EXPECT_EQ(edges(), nlohmann::json::array({"tgt/x.md"}));

    stdfs::rename(f.files / "tgt/x.md", f.files / "tgt/y.md");
    std::vector<std::string> paths{"tgt/x.md", "tgt/y.md"};
    if (!c.edited.empty()) {
      write(f.files / "ref/r.md", c.edited);
      paths.emplace_back("ref/r.md");
    }
    auto done = f.reconcile(paths);
    ASSERT_TRUE(done) << done.error().display();
    std::ifstream in(f.files / "ref/r.md", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.after);
    const auto rows = f.rows();
    EXPECT_EQ(body(rows, "ref/r.md"), c.after);
    EXPECT_EQ(rows.count("tgt/x.md"), 0U);
    EXPECT_EQ(edges(), nlohmann::json::array({"tgt/y.md"}));
    // The write's notes of the rows it wrote are gone with it.
    EXPECT_EQ(expect_ok(root_sql(f.world->module, "RETURN count(SELECT id FROM repo_pass_node);")).back(), 0);
    // The next pass finds disk and projection alike.
    done = f.reconcile(std::nullopt);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(f.rows(), rows);
    EXPECT_EQ(edges(), nlohmann::json::array({"tgt/y.md"}));
  }
}

// A note linking two files that move in one step is rewritten once for each
// of them within the pass; the file on disk takes both new links, and the
// next pass finds disk and projection alike.
TEST(ReconcileDbTest, ANoteLinkingTwoFilesMovedTogetherTakesBothNewLinks) {
  struct Case {
    const char* name;
    std::string from, to;  // folders: the two files move from one to the other
    bool whole_folder;     // the folder itself is renamed, rather than its files moved
    bool full_pass;        // a full pass, rather than one over the paths that changed
  };
  const std::vector<Case> cases{
      {"two files moved to another folder", "tgt", "arch", false, false},
      {"the same, seen by a full pass", "tgt", "arch", false, true},
      {"their folder renamed", "tgt", "arch", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("two-moved-" + std::to_string(n++));
    const std::string tail = " is long enough for git to pair it with its new place after the move.\n";
    write(f.files / c.from / "x.md", "x" + tail);
    write(f.files / c.from / "z.md", "z" + tail);
    if (!c.whole_folder) write(f.files / c.to / "keep.md", "keep\n");
    const std::string before = "see [[/" + c.from + "/x]] and [z](../" + c.from + "/z.md)\n";
    write(f.files / "ref/r.md", before);
    auto first = f.reconcile(std::nullopt);
    ASSERT_TRUE(first) << first.error().display();

    std::vector<std::string> paths;
    if (c.whole_folder) {
      stdfs::rename(f.files / c.from, f.files / c.to);
    } else {
      for (const char* leaf : {"x.md", "z.md"}) stdfs::rename(f.files / c.from / leaf, f.files / c.to / leaf);
    }
    for (const auto& folder : {c.from, c.to}) {
      for (const char* leaf : {"x.md", "z.md"}) paths.push_back(folder + "/" + leaf);
    }
    auto done = f.reconcile(c.full_pass ? PathList(std::nullopt) : PathList(paths));
    ASSERT_TRUE(done) << done.error().display();
    const std::string after = "see [[/" + c.to + "/x]] and [z](../" + c.to + "/z.md)\n";
    std::ifstream in(f.files / "ref/r.md", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), after);
    const auto rows = f.rows();
    EXPECT_EQ(body(rows, "ref/r.md"), after);
    EXPECT_EQ(f.edges_of("ref/r.md"), nlohmann::json::array({c.to + "/x.md", c.to + "/z.md"}));
    done = f.reconcile(std::nullopt);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(f.rows(), rows);
  }
}

// A note holding links relative to its folder moves to another folder: the
// pass re-spells those links from the new folder, on disk and in the
// projection, so each still reaches the file it reached; a bare name stays.
TEST(ReconcileDbTest, AMovedNoteKeepsWhereItsRelativeLinksPoint) {
  Fixture f("moved-outgoing");
  const std::string tail = "A guide long enough for git to pair it with its new place after the move.\n";
  write(f.files / "docs/guide.md", "[t](../ref/t.md) [[../ref/u]] [s](./s.md) [[ref/u]] [[sib]]\n" + tail);
  write(f.files / "docs/s.md", "s\n");
  write(f.files / "docs/ref/u.md", "inner u\n");
  write(f.files / "docs/sib.md", "sib\n");
  write(f.files / "ref/t.md", "t\n");
  write(f.files / "ref/u.md", "u\n");
  auto done = f.reconcile(std::nullopt);
  ASSERT_TRUE(done) << done.error().display();
  const auto guide_id = f.id_of("docs/guide.md");
  const auto before = f.edges_of("docs/guide.md");
  EXPECT_EQ(before, nlohmann::json::array({"ref/t.md", "ref/u.md", "docs/s.md", "docs/ref/u.md", "docs/sib.md"}));

  stdfs::create_directories(f.files / "archive/deep");
  stdfs::rename(f.files / "docs/guide.md", f.files / "archive/deep/guide.md");
  done = f.reconcile(std::vector<std::string>{"docs/guide.md", "archive/deep/guide.md"});
  ASSERT_TRUE(done) << done.error().display();
  const std::string after =
      "[t](../../ref/t.md) [[../../ref/u]] [s](../../docs/s.md) [[../../docs/ref/u]] [[sib]]\n" + tail;
  std::ifstream in(f.files / "archive/deep/guide.md", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), after);
  auto rows = f.rows();
  EXPECT_EQ(f.id_of("archive/deep/guide.md"), guide_id);
  EXPECT_EQ(body(rows, "archive/deep/guide.md"), after);
  EXPECT_EQ(f.edges_of("archive/deep/guide.md"), before);
  // The next pass finds disk and projection alike.
  done = f.reconcile(std::nullopt);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(f.rows(), rows);
  EXPECT_EQ(f.edges_of("archive/deep/guide.md"), before);
}

// One batch carries a bounded amount of text: the texts beyond it follow
// in further batches of the same pass.
TEST(ReconcileDbTest, TextsBeyondOneWriteFollowInFurtherBatches) {
  Fixture f("bodies");
  const std::size_t size = kSentBodiesPerBatch / 2 + 1;
  for (char c : std::string("abc")) write(f.files / (std::string(1, c) + ".txt"), std::string(size, c));
  auto done = f.reconcile(std::nullopt);
  ASSERT_TRUE(done) << done.error().display();
  const auto rows = f.rows();
  for (char c : std::string("abc")) {
    SCOPED_TRACE(c);
    EXPECT_EQ(body(rows, std::string(1, c) + ".txt"), std::string(size, c));
  }
}

// A pass over more files than one batch holds, cut short after its second
// batch as a crash would: the move and the deletion wait for the last batch
// with the tree's acknowledgement, and the next pass skips the rows that
// landed, writes the rest once and resolves links to notes that arrived in
// later batches. Each batch runs in a session opened anew, as a pass longer
// than a session's grant does.
TEST(ReconcileDbTest, APassInBatchesResumesAfterACrashBetweenThem) {
  Fixture f("batches");
  write(f.files / "a.md", "# A\nsee [[g]]\n");
  write(f.files / "moved.md", "A note that is renamed later on, long enough for git to pair it.\n");
  write(f.files / "gone.md", "Whatever this said is deleted before the second pass.\n");
  ASSERT_TRUE(f.reconcile(std::nullopt));
  const auto moved_id = f.id_of("moved.md");
  const auto a_id = f.id_of("a.md");
  const auto prior = f.tree();

  stdfs::rename(f.files / "moved.md", f.files / "renamed.md");
  stdfs::remove(f.files / "gone.md");
  write(f.files / "b.md", "b links on: [[g]]\n");
  for (char c : std::string("cdefg")) write(f.files / (std::string(1, c) + ".md"), std::string("note ") + c + "\n");

  const auto count = [&f] {
    return expect_ok(root_sql(f.world->module, "RETURN count(SELECT id FROM repo_node);")).back();
  };
  const auto linked = [&f](const std::string& id) {
    return expect_ok(root_sql(f.world->module, "SELECT VALUE out.name FROM repo_link WHERE in = " + id + ";"))
        .back()
        .get<std::vector<std::string>>();
  };
  // Between batches the move and the deletion are still to come.
  const auto before_the_end = [&](std::vector<std::size_t>& seen, std::optional<std::size_t> crash_after) {
    ReconcileObserver observer;
    observer.files_per_batch = 2;
    observer.batches_per_request = 1;
    // Each batch in a session of its own, as in a pass that outlasts one.
    observer.renew_session_after = std::chrono::seconds(0);
    observer.after_batch = [&f, &seen, crash_after, moved_id, prior](std::size_t batch) -> Step<void> {
      seen.push_back(batch);
      const auto rows = f.rows();
      EXPECT_EQ(f.id_of("moved.md"), moved_id);
      EXPECT_FALSE(rows.contains("renamed.md"));
      EXPECT_TRUE(rows.contains("gone.md"));
      EXPECT_EQ(f.tree(), prior);
      if (crash_after == batch) co_return std::unexpected(StepError::text("the watcher stopped here"));
      co_return std::expected<void, StepError>{};
    };
    return observer;
  };

  std::vector<std::size_t> seen;
  auto done = f.reconcile(std::nullopt, before_the_end(seen, 1));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(), "the watcher stopped here");
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1}));
  auto rows = f.rows();
  for (const auto* path : {"b.md", "c.md", "d.md", "e.md"}) EXPECT_TRUE(rows.contains(path)) << path;
  EXPECT_FALSE(rows.contains("f.md"));
  EXPECT_FALSE(rows.contains("g.md"));
  EXPECT_EQ(count(), 7);
  const auto landed = rows;

  // The resumed pass writes f and g in one batch, then the last.
  seen.clear();
  done = f.reconcile(std::nullopt, before_the_end(seen, std::nullopt));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(seen, (std::vector<std::size_t>{0}));
  rows = f.rows();
  for (const auto* path : {"b.md", "c.md", "d.md", "e.md"}) EXPECT_EQ(rows.at(path), landed.at(path)) << path;
  EXPECT_EQ(body(rows, "g.md"), "note g\n");
  EXPECT_EQ(f.id_of("renamed.md"), moved_id);
  EXPECT_FALSE(rows.contains("moved.md"));
  EXPECT_FALSE(rows.contains("gone.md"));
  EXPECT_EQ(rows.size(), 8u);
  EXPECT_EQ(count(), 8);
  EXPECT_NE(f.tree(), prior);
  EXPECT_EQ(f.tree().size(), 40u);
  // Both notes that link to g: a.md unchanged, b.md from a batch before g's.
  EXPECT_EQ(linked(a_id), std::vector<std::string>{"g"});
  EXPECT_EQ(linked(f.id_of("b.md")), std::vector<std::string>{"g"});
}

// Notes that link to each other, made in one write or each in a write of
// its own: a row made earlier in the same write reads back without its id,
// and the write names it itself, so both ways end with the same edges and
// the same references. A target that appears, turns ambiguous or goes away
// later relinks the notes that refer to it by path or by bare name.
TEST(ReconcileDbTest, NotesMadeInOneWriteLinkAsThoughMadeApart) {
  struct Case {
    const char* name;
    std::size_t files_per_batch;
  };
  const std::vector<Case> cases{{"one write", kFilesPerBatch}, {"a write each", 1}};
  std::optional<std::pair<nlohmann::json, nlohmann::json>> first_way;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("made-together-" + std::to_string(n++));
    write(f.files / "a/x.md", "see [[y]], [[/b/z]] and [[w]]\n");
    write(f.files / "a/y.md", "back to [x](x.md)\n");
    write(f.files / "b/z.md", "plain\n");
    write(f.files / "c/w.md", "plain\n");
    ReconcileObserver observer;
    observer.files_per_batch = c.files_per_batch;
    observer.batches_per_request = 1;
    auto done = f.reconcile(std::nullopt, observer);
    ASSERT_TRUE(done) << done.error().display();
    const auto edges_of = [&f](const std::string& path) { return f.edges_of(path); };
    const auto references = [&f] {
      const auto answer =
          expect_ok(root_sql(f.world->module,
                             "SELECT fn::grant_path(source.dir, source.name, source.file_type) + ' ' + key AS held "
                             "FROM repo_link_reference;"))
              .back();
      std::vector<std::string> out;
      for (const auto& row : answer) out.push_back(row["held"].get<std::string>());
      std::sort(out.begin(), out.end());
      return nlohmann::json(out);
    };
    EXPECT_EQ(edges_of("a/x.md"), nlohmann::json::array({"a/y.md", "b/z.md", "c/w.md"}));
    EXPECT_EQ(edges_of("a/y.md"), nlohmann::json::array({"a/x.md"}));
    // A same-folder target that exists needs no bare-name key.
    const auto held = references();
    EXPECT_EQ(held, nlohmann::json::array({"a/x.md name:w.md", "a/x.md path:a/w.md", "a/x.md path:a/y.md",
                                           "a/x.md path:b/z.md", "a/y.md path:a/x.md"}));
    if (!first_way) first_way.emplace(edges_of("a/x.md"), held);
    EXPECT_EQ(edges_of("a/x.md"), first_way->first);
    EXPECT_EQ(held, first_way->second);

    // A second w makes the bare name ambiguous; removing it and z later
    // brings w back and drops z.
    write(f.files / "d/w.md", "another\n");
    done = f.reconcile(std::vector<std::string>{"d/w.md"});
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(edges_of("a/x.md"), nlohmann::json::array({"a/y.md", "b/z.md"}));
    stdfs::remove(f.files / "d/w.md");
    stdfs::remove(f.files / "b/z.md");
    done = f.reconcile(std::vector<std::string>{"d/w.md", "b/z.md"});
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(edges_of("a/x.md"), nlohmann::json::array({"a/y.md", "c/w.md"}));
    EXPECT_EQ(references(), held);
    EXPECT_EQ(expect_ok(root_sql(f.world->module, "RETURN count(SELECT id FROM repo_pass_node);")).back(), 0);
  }
}

// A new note's frontmatter as the kernel's own reading of the same text
// gives it, whatever the spelling of its fences, and the links of a new
// note whichever of its spellings holds them: the write reads neither for a
// text that cannot hold them, and must not miss one that does.
TEST(ReconcileDbTest, NewNotesGetTheFrontmatterAndLinksTheirTextHolds) {
  struct Case {
    const char* path;
    const char* text;
  };
  const std::vector<Case> cases{
      {"fm/lf.md", "---\nsummary: Plain fences\naliases: [One]\ntier: 2\n---\nbody\n"},
      {"fm/crlf.md", "---\r\nsummary: Windows fences\r\ntier: 3\r\n---\r\nbody\r\n"},
      {"fm/late.md", "text first\n---\nsummary: not frontmatter\n---\n"},
      {"fm/indented.md", " ---\nsummary: not frontmatter\n---\n"},
      {"fm/unclosed.md", "---\nsummary: never closed\n"},
      {"fm/none.md", "no fence at all\n"},
      {"fm/empty.md", ""},
      {"fm/notes.txt", "---\nsummary: only Markdown has frontmatter\n---\n"},
  };
  Fixture f("new-note-texts");
  for (const auto& c : cases) write(f.files / c.path, c.text);
  write(f.files / "ln/wiki.md", "see [[target]]\n");
  write(f.files / "ln/md.md", "see [it](target.md)\n");
  write(f.files / "ln/brackets.md", "[not a link] and (nor this)\n");
  write(f.files / "ln/target.md", "target\n");
  auto done = f.reconcile(std::nullopt);
  ASSERT_TRUE(done) << done.error().display();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string path = c.path;
    const auto dot = path.rfind('.');
    const auto slash = path.rfind('/');
    const auto answer = expect_ok(root_sql(
        f.world->module, "LET $n = (SELECT id, properties FROM ONLY repo_node WHERE dir = 'fm/' AND name = " +
                             test::sql_text(path.substr(slash + 1, dot - slash - 1)) + " AND file_type = " +
                             test::sql_text(path.substr(dot + 1)) + " LIMIT 1); LET $fm = fn::project_frontmatter(" +
                             test::sql_text(c.text) + ", " + test::sql_text(path.substr(dot + 1)) +
                             "); RETURN { properties: $n.properties, summary: type::record('repo_node_body', "
                             "record::id($n.id)).properties.summary, expected: $fm };"));
    const auto& got = answer.back();
    auto expected_properties = got["expected"]["properties"];
    expected_properties.erase("summary");
    EXPECT_EQ(got["properties"], expected_properties);
    EXPECT_EQ(got.value("summary", nlohmann::json()), got["expected"].value("summary", nlohmann::json()));
  }
  // The two spellings read as frontmatter at all, so the table above
  // compares something.
  EXPECT_EQ(expect_ok(root_sql(f.world->module,
                               "RETURN (SELECT name, properties.tier AS tier FROM repo_node WHERE dir = 'fm/' AND "
                               "properties.tier != NONE ORDER BY name).map(|$r| $r.tier);"))
                .back(),
            nlohmann::json::array({3, 2}));
  EXPECT_EQ(f.edges_of("ln/wiki.md"), nlohmann::json::array({"ln/target.md"}));
  EXPECT_EQ(f.edges_of("ln/md.md"), nlohmann::json::array({"ln/target.md"}));
  EXPECT_EQ(f.edges_of("ln/brackets.md"), nlohmann::json::array());
}

// The body row holds the note's frontmatter as the note now has it: a key
// taken out of the note leaves the body row too, while the abstract stays.
TEST(ReconcileDbTest, AFrontmatterKeyTakenOutOfANoteLeavesItsBodyRow) {
  Fixture f("frontmatter-key-gone");
  write(f.files / "n/a.md", "---\nsummary: Kept\ntier: 2\nextra:\n  inner: 1\n  other: 2\n---\nbody\n");
  auto done = f.reconcile(std::nullopt);
  ASSERT_TRUE(done) << done.error().display();
  const auto properties = [&f] {
    return expect_ok(root_sql(f.world->module,
                              "LET $n = (SELECT id, properties FROM ONLY repo_node WHERE name = 'a' LIMIT 1); "
                              "RETURN { node: $n.properties, copy: type::record('repo_node_body', "
                              "record::id($n.id)).properties };"))
        .back();
  };
  const auto before = properties();
  EXPECT_EQ(before["node"]["tier"], 2);
  EXPECT_EQ(before["copy"]["tier"], 2);
  EXPECT_EQ(before["copy"]["summary"], "Kept");

  write(f.files / "n/a.md", "---\nsummary: Kept\nextra:\n  inner: 1\n---\nbody\n");
  done = f.reconcile(std::vector<std::string>{"n/a.md"});
  ASSERT_TRUE(done) << done.error().display();
  const auto after = properties();
  EXPECT_FALSE(after["node"].contains("tier")) << after.dump();
  EXPECT_FALSE(after["copy"].contains("tier")) << after.dump();
  auto copied = after["copy"];
  copied.erase("summary");
  EXPECT_EQ(copied, after["node"]);
  EXPECT_EQ(after["copy"]["summary"], "Kept");
}

// A folder swapped for a link to somewhere outside the module between the
// capture and the write: the pass reads no text through it and writes no
// rewrite through it.
TEST(ReconcileDbTest, ALinkSwappedInAfterTheCaptureIsNeverFollowed) {
  Fixture f("swapped");
  const auto outside = f.world->module_root->path() / "outside";
  write(f.files / "docs" / "a.md", "inside\n");
  write(f.files / "docs" / "x.md", "x\n");
  write(f.files / "notes" / "r.md", "see [[/docs/x]]\n");
  ASSERT_TRUE(f.reconcile(std::nullopt));
  const auto before = f.rows();

  const auto swap = [&](const std::string& folder) {
    return ReconcileObserver{[&f, &outside, folder]() -> Step<void> {
      stdfs::rename(f.files / folder, f.files / (folder + ".real"));
      stdfs::create_directory_symlink(outside / folder, f.files / folder);
      co_return std::expected<void, StepError>{};
    }};
  };
  const auto unswap = [&](const std::string& folder) {
    stdfs::remove(f.files / folder);
    stdfs::rename(f.files / (folder + ".real"), f.files / folder);
  };

  // A full pass reading a changed file's text.
  write(outside / "docs" / "a.md", "outside secret\n");
  write(f.files / "docs" / "a.md", "inside, edited\n");
  auto done = f.reconcile(std::nullopt, swap("docs"));
  ASSERT_TRUE(done) << done.error().display();
  // The text is the one the capture stored, never the file beyond the link.
  auto rows = f.rows();
  EXPECT_EQ(body(rows, "docs/a.md"), "inside, edited\n");
  rows.erase("docs/a.md");
  auto others = before;
  others.erase("docs/a.md");
  EXPECT_EQ(rows, others);
  unswap("docs");

  // A move whose referrer's folder became a link: the pass settles, the file
  // beyond the link (with the very bytes captured) is left alone.
  write(outside / "notes" / "r.md", "see [[/docs/x]]\n");
  stdfs::rename(f.files / "docs" / "x.md", f.files / "docs" / "y.md");
  done = f.reconcile(std::nullopt, swap("notes"));
  ASSERT_TRUE(done) << done.error().display();
  std::ifstream in(outside / "notes" / "r.md", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "see [[/docs/x]]\n");
  EXPECT_EQ(body(f.rows(), "docs/a.md"), "inside, edited\n");
  // The projection holds a text the disk lacks: a repair is requested, and
  // it projects the note as the disk has it.
  EXPECT_EQ(expect_ok(root_sql(f.world->module, "RETURN repo_reconciliation_request:membership.repair;")).back(), true);
  unswap("notes");
  done = f.reconcile(std::vector<std::string>{});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(body(f.rows(), "notes/r.md"), "see [[/docs/x]]\n");
}

// The private store keeps what the acknowledged tree reaches: the blobs of
// the versions of a large file that the module overwrote over passes go
// from it, and nothing the passes after need is lost.
TEST(ReconcileDbTest, TheStoreDropsTheVersionsTheModuleNoLongerHolds) {
  Fixture f("storekeep");
  // Bytes git cannot compress: each version is as large in the store.
  const auto noise = [](std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string out(std::size_t{3} << 20, '\0');
    for (auto& c : out) c = static_cast<char>(random());
    return out;
  };
  write(f.files / "note.md", "kept\n");
  std::vector<std::string> versions;
  for (std::uint64_t v = 0; v < 4; ++v) versions.push_back(noise(v));
  write(f.files / "big.bin", versions[0]);
  ASSERT_TRUE(f.reconcile(std::nullopt));
  for (std::size_t v = 1; v < versions.size(); ++v) {
    write(f.files / "big.bin", versions[v]);
    auto done = f.reconcile(std::vector<std::string>{"big.bin"});
    ASSERT_TRUE(done) << done.error().display();
  }
  stdfs::remove(f.files / "big.bin");
  auto done = f.reconcile(std::vector<std::string>{"big.bin"});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(f.rows().size(), 1U);
  EXPECT_EQ(body(f.rows(), "note.md"), "kept\n");

  auto module_root = fs::open_directory(f.files);
  ASSERT_TRUE(module_root);
  auto store = git_snapshot::create_git_command_root(*module_root);
  ASSERT_TRUE(store);
  const auto held = [&](const std::string& bytes) {
    auto id = git_snapshot::run_private_git(*store, {"hash-object", "--stdin"}, bytes);
    EXPECT_TRUE(id);
    auto checked = git_snapshot::run_private_git(*store, {"cat-file", "--batch-check"}, id.value_or("\n"));
    EXPECT_TRUE(checked);
    return checked && !checked->ends_with("missing\n");
  };
  EXPECT_FALSE(held(versions[0]));
  EXPECT_FALSE(held(versions[1]));
  EXPECT_TRUE(held("kept\n"));
  // The acknowledged tree is still there to start the next pass from.
  write(f.files / "new.md", "new\n");
  done = f.reconcile(std::vector<std::string>{"new.md"});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(body(f.rows(), "new.md"), "new\n");
  EXPECT_EQ(f.rows().size(), 2U);
}

TEST(ReconcileDbTest, TheWatcherProjectsTheModuleAndRepairsOnRequest) {
  Fixture f("program");
  write(f.files / "docs" / "a.md", "a\n");
  write(f.files / "docs" / "b.md", "b\n");
  test::ServiceProcess watcher(KAVRO_DEDIDIV_PROGRAM, {}, f.world->environment(),
                               f.world->module_root->path().string());
  ASSERT_TRUE(watcher.wait_for("MODULE_REPO_SUBTREE_RECONCILED modules=1")) << watcher.output();
  EXPECT_NE(watcher.output().find("MODULE_REPO_CAPTURED module=alpha@" + f.world->incarnation + " files=2"),
            std::string::npos)
      << watcher.output();
  ASSERT_TRUE(f.rows().contains("docs/a.md")) << watcher.output();
  const auto a_id = f.id_of("docs/a.md");

  write(f.files / "docs" / "n.md", "x\n");
  stdfs::rename(f.files / "docs", f.files / "notes");
  stdfs::remove(f.files / "notes" / "b.md");
  expect_ok(root_sql(f.world->module, "UPSERT repo_reconciliation_request:membership SET repair = true;"));
  ASSERT_TRUE(watcher.wait_for("reason=event")) << watcher.output();
  const auto out = watcher.output();
  const auto at = out.find("reason=event");
  const auto line = out.substr(at, out.find('\n', at) - at);
  EXPECT_NE(line.find("pass_ok=true reconciled=1"), std::string::npos) << out;
  const auto rows = f.rows();
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ(f.id_of("notes/a.md"), a_id);
  EXPECT_EQ(body(rows, "notes/n.md"), "x\n");
  // The repair that was carried out is cleared.
  EXPECT_EQ(expect_ok(root_sql(f.world->module, "RETURN repo_reconciliation_request:membership.repair;")).back(),
            false);
  watcher.signal(SIGTERM);
  EXPECT_EQ(watcher.wait_exit(), 0) << watcher.output();
}

TEST(ReconcileDbTest, FileEventsReachTheProjectionThroughEventPasses) {
  Fixture f("events");
  write(f.files / "docs" / "a.md", "a\n");
  write(f.files / "docs" / "b.md", "b\n");
  test::ServiceProcess watcher(KAVRO_DEDIDIV_PROGRAM, {}, f.world->environment(),
                               f.world->module_root->path().string());
  ASSERT_TRUE(watcher.wait_for("MODULE_REPO_SUBTREE_RECONCILED modules=1")) << watcher.output();
  const auto b_id = f.id_of("docs/b.md");

  auto before = watcher.output().size();
  write(f.files / "docs" / "n.md", "x\n");
  stdfs::rename(f.files / "docs", f.files / "notes");
  stdfs::remove(f.files / "notes" / "a.md");
  // The burst may take more than one event pass; each one that ends is a
  // chance to find the projection caught up.
  bool caught_up = false;
  for (int pass = 0; pass < 5 && !caught_up; ++pass) {
    ASSERT_TRUE(watcher.wait_for_after(before, "MODULE_REPO_PASS_FINISHED reason=event")) << watcher.output();
    before = watcher.output().find("MODULE_REPO_PASS_FINISHED reason=event", before) + 1;
    auto rows = f.rows();
    caught_up = rows.size() == 2 && rows.contains("notes/b.md") && rows.contains("notes/n.md");
  }
  ASSERT_TRUE(caught_up) << watcher.output();
  EXPECT_EQ(f.id_of("notes/b.md"), b_id);
  EXPECT_EQ(body(f.rows(), "notes/n.md"), "x\n");

  // A link made or removed in a watched folder is recorded or forgotten by
  // the event pass its creation or removal wakes.
  const auto settles = [&](const std::set<std::string>& wanted) {
    for (int pass = 0; pass < 5; ++pass) {
      if (!watcher.wait_for_after(before, "MODULE_REPO_PASS_FINISHED reason=event")) return false;
      before = watcher.output().find("MODULE_REPO_PASS_FINISHED reason=event", before) + 1;
      if (f.links() == wanted) return true;
    }
    return false;
  };
  stdfs::create_directory_symlink(f.files / ".kavro", f.files / "notes" / "state");
  EXPECT_TRUE(settles({"notes/state"})) << watcher.output();
  stdfs::remove(f.files / "notes" / "state");
  EXPECT_TRUE(settles({})) << watcher.output();
  EXPECT_EQ(watcher.output().find("MODULE_REPO_RECONCILE_FAILED"), std::string::npos) << watcher.output();
  watcher.signal(SIGTERM);
  EXPECT_EQ(watcher.wait_exit(), 0) << watcher.output();
}

}  // namespace
}  // namespace kavro::module_repo
