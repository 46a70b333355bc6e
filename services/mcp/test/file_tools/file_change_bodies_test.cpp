// create_file, edit_file, move_file and delete_file against the front with
// the kernel schema and real files: what lands on disk, the replies, and the
// refusals that must leave the repository as it was.

#include "file_tools/file_change_bodies.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "crypto/sha256.hpp"
#include "file_helpers.hpp"
#include "file_tool_call.hpp"
#include "file_world.hpp"

namespace kavro::file_tools {
namespace {

namespace stdfs = std::filesystem;
using test::call_tool;
using test::reply_json;
using test::tree;

// lstat looks at a link itself and not at its target. The mask drops the file type bits and keeps
// the permission, set-id and sticky bits. A failed lookup gives 0, which no test here expects as a
// mode, so a missing file cannot pass unnoticed.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(CreateFile, WritesTheNormalisedPathOnceAndNeverReplaces) {
  const auto& world = kavro::test::shared_file_world();
  const auto boss = world.session_as("boss");
  const std::string body = "# Plan\nfirst\n";
  // Only the extension is lowered: Plan.MD becomes Plan.md, while the capitals in Notes and Plan
  // stay. The missing parent folders are created on the way.
  auto reply =
      reply_json(call_tool("create_file", {{"module", "m"}, {"path", "create/Notes/Plan.MD"}, {"body", body}}, boss));
  // Comparing the dumps pins the exact set of fields, so an extra one fails the test. The JSON
  // object sorts its keys, so the order written here does not matter.
  EXPECT_EQ(reply.dump(), nlohmann::json({{"canonical_status", "committed"},
                                          {"path", "create/Notes/Plan.md"},
                                          {"sha256", crypto::sha256_hex(body)},
                                          {"size", body.size()},
                                          {"sync_status", "pending"}})
                              .dump());
  EXPECT_EQ(kavro::test::read_file(world.module_dir() / "create/Notes/Plan.md"), body);
  // A new file is readable and writable by its owner alone.
  EXPECT_EQ(mode_of(world.module_dir() / "create/Notes/Plan.md"), 0600u);

