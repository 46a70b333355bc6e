// Git settings: the record's JSON forms, where it is kept (the module
// configuration's git section or settings.json), migration and refusals.

#include <sys/stat.h>

#include "json/reader.hpp"
#include "module_git/git_settings.hpp"
#include "module_git/git_settings_place.hpp"
#include "module_git/official_repository.hpp"
#include "module_git_fixture.hpp"

namespace kavro::module_git::testing {
namespace {

// Sets the repository alone and leaves the other fields at their defaults, so a comparison with
// the result also checks those defaults.
GitSettings repo_settings(std::string repository = std::string(kTeamRepo)) {
  GitSettings s;
  s.repository = std::move(repository);
  return s;
}

// Creates the home up front, because many tests write settings.json by hand before any call that
// might make the directory.
class GitSettingsTest : public ModuleGitTest {
 protected:
  void SetUp() override {
    ModuleGitTest::SetUp();
    stdfs::create_directories(paths().home);
  }
  // Only names the file. It exists when a test wrote it or when a save or a migration put it
  // there.
  [[nodiscard]] stdfs::path config() const { return root() / "system/module.config.json"; }
  // The result has three outcomes: an error, a success holding no settings when nothing is stored,
  // and a success with settings. Tests therefore check `read_back && *read_back` before they look
  // inside.
  [[nodiscard]] std::expected<std::optional<GitSettings>, git_run::ModuleGitError> read() const {
    return read_git_settings(paths().home);
  }
};

TEST(GitSettingsFormTest, SettingsFileLayoutIsFixed) {
  GitSettings s = repo_settings("r");
  // An unset upstream is left out altogether, while the unset upstream branch and the two
  // connections are written as null.
  EXPECT_EQ(git_settings_pretty(s),
            "{\n  \"upstream_branch\": null,\n  \"upstream_connection\": null,\n  \"repository_connection\": null,\n"
            "  \"connections\": {},\n  \"repository\": \"r\",\n  \"branch\": \"main\"\n}");
  s.upstream = "u";
  // The connections are given as z, a and come out as a, z: they are sorted by name, whatever the
  // order of insertion.
  s.connections = {{"z", "anonymous"}, {"a", "secret:A"}};
  s.upstream_branch = "dev";
  EXPECT_EQ(git_settings_pretty(s),
            "{\n  \"upstream_branch\": \"dev\",\n  \"upstream_connection\": null,\n  \"repository_connection\": null,\n"
            "  \"connections\": {\n    \"a\": \"secret:A\",\n    \"z\": \"anonymous\"\n  },\n  \"repository\": \"r\",\n"
            "  \"branch\": \"main\",\n  \"upstream\": \"u\"\n}");
  // The compact form keeps the same keys in the same order and drops only the white space.
  EXPECT_EQ(git_settings_compact(s),
            R"({"upstream_branch":"dev","upstream_connection":null,"repository_connection":null,)"
            R"("connections":{"a":"secret:A","z":"anonymous"},"repository":"r","branch":"main","upstream":"u"})");
}

TEST(GitSettingsFormTest, ReadingDefaultsAndRefusals) {
  // The repository is the one required key; the comparison shows that a missing key equals an
  // untouched default.
  auto only_repo = git_settings_from_json(*json::read(R"({"repository":"r"})"));
  ASSERT_TRUE(only_repo);
  EXPECT_EQ(*only_repo, repo_settings("r"));
  // For the upstream, null means the same as a missing key.
  auto nulls = git_settings_from_json(*json::read(R"({"repository":"r","upstream":null,"directory":"d"})"));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->upstream);
  EXPECT_EQ(nulls->directory, "d");
  // Wrong types are refused, not replaced by defaults. A null branch is among them, unlike the
  // null upstream accepted above, and so is a connection whose value is not a string.
  for (std::string_view bad : {R"([])", R"({})", R"({"repository":1})", R"({"repository":"r","branch":null})",
                               R"({"repository":"r","connections":{"a":1}})", R"({"repository":"r","upstream":2})"}) {
    EXPECT_FALSE(git_settings_from_json(*json::read(bad))) << bad;
  }
}

TEST(GitSettingsFormTest, ModuleRootOfHome) {
  // The root is found by going up two levels from the home, without looking at the disk.
  EXPECT_EQ(*module_root_of_home("/srv/m/.kavro/module-git"), stdfs::path("/srv/m"));
  // "/x" has only one level, so there is no module root above it and the result is an error, not
  // "/".
  EXPECT_EQ(module_root_of_home("/x").error().message, "module_git: module root is missing");
  EXPECT_FALSE(module_root_of_home("/"));
}

TEST(RepositoryIdentityTest, FormsOfOneRepository) {
  EXPECT_EQ(repository_identity("  https://h/a.git.git//  "), "https://h/a");
  // Slashes are not stripped a second time, so the one that stood before ".git" remains.
  EXPECT_EQ(repository_identity("https://h/a/.git"), "https://h/a/");
  EXPECT_TRUE(same_repository("https://h/a", "https://h/a.git/"));
  // Letter case counts: paths that differ only in case are two repositories.
  EXPECT_FALSE(same_repository("https://h/a", "https://h/A"));
  const std::string official = official_core_repository_base();
  EXPECT_TRUE(same_repository(official + "/", official + ".git"));
  // The official repository is the exception to the rule above: its identity carries ".git", and
  // both spellings lead to it.
  EXPECT_EQ(repository_identity(official), official + ".git");
}

TEST_F(GitSettingsTest, NothingStoredReadsAsNotConfiguredAndCreatesNothing) {
  // SetUp has made the home, so it is removed again to show that reading does not create it.
  stdfs::remove_all(root() / ".kavro");
  auto read_back = read();
  ASSERT_TRUE(read_back);
  EXPECT_FALSE(*read_back);
  EXPECT_FALSE(stdfs::exists(root() / ".kavro"));
  EXPECT_FALSE(stdfs::exists(config()));
}

TEST_F(GitSettingsTest, ASaveLandsInTheModuleConfigurationAndIsReadBack) {
  // The old file names another repository. A save replaces it without comparing the two, whereas a
  // read would report a disagreement.
  write_file(paths().settings, R"({"repository":"https://old.example.test/x"})");
  GitSettings s = repo_settings();
  s.upstream = "https://up.example.test/u";
  ASSERT_TRUE(save_git_settings(paths(), s));
  EXPECT_FALSE(stdfs::exists(paths().settings));
  const std::string written = read_file(config());
  // Inside the module configuration the keys are sorted by name, unlike the fixed order of
  // settings.json, and the file ends with a line feed.
  EXPECT_EQ(
      written,
      "{\n  \"configure\": {\n    \"git\": {\n      \"branch\": \"main\",\n      \"connections\": {},\n"
      "      \"repository\": \"https://git.example.test/team/module.git\",\n      \"repository_connection\": null,\n"
      "      \"upstream\": \"https://up.example.test/u\",\n      \"upstream_branch\": null,\n"
      "      \"upstream_connection\": null\n    }\n  }\n}\n");
  auto read_back = read();
  ASSERT_TRUE(read_back && *read_back);
  EXPECT_EQ(**read_back, s);
  // The same settings again leave the file's bytes and inode alone.
  struct stat before {
  }, after{};
  ::stat(config().c_str(), &before);
  ASSERT_TRUE(save_git_settings(paths(), s));
  ::stat(config().c_str(), &after);
  // A file replaced through a rename would get a new inode, so an equal number shows that no such
  // replacement took place.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(GitSettingsTest, AnOldSettingsFileMigratesIntoANewModuleConfiguration) {
  // The key "branch" appears twice, and the later value wins: "trunk", not "dev".
  write_file(paths().settings, R"({"repository":"https://git.example.test/a","branch":"dev","branch":"trunk"})");
  // Reading is not free of side effects: it moves the old file's settings into the module
  // configuration and then removes that file.
  auto read_back = read();
  ASSERT_TRUE(read_back && *read_back) << (read_back ? "" : read_back.error().message);
  EXPECT_EQ((*read_back)->repository, "https://git.example.test/a");
  EXPECT_EQ((*read_back)->branch, "trunk");
  EXPECT_FALSE(stdfs::exists(paths().settings));
  auto config_value = json::read(read_file(config()));
  ASSERT_TRUE(config_value);
  EXPECT_EQ(config_value->find("configure")->find("git")->find("branch")->as_string(), "trunk");
}

TEST_F(GitSettingsTest, SectionAndFileAgreeOrDisagree) {
  write_file(config(), R"({"configure":{"git":{"repository":"https://h/a"}}})");
  write_file(paths().settings, R"({"repository":"https://h/a.git/"})");
  auto same = read();
  ASSERT_TRUE(same && *same);
  EXPECT_EQ((*same)->repository, "https://h/a");
  EXPECT_FALSE(stdfs::exists(paths().settings));

  write_file(paths().settings, R"({"repository":"https://h/b"})");
  // The bytes are kept for comparison, because the refusal has to leave both places exactly as
  // they were.
  const std::string config_before = read_file(config());
  auto differ = read();
  ASSERT_FALSE(differ);
  EXPECT_EQ(differ.error().message,
            "module git repository disagrees between module.config.json and .kavro/module-git/settings.json; "
            "neither file was changed");
  EXPECT_EQ(read_file(config()), config_before);
  EXPECT_EQ(read_file(paths().settings), R"({"repository":"https://h/b"})");
}

TEST_F(GitSettingsTest, ABlankSectionIsReplacedByTheFile) {
  // A repository of blanks counts as none, so the section does not compete with the file and no
  // disagreement is reported.
  write_file(config(), R"({"configure":{"git":{"repository":"  "}}})");
  write_file(paths().settings, R"({"repository":"https://h/c","upstream":"https://h/u"})");
  auto read_back = read();
  ASSERT_TRUE(read_back && *read_back);
  // The upstream exists only in the file, so the whole record was taken over and not just the
  // repository.
  EXPECT_EQ((*read_back)->upstream, "https://h/u");
  EXPECT_NE(read_file(config()).find("https://h/c"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(paths().settings));
}

TEST_F(GitSettingsTest, AnUnusableConfigurationLeavesEverythingToTheSettingsFile) {
  // There is no way to add a section to text that does not parse, so the settings file stays the
  // place for both reads and saves.
  write_file(config(), "not json");
  write_file(paths().settings, R"({"repository":""})");
  auto read_back = read();
  ASSERT_TRUE(read_back && *read_back);
  EXPECT_EQ((*read_back)->repository, "");

  GitSettings s = repo_settings("r");
  ASSERT_TRUE(save_git_settings(paths(), s));
  // The broken configuration is left as it is; a save must not overwrite what it could not read.
  EXPECT_EQ(read_file(config()), "not json");
  EXPECT_EQ(read_file(paths().settings), git_settings_pretty(s));
  struct stat st {};
  ::stat(paths().settings.c_str(), &st);
  // The mask drops the file type bits. What remains is 0600: readable and writable by the owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // With the home gone the write fails and leaves no temporary file.
  stdfs::remove_all(paths().home);
  // The save does not create the missing home again; it reports the failed write.
  auto failed = save_git_settings(paths(), s);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("module_git: cannot write settings: ")) << failed.error().message;
}

TEST_F(GitSettingsTest, StoredValuesOfTheWrongShapeAreRefused) {
  struct Case {
    std::string_view name, file, want;
  };
  // The first three rows fail before the record itself is interpreted and carry no "module_git:"
  // prefix. The last has only known keys but lacks the repository, so it gets that far and is
  // refused with the prefixed message.
  const Case cases[] = {
      {"not json", "{", "module git settings are not valid JSON"},
      {"array", "[]", "module git settings are not the stored Git configuration"},
      {"extra key", R"({"repository":"r","extra":1})", "module git settings are not the stored Git configuration"},
      {"no repository", R"({"branch":"main"})", "module_git: settings are not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An unusable configuration sends the read to the settings file, so each error comes from that
    // file's content.
    write_file(config(), "also not json");
    write_file(paths().settings, std::string(c.file));
    auto read_back = read();
    ASSERT_FALSE(read_back);
    EXPECT_EQ(read_back.error().message, c.want);
  }
}

TEST_F(GitSettingsTest, IdentityConflictReadsWithoutChangesAndRefusesSaves) {
  // The two files name different modules, m1 and m2. A read only needs the git section and still
  // answers, but a save would have to write into a file whose identity is in doubt.
  write_file(config(), R"({"configure":{"module":"m1","incarnation":"i1","git":{"repository":"https://h/a"}}})");
  write_file(root() / ".kavro-lifetime", R"({"module":"m2","incarnation":"i2"})");
  auto read_back = read();
  ASSERT_TRUE(read_back && *read_back);
  EXPECT_EQ((*read_back)->repository, "https://h/a");
  auto saved = save_git_settings(paths(), repo_settings());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message,
            "module identity disagrees between module.config.json and .kavro-lifetime; neither file was changed");
  // Neither the lifetime file is consumed nor is settings.json used as a way around the refusal.
  EXPECT_TRUE(stdfs::exists(root() / ".kavro-lifetime"));
  EXPECT_FALSE(stdfs::exists(paths().settings));
}

TEST_F(GitSettingsTest, TwoDifferingConfigurationFilesAreRefused) {
  // Both files are valid JSON and neither holds git settings, yet their difference alone is enough
  // for a refusal: no file takes precedence.
  write_file(config(), R"({"configure":{}})");
  write_file(root() / "module.config.json", R"({})");
  auto read_back = read();
  ASSERT_FALSE(read_back);
  EXPECT_EQ(read_back.error().message,
            "system/module.config.json and module.config.json both exist and differ; neither was changed");
}

TEST_F(GitSettingsTest, AWrongShapedSectionIsNotStored) {
  // Key names are matched with their case, so "Branch" is an unknown key and not the branch.
  auto stored = store_git_section(root(), *json::read(R"({"repository":"r","Branch":"x"})"));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().text(), "git configuration has an unrecognized key");
  // The shape is checked before anything is written, so not even an empty configuration file
  // appears.
  EXPECT_FALSE(stdfs::exists(config()));
}

}  // namespace
}  // namespace kavro::module_git::testing
