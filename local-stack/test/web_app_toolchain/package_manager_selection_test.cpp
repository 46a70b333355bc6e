/*
 * Checks which pnpm is picked for preparing the Web App toolchain, and how a candidate is looked
 * up, inspected, read and copied. The tests build throwaway node installs and pnpm packages out of
 * small text files, so a choice depends on paths, first lines and package.json and not on a
 * working pnpm. Selection cases run through one helper, which swaps PATH, catches stderr and
 * compares the chosen file, the printed note and the full refusal text. Since messages are
 * compared to the letter, a change of wording in the selection code must be made here too. One
 * test leaves the made-up layouts and looks for the pnpm installed in the real checkout.
 */
#include "web_app_toolchain/package_manager_selection.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace kavro::place {
namespace {

namespace stdfs = std::filesystem;
using testing::scratch_tree;

// Callers pass paths whose folders do not exist yet and rely on the write to make them. Without
// `executable` the file keeps its default mode, which the PATH lookup test needs for a file that
// must be passed over.
void put(const stdfs::path& file, const std::string& bytes, bool executable = false) {
  deployment::testing::write(file, bytes);
  if (executable) stdfs::permissions(file, stdfs::perms(0755));
}

// A package "name@version" with its entry `entry` (relative to the package).
stdfs::path make_package(const stdfs::path& dir, const std::string& name, const std::string& version,
                         const std::string& entry, const std::string& first_line = "#!/usr/bin/env node") {
  // Name and version go into the JSON as they are, so they must hold nothing that needs escaping.
  put(dir / "package.json", "{\"name\": \"" + name + "\", \"version\": \"" + version + "\"}");
  put(dir / entry, first_line + "\nrequire('x');\n", true);
  // The entry file is returned, not the package folder, because candidates and expected results
  // are both entry files.
  return dir / entry;
}

// A node install: bin/node and, when wanted, its bundled Corepack.
struct FakeNode {
  stdfs::path node;
  // Filled in even when no Corepack was made, so that a test can name the place where it was
  // looked for in the expected refusal.
  stdfs::path shim;
};
// Another `corepack_name` gives a shim in the right place whose package.json does not say
// corepack, which is how the refused shim is made.
FakeNode make_node(const stdfs::path& dir, bool with_corepack, const std::string& corepack_name = "corepack") {
  put(dir / "bin" / "node", "#!/bin/sh\n", true);
  FakeNode n{dir / "bin" / "node", dir / "lib" / "node_modules" / "corepack" / "dist" / "pnpm.js"};
  if (with_corepack) make_package(dir / "lib" / "node_modules" / "corepack", corepack_name, "0.34.6", "dist/pnpm.js");
  return n;
}

// Runs the selection with `path_dir` as the whole PATH: the file chosen and
// the note, or the refusal.
void expect_selection(const stdfs::path& path_dir, const stdfs::path& node, const web_app_toolchain::PnpmSearch& search,
                      const std::optional<stdfs::path>& want, const std::string& want_note,
                      const std::string& want_error) {
  // PATH is replaced whole, so a pnpm installed on the host cannot be chosen in place of the one
  // under test.
  test::EnvGuard env;
  env.set("PATH", path_dir.native());
  ::testing::internal::CaptureStderr();
  auto got = web_app_toolchain::select_pnpm_candidate(node, search);
  // The capture is ended before any ASSERT can leave the function; googletest allows only one
  // stderr capture at a time, and the next case starts another. An empty `want_note` demands that
  // nothing was printed, for refusals as well.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), want_note);
  // An ASSERT here returns from this helper alone, so the caller's loop still goes on to its next
  // case.
  if (want) {
    ASSERT_TRUE(got.has_value()) << web_app_toolchain::full_error_text(got.error());
    EXPECT_EQ(*got, *want);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(web_app_toolchain::full_error_text(got.error()), want_error);
  }
}

TEST(PackageManagerSelection, ChoosesPathPnpmOrNodesCorepackShim) {
  auto tree = scratch_tree("select");
  // The selection answers with resolved paths, so the expected ones are built on the resolved
  // temporary folder; otherwise a link in its path would make equal files compare unequal.
  const stdfs::path t = stdfs::canonical(tree.path());
  // Three installs differ only in their Corepack: a usable one, none at all, and one that is
  // present but carries the wrong package name.
  const auto good_node = make_node(t / "node-good", true);
  const auto bare_node = make_node(t / "node-bare", false);
  const auto broken_node = make_node(t / "node-broken", true, "not-corepack");

  // PATH folders, each holding one "pnpm".
  const auto pinned = make_package(t / "pnpm10", "pnpm", "10.34.6", "bin/pnpm.cjs");
  stdfs::create_directories(t / "path-pinned");
  // PATH holds a link named pnpm, while the expected result is the bin/pnpm.cjs it points to. The
  // package can only be recognised from the target, as package.json lies beside that and not
  // beside the link.
  stdfs::create_symlink(pinned, t / "path-pinned" / "pnpm");
  const auto nine = make_package(t / "pnpm9", "pnpm", "9.15.0", "bin/pnpm.cjs");
  stdfs::create_directories(t / "path-nine");
  stdfs::create_symlink(nine, t / "path-nine" / "pnpm");
  // A plain script and no link, so the note names the PATH entry itself.
  put(t / "path-wrapper" / "pnpm", "#!/bin/sh\nexec node pnpm.cjs \"$@\"\n", true);
  stdfs::create_directories(t / "path-own-shim");
  // Here the PATH entry and node's bundled shim resolve to one and the same file, so there is no
  // second candidate left to fall back on.
  stdfs::create_symlink(broken_node.shim, t / "path-own-shim" / "pnpm");
  // A Corepack outside any node install is still accepted from PATH, going by its package name and
  // its dist/pnpm.js entry.
  const auto global = make_package(t / "global-corepack", "corepack", "0.30.0", "dist/pnpm.js");
  stdfs::create_directories(t / "path-global");
  stdfs::create_symlink(global, t / "path-global" / "pnpm");
  stdfs::create_directories(t / "path-empty");

  // Ends each refusal in this table. A refused KAVRO_PNPM, in the next test, does not get it.
  const std::string kHint =
      "; set KAVRO_PNPM to pnpm 10.34.6's bin/pnpm.cjs (scripts/setup.sh installs it under tools/web-app-toolchain)";
  // Why pnpm 9 itself was refused. It stands last when node has no shim, and first when a shim
  // exists but is refused too.
  const std::string nine_refusal = "selected pnpm " + nine.native() +
                                   " is pnpm@9.15.0, not pnpm 10.34.6 (`bin/pnpm.cjs`) or a Corepack Node shim "
                                   "(`dist/pnpm.js`)";
  struct Case {
    std::string name;
    stdfs::path path_dir;
    stdfs::path node;
    // With a value, the choice must succeed and `want_error` is not looked at; with nullopt,
    // `want_error` must match the whole error text.
    std::optional<stdfs::path> want;
    std::string want_note;
    std::string want_error;
  };
  // A PATH pnpm of the wrong kind is skipped with a note as long as the shim can be used, and
  // becomes an error only when it cannot. When PATH leads to node's own refused shim, the text is
  // the "no bundled Corepack" one although the file exists, because it was already tried as the
  // PATH candidate.
  const Case cases[] = {
      {"pinned pnpm through a link", t / "path-pinned", good_node.node, pinned, "", ""},
      {"pnpm 9 gives way to the shim", t / "path-nine", good_node.node, good_node.shim,
       "skipping PATH pnpm " + nine.native() + ": not pnpm 10.34.6 Node CLI or Corepack shim; using " +
           good_node.shim.native() + "\n",
       ""},
      {"shell wrapper gives way to the shim", t / "path-wrapper", good_node.node, good_node.shim,
       "skipping PATH pnpm " + (t / "path-wrapper" / "pnpm").native() +
           ": not pnpm 10.34.6 Node CLI or Corepack shim; using " + good_node.shim.native() + "\n",
       ""},
      {"pnpm 9 and no shim", t / "path-nine", bare_node.node, std::nullopt, "",
       "PATH pnpm " + nine.native() +
           " is not pnpm 10.34.6 (`bin/pnpm.cjs`) or a Corepack Node shim (`dist/pnpm.js`), and Node " +
           bare_node.node.native() + " has no bundled Corepack at " + bare_node.shim.native() + ": " + nine_refusal +
           kHint},
      {"pnpm 9 and a broken shim", t / "path-nine", broken_node.node, std::nullopt, "",
       nine_refusal + "; Node-bundled Corepack " + broken_node.shim.native() +
           " is also not a supported pnpm 10.34.6 shim: selected pnpm " + broken_node.shim.native() +
           " is not-corepack@0.34.6, not pnpm 10.34.6 (`bin/pnpm.cjs`) or a Corepack Node shim (`dist/pnpm.js`)" +
           kHint},
      {"PATH pnpm is node's own refused shim", t / "path-own-shim", broken_node.node, std::nullopt, "",
       "PATH pnpm " + broken_node.shim.native() +
           " is not pnpm 10.34.6 (`bin/pnpm.cjs`) or a Corepack Node shim (`dist/pnpm.js`), and Node " +
           broken_node.node.native() + " has no bundled Corepack at " + broken_node.shim.native() + ": selected pnpm " +
           broken_node.shim.native() +
           " is not-corepack@0.34.6, not pnpm 10.34.6 (`bin/pnpm.cjs`) or a Corepack Node shim (`dist/pnpm.js`)" +
           kHint},
      {"global Corepack on PATH", t / "path-global", bare_node.node, global, "", ""},
      {"no pnpm, the shim", t / "path-empty", good_node.node, good_node.shim,
       "no usable pnpm on PATH; using Node-bundled Corepack " + good_node.shim.native() +
           " (set KAVRO_PNPM to use another pnpm)\n",
       ""},
      {"no pnpm, no shim", t / "path-empty", bare_node.node, std::nullopt, "",
       "pnpm is not on PATH and Node " + bare_node.node.native() + " has no bundled Corepack at " +
           bare_node.shim.native() + ": pnpm is required to prepare the isolated Web App toolchain" + kHint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No KAVRO_PNPM value, and a program path with no checkout around it, so a checkout's pinned
    // pnpm cannot enter these cases.
    expect_selection(c.path_dir, c.node,
                     web_app_toolchain::PnpmSearch{std::nullopt, t / "elsewhere" / "bin" / "kavro-place"}, c.want,
                     c.want_note, c.want_error);
  }
}

// The pinned pnpm of the program's own checkout comes before node's
// Corepack, and KAVRO_PNPM, when set, is the only candidate.
TEST(PackageManagerSelection, FindsTheCheckoutsPinnedPnpmOrTheNamedOne) {
  auto tree = scratch_tree("select-pinned");
  const stdfs::path t = stdfs::canonical(tree.path());
  // This node has a usable Corepack, so a result of `pinned` shows that the checkout's pnpm was
  // preferred to it and not merely the last one left.
  const auto node = make_node(t / "node", true);
  const auto pinned = make_package(t / "checkout" / "tools" / "web-app-toolchain" / "node_modules" / "pnpm", "pnpm",
                                   "10.34.6", "bin/pnpm.cjs");
  // The program lies three levels below the checkout, as in a build tree, and the pinned package
  // is found from this path alone.
  const stdfs::path program = t / "checkout" / "build-local" / "local-stack" / "kavro-place";
  put(program, "#!/bin/sh\n", true);
  const auto nine = make_package(t / "pnpm9", "pnpm", "9.15.0", "bin/pnpm.cjs");
  stdfs::create_directories(t / "path-nine");
  stdfs::create_symlink(nine, t / "path-nine" / "pnpm");
  stdfs::create_directories(t / "path-empty");
  // Same name and version as the checkout's package, so only the path tells which of the two was
  // chosen.
  const auto other = make_package(t / "named", "pnpm", "10.34.6", "bin/pnpm.cjs");

  EXPECT_EQ(web_app_toolchain::pinned_pnpm_beside(program), pinned);
  // A program outside a checkout gives no candidate, and that is not an error.
  EXPECT_EQ(web_app_toolchain::pinned_pnpm_beside(t / "elsewhere" / "kavro-place"), std::nullopt);

  struct Case {
    std::string name;
    stdfs::path path_dir;
    std::optional<stdfs::path> setting;
    std::optional<stdfs::path> want;
    std::string want_note;
    std::string want_error;
  };
  // PATH pnpm is tried first, then the checkout's, each step down leaving a note. A named pnpm is
  // taken without a note and, when refused, ends the search: the last case fails although the
  // checkout and node could both supply one.
  const Case cases[] = {
      {"no pnpm on PATH: the checkout's", t / "path-empty", std::nullopt, pinned,
       "pnpm is not on PATH; using " + pinned.native() + "\n", ""},
      {"pnpm 9 on PATH gives way to the checkout's", t / "path-nine", std::nullopt, pinned,
       "skipping PATH pnpm " + nine.native() + ": not pnpm 10.34.6 Node CLI or Corepack shim; using " +
           pinned.native() + "\n",
       ""},
      {"the named one over all", t / "path-nine", other, other, "", ""},
      {"a named pnpm 9 is refused, whatever else there is", t / "path-empty", nine, std::nullopt, "",
       "KAVRO_PNPM " + nine.native() +
           " is not pnpm 10.34.6 (`bin/pnpm.cjs`) or a Corepack Node shim (`dist/pnpm.js`)" + ": selected pnpm " +
           nine.native() +
           " is pnpm@9.15.0, not pnpm 10.34.6 (`bin/pnpm.cjs`) or a Corepack Node shim (`dist/pnpm.js`)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_selection(c.path_dir, node.node, web_app_toolchain::PnpmSearch{c.setting, program}, c.want, c.want_note,
                     c.want_error);
  }
}

// What the placement itself runs: with no pnpm on PATH and KAVRO_PNPM unset,
// this program (built inside the checkout) finds the pnpm the set-up installed.
TEST(PackageManagerSelection, ThisProgramFindsTheSetUpsPnpmWithoutPath) {
  const stdfs::path installed =
      test::source_dir() / "tools" / "web-app-toolchain" / "node_modules" / "pnpm" / "bin" / "pnpm.cjs";
  // This test needs scripts/setup.sh to have been run, and fails with a hint when it has not.
  ASSERT_TRUE(stdfs::is_regular_file(installed)) << "scripts/setup.sh installs " << installed;
  const auto self = stdfs::read_symlink("/proc/self/exe");
  const auto source = stdfs::canonical(test::source_dir());
  // The added slash keeps a sibling folder out: with the checkout at /src/kavro, a program in
  // /src/kavro-old/ would otherwise count as inside it.
  if (!self.native().starts_with(source.native() + "/")) GTEST_SKIP() << "built outside the checkout: " << self;
  auto tree = scratch_tree("select-self");
  // Node without Corepack, so the installed pnpm is the only one that can answer.
  const auto node = make_node(stdfs::canonical(tree.path()) / "node", false);
  test::EnvGuard env;
  env.set("PATH", "/usr/bin:/bin");
  // A value left in the caller's environment would be the sole candidate and the search under test
  // would not happen.
  env.unset("KAVRO_PNPM");
  // The outcome means something only if PATH really offers no pnpm, so this is checked first and
  // not assumed.
  ASSERT_FALSE(web_app_toolchain::find_on_path("pnpm").has_value()) << "this machine has a pnpm in /usr/bin or /bin";
  ::testing::internal::CaptureStderr();
  // Called without a PnpmSearch, so the setting and the program's path come from the running
  // process.
  auto got = web_app_toolchain::select_pnpm_candidate(node.node);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got.has_value()) << web_app_toolchain::full_error_text(got.error());
  EXPECT_EQ(*got, stdfs::canonical(installed));
}

TEST(PackageManagerSelection, InspectsFirstLineMetadataAndEntry) {
  auto tree = scratch_tree("inspect");
  const stdfs::path t = stdfs::canonical(tree.path());
  const auto pinned = make_package(t / "pinned", "pnpm", "10.34.6", "bin/pnpm.cjs");
  // Name and version are right and only the entry file differs, which is enough for a refusal.
  const auto wrong_entry = make_package(t / "wrong-entry", "pnpm", "10.34.6", "bin/pnpm.js");
  // The literal is split after \x7f because E is a hex digit and would be read as part of the
  // escape.
  const auto standalone = make_package(t / "standalone", "pnpm", "10.34.6", "bin/pnpm",
                                       "\x7f"
                                       "ELF");
  // 80 bytes whose last character is cut: not UTF-8, so the file name decides.
  const std::string cut = "#!/bin/sh\n" + std::string(68, 'x') + "\xe2\x82\xac";
  // The line feed ends at byte 10 and the x's at byte 78, so the three-byte character fills bytes
  // 79 to 81 and a read of 80 bytes gets two of its three. The same content is accepted as
  // pnpm.cjs and refused as pnpm.
  const auto cut_named = make_package(t / "cut", "pnpm", "10.34.6", "bin/pnpm.cjs", cut);
  const auto cut_other = make_package(t / "cut-other", "pnpm", "10.34.6", "bin/pnpm", cut);
  // The JSON stops after nine bytes, where a value should begin; the expected message puts the end
  // at column 10.
  put(t / "bad-json" / "package.json", "{\"name\": ");
  put(t / "bad-json" / "bin" / "pnpm.cjs", "#!/usr/bin/env node\n", true);
  put(t / "pnpm.cjs", "#!/usr/bin/env node\n", true);

  struct Case {
    std::string name;
    stdfs::path candidate;
    std::string want_error;  // empty: accepted
  };
  const std::string not_node =
      " is not a Node CLI; Web App preparation needs pnpm 10.34.6 as `bin/pnpm.cjs` or the "
      "Corepack shim `dist/pnpm.js`";
  const Case cases[] = {
      {"pinned pnpm", pinned, ""},
      {"pnpm.js of pnpm 10.34.6", wrong_entry,
       "selected pnpm " + wrong_entry.native() +
           " is pnpm@10.34.6, not pnpm 10.34.6 (`bin/pnpm.cjs`) or a Corepack Node shim (`dist/pnpm.js`)"},
      {"standalone executable", standalone, "selected pnpm " + standalone.native() + not_node},
      {"cut character, named pnpm.cjs", cut_named, ""},
      {"cut character, named pnpm", cut_other, "selected pnpm " + cut_other.native() + not_node},
      {"unreadable metadata", t / "bad-json" / "bin" / "pnpm.cjs",
       "selected pnpm " + (t / "bad-json" / "bin" / "pnpm.cjs").native() +
           " is not a standalone pnpm or Corepack Node CLI (unreadable metadata " +
           (t / "bad-json" / "package.json").native() + "): EOF while parsing a value at line 1 column 10"},
      {"missing file", t / "absent" / "bin" / "pnpm.cjs",
       "read " + (t / "absent" / "bin" / "pnpm.cjs").native() + ": No such file or directory (os error 2)"},
  };
  // The candidate is inspected directly, without PATH or node, so these texts carry no hint or
  // fallback wording.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = web_app_toolchain::inspect_pnpm_candidate(c.candidate);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << web_app_toolchain::full_error_text(got.error());
      EXPECT_EQ(got->store_name, "pnpm");
      // The entry is given as a path inside the sandbox and does not depend on where the package
      // lies on the host.
      EXPECT_EQ(got->sandbox_entry, "/toolchain/pnpm/bin/pnpm.cjs");
      // Two levels up from the entry: for pinned/bin/pnpm.cjs the package folder is pinned.
      EXPECT_EQ(got->package_dir, c.candidate.parent_path().parent_path());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(web_app_toolchain::full_error_text(got.error()), c.want_error);
    }
  }
  // A file right under the root has no package folder two levels up, since the parent of "/" is
  // "/" again. Only the refusal is checked, not its text.
  auto root_level = web_app_toolchain::inspect_pnpm_candidate("/pnpm.cjs");
  ASSERT_FALSE(root_level.has_value());
}