  // This uses the normalised name, so it collides with the file written above under the name
  // Plan.MD.
  EXPECT_EQ(call_tool("create_file", {{"module", "m"}, {"path", "create/Notes/Plan.md"}, {"body", "other"}}, boss),
            "error: create_file: destination already exists: create/Notes/Plan.md");
  EXPECT_EQ(kavro::test::read_file(world.module_dir() / "create/Notes/Plan.md"), body);
  // Neither the refused create nor the first left a temporary file behind.
  EXPECT_EQ(tree(world.module_dir() / "create"), (std::set<std::string>{"Notes/", "Notes/Plan.md"}));
}

TEST(CreateFile, RefusalsBeforeAnyFileIsTouched) {
  // A world of its own, because the test lowers the file settings and later checks the whole
  // module tree. In the shared world the limits would reach other tests, and their files would
  // show up here.
  kavro::test::FileWorld world;
  const auto boss = world.session_as("boss");
  const auto alice = world.session_as("alice");
  world.sql("RETURN fn::files_settings_set({ create_body_bytes: 1024, snapshot_depth_max: 2 });");

  // Exactly the limit is written; one byte more is refused.
  EXPECT_EQ(
      reply_json(call_tool("create_file", {{"module", "m"}, {"path", "a/exact.txt"}, {"body", std::string(1024, 'x')}},
                           boss))["size"],
      1024);
  // The limit counts bytes of the body, and the message names both the actual size and the
  // maximum.
  EXPECT_EQ(call_tool("create_file", {{"module", "m"}, {"path", "b/over.txt"}, {"body", std::string(1025, 'x')}}, boss),
            "error: create_file: body is 1025 bytes; maximum is 1024. Raise Settings → Files → Create file body or "
            "pass a smaller body.");
  // Three folders deep where Capture allows two: no folder is made.
  EXPECT_EQ(call_tool("create_file", {{"module", "m"}, {"path", "c/d/e/deep.md"}, {"body", "x"}}, boss),
            "error: create_file: invalid relative directory: this path is 3 folders deep. Repository capture allows 2 "
            "folder levels (Settings → Files → Capture).");
  EXPECT_EQ(call_tool("create_file", {{"module", "m"}, {"path", "../escape.md"}, {"body", "x"}}, boss),
            "error: create_file: invalid relative directory: dot path segments are not allowed");
  // The same call succeeds further down once alice holds a grant, so the grant is the sole reason
  // for this refusal.
  EXPECT_EQ(call_tool("create_file", {{"module", "m"}, {"path", "a/alice.md"}, {"body", "x"}}, alice),
            "error: create_file: target record is not authorized to write: a/alice.md");
  // The folders b and c are absent too, which shows that the refusals come before any parent
  // folder is made.
  EXPECT_EQ(tree(world.module_dir()), (std::set<std::string>{"a/", "a/exact.txt"}));

  // The grant is given on the folder prefix and covers a file that does not exist yet.
  world.grant("a/", "write");
  EXPECT_EQ(
      reply_json(call_tool("create_file", {{"module", "m"}, {"path", "a/alice.md"}, {"body", "x"}}, alice))["path"],
      "a/alice.md");
  // This message has no create_file prefix, unlike the refusals above, because the arguments are
  // rejected before the tool's own checks.
  EXPECT_EQ(call_tool("create_file", {{"module", "m"}, {"path", "a/x.md"}}, alice), "arguments: missing field `body`");
}

TEST(EditFile, ReplacesTheOneOccurrenceAndKeepsTheMode) {
  const auto& world = kavro::test::shared_file_world();
  const auto boss = world.session_as("boss");
  world.put_file("edit/run.sh", "#!/bin/sh\necho old\n");
  // The mode must differ from the 0600 that new files get; otherwise an edit that lost the old
  // mode would still pass the check at the end.
  stdfs::permissions(world.module_dir() / "edit/run.sh", static_cast<stdfs::perms>(0755));

  auto reply = reply_json(call_tool(
      "edit_file", {{"module", "m"}, {"path", "edit/run.sh"}, {"old_text", "old"}, {"new_text", "new"}}, boss));
  const std::string now = "#!/bin/sh\necho new\n";
  // The hash and size describe the content after the edit, not the text passed in.
  EXPECT_EQ(reply.dump(), nlohmann::json({{"canonical_status", "committed"},
                                          {"path", "edit/run.sh"},
                                          {"sha256", crypto::sha256_hex(now)},
                                          {"size", now.size()},
                                          {"sync_status", "pending"}})
                              .dump());
  EXPECT_EQ(kavro::test::read_file(world.module_dir() / "edit/run.sh"), now);
  EXPECT_EQ(mode_of(world.module_dir() / "edit/run.sh"), 0755u);
}

TEST(EditFile, RefusalsLeaveTheFileAsItWas) {
  const auto& world = kavro::test::shared_file_world();
  const auto boss = world.session_as("boss");
  const auto alice = world.session_as("alice");
  world.put_file("refuse/aaa.md", "aaa");
  world.put_file("refuse/twice.md", "x y x");
  world.put_file("refuse/empty.md", "");
  // A lone 0xE9 byte is Latin-1 and not valid UTF-8. The old_text "caf" would match exactly once,
  // so the refusal can come just from the encoding.
  world.put_file("refuse/latin1.md", "caf\xe9");
  world.put_file("refuse/target.md", "linked");
  // The link target is relative to the folder of the link, so it resolves to refuse/target.md.
  stdfs::create_symlink("target.md", world.module_dir() / "refuse/link.md");

  struct Case {
    std::string_view name, path, old_text, new_text, want;
    const request::RequestSession* who;
  };
  // No match and several matches give the same message. It is declared before the table because
  // the cases hold views into it.
  const std::string conflict = "error: edit_conflict: old_text must match exactly once in the current file";
  // In "aaa" the text "aa" occurs at offsets 0 and 1. A search that skips past each hit would
  // count one and make the edit, so this case pins the overlapping count. The .env file is never
  // created in this test, yet the reply names the exclusion and not a missing file.
  const Case cases[] = {
      {"overlapping occurrences count", "refuse/aaa.md", "aa", "b", conflict, &boss},
      {"two occurrences", "refuse/twice.md", "x", "z", conflict, &boss},
      {"no occurrence", "refuse/twice.md", "q", "z", conflict, &boss},
      {"empty old_text on a non-empty file", "refuse/aaa.md", "", "z", conflict, &boss},
      {"missing file", "refuse/none.md", "a", "b", "error: file not found", &boss},
      {"not UTF-8", "refuse/latin1.md", "caf", "tea", "error: file is not UTF-8 text", &boss},
      {"a link is not followed", "refuse/link.md", "linked", "changed",
       "error: open repo file without symlink traversal: Too many levels of symbolic links (os error 40)", &boss},
      {"no write grant", "refuse/aaa.md", "aaa", "b", "error: target record is not authorized to write: refuse/aaa.md",
       &alice},
      {"excluded path", "refuse/.env", "a", "b", "error: repo path is excluded from canonical projection: refuse/.env",
       &boss},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        call_tool("edit_file", {{"module", "m"}, {"path", c.path}, {"old_text", c.old_text}, {"new_text", c.new_text}},
                  *c.who),
        c.want);
  }
  // The link case needs both checks: the target must keep its text, and the link must not have
  // been replaced by a regular file.
  EXPECT_EQ(kavro::test::read_file(world.module_dir() / "refuse/aaa.md"), "aaa");
  EXPECT_EQ(kavro::test::read_file(world.module_dir() / "refuse/target.md"), "linked");
  EXPECT_TRUE(stdfs::is_symlink(world.module_dir() / "refuse/link.md"));

