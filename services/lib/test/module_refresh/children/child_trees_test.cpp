// The root and every child module tree refreshed in one run with the real
// git: children found and refused before the root is touched, a child
// placed from a core release starting from that release's tree, kept edits
// recorded as conflicts until resolved, and the legacy root settled first.

#include "module_refresh/children/child_trees.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deployment/local_target.hpp"
#include "deployment/manifest_reader.hpp"
#include "deployment/release_descriptor.hpp"
#include "engine_fixture.hpp"
#include "file_helpers.hpp"
#include "module_refresh/children/child_discovery.hpp"
#include "module_refresh/tree_record.hpp"
#include "temp_dir.hpp"
#include "text/join.hpp"

namespace kavro::module_refresh::children {
namespace {

namespace stdfs = std::filesystem;
using module_refresh::content_digest;
using module_refresh::read_tree_record;
using test::read_file;
using test::write_file;

// A valid current-form manifest; the test gives it its identity, source and
// payloads.
constexpr std::string_view kManifest =
    R"({"format":"kavro.module-manifest/v5","identity":"notes","parent":"root/workspace","source":{"repository":"https://git.example.org/kavro/modules.git","commit":"0123456789abcdef0123456789abcdef01234567","root":"repo/modules/notes"},"kernel_contract":{"identity":"knowledge-corpus-s4","format":"kavro.kernel-schema/v1","sha256":"cc8321d6375c494d043fdd0260f21bc0ec51dacc9f6abb7f909cdcd3041b78bf"},"dependencies":[],"schema":[],"repo":[{"path":"README.md","sha256":"711a6108ba2ce6ca93dd47d6817f2361db10d8ab6eec89460b2dfc2c325efabe"}],"readiness":["schema-applied"]})";

// descriptor.json of a release of `identity` placed from `root` at `commit`
// with these repo files.
std::string descriptor_of(const std::string& identity, const std::string& commit, const std::string& root,
                          const std::map<std::string, std::string>& files) {
  // The parsed manifest serves only as a valid base. Identity, source and repo list are replaced,
  // and each repo digest is computed from the given bytes, so the descriptor describes exactly
  // `files`, in the sorted path order of std::map. The source repository is the same constant that
  // EngineRepo sets as its origin.
  auto manifest = deployment::parse_module_manifest(kManifest);
  EXPECT_TRUE(manifest.has_value());
  manifest->manifest.identity = identity;
  manifest->manifest.source = {std::string(test::kEngineOrigin), commit, root};
  manifest->manifest.repo.clear();
  for (const auto& [path, bytes] : files) manifest->manifest.repo.push_back({path, content_digest(bytes)});
  return deployment::descriptor_bytes(*manifest, {});
}

// Engine, module root and state are siblings in one temporary directory. `tmp` must stay the first
// member: the initialisers below read its path, and members are destroyed in reverse order, so the
// directory outlives everything built inside it.
struct World {
  test::TempDir tmp;
  test::EngineRepo engine{tmp.path() / "engine"};
  stdfs::path root = tmp.path() / "module";
  stdfs::path state = tmp.path() / "state";

  World() {
    stdfs::create_directories(root);
    stdfs::create_directories(state);
  }
  // Leaves out the fourth argument, so the root's base is chosen by default.
  // RootOfUnknownBaseGetsTheEngineFilesItLacks calls the function itself in order to pass
  // RootTreeBase::kUnknown.
  std::expected<module_refresh::TreeRefreshOutcome, module_refresh::RefreshError> run() {
    return refresh_module_trees(engine.dir(), root, state);
  }
  // Each call is a complete refresh that may write to disk, not a look at the last result. Two
  // calls in a row therefore test a second run on what the first one left behind.
  std::string summary() {
    auto outcome = run();
    if (!outcome) return "error: " + outcome.error().text();
    return module_refresh::summarize_refresh(*outcome);
  }
  void child_config(const stdfs::path& child, const std::string& identity) {
    write_file(child / "system/module.config.json", R"({"configure":{"module":")" + identity +
                                                        R"(","incarnation":"0b6f1c1e-0000-4000-8000-00000000000a"}})");
  }
};

