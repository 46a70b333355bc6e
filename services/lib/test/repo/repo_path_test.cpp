/*
 * Checks the textual rules for repo paths: which file and directory paths are accepted, how they
 * are split, how the extension is normalised and which paths are kept out of the canonical
 * projection. All of it works on strings, so no file or directory has to exist. The path checks
 * end in the exclusion rules, which is why an otherwise well-formed path can still be refused.
 * Most tests run a table of inputs against the exact result or error text.
 */
#include "repo/repo_path.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "repo/projection_class.hpp"

namespace kavro::repo {
namespace {

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// "<n one-byte segments joined by '/'>".
std::string segments_of(std::size_t n) {
  // The result is 2n - 1 bytes long: n = 3 gives "a/a/a", five bytes. The length cases below rest
  // on this.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "a" : "/a";
  return out;
}

struct PathCase {
  std::string name;
  std::string path;
  std::string want;  // "" for success, else the error text
};

TEST(RepoPath, FilePathRules) {
  // One byte over the limit; the 200 byte name in the table is the longest that passes.
  const std::string too_long_name = repeat('x', 201);
  // The prefix of the error tells where the fault lies: "a//b.md" has its empty segment among the
  // directories, "docs/" has it as the file name. The length limit is 4096 bytes for the whole
  // path: 2047 segments make 4093 bytes, so "/ff" reaches 4096 and passes while "/fff" makes 4097
  // and fails. A directory of 4095 bytes is fine by itself, but "/f" brings it to 4097. The NUL
  // case passes its length explicitly, since the literal would otherwise end at the NUL.
  const std::vector<PathCase> cases = {
      {"empty", "", "invalid file name: file name is required"},
      {"absolute", "/etc/passwd", "invalid relative directory: repo path must be relative"},
      {"dot dot", "a/../b.md", "invalid relative directory: dot path segments are not allowed"},
      {"dot", "a/./b.md", "invalid relative directory: dot path segments are not allowed"},
      {"double slash", "a//b.md", "invalid relative directory: empty path segment"},
      {"trailing slash", "docs/", "invalid file name: empty path segment"},
      {"leading blank", "docs/ notes.md", "invalid file name: path segment has leading or trailing whitespace"},
      {"trailing nbsp dir", "docs\xC2\xA0/a.md",
       "invalid relative directory: path segment has leading or trailing whitespace"},
      {"ideographic space",
       "\xE3\x80\x80"
       "a.md",
       "invalid file name: path segment has leading or trailing whitespace"},
      {"inner blank", "my notes.md", ""},
      {"inner nbsp", "my\xC2\xA0notes.md", ""},
      {"backslash", "a\\b.md", "invalid file name: path segment contains a forbidden character"},
      {"nul", std::string("a\0b.md", 6), "invalid file name: path segment contains a forbidden character"},
      {"control char inside",
       "a\x01"
       "b.md",
       ""},
      {"200 byte name", repeat('x', 200), ""},
      {"201 byte name", too_long_name, "invalid file name: path segment is too long"},
      {"dir of 4095 bytes", segments_of(2048) + "/f", "relative repo path is too long"},
      {"dir of 4097 bytes", segments_of(2048) + "aa/f", "relative repo path is too long"},
      {"file path of 4096 bytes", segments_of(2047) + "/" + repeat('f', 2), ""},
      {"file path of 4097 bytes", segments_of(2047) + "/" + repeat('f', 3), "relative repo path is too long"},
      {"excluded", "web-app/node_modules/x.js",
       "repo path is excluded from canonical projection: web-app/node_modules/x.js"},
      {"temporary", "a.tmp", "repo path is excluded from canonical projection: a.tmp"},
      {"unicode", "Ärger/übersicht.md", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty want can stand for success because no error has an empty text.
    auto r = checked_repo_file_path(c.path);
    EXPECT_EQ(r.has_value() ? std::string() : r.error().text(), c.want);
  }
}

TEST(RepoPath, SegmentsAndSplit) {
  auto checked = checked_file_path_segments("docs/plans/q1.md");
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->path, "docs/plans/q1.md");
  EXPECT_EQ(checked->segments, (std::vector<std::string>{"docs", "plans"}));
  EXPECT_EQ(checked->file_name, "q1.md");

  // A file directly in the root has no directory segments; the whole path is its name.
  auto root_file = checked_file_path_segments("README.md");
  ASSERT_TRUE(root_file.has_value());
  EXPECT_TRUE(root_file->segments.empty());

  // A directory path of 2048 one-byte segments (4095 bytes) is within limits.
  auto dirs = repo_dir_segments(segments_of(2048));
  ASSERT_TRUE(dirs.has_value());
  EXPECT_EQ(dirs->size(), 2048u);
  // 4095 + 2 = 4097 bytes, one over the limit; the extra letters only lengthen the last segment
  // and add none.
  EXPECT_EQ(repo_dir_segments(segments_of(2048) + "aa").error().text(), "relative repo path is too long");
}

TEST(RepoPath, NormalisesTheLastExtensionOnly) {
  // Only what follows the last dot of the file name is lower-cased, so "A.TAR.GZ" keeps TAR. A
  // leading dot starts no extension (".Profile"), and a dot in a directory name does not count
  // ("Dir.X/File").
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Docs/Plan.MD", "Docs/Plan.md"},
      {"A.TAR.GZ", "A.TAR.gz"},
      {".Profile", ".Profile"},
      {"README", "README"},
      {"x.Md5", "x.md5"},
      {"Dir.X/File", "Dir.X/File"},
      {"a.é1B", "a.é1b"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto r = normalized_file_path(in);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, want);
  }
  // The result is checked: an excluded path stays refused after normalising,
  // and a path to write holds no control character.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"notes/.env", "repo path is excluded from canonical projection: notes/.env"},
      {".ENV", "repo path is excluded from canonical projection: .ENV"},
      {"a\x01b.md", "invalid file name: path contains a control character"},
      {"docs\x1b[2J/a.md", "invalid file name: path contains a control character"},
      {"a\tb.md", "invalid file name: path contains a control character"},
      {"line\nbreak.md", "invalid file name: path contains a control character"},
      {std::string("a\0b.md", 6), "invalid file name: path segment contains a forbidden character"},
  };
  // ".ENV" has no extension, so its case is kept, yet the exclusion rules ignore case and still
  // refuse it. Control characters are refused anywhere in the path, also in a directory, and
  // always with the file name prefix. NUL gives a different message because the segment check
  // already rejects it.
  for (const auto& [in, want] : refused) {
    SCOPED_TRACE(in);
    auto r = normalized_file_path(in);
    ASSERT_FALSE(r.has_value()) << *r;
    EXPECT_EQ(r.error().text(), want);
  }
  // DEL (0x7F) does not count as a control character here and is accepted.
  EXPECT_TRUE(normalized_file_path("a\x7f.md").has_value());
  // This variant normalises as well, and both the path and the split-off file name carry the
  // lower-cased extension.
  auto with_ext = checked_path_with_extension("Notes/Plan.MD");
  ASSERT_TRUE(with_ext.has_value());
  EXPECT_EQ(with_ext->path, "Notes/Plan.md");
  EXPECT_EQ(with_ext->file_name, "Plan.md");
}