  // An empty old_text fills an empty file.
  EXPECT_EQ(reply_json(call_tool("edit_file",
                                 {{"module", "m"}, {"path", "refuse/empty.md"}, {"old_text", ""}, {"new_text", "hi"}},
                                 boss))["size"],
            2);
  EXPECT_EQ(kavro::test::read_file(world.module_dir() / "refuse/empty.md"), "hi");
  // Neither the refused edits nor the successful one may leave a temporary file beside the target.
  for (const auto& name : tree(world.module_dir() / "refuse")) EXPECT_FALSE(name.starts_with(".kavro-create-")) << name;
}

TEST(MoveFile, RenamesWithoutReplacingAndNormalisesTheDestination) {
  const auto& world = kavro::test::shared_file_world();
  const auto boss = world.session_as("boss");
  world.put_file("move/a.txt", "alpha");
  world.put_file("move/keep.md", "keep");
  world.put_file("move/other.md", "other");
  world.put_file("move/empty.md", "");

  // The destination folder move/new is created by the move, and b.TXT is stored as b.txt. The size
  // is that of the moved content, 5 bytes for "alpha".
  EXPECT_EQ(call_tool("move_file", {{"module", "m"}, {"from_path", "move/a.txt"}, {"to_path", "move/new/b.TXT"}}, boss),
            R"({"canonical_status":"committed","from_path":"move/a.txt","link_effects":"pending_sync","size":5,)"
            R"("sync_status":"pending","to_path":"move/new/b.txt"})");
  EXPECT_EQ(kavro::test::read_file(world.module_dir() / "move/new/b.txt"), "alpha");
  EXPECT_FALSE(stdfs::exists(world.module_dir() / "move/a.txt"));

  EXPECT_EQ(
      call_tool("move_file", {{"module", "m"}, {"from_path", "move/keep.md"}, {"to_path", "move/other.md"}}, boss),
      "error: move_file: destination already exists: move/other.md");
  // Both files are read back, since a refused move must neither lose the source nor overwrite the
  // destination.
  EXPECT_EQ(kavro::test::read_file(world.module_dir() / "move/keep.md"), "keep");
  EXPECT_EQ(kavro::test::read_file(world.module_dir() / "move/other.md"), "other");
  // An existing folder as destination counts as a collision; the file is not moved into it, as the
  // mv command would do.
  EXPECT_EQ(call_tool("move_file", {{"module", "m"}, {"from_path", "move/keep.md"}, {"to_path", "move/new"}}, boss),
            "error: move_file: destination already exists: move/new");

  // An empty file moves like any other, and its size of 0 is still reported.
  EXPECT_EQ(
      reply_json(call_tool(
          "move_file", {{"module", "m"}, {"from_path", "move/empty.md"}, {"to_path", "move/empty2.md"}}, boss))["size"],
      0);

  struct Case {
    std::string_view name, from, to, want;
  };
  // The destination is normalised before the comparison, so keep.MD equals the source keep.md. In
  // the last case both paths are invalid, and the message about a relative path shows that the
  // source is judged first. A missing source folder reads the same as a missing source file.
  const Case cases[] = {
      {"same path", "move/keep.md", "move/keep.md", "error: move_file: from_path and to_path must differ"},
      {"same after lowering", "move/keep.md", "move/keep.MD", "error: move_file: from_path and to_path must differ"},
      {"missing source", "move/none.md", "move/x.md", "error: move_file: source file does not exist: move/none.md"},
      {"missing source folder", "gone/none.md", "move/x.md",
       "error: move_file: source file does not exist: gone/none.md"},
      {"a folder is not moved", "move/new", "move/newer",
       "error: move_file: invalid file name: only regular files can be moved"},
      {"source checked first", "/abs.md", "../x.md",
       "error: move_file: invalid relative directory: repo path must be relative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call_tool("move_file", {{"module", "m"}, {"from_path", c.from}, {"to_path", c.to}}, boss), c.want);
  }
  // Only the extension's case changes: the file is renamed to lower case.
  world.put_file("move/Upper.MD", "u");
  // The two arguments are identical, yet the move is accepted. The source is taken as written and
  // just the destination is normalised, so Upper.MD is compared with Upper.md and the two differ.
  EXPECT_EQ(
      reply_json(call_tool("move_file", {{"module", "m"}, {"from_path", "move/Upper.MD"}, {"to_path", "move/Upper.MD"}},
                           boss))["to_path"],
      "move/Upper.md");
  EXPECT_EQ(kavro::test::read_file(world.module_dir() / "move/Upper.md"), "u");
}

TEST(MoveFile, NeedsTheReadGrantOnTheSourceAndWriteOnBothPaths) {
  // A separate world is needed because the test replaces the grant function itself, which would
  // change the answers for other tests sharing the database.
  kavro::test::FileWorld world;
  const auto alice = world.session_as("alice");
  world.put_file("in/secret.md", "secret");
  // The same move is repeated while the grants change, so a different reply can come just from the
  // grants.
  auto move = [&] {
    return call_tool("move_file", {{"module", "m"}, {"from_path", "in/secret.md"}, {"to_path", "out/secret.md"}},
                     alice);
  };
  // With no grants at all, the missing write grant on the source is reported first. Once that is
  // given, the refusal moves on to the destination.
  EXPECT_EQ(move(), "error: move_file: target record is not authorized to write: in/secret.md");
  world.grant("in/", "write");
  EXPECT_EQ(move(), "error: move_file: target record is not authorized to write: out/secret.md");
  world.grant("out/", "write");
  // A module whose grants let alice write the source without reading it:
  // the move would hand her the bytes, so it is refused.
  world.sql(R"(DEFINE FUNCTION OVERWRITE fn::has_grant($path: string, $need: string) -> bool {
      RETURN $need = 'write';
    } PERMISSIONS FULL;)");
  // The replaced function says yes to write on any path and no to everything else, so both write
  // checks pass and the read check on the source is what remains.
  EXPECT_EQ(move(), "error: move_file: target record is not authorized to read: in/secret.md");
  EXPECT_EQ(kavro::test::read_file(world.module_dir() / "in/secret.md"), "secret");
  // The destination folder was not made either, so the grants are checked before any folder is
  // created.
  EXPECT_FALSE(stdfs::exists(world.module_dir() / "out"));
}