// Splits at every newline and keeps empty pieces: "a\nb" gives two entries, "a\n" gives "a" and
// "", and an empty text gives one empty entry. A count of lines in a test thus also proves that
// the summary has no trailing newline.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Three runs over one world: the first finds a conflict, the next ones carry it with no news
// upstream, and the last closes it after the file is deleted. The steps build on each other and
// can't be reordered.
TEST(RefreshModuleTrees, RootAndChildrenWithKeptEditsCarriedUntilResolved) {
  World w;
  w.engine.put("core", "guide.md", "g1\n");
  w.engine.put("core", "old.md", "o1\n");
  const auto c1 = w.engine.commit();
  // alpha was placed from the core release at c1, then edited.
  const auto alpha = w.root / "system/modules/alpha";
  // On disk guide.md still has the bytes of c1 while old.md doesn't. The descriptor below lists
  // the released bytes of both, "o1\n" for old.md, and that difference from "my old\n" is what
  // marks the file as edited.
  w.child_config(alpha, "alpha");
  write_file(alpha / "system/declaration.json", "{}");
  write_file(alpha / "guide.md", "g1\n");
  write_file(alpha / "old.md", "my old\n");
  write_file(w.state / "child-generations/alpha/descriptor.json",
             descriptor_of("alpha", c1, "repo/modules/core",
                           {{"system/declaration.json", "{}"}, {"guide.md", "g1\n"}, {"old.md", "o1\n"}}));
  // beta and gamma are bare directories without configuration or descriptor. They are found by
  // their place under system/modules alone, gamma one level deeper inside alpha, and with nothing
  // to name an earlier commit their base is unknown.
  stdfs::create_directories(w.root / "system/modules/beta");
  stdfs::create_directories(alpha / "system/modules/gamma");

  // One file changes and one disappears upstream. For alpha the first is a plain update, since its
  // copy is unedited, and the second meets the administrator's edit.
  w.engine.put("core", "guide.md", "g2\n");
  w.engine.drop("core", "old.md");
  const auto c2 = w.engine.commit();

  // One line for the root and one for each child. A nested child follows its parent and comes
  // before the parent's next sibling, hence alpha, gamma, beta.
  const auto first = lines_of(w.summary());
  ASSERT_EQ(first.size(), 4u) << text::join(first, "\n");
  EXPECT_TRUE(first[0].starts_with("root tree refreshed (unknown base) → " + c2.substr(0, 9) + ": ")) << first[0];
  // The range starts at c1 because alpha's descriptor names that commit. The engine dropped
  // old.md, yet it isn't counted as removed: an edited file stays on disk and is listed as a
  // conflict instead.
  EXPECT_TRUE(first[1].starts_with("child system/modules/alpha: tree refreshed " + c1.substr(0, 9) + " → " +
                                   c2.substr(0, 9) +
                                   ": 2 updated, 0 removed, 0 administrator edits kept, "
                                   "1 conflicts (kept as edited: old.md)"))
      << first[1];
  EXPECT_TRUE(first[2].starts_with("child system/modules/alpha/system/modules/gamma: tree refreshed (unknown base)"))
      << first[2];
  EXPECT_TRUE(first[3].starts_with("child system/modules/beta: tree refreshed (unknown base)")) << first[3];
  EXPECT_EQ(read_file(alpha / "guide.md"), "g2\n");
  EXPECT_EQ(read_file(alpha / "old.md"), "my old\n");
  struct stat st {};
  // The directory was created by the run, as beta started out empty. Masking with 0777 drops the
  // file type bits, so the comparison covers the permissions alone: access for the owner and
  // nobody else.
  ASSERT_EQ(::stat((w.root / "system/modules/beta/.kavro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(stdfs::is_regular_file(w.state / "root-tree.json"));
  EXPECT_TRUE(stdfs::is_directory(w.root / ".kavro/module-git"));

  // A run without news writes nothing but the open conflict's record (its
  // folder changes with the rename that replaces it).
  test::age_tree({w.root, w.state});
  ASSERT_TRUE(w.run());
  // The comparison is exact, so it also shows that the records of the root, beta and gamma and the
  // entries of the root's module-git directory kept their aged times. The directory comes before
  // the file because the recursive iterator yields a directory before its contents.
  EXPECT_EQ(test::written_since_aged({w.root, w.state}),
            (std::vector<std::string>{(alpha / ".kavro").string(), (alpha / ".kavro/engine-tree.json").string()}));

  // Nothing new upstream: the edit stays an open conflict.
  auto second = w.run();
  ASSERT_TRUE(second) << second.error().text();
  const auto& alpha_second = second->children.at("system/modules/alpha");
  // An open conflict is enough to make a child count as refreshed, even though the engine commit
  // hasn't moved. beta is at the same commit without a conflict and reports kUnchanged.
  ASSERT_EQ(alpha_second.kind, module_refresh::TreeRefreshOutcome::Kind::kRefreshed);
  EXPECT_EQ(alpha_second.record.conflicts, std::vector<std::string>{"old.md"});
  EXPECT_EQ(alpha_second.record.commit, c2);
  EXPECT_EQ(second->children.at("system/modules/beta").kind, module_refresh::TreeRefreshOutcome::Kind::kUnchanged);

  // Resolved by the administrator (the engine has no such file any more).
  stdfs::remove(alpha / "old.md");
  auto third = w.run();
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(third->children.at("system/modules/alpha").record.conflicts, std::vector<std::string>{});
  // Reads the record back from disk, because the next run starts from the stored list and not from
  // the returned outcome. Both layers must hold before the record can be used: the read itself,
  // and a record being present.
  auto stored = read_tree_record(alpha / ".kavro/engine-tree.json");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->conflicts, std::vector<std::string>{});
}

// The root placed from a release: its active generation's descriptor names
// the engine commit the tree was placed from.
struct PlacedRoot {
  static constexpr std::string_view kIncarnation = "0b6c9a6e-4f0e-4a53-9d1e-7d3f1c1a2b3c";
  stdfs::path generation;

  explicit PlacedRoot(const stdfs::path& state) {
    ::chmod(state.c_str(), 0700);
    // The boundary and the active binding have to agree on module, incarnation and "main". The
    // binding then selects the generation through its release id, which is also the name of the
    // directory created at the end.
    const auto root = state / "root-placement";
    const deployment::BoundaryFile boundary{
        1, "root", "root", std::string(kIncarnation), "main", "root@" + std::string(kIncarnation) + "/main"};
    EXPECT_TRUE(deployment::create_local_root(root, boundary));
    const std::string release_id(64, 'a');
    EXPECT_TRUE(deployment::write_active_binding(
        root, deployment::ActiveBinding{1, "root", std::string(kIncarnation), "main", 1, release_id}));
    // The directory is left without a descriptor.json on purpose of the tests: each one writes its
    // own, and one first runs without it to see the error.
    generation = root / "generations" / release_id;
    stdfs::create_directories(generation);
  }
};

TEST(RefreshModuleTrees, PlacedRootReleaseGivesThePreviousCommit) {
  World w;
  w.engine.put("root", "guide.md", "g1\n");
  const auto c1 = w.engine.commit();
  w.engine.put("root", "guide.md", "g2\n");
  const auto c2 = w.engine.commit();
  PlacedRoot placed(w.state);
  const auto descriptor = placed.generation / "descriptor.json";

  // Once an active binding names a generation, a missing descriptor is an error. It isn't taken as
  // an unknown base, which is what a state directory without any placement leads to in the first
  // test.
  EXPECT_EQ(w.summary(), "error: read " + descriptor.string() + ": No such file or directory (os error 2)");
  write_file(descriptor, "{");
  EXPECT_EQ(w.summary(), "error: parse placed root descriptor: release descriptor is not valid strict JSON");
  // Neither failure may leave a root record behind, since a later run would take it as proof of a
  // finished refresh.
  EXPECT_FALSE(stdfs::exists(w.state / "root-tree.json"));

  // All three versions of guide.md differ: "g1\n" in the release, "mine\n" on disk and "g2\n" in
  // the engine. With both sides changed the file on disk is kept and listed as a conflict, while
  // the record still advances from c1 to c2.
  write_file(descriptor, descriptor_of("root", c1, "repo/modules/root", {{"guide.md", "g1\n"}}));
  write_file(w.root / "guide.md", "mine\n");
  auto outcome = w.run();
  ASSERT_TRUE(outcome) << outcome.error().text();
  ASSERT_EQ(outcome->kind, module_refresh::TreeRefreshOutcome::Kind::kRefreshed);
  EXPECT_EQ(outcome->record.previous, c1);
  EXPECT_EQ(outcome->record.commit, c2);
  EXPECT_EQ(outcome->record.conflicts, std::vector<std::string>{"guide.md"});
  EXPECT_EQ(read_file(w.root / "guide.md"), "mine\n");
}

// A placement rebuilt from the current engine says nothing about the
// root's files: the refresh writes the engine files the root lacks and keeps
// the ones that differ, where the rebuilt release would have read the root as
// already current.
TEST(RefreshModuleTrees, RootOfUnknownBaseGetsTheEngineFilesItLacks) {
  World w;
  w.engine.put("root", "system/database/schema/table.surql", "DEFINE TABLE t;\n");
  w.engine.put("root", "guide.md", "g1\n");
  // The placement below names this same commit, which is also the engine's newest. Previous and
  // current commit are thus equal, and only the choice of base decides whether the root's files
  // are looked at.
  const auto c1 = w.engine.commit();
  PlacedRoot placed(w.state);
  write_file(placed.generation / "descriptor.json",
             descriptor_of("root", c1, "repo/modules/root",
                           {{"system/database/schema/table.surql", "DEFINE TABLE t;\n"}, {"guide.md", "g1\n"}}));
  write_file(w.root / "guide.md", "mine\n");

  // With the default base the descriptor's commit matches the engine's, so the run ends early. It
  // neither notices that guide.md differs nor writes the missing table file, as the next check
  // shows.
  EXPECT_EQ(w.summary(), "root tree already at engine source " + c1.substr(0, 9));
  EXPECT_FALSE(stdfs::exists(w.root / "system/database/schema/table.surql"));

  // kUnknown sets the descriptor's commit aside, so there is no previous commit and the files on
  // disk are compared with the engine's. A missing file is written; a differing one can't be told
  // from an edit and becomes a conflict.
  auto outcome = refresh_module_trees(w.engine.dir(), w.root, w.state, RootTreeBase::kUnknown);
  ASSERT_TRUE(outcome) << outcome.error().text();
  ASSERT_EQ(outcome->kind, module_refresh::TreeRefreshOutcome::Kind::kRefreshed);
  EXPECT_EQ(outcome->record.previous, std::nullopt);
  // system/declaration.json is listed although this test never mentions it: the EngineRepo
  // constructor puts it into both packages, and the root has no copy yet.
  EXPECT_EQ(outcome->record.updated,
            (std::vector<std::string>{"system/database/schema/table.surql", "system/declaration.json"}));
  EXPECT_EQ(outcome->record.conflicts, std::vector<std::string>{"guide.md"});
  EXPECT_EQ(read_file(w.root / "system/database/schema/table.surql"), "DEFINE TABLE t;\n");
  EXPECT_EQ(read_file(w.root / "guide.md"), "mine\n");
  // From then on the record holds the root's engine commit.
  EXPECT_EQ(w.summary(), "root tree already at engine source " + c1.substr(0, 9));
}

TEST(RefreshModuleTrees, CarriedConflictsFollowTheFilesOnDisk) {
  World w;
  w.engine.put("core", "guide.md", "g1\n");
  w.engine.commit();
  const auto child = w.root / "system/modules/beta";
  stdfs::create_directories(child);
  ASSERT_TRUE(w.run());
  const auto record_path = child / ".kavro/engine-tree.json";
  // Taken once as a template. Each case copies it and changes only the conflicts, so commit and
  // files stay those of the first run and can be compared at the end of the loop.
  auto record = read_tree_record(record_path);
  ASSERT_TRUE(record && *record);

  struct Case {
    std::string_view name;
    std::vector<std::string> earlier;
    bool remove_guide;
    std::vector<std::string> want;
    std::string_view want_error;
  };
  // The engine ships guide.md but neither extra.md, z.md nor gone.md. An earlier conflict closes
  // when disk and engine agree, either by equal bytes or by both lacking the file, and stays open
  // otherwise. The fourth case turns z, extra, z into extra, z.
  const Case cases[] = {
      {"equal to the engine's file: resolved", {"guide.md"}, false, {}, ""},
      {"deleted while the engine ships it: open", {"guide.md"}, true, {"guide.md"}, ""},
      {"neither on disk nor shipped: resolved", {"gone.md"}, false, {}, ""},
      {"on disk, not shipped: open, sorted, once", {"z.md", "extra.md", "z.md"}, false, {"extra.md", "z.md"}, ""},
      {"climbing out", {"../x"}, false, {}, "invalid child conflict path"},
      {"absolute", {"/etc/passwd"}, false, {}, "invalid child conflict path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores all three files for every case, because the cases share one child directory and the
    // second one deletes guide.md.
    write_file(child / "guide.md", "g1\n");
    write_file(child / "extra.md", "e");
    write_file(child / "z.md", "z");
    if (c.remove_guide) stdfs::remove(child / "guide.md");
    auto earlier = **record;
    earlier.conflicts = c.earlier;
    // Writing succeeds even for "../x" and "/etc/passwd". The paths are checked when a run reads
    // the conflicts back, so the refusal is expected from run() and not from this call.
    ASSERT_TRUE(module_refresh::write_tree_record(record_path, earlier));
    auto outcome = w.run();
    if (!c.want_error.empty()) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(outcome) << outcome.error().text();
    const auto& beta = outcome->children.at("system/modules/beta");
    // Carried conflicts make the child count as refreshed even when all of them turn out to be
    // resolved, because its record has to be written again with the shorter list.
    ASSERT_EQ(beta.kind, module_refresh::TreeRefreshOutcome::Kind::kRefreshed);
    EXPECT_EQ(beta.record.conflicts, c.want);
    EXPECT_EQ(beta.record.commit, (*record)->commit);
    EXPECT_EQ(beta.record.files, (*record)->files);
  }
}

// The old layout keeps children under modules/ and pack-lock.json at the top. LICENSE exists in
// both places with different bytes, which makes the settling step stop partway.
TEST(RefreshModuleTrees, LegacyRootIsSettledBeforeItsChildrenAreRefreshed) {
  World w;
  w.engine.commit();
  write_file(w.root / "modules/a/system/declaration.json", "{}");
  write_file(w.root / "pack-lock.json", "{}");
  write_file(w.root / "LICENSE", "mine");
  write_file(w.root / "system/LICENSE", "engine");
  write_file(w.root / ".gitignore", "/modules/\n");

  EXPECT_EQ(w.summary(),
            "error: module configuration: system/LICENSE and LICENSE both exist and differ; neither was changed");
  // The moves made before the error stay in place: module a and pack-lock.json are already under
  // system/, and .gitignore has gained the new line after the old one. The missing root record
  // shows that the refresh itself hadn't begun.
  EXPECT_TRUE(stdfs::is_regular_file(w.root / "system/modules/a/system/declaration.json"));
  EXPECT_TRUE(stdfs::is_regular_file(w.root / "system/pack-lock.json"));
  EXPECT_EQ(read_file(w.root / ".gitignore"), "/modules/\n/system/modules/\n");
  EXPECT_FALSE(stdfs::exists(w.state / "root-tree.json"));

  // Removing one of the two files ends the clash. The next run continues from the half-settled
  // tree and finds the child at its new path, giving one line for the root and one for the child.
  stdfs::remove(w.root / "LICENSE");
  const auto lines = lines_of(w.summary());
  ASSERT_EQ(lines.size(), 2u) << text::join(lines, "\n");
  EXPECT_TRUE(lines[1].starts_with("child system/modules/a: tree refreshed (unknown base)")) << lines[1];
}

TEST(RefreshModuleTrees, RefusedChildrenStopTheRunBeforeTheRootIsTouched) {
  {
    World w;
    w.engine.commit();
    // The link's target exists, so the refusal is due to the link itself and not to a dangling
    // path.
    stdfs::create_directories(w.tmp.path() / "elsewhere");
    stdfs::create_directories(w.root / "system/modules");
    stdfs::create_symlink(w.tmp.path() / "elsewhere", w.root / "system/modules/linked");
    EXPECT_EQ(w.summary(),
              "error: child module " + (w.root / "system/modules/linked").string() + " is a symlink; left unchanged");
    EXPECT_FALSE(stdfs::exists(w.state / "root-tree.json"));
    // A completed refresh creates .kavro in the root, as the first test shows. Its absence here
    // means that discovery failed before any work on the root started.
    EXPECT_FALSE(stdfs::exists(w.root / ".kavro"));
  }
  {
    World w;
    w.engine.commit();
    stdfs::path level = w.root;
    // Each step adds system/modules/cN below the previous child, so depth 1 is
    // root/system/modules/c1 and `level` ends at c33, the first one past the limit and the path
    // named in the error.
    for (int depth = 1; depth <= 33; ++depth) level = level / "system/modules" / ("c" + std::to_string(depth));
    stdfs::create_directories(level);
    EXPECT_EQ(w.summary(), "error: module update exceeds 32 child levels at " + level.string());
    EXPECT_FALSE(stdfs::exists(w.state / "root-tree.json"));
    // 32 levels are accepted.
    stdfs::remove_all(level);
    // Only c33 was deleted. The now empty system/modules inside c32 adds no child, which leaves
    // exactly 32. Discovery is called directly, so no git refresh of 32 trees is needed.
    auto children = discover_child_trees(w.root, w.state);
    ASSERT_TRUE(children) << children.error().text();
    EXPECT_EQ(children->size(), 32u);
  }
}

TEST(DiscoverChildTrees, IdentityRecordAndPriorTree) {
  World w;
  const auto c1 = w.engine.commit();
  const auto child = w.root / "system/modules/x";
  stdfs::create_directories(child);
  struct Case {
    std::string_view name;
    std::string config;
    std::string want_error;
  };
  const Case cases[] = {
      {"slash", R"({"configure":{"module":"a/b"}})", "invalid child module identity"},
      {"dot dot", R"({"configure":{"module":".."}})", "invalid child module identity"},
      {"dot", R"({"configure":{"module":"."}})", "invalid child module identity"},
      {"empty", R"({"configure":{"module":""}})", "invalid child module identity"},
      {"nul", R"({"configure":{"module":"a\u0000b"}})", "invalid child module identity"},
      {"control", R"({"configure":{"module":"a\u001fb"}})", "invalid child module identity"},
      {"number", R"({"configure":{"module":7}})", ""},
      {"not json", "{", "parse " + (child / "system/module.config.json").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(child / "system/module.config.json", c.config);
    auto found = discover_child_trees(w.root, w.state);
    if (c.want_error.empty()) {
      ASSERT_TRUE(found) << found.error().text();
      ASSERT_EQ(found->size(), 1u);
      // The child's own record path is the default, even though no such file exists yet.
      EXPECT_EQ((*found)[0].record, child / ".kavro/engine-tree.json");
      EXPECT_FALSE((*found)[0].prior);
    } else {
      ASSERT_FALSE(found);
      // Compares the context alone, so the "not json" case needs only the path and doesn't depend
      // on the rest of the error text.
      EXPECT_EQ(found.error().context, c.want_error);
    }
  }

  // A central record serves while the child has none of its own.
  w.child_config(child, "x");
  write_file(w.state / "child-trees/x.json",
             R"({"schema":1,"commit":"c","updated":[],"removed":[],"kept":[],"conflicts":[]})");
  auto found = discover_child_trees(w.root, w.state);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ((*found)[0].record, w.state / "child-trees/x.json");
  write_file(child / ".kavro/engine-tree.json",
             R"({"schema":1,"commit":"c","updated":[],"removed":[],"kept":[],"conflicts":[]})");
  found = discover_child_trees(w.root, w.state);
  ASSERT_TRUE(found) << found.error().text();
  // The central record is still on disk at this point. When both exist, the child's own one wins.
  EXPECT_EQ((*found)[0].record, child / ".kavro/engine-tree.json");

  // A release of another module is refused; an old-layout core release is
  // brought to the current layout.
  write_file(w.state / "child-generations/x/descriptor.json", descriptor_of("y", c1, "repo/modules/core", {}));
  found = discover_child_trees(w.root, w.state);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text(), "child x descriptor identity differs");

  write_file(child / "system/declaration.json", "{}");
  write_file(w.state / "child-generations/x/descriptor.json",
             descriptor_of("x", c1, "repo/modules/core",
                           {{"declaration.json", "{}"}, {"cortex/card.md", "c"}, {"README.md", "r"}}));
  found = discover_child_trees(w.root, w.state);
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_TRUE((*found)[0].prior);
  EXPECT_EQ((*found)[0].prior->commit, c1);
  EXPECT_EQ(module_refresh::paths_of((*found)[0].prior->files),
            (std::vector<std::string>{"README.md", "system/cortex/card.md", "system/declaration.json"}));

  // declaration.json is in its old place while system/a.md already has the new prefix. The list
  // fits neither layout as a whole, so it is refused instead of being partly converted.
  write_file(w.state / "child-generations/x/descriptor.json",
             descriptor_of("x", c1, "repo/modules/core", {{"declaration.json", "{}"}, {"system/a.md", "a"}}));
  found = discover_child_trees(w.root, w.state);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text(), "child x captured layout is mixed");

  // Not a core release: no prior tree, nothing classified.
  write_file(w.state / "child-generations/x/descriptor.json",
             descriptor_of("x", c1, "repo/modules/notes", {{"declaration.json", "{}"}, {"system/a.md", "a"}}));
  found = discover_child_trees(w.root, w.state);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_FALSE((*found)[0].prior);
}

}  // namespace
}  // namespace kavro::module_refresh::children
