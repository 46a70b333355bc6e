// The shared text edit through a signed-in request session of the real
// kernel schema and real files: the normalised name read and written, the
// mode kept, a file changed by another process between the read and the
// publication left as that process wrote it, and concurrent edits of one
// file through this process all landing.

#include "repo/text_edit.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "crypto/sha256.hpp"
#include "file_helpers.hpp"
#include "file_world.hpp"
#include "run_awaitable.hpp"

namespace kavro::repo {
namespace {

namespace stdfs = std::filesystem;
using test::run;
using Kind = TextEditError::Kind;

// The 4096 is the size limit in bytes that the refusal texts quote. No after_read hook is set; a
// test that needs one assigns it afterwards.
TextEditRequest edit_of(std::string path, std::string old_text, std::string new_text) {
  return TextEditRequest{std::move(path), std::move(old_text), std::move(new_text), 4096, {}};
}

// Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100755 & 07777
// gives 0755. A failed stat yields 0, which matches none of the modes expected below.
unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs a shell command as a separate process: the other writer.
void other_process(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Collects the entries whose name carries the marker of a file still being written. An empty
// result after a refused edit means nothing half-published was left behind.
std::vector<std::string> temporaries(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& name : test::tree_of(dir)) {
    if (name.find(".kavro-create-") != std::string::npos) out.push_back(name);
  }
  return out;
}

// The two names differ only in the case of the extension and must exist side by side, so this
// needs a case-sensitive file system; elsewhere the second put_file would overwrite the first.
TEST(TextEdit, ReadsAndWritesTheNormalisedNameAndKeepsTheMode) {
  const auto& world = test::shared_file_world();
  const auto boss = world.session_as("boss");
  world.put_file("norm/A.md", "alpha text");
  world.put_file("norm/A.MD", "beta text");
  stdfs::permissions(world.module_dir() / "norm/A.md", static_cast<stdfs::perms>(0755));

  // The text of A.MD is never what lands in A.md.
  auto other = run(edit_repo_text(boss, edit_of("norm/A.MD", "beta", "gamma")));
  // The request names A.MD, but "beta" is searched for in A.md, which holds "alpha text". Zero
  // matches are reported the same way as a match that is not unique.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, Kind::kNoUniqueMatch);

  auto edited = run(edit_repo_text(boss, edit_of("norm/A.MD", "alpha", "delta")));
  ASSERT_TRUE(edited) << static_cast<int>(edited.error().kind);
  EXPECT_EQ(edited->committed_path, "norm/A.md");
  EXPECT_EQ(edited->sha256, crypto::sha256_hex("delta text"));
  EXPECT_EQ(edited->size, 10u);
  EXPECT_EQ(test::read_file(world.module_dir() / "norm/A.md"), "delta text");
  EXPECT_EQ(test::read_file(world.module_dir() / "norm/A.MD"), "beta text");
  EXPECT_EQ(mode_of(world.module_dir() / "norm/A.md"), 0755u);

  // 0755 has execute bits and 0600 shuts out group and others, so a publication that gave every
  // new file one fixed mode could not pass both checks.
  world.put_file("norm/private.md", "x");
  stdfs::permissions(world.module_dir() / "norm/private.md", static_cast<stdfs::perms>(0600));
  ASSERT_TRUE(run(edit_repo_text(boss, edit_of("norm/private.md", "x", "y"))));
  EXPECT_EQ(mode_of(world.module_dir() / "norm/private.md"), 0600u);
}

TEST(TextEdit, AFileChangedByAnotherProcessBeforeThePublicationIsKept) {
  const auto& world = test::shared_file_world();
  const auto boss = world.session_as("boss");
  const auto file = world.module_dir() / "race/doc.md";
  struct Case {
    std::string_view name;
    std::string command;  // what the other process does between the read and the commit
    std::string survives;
  };
  // The first command truncates and rewrites the same file, so only its content differs. The
  // second renames a new file over the old one with identical bytes, which comparing content alone
  // would miss. The third leaves no file, and the edit must not bring it back.
  const std::vector<Case> cases = {
      {"rewritten in place", "printf 'their text' > '" + file.string() + "'", "their text"},
      {"replaced by another file with the same bytes",
       "printf 'our text' > '" + file.string() + ".new' && mv '" + file.string() + ".new' '" + file.string() + "'",
       "our text"},
      {"removed", "rm '" + file.string() + "'", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every pass starts from a fresh file, since the previous command rewrote, replaced or removed
    // it.
    world.put_file("race/doc.md", "our text");
    auto request = edit_of("race/doc.md", "our", "my");
    // std::system waits for the command to finish, so the other writer's change is complete before
    // the edit goes on to publish.
    request.after_read = [&c] { other_process(c.command); };
    auto edited = run(edit_repo_text(boss, std::move(request)));
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().kind, Kind::kChanged);
    // An empty survives means the file must be absent, not merely empty.
    if (c.survives.empty()) {
      EXPECT_FALSE(stdfs::exists(file));
    } else {
      EXPECT_EQ(test::read_file(file), c.survives);
    }
    EXPECT_TRUE(temporaries(world.module_dir() / "race").empty());
  }
  EXPECT_EQ(kEditChanged, "edit_conflict: the file changed during the edit; read it again");
}

// Each edit replaces the whole file from the text it read. Two edits starting from the same text
// would lose one change or end in kChanged, so all eight succeed only if each one reads what the
// one before it published.
TEST(TextEdit, ConcurrentEditsOfOneFileAllLand) {
  const auto& world = test::shared_file_world();
  const auto boss = world.session_as("boss");
  std::string text;
  // Each passage has its own digit and newline, so every old text matches exactly once however
  // many other edits have already landed.
  for (int i = 0; i < 8; ++i) text += "passage " + std::to_string(i) + "\n";
  world.put_file("many/doc.md", text);

  boost::asio::io_context io;
  // The vector has its full size before any coroutine starts, so each writes its own slot and
  // nothing reallocates. An empty optional marks an edit that never finished, as opposed to one
  // that returned an error.
  std::vector<std::optional<std::expected<CommittedFile, TextEditError>>> results(8);
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop moves on before the coroutine runs; the rest
    // may be references, as io.run() returns before those locals go away. The detached token drops
    // an exception, which then shows only as an empty slot.
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          results[i] = co_await edit_repo_text(boss, edit_of("many/doc.md", "passage " + std::to_string(i) + "\n",
                                                             "edited " + std::to_string(i) + "\n"));
        },
        boost::asio::detached);
  }
  io.run();
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i].has_value());
    EXPECT_TRUE(*results[i]) << static_cast<int>(results[i]->error().kind);
  }
  // The passages keep their original order whatever order the edits ran in, so one exact
  // comparison catches a lost or repeated change.
  std::string want;
  for (int i = 0; i < 8; ++i) want += "edited " + std::to_string(i) + "\n";
  EXPECT_EQ(test::read_file(world.module_dir() / "many/doc.md"), want);
}

