/*
 * Exercises the files that make up a local placement on a real temporary directory: the boundary
 * record, the active binding, the lock and the generation directories. The tests create a root,
 * put releases in it, then alter modes, links, contents or records and check that the code refuses
 * with an exact text. Order matters within a test, since later steps build on the state left by
 * earlier ones and a spoiled mode is often put back before the next check. Directories must have
 * mode 0700 and files 0600, including the parent in which a root is made. The codec and debug-text
 * tests at either end need no disk.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deployment/generations.hpp"
#include "deployment/local_target.hpp"
#include "deployment/manifest_reader.hpp"
#include "deployment/private_files.hpp"
#include "deployment/proven_placement.hpp"
#include "fixtures.hpp"
#include "release_fixture.hpp"
#include "temp_dir.hpp"

namespace kavro::deployment {
namespace {

namespace stdfs = std::filesystem;
using testing::fixture;
using testing::make_release;
using testing::read_file;

constexpr std::string_view kIncarnation = "0b6c9a6e-4f0e-4a53-9d1e-7d3f1c1a2b3c";

// A valid boundary, whose id joins the other fields as module, incarnation and stage:
// `root@<incarnation>/main`. The root module is its own parent here. Tests copy it and change
// single fields.
BoundaryFile root_boundary() {
  return BoundaryFile{
      1, "root", "root", std::string(kIncarnation), "main", "root@" + std::string(kIncarnation) + "/main"};
}

// The stream is a temporary and closes at the end of its statement, so the bytes are written
// before the mode is set. Setting the mode explicitly makes it exact whatever the umask is. An
// existing file is truncated and keeps its inode.
void write_file(const stdfs::path& p, std::string_view bytes, mode_t mode = 0600) {
  std::ofstream(p, std::ios::binary) << bytes;
  ::chmod(p.c_str(), mode);
}

// Looks at the entry itself and does not follow a link. The mask drops the file type but keeps the
// set-id and sticky bits, so an unexpected one of those would show in a comparison.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Every entry below `root` with its content, mode and inode: a second look
// that finds the same map saw nothing written.
std::map<std::string, std::string> snapshot(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    auto rel = stdfs::relative(e.path(), root).string();
    // The inode is part of the value because a file replaced by an identical copy has the same
    // content and mode but another inode. The mode is printed whole, so a change of file type is
    // seen as well.
    out[rel] = fmt::format("{:o}/{}/{}", st.st_mode, st.st_ino, e.is_directory() ? "<dir>" : read_file(e.path()));
  }
  return out;
}

std::string refusal(const std::expected<void, DeploymentError>& r) { return r ? "ok" : r.error().text(); }

// GoogleTest builds a new object for each test, so each starts with its own empty directory. The
// root's path is only a name at first; a test has to create the root before it can use it.
class PlacementRecords : public ::testing::Test {
 protected:
  // The parent must be private before a root can be made in it, since root creation refuses a
  // parent with any wider mode.
  void SetUp() override { ::chmod(tmp.path().c_str(), 0700); }
  stdfs::path root() const { return tmp.path() / "root-placement"; }
  LocalS1Target target() const { return LocalS1Target{root(), root_boundary(), kRootGenerationLimits, false}; }
  kavro::test::TempDir tmp;
};

TEST(PlacementRecordsCodec, RecordsAreCompactInFieldOrderAndReadStrictly) {
  EXPECT_EQ(encode_boundary(root_boundary()),
            R"({"schema":1,"module_id":"root","parent":"root","incarnation":"0b6c9a6e-4f0e-4a53-9d1e-7d3f1c1a2b3c",)"
            R"("stage":"main","boundary_id":"root@0b6c9a6e-4f0e-4a53-9d1e-7d3f1c1a2b3c/main"})");
  ActiveBinding binding{1, "root", "u", "main", 7, std::string(64, 'a')};
  auto bytes = encode_active_binding(binding);
  EXPECT_EQ(bytes, R"({"schema":1,"module_id":"root","incarnation":"u","stage":"main","generation":7,"release_id":")" +
                       std::string(64, 'a') + "\"}");
  EXPECT_EQ(parse_active_binding(bytes).value(), binding);
  // Reading is more lenient than writing: fields may come as an array in their declared order,
  // with white space around it. Both spellings give an equal binding.
  EXPECT_EQ(parse_active_binding(" [1,\"root\",\"u\",\"main\",7,\"" + std::string(64, 'a') + "\"]\n").value(), binding);

  // The shared end of an otherwise well-shaped record. Its release id `r` is no digest, which does
  // not matter here because parsing looks at shape and the values are judged later against the
  // boundary.
  const std::string tail = R"("module_id":"root","incarnation":"u","stage":"main","generation":7,"release_id":"r"})";
  // 4294967296 is 2 to the power 32, one more than an unsigned 32-bit number can hold, so it must
  // be refused and not wrapped round to 0. A negative generation is refused for the same kind of
  // reason. The other cases are empty text, an unknown member, a repeated one, trailing data and
  // missing fields.
  for (const std::string& bad : std::vector<std::string>{
           std::string(""),
           R"({"schema":1,)" + tail.substr(0, tail.size() - 1) + R"(,"extra":1})",
           R"({"schema":1,"schema":1,)" + tail,
           R"({"schema":4294967296,)" + tail,
           std::string(
               R"({"schema":1,"module_id":"root","incarnation":"u","stage":"main","generation":-1,"release_id":"r"})"),
           R"({"schema":1,)" + tail + "x",
           std::string(R"({"schema":1,"module_id":"root"})"),
       }) {
    auto parsed = parse_active_binding(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_EQ(parsed.error().kind(), DeploymentError::Kind::kJson) << bad;
    EXPECT_TRUE(parsed.error().text().starts_with("local S1 target metadata is invalid: ")) << bad;
  }
}

TEST(PlacementRecordsCodec, BoundaryFactsTable) {
  struct Case {
    std::string_view name;
    void (*edit)(BoundaryFile&);
    bool ok;
  };
  // The pairs mark the limits: a boundary id of 512 bytes passes and one of 513 does not, and it
  // may not be empty. A UUID is accepted in upper case and without hyphens. The C1 control is
  // U+0085, written as its two UTF-8 bytes, so the check has to look beyond single ASCII bytes.
  const Case cases[] = {
      {"as placed", [](BoundaryFile&) {}, true},
      {"upper-case UUID", [](BoundaryFile& b) { b.incarnation = "0B6C9A6E-4F0E-4A53-9D1E-7D3F1C1A2B3C"; }, true},
      {"32-digit UUID", [](BoundaryFile& b) { b.incarnation = "0b6c9a6e4f0e4a539d1e7d3f1c1a2b3c"; }, true},
      {"underscore and hyphen", [](BoundaryFile& b) { b.stage = "a_b-9"; }, true},
      {"512-byte id", [](BoundaryFile& b) { b.boundary_id = std::string(512, 'x'); }, true},
      {"schema 2", [](BoundaryFile& b) { b.schema = 2; }, false},
      {"id starts with digit", [](BoundaryFile& b) { b.module_id = "9root"; }, false},
      {"upper-case id", [](BoundaryFile& b) { b.module_id = "Root"; }, false},
      {"65-byte parent", [](BoundaryFile& b) { b.parent = std::string(65, 'a'); }, false},
      {"not a UUID", [](BoundaryFile& b) { b.incarnation = "not-a-uuid"; }, false},
      {"empty boundary id", [](BoundaryFile& b) { b.boundary_id.clear(); }, false},
      {"513-byte boundary id", [](BoundaryFile& b) { b.boundary_id = std::string(513, 'x'); }, false},
      {"C0 control", [](BoundaryFile& b) { b.boundary_id = "a\tb"; }, false},
      {"C1 control", [](BoundaryFile& b) { b.boundary_id = "a\xC2\x85z"; }, false},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh copy, so no earlier edit remains.
    auto b = root_boundary();
    c.edit(b);
    EXPECT_EQ(refusal(validate_boundary_facts(b)),
              c.ok ? "ok" : "local S1 target refused: invalid local S1 boundary facts")
        << c.name;
  }
}

TEST(PlacementRecordsCodec, SafeRelativePaths) {
  // A leading dot is fine when it belongs to a longer name such as `.hidden`; a component that is
  // just `.` is refused below.
  for (std::string_view ok : {"dist/index.html", ".hidden/x", "a"}) EXPECT_TRUE(is_safe_relative_path(ok)) << ok;
  for (std::string_view bad : {"", "/a", "a/", "a//b", "./a", "a/../b", "a\\b"}) {
    EXPECT_FALSE(is_safe_relative_path(bad)) << bad;
  }
}

TEST_F(PlacementRecords, PrivateFileReadRefusesWhatIsNotExact) {
  const auto f = tmp.path() / "f";
  write_file(f, "{}", 0600);
  // The file holds two bytes and the limit is 2, so the limit is inclusive. With a limit of 1 the
  // same file is refused.
  EXPECT_EQ(read_private_file(f, 2).value(), "{}");
  ::chmod(f.c_str(), 04600);  // set-id bits are not examined
  EXPECT_TRUE(read_private_file(f, 2).has_value());
  const std::string not_exact = "local S1 target refused: " + f.native() + " is not an exact private file";
  EXPECT_EQ(read_private_file(f, 1).error().text(), not_exact);  // larger than the limit
  ::chmod(f.c_str(), 0640);
  EXPECT_EQ(read_private_file(f, 2).error().text(), not_exact);
  ::chmod(f.c_str(), 0600);
  // A second name for the same file raises its link count, and a private file may have only one.
  // Removing the extra name afterwards leaves the symbolic link as the one thing wrong in the next
  // step.
  stdfs::create_hard_link(f, tmp.path() / "g");
  EXPECT_EQ(read_private_file(f, 2).error().text(), not_exact);
  stdfs::remove(tmp.path() / "g");
  stdfs::create_symlink(f, tmp.path() / "link");
  EXPECT_EQ(read_private_file(tmp.path() / "link", 2).error().text(),
            "local S1 target refused: " + (tmp.path() / "link").native() + " is not an exact private file");
  // Absence can be told apart from refusal, which lets a caller treat a missing file as not
  // written yet.
  EXPECT_TRUE(is_not_found(read_private_file(tmp.path() / "absent", 2).error()));
}

TEST_F(PlacementRecords, CreatedRootIsPrivateAndVerifies) {
  ASSERT_EQ(refusal(create_local_root(root(), root_boundary())), "ok");
  EXPECT_EQ(mode_of(root()), 0700u);
  EXPECT_EQ(mode_of(root() / "generations"), 0700u);
  EXPECT_EQ(mode_of(root() / "runtime"), 0700u);
  EXPECT_EQ(mode_of(root() / "boundary.json"), 0600u);
  EXPECT_EQ(read_file(root() / "boundary.json"), encode_boundary(root_boundary()));
  // A new root has no active binding and no lock file. The binding appears when a release is
  // activated, and the lock file when the placement is locked.
  EXPECT_FALSE(stdfs::exists(root() / "active.json"));
  EXPECT_FALSE(stdfs::exists(root() / "placement.lock"));
  // The root is the one entry in its parent, so nothing used while building it has been left
  // beside it.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(tmp.path()), stdfs::directory_iterator{}), 1);
  EXPECT_EQ(refusal(verify_local_root(root(), root_boundary())), "ok");
  // The call succeeds with no value, because nothing is active yet. That is different from an
  // error.
  EXPECT_EQ(read_local_boundary(root()).value(), std::nullopt);

  // Only the stage differs, and that is enough: the stored boundary has to equal the expected one
  // in full, even if the module and the incarnation agree.
  auto other = root_boundary();
  other.stage = "test";
  EXPECT_EQ(refusal(verify_local_root(root(), other)),
            "local S1 target refused: local S1 root belongs to a different exact boundary");
  ::chmod((root() / "runtime").c_str(), 0755);
  EXPECT_EQ(refusal(verify_local_root(root(), root_boundary())),
            "local S1 target refused: " + (root() / "runtime").native() + " is not an exact private directory");
}

TEST_F(PlacementRecords, RootCreationLeavesNothingWhenItFails) {
  const auto open_parent = tmp.path() / "open";
  stdfs::create_directory(open_parent);
  ::chmod(open_parent.c_str(), 0755);
  // The parent's mode is checked before anything is created, as the directory is still empty after
  // the refusal.
  EXPECT_EQ(refusal(create_local_root(open_parent / "r", root_boundary())),
            "local S1 target refused: " + open_parent.native() + " is not an exact private directory");
  EXPECT_TRUE(stdfs::is_empty(open_parent));

  // The name is already taken by a directory with a file in it. POSIX allows either ENOTEMPTY or
  // EEXIST when a directory is moved onto one that is not empty, so both are accepted.
  stdfs::create_directory(root());
  write_file(root() / "keep", "x");
  auto taken = create_local_root(root(), root_boundary());
  ASSERT_FALSE(taken.has_value());
  ASSERT_NE(taken.error().io_error(), nullptr);
  EXPECT_TRUE(taken.error().io_error()->os_error == ENOTEMPTY || taken.error().io_error()->os_error == EEXIST);
  // Two entries remain: the open directory from the first half and the occupied root. A third
  // would be a leftover of the failed creation.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(tmp.path()), stdfs::directory_iterator{}), 2);  // open, root
}

TEST_F(PlacementRecords, ActiveBindingMustFitItsBoundary) {
  ASSERT_EQ(refusal(create_local_root(root(), root_boundary())), "ok");
  EXPECT_EQ(read_active_binding(root(), root_boundary()).value(), std::nullopt);
  // An empty file is damaged metadata, not a missing binding. Had it been read as absent, a broken
  // root would look like a new one.
  write_file(root() / "active.json", "");
  EXPECT_EQ(read_active_binding(root(), root_boundary()).error().kind(), DeploymentError::Kind::kJson);

  const ActiveBinding good{1, "root", std::string(kIncarnation), "main", 1, std::string(64, 'a')};
  ASSERT_EQ(refusal(write_active_binding(root(), good)), "ok");
  EXPECT_EQ(mode_of(root() / "active.json"), 0600u);
  EXPECT_EQ(read_active_binding(root(), root_boundary()).value(), good);
  // The path is derived from the release id in the binding. No such generation has been created in
  // this test, so this call does not prove that the directory exists.
  EXPECT_EQ(read_local_boundary(root()).value(), root() / "generations" / std::string(64, 'a'));

  struct Case {
    std::string_view name;
    void (*edit)(ActiveBinding&);
  };
  // These records are well formed as JSON but do not fit the root: generations count from 1, the
  // release id has to be lower case, and stage and schema have to match.
  const Case stale[] = {
      {"generation 0", [](ActiveBinding& a) { a.generation = 0; }},
      {"upper-case release", [](ActiveBinding& a) { a.release_id = std::string(64, 'A'); }},
      {"other stage", [](ActiveBinding& a) { a.stage = "test"; }},
      {"schema 2", [](ActiveBinding& a) { a.schema = 2; }},
  };
  for (const auto& c : stale) {
    auto b = good;
    c.edit(b);
    // Writing succeeds even for the bad records, since the writer does not judge them. The reader
    // is the place where a binding is held against its boundary.
    ASSERT_EQ(refusal(write_active_binding(root(), b)), "ok");
    EXPECT_EQ(read_active_binding(root(), root_boundary()).error().text(),
              "local S1 target refused: invalid or stale local S1 active binding")
        << c.name;
  }
  // A link is refused, never followed; no temporary is left behind.
  write_file(tmp.path() / "elsewhere.json", encode_active_binding(good));
  stdfs::remove(root() / "active.json");
  stdfs::create_symlink(tmp.path() / "elsewhere.json", root() / "active.json");
  // The link points to a perfectly good binding, so it is the link itself that is refused. The
  // kind is a refusal and not a JSON error.
  EXPECT_EQ(read_active_binding(root(), root_boundary()).error().kind(), DeploymentError::Kind::kRefused);
  for (const auto& e : stdfs::directory_iterator(root())) EXPECT_FALSE(e.path().filename().native().ends_with(".tmp"));
}

TEST_F(PlacementRecords, LockIsExactAndHeldAgainstOtherProcesses) {
  ASSERT_EQ(refusal(create_local_root(root(), root_boundary())), "ok");
  const auto release = make_release("<p>one</p>");
  {
    auto guard = acquire_placement(target(), release);
    ASSERT_TRUE(guard.has_value()) << guard.error().text();
    EXPECT_EQ(mode_of(root() / "placement.lock"), 0600u);
    EXPECT_EQ(guard->boundary, root_boundary());
    // `flock` runs as a separate process, and with `-n` it does not wait but exits with 1 when the
    // lock is taken. This shows that the lock holds across processes and not merely inside this
    // one.
    const std::string probe = "flock -n '" + (root() / "placement.lock").native() + "' true";
    int status = std::system(probe.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
  }
  // The guard went out of scope at the end of the block and gave up the lock, so the same command
  // now gets it and exits with 0. The lock file itself stays in place.
  const std::string probe = "flock -n '" + (root() / "placement.lock").native() + "' true";
  EXPECT_EQ(WEXITSTATUS(std::system(probe.c_str())), 0);

  // The second argument makes a release of the module `other`, which does not belong to a root
  // whose boundary names `root`.
  EXPECT_EQ(acquire_placement(target(), make_release("x", "other")).error().text(),
            "local S1 target refused: release differs from the storage-derived boundary");
  ::chmod((root() / "placement.lock").c_str(), 0644);
  EXPECT_EQ(acquire_placement(target(), release).error().text(),
            "local S1 target refused: placement lock is not exact and privately owned");
  EXPECT_EQ(mode_of(root() / "placement.lock"), 0644u);  // refused, not repaired
}

// A holder that locks its own root again would wait on itself for ever: the
// second lock is refused at once, whichever way it is asked for, and the
// root locks again once the first guard, moved or not, is gone.
TEST_F(PlacementRecords, LockingAHeldRootAgainIsRefusedNotAwaited) {
  ASSERT_EQ(refusal(create_local_root(root(), root_boundary())), "ok");
  const auto release = make_release("<p>one</p>");
  const std::string again = "local S1 target refused: placement lock is already held by this process";
  {
    auto guard = acquire_placement(target(), release);
    ASSERT_TRUE(guard.has_value()) << guard.error().text();
    // Asks through the full placement call and then through the bare lock call. Both have to
    // notice that this process is the holder.
    EXPECT_EQ(acquire_placement(target(), release).error().text(), again);
    EXPECT_EQ(open_placement_lock(root() / "placement.lock").error().text(), again);
    // Ownership of the lock moves with the guard. The moved-from guard still exists until the
    // block ends, and its destruction must not release the lock or clear the record that it is
    // held.
    PlacementGuard moved = std::move(*guard);
    EXPECT_TRUE(moved.lock.held());
    EXPECT_EQ(open_placement_lock(root() / "placement.lock").error().text(), again);
  }
  // Both guards are gone, so the process no longer counts as a holder and can lock again.
  auto relocked = open_placement_lock(root() / "placement.lock");
  ASSERT_TRUE(relocked.has_value()) << relocked.error().text();
  EXPECT_TRUE(relocked->held());
}

TEST_F(PlacementRecords, RestorePlacesOnceAndThenChangesNothing) {
  const auto release = make_release("<p>one</p>");
  // The root does not exist yet, so this one call has to create it, write the generation and
  // activate it, which gives generation 1.
  auto placed = restore_prepared_release(root(), root_boundary(), release, "dist/index.html", kRootGenerationLimits);
  ASSERT_TRUE(placed.has_value()) << placed.error().text();
  EXPECT_EQ(*placed, root() / "generations" / release.descriptor.release_id);
  EXPECT_EQ(mode_of(root()), 0700u);
  EXPECT_EQ(mode_of(root() / "boundary.json"), 0600u);
  EXPECT_EQ(mode_of(root() / "active.json"), 0600u);
  EXPECT_EQ(read_active_binding(root(), root_boundary())->value().generation, 1u);
  EXPECT_EQ(read_file(*placed / "dist/index.html"), "<p>one</p>");

  // Taken after the first restore, so that the repeat can be shown to rewrite nothing: even
  // replacing a file by an equal one would change its inode.
  const auto before = snapshot(root());
  auto again = restore_prepared_release(root(), root_boundary(), release, "dist/index.html", kRootGenerationLimits);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(*again, *placed);
  EXPECT_EQ(snapshot(root()), before);

  // Another version of the same module is reported, never put in place.
  const auto second = make_release("<p>two</p>");
  // Restore puts back a release and does not choose a new one. With the first release serving, it
  // answers with that release's id and leaves the files as they were.
  auto other = restore_prepared_release(root(), root_boundary(), second, "dist/index.html", kRootGenerationLimits);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(
      other.error().text(),
      "local S1 target refused: restore did not place the prepared release: ServingPrior { release: ReleaseId(\"" +
          release.descriptor.release_id + "\") }");
  EXPECT_EQ(snapshot(root()), before);

  // Advancing is what moves it on: generation 2, then nothing on a repeat.
  auto advanced = advance_local_target(root(), second, kRootGenerationLimits);
  ASSERT_TRUE(advanced.has_value()) << advanced.error().text();
  EXPECT_EQ(std::get<AdvanceAdvanced>(*advanced),
            (AdvanceAdvanced{second.descriptor.release_id, release.descriptor.release_id, 2}));
  EXPECT_EQ(read_active_binding(root(), root_boundary())->value().generation, 2u);
  const auto after_advance = snapshot(root());
  EXPECT_EQ(std::get<AdvanceUnchanged>(advance_local_target(root(), second, kRootGenerationLimits).value()),
            (AdvanceUnchanged{second.descriptor.release_id, 2}));
  EXPECT_EQ(snapshot(root()), after_advance);
  // Back to the first release reuses its directory and still counts up.
  EXPECT_EQ(std::get<AdvanceAdvanced>(advance_local_target(root(), release, kRootGenerationLimits).value()).generation,
            3u);

  {
    auto check = check_active_release(target(), release.descriptor);
    ASSERT_TRUE(check.has_value()) << check.error().text();
    EXPECT_EQ(check->binding.generation, 3u);
  }  // the check hands over the lock; it is released here
  // The binding went back to the first release, so a check for the second one fails even though
  // its generation is still on disk. The call can take the lock because the earlier check has gone
  // out of scope.
  EXPECT_EQ(check_active_release(target(), second.descriptor).error().text(),
            "local S1 target refused: local S1 active release differs from the prepared release");
}

TEST_F(PlacementRecords, RestoreSetsAsideWhatServesNothing) {
  // This leaves a valid root that serves nothing, which restore treats as unusable: it moves it
  // aside under another name and builds a new one in its place.
  ASSERT_EQ(refusal(create_local_root(root(), root_boundary())), "ok");  // no active.json
  const auto release = make_release("<p>one</p>");
  ASSERT_TRUE(restore_prepared_release(root(), root_boundary(), release, "dist/index.html", kRootGenerationLimits));
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(tmp.path())) names.push_back(e.path().filename().native());
  ASSERT_EQ(names.size(), 2u);
  // Directory iteration has no fixed order, so either entry may come first. The one that is not
  // the root is the directory that was set aside.
  const auto& aside = names[0] == "root-placement" ? names[1] : names[0];
  EXPECT_TRUE(aside.starts_with(".root-placement.unusable-")) << aside;
  // The name ends in 32 more characters, which keeps the names of several such directories apart.
  EXPECT_EQ(aside.size(), std::string(".root-placement.unusable-").size() + 32);

  // A root that serves under another boundary is refused, not set aside.
  auto other = root_boundary();
  other.stage = "test";
  other.boundary_id = "root@x/test";
  EXPECT_EQ(restore_prepared_release(root(), other, release, "dist/index.html", kRootGenerationLimits).error().text(),
            "local S1 target refused: local S1 root belongs to a different exact boundary");
}

TEST_F(PlacementRecords, RestoreRefusals) {
  const auto release = make_release("<p>one</p>");
  EXPECT_EQ(
      restore_prepared_release("relative/root", root_boundary(), release, "dist/index.html", kRootGenerationLimits)
          .error()
          .text(),
      "local S1 target refused: local S1 root must be absolute");
  // The path was refused before any directory was made, so nothing appears under the working
  // directory either.
  EXPECT_FALSE(stdfs::exists("relative"));
  for (std::string_view served : {"../x", "/dist/index.html"}) {
    EXPECT_EQ(restore_prepared_release(root(), root_boundary(), release, served, kRootGenerationLimits).error().text(),
              "local S1 target refused: local S1 root must be absolute and served output must be safe");
  }
  // The path is well formed, but the release has no such output. A release that lacks the file to
  // be served therefore does not count as restored.
  EXPECT_EQ(restore_prepared_release(root(), root_boundary(), release, "dist/missing.html", kRootGenerationLimits)
                .error()
                .text(),
            "local S1 target refused: restore published no servable generation");

  // An active release of another module is not a prior version of this one.
  const auto other_root = tmp.path() / "other";
  // Builds by hand a second root that already serves a release of `notes`: the boundary, then the
  // generation, then the binding that names it. The binding comes last because it refers to the
  // other two.
  auto boundary = root_boundary();
  boundary.module_id = "notes";
  ASSERT_EQ(refusal(create_local_root(other_root, boundary)), "ok");
  const auto notes = make_release("<p>notes</p>", "notes");
  ASSERT_TRUE(ensure_generation(other_root, notes, kRootGenerationLimits));
  ASSERT_EQ(refusal(write_active_binding(other_root, ActiveBinding{1, "notes", std::string(kIncarnation), "main", 1,
                                                                   notes.descriptor.release_id})),
            "ok");
  // The boundary now says "notes", so the root release is refused before the
  // lock; a release of "notes" with other readiness is no version of it.
  auto different = make_release("<p>n2</p>", "notes");
  // The readiness list is changed after the release was made, while its module id still fits the
  // boundary. The attempt thus gets as far as comparing it with the active release, which cannot
  // be proved to be a prior version of it, and ends before any effect.
  different.descriptor.specification.manifest.readiness = {"schema-applied"};
  LocalS1Target t{other_root, boundary, kRootGenerationLimits, false};
  EXPECT_EQ(std::get<RefusedBeforeEffect>(run_placement_attempt(t, different).terminal).reason,
            RefusalReason::kPriorUnproved);

  // An activated, empty target cannot be filled.
  const auto empty_root = tmp.path() / "empty";
  ASSERT_EQ(refusal(create_local_root(empty_root, root_boundary())), "ok");
  // The last member says that the target has already been activated. Such a target should hold a
  // release, so finding it empty leads to a hold with `Absent` as the last observation, and the
  // receipt names no prior release.
  LocalS1Target activated{empty_root, root_boundary(), kRootGenerationLimits, true};
  auto receipt = run_placement_attempt(activated, release);
  EXPECT_EQ(debug_text(receipt.terminal), "Held { reason: TargetUnproved, last_observed: Some(Absent) }");
  EXPECT_EQ(receipt.boundary_id, root_boundary().boundary_id);
  EXPECT_EQ(receipt.prior, std::nullopt);
}

TEST_F(PlacementRecords, GenerationProofFindsEveryDifference) {
  ASSERT_EQ(refusal(create_local_root(root(), root_boundary())), "ok");
  const auto release = make_release("<p>one</p>");
  ASSERT_EQ(refusal(ensure_generation(root(), release, kRootGenerationLimits)), "ok");
  const auto gen = generation_dir(root(), release.descriptor.release_id);
  // Repeats the proof with the same arguments after each change. Between the steps the previous
  // fault is undone, so that each message belongs to one fault.
  auto verify = [&] { return refusal(verify_generation(root(), release.descriptor, kRootGenerationLimits)); };
  EXPECT_EQ(verify(), "ok");
  // Ensuring a generation that is already there and proves correct succeeds.
  EXPECT_EQ(refusal(ensure_generation(root(), release, kRootGenerationLimits)), "ok");

  write_file(gen / "dist/extra", "x");
  EXPECT_EQ(verify(), "local S1 target refused: local generation has missing or extra files");
  stdfs::remove(gen / "dist/extra");
  // The link points to a file inside the generation, and is refused even so: an entry has to be a
  // private file or directory in its own right.
  stdfs::create_symlink("index.html", gen / "dist/link");
  EXPECT_EQ(verify(), "local S1 target refused: local generation contains a non-private filesystem entry");
  stdfs::remove(gen / "dist/link");
  ::chmod((gen / "dist").c_str(), 0755);
  EXPECT_EQ(verify(), "local S1 target refused: " + (gen / "dist").native() + " is not an exact private directory");
  ::chmod((gen / "dist").c_str(), 0700);
  ::chmod((gen / "dist/index.html").c_str(), 0644);
  EXPECT_EQ(verify(),
            "local S1 target refused: " + (gen / "dist/index.html").native() + " is not an exact private file");
  ::chmod((gen / "dist/index.html").c_str(), 0600);
  // The helper sets the mode to 0600 again, so the content is the one thing that differs from the
  // descriptor.
  write_file(gen / "dist/index.html", "<p>changed</p>");
  EXPECT_EQ(verify(), "local S1 target refused: local generation output differs from its descriptor");

  // A directory holding another release's descriptor is not reused.
  auto second = make_release("<p>two</p>");
  // The directory is private and carries the second release's name, but its descriptor is the
  // first one's. The directory's name alone is no proof; the descriptor bytes have to agree before
  // it is reused.
  stdfs::create_directory(generation_dir(root(), second.descriptor.release_id));
  ::chmod(generation_dir(root(), second.descriptor.release_id).c_str(), 0700);
  stdfs::copy_file(gen / "descriptor.json", generation_dir(root(), second.descriptor.release_id) / "descriptor.json");
  EXPECT_EQ(refusal(ensure_generation(root(), second, kRootGenerationLimits)),
            "local S1 target refused: existing local generation has different descriptor bytes");
}

TEST_F(PlacementRecords, FileCountBoundIncludesTheDescriptor) {
  ASSERT_EQ(refusal(create_local_root(root(), root_boundary())), "ok");
  // The first number bounds the count of files, descriptor included; the other two are left large
  // so that they play no part here.
  const GenerationLimits limits{4, 1 << 20, 1 << 20};
  const auto three = make_release("p", "root", {{"z", "z"}});  // 3 outputs + descriptor = 4
  ASSERT_EQ(refusal(ensure_generation(root(), three, limits)), "ok");
  // One more output makes four, and with the descriptor five files. It is written under a limit of
  // 5 and then verified under 4, so the refusal comes from the count and not from anything wrong
  // on disk.
  const auto four = make_release("p", "root", {{"y", "y"}, {"z", "z"}});
  ASSERT_EQ(refusal(ensure_generation(root(), four, GenerationLimits{5, 1 << 20, 1 << 20})), "ok");
  EXPECT_EQ(refusal(verify_generation(root(), four.descriptor, limits)),
            "local S1 target refused: local generation exceeds its exact file-count limit");
  auto named = three.descriptor;
  // An output with this path would collide with the generation's own descriptor. It is refused
  // with the same text even though the limit of 10 is nowhere near reached.
  named.outputs.back().path = "descriptor.json";
  EXPECT_EQ(refusal(verify_generation(root(), named, GenerationLimits{10, 1 << 20, 1 << 20})),
            "local S1 target refused: local generation exceeds its exact file-count limit");
}

TEST(PlacementRecordsDebug, TerminalRenderings) {
  const std::string id(64, 'c');
  // A real release is needed because an observed active release carries a whole descriptor, from
  // which the rendering shows just the id.
  auto manifest_release = make_release("x");
  // The texts are part of what callers see: the restore refusal earlier in these tests embeds one
  // of them. An empty optional is written as `None`, a filled one as `Some(...)`, and the
  // readiness names keep their order inside brackets.
  const struct {
    PlacementTerminal terminal;
    std::string text;
  } cases[] = {
      {RefusedBeforeEffect{RefusalReason::kBoundaryUnproved}, "RefusedBeforeEffect { reason: BoundaryUnproved }"},
      {RefusedBeforeEffect{RefusalReason::kBindingMismatch}, "RefusedBeforeEffect { reason: BindingMismatch }"},
      {RefusedBeforeEffect{RefusalReason::kInitialObservationUnavailable},
       "RefusedBeforeEffect { reason: InitialObservationUnavailable }"},
      {RefusedBeforeEffect{RefusalReason::kPriorUnproved}, "RefusedBeforeEffect { reason: PriorUnproved }"},
      {ServingTarget{id}, "ServingTarget { release: ReleaseId(\"" + id + "\") }"},
      {ServingPrior{id}, "ServingPrior { release: ReleaseId(\"" + id + "\") }"},
      {Held{HoldReason::kRestoreUnproved, std::nullopt}, "Held { reason: RestoreUnproved, last_observed: None }"},
      {Held{HoldReason::kSuccessorObserved,
            ActivePresent{manifest_release.descriptor, {"schema-applied", "web-app-built"}}},
       "Held { reason: SuccessorObserved, last_observed: Some(Present { release: ReleaseId(\"" +
           manifest_release.descriptor.release_id +
           "\"), passed_readiness: [\"schema-applied\", \"web-app-built\"] }) }"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.terminal), c.text);
}

}  // namespace
}  // namespace kavro::deployment
