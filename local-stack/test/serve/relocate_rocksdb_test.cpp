// The database folder's move from the module root into `.kavro`, on real
// folders: every combination of the two places, and the program's exit.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "db_front.hpp"
#include "modes/relocate_mode.hpp"
#include "proc/child_process.hpp"
#include "service_process.hpp"
#include "temp_dir.hpp"

namespace kavro::place {
namespace {

namespace stdfs = std::filesystem;

// What a place holds: nothing, an empty folder, a folder with a file, a
// file, a link to a folder with data, or a link to nothing.
enum class Holds { kNothing, kEmpty, kData, kFile, kLink, kDanglingLink };

// Missing parents are created as needed, except for kNothing, which touches nothing. That way a
// case with nothing in the new place also starts without a .kavro folder.
void make(const stdfs::path& p, Holds holds) {
  switch (holds) {
    case Holds::kNothing:
      return;
    case Holds::kEmpty:
      stdfs::create_directories(p);
      return;
    case Holds::kData:
      stdfs::create_directories(p);
      // The content is taken from the folder's name at creation, so it reads
      // "surrealdb-data-rocksdb bytes" in both places, and "elsewhere bytes" behind a link.
      std::ofstream(p / "000001.sst") << p.filename().string() << " bytes";
      return;
    case Holds::kFile:
      stdfs::create_directories(p.parent_path());
      std::ofstream(p) << "a file";
      return;
    case Holds::kLink:
      // The data goes into a sibling folder named "elsewhere" and p becomes a link to it, so a
      // test can tell whether the link itself was moved or its target.
      make(p.parent_path() / "elsewhere", Holds::kData);
      stdfs::create_directory_symlink(p.parent_path() / "elsewhere", p);
      return;
    case Holds::kDanglingLink:
      stdfs::create_directories(p.parent_path());
      stdfs::create_directory_symlink("nonexistent-target", p);
      return;
  }
}

// The place as found afterwards, in the same terms; kData carries the
// content of its file.
std::string look(const stdfs::path& p) {
  std::error_code ec;
  // symlink_status does not follow links. With plain status a dangling link would look like
  // nothing at all.
  const auto st = stdfs::symlink_status(p, ec);
  if (ec || st.type() == stdfs::file_type::not_found) return "nothing";
  if (st.type() == stdfs::file_type::symlink) return "link to " + stdfs::read_symlink(p).filename().string();
  if (st.type() == stdfs::file_type::regular) return "file";
  // Links and regular files have returned by now, so what is left is treated as a folder.
  if (stdfs::is_empty(p)) return "empty";
  std::ifstream in(p / "000001.sst");
  // A folder that has entries but no 000001.sst gives "data: " with nothing after it. That is what
  // .kavro looks like when it holds just the database folder.
  return "data: " + std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RelocateRocksdb, EveryCombinationOfTheTwoPlaces) {
  struct Case {
    std::string name;
    Holds old_holds, new_holds;
    std::string old_after, new_after;
    // With {old} and {new} for the two paths; empty for a success.
    std::string error;
  };
  const std::string both = "both {old} and {new} already hold database bytes; neither was changed";
  // The move is done; the confirming creation then finds no folder.
  const std::string unconfirmed = "create local SurrealDB rocksdb directory";
  // The old place is moved when the new one is missing or an empty folder, and an empty old folder
  // disappears. Anything else in the new place, even a file or a dangling link, counts as occupied
  // and leaves both as they were. With neither present, an empty new folder is created. A link is
  // moved as a link, so the new place then reads "link to elsewhere".
  const Case cases[] = {
      {"neither", Holds::kNothing, Holds::kNothing, "nothing", "empty"},
      {"only the new, empty", Holds::kNothing, Holds::kEmpty, "nothing", "empty"},
      {"only the new, with data", Holds::kNothing, Holds::kData, "nothing", "data: surrealdb-data-rocksdb bytes"},
      {"only the old, with data", Holds::kData, Holds::kNothing, "nothing", "data: surrealdb-data-rocksdb bytes"},
      {"old with data, new empty", Holds::kData, Holds::kEmpty, "nothing", "data: surrealdb-data-rocksdb bytes"},
      {"old empty, new with data", Holds::kEmpty, Holds::kData, "nothing", "data: surrealdb-data-rocksdb bytes"},
      {"both empty", Holds::kEmpty, Holds::kEmpty, "nothing", "empty"},
      {"both with data", Holds::kData, Holds::kData, "data: surrealdb-data-rocksdb bytes",
       "data: surrealdb-data-rocksdb bytes", both},
      {"new is a file", Holds::kData, Holds::kFile, "data: surrealdb-data-rocksdb bytes", "file", both},
      {"old with data, new a dangling link", Holds::kData, Holds::kDanglingLink, "data: surrealdb-data-rocksdb bytes",
       "link to nonexistent-target", both},
      {"old is a link, new missing", Holds::kLink, Holds::kNothing, "nothing", "link to elsewhere"},
      {"old is a link, new empty", Holds::kLink, Holds::kEmpty, "nothing", "link to elsewhere"},
      {"old is a dangling link", Holds::kDanglingLink, Holds::kNothing, "nothing", "link to nonexistent-target",
       unconfirmed},
      {"old is a file, new empty", Holds::kFile, Holds::kEmpty, "nothing", "file", unconfirmed},
  };
  // Each placeholder is five characters long and is replaced once. The paths are known only inside
  // the loop, because every case has its own temporary directory.
  auto filled = [](std::string text, const stdfs::path& old_dir, const stdfs::path& new_dir) {
    if (auto at = text.find("{old}"); at != std::string::npos) text.replace(at, 5, old_dir.string());
    if (auto at = text.find("{new}"); at != std::string::npos) text.replace(at, 5, new_dir.string());
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const auto root = tmp.path() / "module";
    stdfs::create_directories(root);
    const auto old_dir = root / "surrealdb-data-rocksdb";
    const auto new_dir = root / ".kavro" / "surrealdb-data-rocksdb";
    make(old_dir, c.old_holds);
    make(new_dir, c.new_holds);
    auto moved = modes::relocate_rocksdb(root);
    // A success is turned into an empty string, so one comparison covers both outcomes and a
    // failure prints the message that came instead.
    EXPECT_EQ(moved ? std::string() : moved.error().message(), filled(c.error, old_dir, new_dir));
    EXPECT_EQ(look(old_dir), c.old_after);
    // This is checked after errors too. In the two "unconfirmed" cases the call fails although the
    // old entry already sits in the new place.
    EXPECT_EQ(look(new_dir), c.new_after);
    // Once moved, a second run changes nothing.
    if (c.error.empty()) {
      EXPECT_TRUE(modes::relocate_rocksdb(root).has_value());
      EXPECT_EQ(look(new_dir), c.new_after);
    }
  }
}

// With .kavro as a file, the failure depends on the old folder: without one, creating the new
// folder fails; with one, the error comes earlier, when the new place is inspected.
TEST(RelocateRocksdb, NoFolderCanBeMadeWhereMetadataIsAFile) {
  test::TempDir tmp;
  make(tmp.path() / ".kavro", Holds::kFile);
  auto refused = modes::relocate_rocksdb(tmp.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "create local SurrealDB rocksdb directory");
  make(tmp.path() / "surrealdb-data-rocksdb", Holds::kData);
  refused = modes::relocate_rocksdb(tmp.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("inspect "), std::string::npos) << refused.error().message();
}

// Asks whether another process holds a lock on the file, without taking one. A file that cannot be
// opened counts as not locked, so this can be polled before the server has created it.
bool lock_held(const stdfs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The zeroed start and length, together with SEEK_SET, cover the whole file.
  struct flock probe {};
  // A write lock conflicts with both shared and exclusive locks, so either kind is found. F_GETLK
  // sets l_type to F_UNLCK when nothing stands in the way, and otherwise describes the lock that
  // does.
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  const bool held = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

// A database server running on the old folder keeps it where it is, and the
// refusal leaves the metadata folder as it found it (absent, or holding an
// empty database folder); once the server has stopped, the folder moves.
TEST(RelocateRocksdb, AFolderARunningServerHoldsIsLeftInPlace) {
  for (const auto new_holds : {Holds::kNothing, Holds::kEmpty}) {
    SCOPED_TRACE(new_holds == Holds::kNothing ? "no .kavro" : "empty new folder");
    test::TempDir tmp;
    const auto old_dir = tmp.path() / "surrealdb-data-rocksdb";
    const auto new_dir = tmp.path() / ".kavro" / "surrealdb-data-rocksdb";
    make(new_dir, new_holds);
    // Both places are recorded before the server starts. Looking at .kavro as well would reveal a
    // metadata folder that the refused call created and left behind.
    const auto new_before = look(new_dir);
    const auto metadata_before = look(tmp.path() / ".kavro");
    proc::Command front;
    front.program = test::db_front_launcher().string();
    // The server opens its database directly in the old folder, and port 0 lets the system choose
    // a free port.
    front.args = {"start", "--bind", "127.0.0.1:0", "--user", "root", "rocksdb://" + old_dir.string()};
    front.env = proc::base_environment();
    proc::inherit(front.env, {"HOME"});
    proc::set_env(front.env, "SURREAL_PASS", "relocation-test-password");
    auto server = proc::ChildProcess::spawn(front, tmp.path() / "front.log");
    ASSERT_TRUE(server) << server.error().detail;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    // The storage takes its lock before it writes CURRENT, so the lock alone
    // does not yet mean a database the move would carry.
    const auto opened = [&] { return lock_held(old_dir / "LOCK") && stdfs::exists(old_dir / "CURRENT"); };
    while (!opened() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The loop also ends at the deadline, so the condition is tested again here.
    ASSERT_TRUE(opened()) << "the server never opened its database";

    auto refused = modes::relocate_rocksdb(tmp.path());
    ASSERT_FALSE(refused);
    // The process number differs from run to run, so the message is compared by its start and its
    // end.
    EXPECT_TRUE(refused.error().message().starts_with("the database in " + old_dir.string() + " is in use (process "))
        << refused.error().message();
    EXPECT_TRUE(refused.error().message().ends_with(
        "holds its lock); stop the database server, then relocate it; nothing was changed"))
        << refused.error().message();
    EXPECT_TRUE(stdfs::exists(old_dir / "CURRENT"));
    EXPECT_EQ(look(new_dir), new_before);
    EXPECT_EQ(look(tmp.path() / ".kavro"), metadata_before);

    // The lock belongs to the running server, so it has to stop before the same call can succeed.
    server->stop(SIGTERM, std::chrono::seconds(20));
    ASSERT_TRUE(modes::relocate_rocksdb(tmp.path()));
    EXPECT_FALSE(stdfs::exists(old_dir));
    // CURRENT was written by the real server, so finding it here shows that the database's own
    // files were moved, not that a new empty folder was made.
    EXPECT_TRUE(stdfs::exists(new_dir / "CURRENT"));
  }
}

TEST(RelocateRocksdb, TheProgramSaysNothingOnSuccess) {
  test::TempDir tmp;
  make(tmp.path() / "surrealdb-data-rocksdb", Holds::kData);
  {
    test::ServiceProcess p(KAVRO_PLACE_PROGRAM, {"relocate-rocksdb"}, {{"MODULE_ROOT", tmp.path().string()}},
                           tmp.path().string());
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(180)), 0);
    EXPECT_EQ(p.output(), "");
  }
  EXPECT_EQ(look(tmp.path() / ".kavro" / "surrealdb-data-rocksdb"), "data: surrealdb-data-rocksdb bytes");
  // The first run emptied the old place and filled the new one. Creating the old folder again
  // makes both hold data, which is the case that must be refused.
  make(tmp.path() / "surrealdb-data-rocksdb", Holds::kData);
  test::ServiceProcess p(KAVRO_PLACE_PROGRAM, {"relocate-rocksdb"}, {{"MODULE_ROOT", tmp.path().string()}},
                         tmp.path().string());
  EXPECT_EQ(p.wait_exit(std::chrono::seconds(180)), 1);
  // The whole output is compared: the program puts "Error: " before the library's message, adds
  // one newline, and exits with 1.
  EXPECT_EQ(p.output(), "Error: both " + (tmp.path() / "surrealdb-data-rocksdb").string() + " and " +
                            (tmp.path() / ".kavro" / "surrealdb-data-rocksdb").string() +
                            " already hold database bytes; neither was changed\n");
}

}  // namespace
}  // namespace kavro::place