TEST(DeleteFile, DeletesRegularFilesAndReportsAbsence) {
  const auto& world = kavro::test::shared_file_world();
  const auto boss = world.session_as("boss");
  const auto alice = world.session_as("alice");
  world.put_file("del/a.md", "a");
  stdfs::create_directories(world.module_dir() / "del/folder");

  // The file survives this refusal: the next call reports deleted, where a missing file would give
  // absent.
  EXPECT_EQ(call_tool("delete_file", {{"module", "m"}, {"path", "del/a.md"}}, alice),
            "error: delete_file: target record is not authorized to write: del/a.md");
  EXPECT_EQ(call_tool("delete_file", {{"module", "m"}, {"path", "del/a.md"}}, boss),
            R"({"canonical_status":"deleted","path":"del/a.md","sync_status":"pending"})");
  EXPECT_FALSE(stdfs::exists(world.module_dir() / "del/a.md"));

  // A missing file asks the watcher for a repair pass; a missing folder does not.
  world.sql("DELETE repo_reconciliation_request;");
  // Deleting something that is not there is a normal reply with the status absent, not an error.
  EXPECT_EQ(call_tool("delete_file", {{"module", "m"}, {"path", "nofolder/a.md"}}, boss),
            R"({"canonical_status":"absent","path":"nofolder/a.md","sync_status":"pending"})");
  EXPECT_EQ(world.sql("RETURN count(SELECT * FROM repo_reconciliation_request);").back(), 0);
  // The file was deleted above but its folder still exists, which is the case that files a
  // request.
  EXPECT_EQ(call_tool("delete_file", {{"module", "m"}, {"path", "del/a.md"}}, boss),
            R"({"canonical_status":"absent","path":"del/a.md","sync_status":"pending"})");
  // The request sits under the fixed record id membership, and its repair flag must be set.
  EXPECT_EQ(world.sql("RETURN (SELECT VALUE repair FROM repo_reconciliation_request:membership)[0];").back(), true);

  // A folder is refused as an error and not reported as absent; removing folders is left to
  // delete_directory.
  EXPECT_EQ(call_tool("delete_file", {{"module", "m"}, {"path", "del/folder"}}, boss),
            "error: delete_file: invalid file name: only regular files can be deleted");
  // This test never creates del/.git, so the exclusion is decided from the path before the tool
  // looks for the file.
  EXPECT_EQ(call_tool("delete_file", {{"module", "m"}, {"path", "del/.git"}}, boss),
            "error: delete_file: repo path is excluded from canonical projection: del/.git");
  EXPECT_TRUE(stdfs::is_directory(world.module_dir() / "del/folder"));
}

}  // namespace
}  // namespace kavro::file_tools