TEST(RepoPath, DirectoryPaths) {
  // Trailing slashes are dropped first, so "///" becomes the root and ".git/" is reported as
  // ".git". "/etc" still starts with a slash after that and is refused as absolute.
  const std::vector<PathCase> cases = {
      {"empty is root", "", ""},
      {"slash is root", "/", ""},
      {"slashes are root", "///", ""},
      {"trailing slashes dropped", "docs/a//", "docs/a"},
      {"absolute", "/etc", "error:invalid relative directory: repo path must be relative"},
      {"dot dot", "a/..", "error:invalid relative directory: dot path segments are not allowed"},
      {"excluded", ".git/", "error:repo path is excluded from canonical projection: .git"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = checked_repo_dir_path(c.path);
    // The "error:" prefix keeps failures apart from returned paths, since an empty string is a
    // valid result here.
    EXPECT_EQ(r.has_value() ? *r : "error:" + r.error().text(), c.want == "" ? std::string() : c.want);
  }
}

TEST(ProjectionExclusion, Classes) {
  using P = ProjectionClass;
  // Names match as whole segments, so "database/snapshotsX/a" stays canonical. .git counts at any
  // depth, but modules only at the top or directly under system. The temporary and backup suffixes
  // look at the last segment alone: "a.tmp" is excluded, "a.tmp/b.md" is not. The empty path is
  // classed as excluded although checked_repo_dir_path accepts it as the root.
  const std::vector<std::pair<std::string, P>> cases = {
      {"", P::kOtherExcluded},
      {"docs/readme.md", P::kCanonical},
      {"a/.git/config", P::kGitMetadata},
      {".git", P::kGitMetadata},
      {"database/snapshots", P::kDatabaseSnapshots},
      {"system/database/snapshots/2024.surql", P::kDatabaseSnapshots},
      {"database/snapshotsX/a", P::kCanonical},
      {"x/surrealdb-data-rocksdb/000.sst", P::kDatabaseData},
      {"web-app/node_modules/x.js", P::kBuildOutput},
      {"system/.kavro/manifest.lock", P::kBuildOutput},
      {"modules/child/README.md", P::kOtherExcluded},
      {"system/modules", P::kOtherExcluded},
      {"system/module/x", P::kCanonical},
      {"docs/modules/x", P::kCanonical},
      {".DS_Store", P::kOtherExcluded},
      {"a/.DS_Store", P::kOtherExcluded},
      {"notes/.env", P::kOtherExcluded},
      {".env.local", P::kCanonical},
      {"a.env", P::kCanonical},
      {"draft.md~", P::kOtherExcluded},
      {".tmp", P::kOtherExcluded},
      {"a.tmp/b.md", P::kCanonical},
      // The database keys paths lower-cased, so the rules fold ASCII case.
      {".GIT/config", P::kGitMetadata},
      {"notes/.Env", P::kOtherExcluded},
      {"system/.KAVRO/manifest.lock", P::kBuildOutput},
      {"web-app/Node_Modules/x.js", P::kBuildOutput},
      {"System/Database/Snapshots/a.surql", P::kDatabaseSnapshots},
      {"Modules/child/README.md", P::kOtherExcluded},
      {"draft.TMP", P::kOtherExcluded},
      {"Docs/Readme.MD", P::kCanonical},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    // Compared as integers so that a mismatch prints readable numbers.
    EXPECT_EQ(static_cast<int>(projection_exclusion(path)), static_cast<int>(want));
  }
  // Turns the class into a result: success for a canonical path, otherwise an error that names the
  // path.
  EXPECT_TRUE(ensure_not_excluded("docs/a.md").has_value());
  EXPECT_EQ(ensure_not_excluded("dist").error().text(), "repo path is excluded from canonical projection: dist");
}

}  // namespace
}  // namespace kavro::repo