TEST(PackageManagerSelection, FindsOnPathLikeAShell) {
  auto tree = scratch_tree("path");
  const stdfs::path t = stdfs::canonical(tree.path());
  // Comes first on PATH but lacks the execute bit, so the search must go on to the next folder.
  put(t / "first" / "tool", "not executable\n");
  put(t / "second" / "tool", "#!/bin/sh\n", true);
  put(t / "cwd" / "tool", "#!/bin/sh\n", true);
  test::EnvGuard env;
  {
    env.set("PATH", (t / "first").native() + ":" + (t / "second").native());
    auto found = web_app_toolchain::find_on_path("tool");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, t / "second" / "tool");
  }
  {
    const auto here = stdfs::current_path();
    stdfs::current_path(t / "cwd");
    // The empty element between the two colons means the current folder, as in POSIX shells. The
    // answer is still a full path, so it stays valid after the folder is changed back.
    env.set("PATH", (t / "first").native() + "::/nonexistent");
    auto found = web_app_toolchain::find_on_path("tool");
    // Changed back before the ASSERT, which could otherwise leave later tests inside a folder that
    // is about to be removed.
    stdfs::current_path(here);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, t / "cwd" / "tool");
  }
  // A file that cannot be executed, alone on PATH, counts the same as no file.
  env.set("PATH", (t / "first").native());
  auto missing = web_app_toolchain::find_on_path("tool");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "tool is required to prepare the isolated Web App toolchain");
}