// Several requests break more than one rule, and the error that comes back shows which check runs
// first. The first has oversized text, a path that climbs out and a caller without a grant, yet
// the size is reported. The third names a missing file, but alice learns only that she may not
// write there.
TEST(TextEdit, RefusalsComeInTheirOrder) {
  const auto& world = test::shared_file_world();
  const auto boss = world.session_as("boss");
  const auto alice = world.session_as("alice");
  world.put_file("order/a.md", "a");
  // The byte 0xff cannot occur in valid UTF-8.
  world.put_file("order/bin.md", "\xff\xfe");
  // A folder with an ordinary document name gets past the path rules, so the refusal comes from
  // opening it.
  stdfs::create_directories(world.module_dir() / "order/dir.md");
  struct Case {
    std::string_view name;
    TextEditRequest request;
    const request::RequestSession* who;
    Kind want;
    std::string_view text;  // the layer error's text for kRepo
  };
  const std::vector<Case> cases = {
      {"texts over the limit first", edit_of("../bad.md", std::string(4097, 'x'), ""), &alice, Kind::kRepo,
       "upload exceeded maximum size of 4096 bytes"},
      {"then the path", edit_of("order/.env", "a", "b"), &boss, Kind::kRepo,
       "repo path is excluded from canonical projection: order/.env"},
      {"then the write grant", edit_of("order/missing.md", "a", "b"), &alice, Kind::kRepo,
       "target record is not authorized to write: order/missing.md"},
      {"a missing file", edit_of("order/missing.md", "a", "b"), &boss, Kind::kNotFound, ""},
      {"a missing folder", edit_of("nowhere/missing.md", "a", "b"), &boss, Kind::kNotFound, ""},
      {"a folder", edit_of("order/dir.md", "a", "b"), &boss, Kind::kRepo,
       "invalid file name: only regular files can be read"},
      {"bytes that are not UTF-8", edit_of("order/bin.md", "a", "b"), &boss, Kind::kNotUtf8, ""},
      {"a result over the limit", edit_of("order/a.md", "a", std::string(4096, 'y') + "z"), &boss, Kind::kRepo,
       "upload exceeded maximum size of 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto edited = run(edit_repo_text(*c.who, c.request));
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().kind, c.want);
    // Only kRepo carries a layer error to compare; for the other kinds the kind itself is the
    // whole expectation.
    if (c.want == Kind::kRepo) {
      EXPECT_EQ(edited.error().repo->text(), c.text);
    }
  }
  // None of the refused edits may have touched the one ordinary file.
  EXPECT_EQ(test::read_file(world.module_dir() / "order/a.md"), "a");
}

}  // namespace
}  // namespace kavro::repo