TEST(PackageManagerSelection, CopiesOnlyRegularFilesWithinBudget) {
  auto tree = scratch_tree("copy");
  const stdfs::path t = tree.path();
  put(t / "pkg" / "package.json", std::string(10, 'a'));
  put(t / "pkg" / "bin" / "pnpm.cjs", std::string(20, 'b'), true);
  {
    std::uint64_t budget = 30;  // exactly the package's bytes
    auto copied = web_app_toolchain::copy_pnpm_package(t / "pkg", t / "out-exact", budget);
    ASSERT_TRUE(copied.has_value()) << copied.error().message();
    // The budget is passed by reference and lowered by the bytes copied: 30 - 10 - 20 = 0. Using
    // it up exactly is allowed.
    EXPECT_EQ(budget, 0u);
    EXPECT_EQ(testing::read_file(t / "out-exact" / "bin" / "pnpm.cjs"), std::string(20, 'b'));
  }
  {
    // One byte short of the package's 30. The message names 256 MiB whatever budget was handed in.
    std::uint64_t budget = 29;
    auto copied = web_app_toolchain::copy_pnpm_package(t / "pkg", t / "out-short", budget);
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error().message(), "selected pnpm package exceeds 256 MiB");
  }
  stdfs::create_symlink("package.json", t / "pkg" / "bin" / "link");
  // The full budget is given, so the link is the only reason left for a refusal.
  std::uint64_t budget = web_app_toolchain::kPnpmPackageBudget;
  auto copied = web_app_toolchain::copy_pnpm_package(t / "pkg", t / "out-link", budget);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().message(), "selected pnpm package contains a non-regular entry");
}

TEST(PackageManagerSelection, ReadsWithinALimit) {
  auto tree = scratch_tree("limit");
  put(tree.path() / "f", "12345");
  // The limit is inclusive: five bytes pass with a limit of 5, and with 4 the read fails and does
  // not return a shortened text.
  EXPECT_EQ(web_app_toolchain::read_limited_file(tree.path() / "f", 5).value(), "12345");
  auto over = web_app_toolchain::read_limited_file(tree.path() / "f", 4);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), (tree.path() / "f").native() + " exceeds limit");
}

}  // namespace
}  // namespace kavro::place
