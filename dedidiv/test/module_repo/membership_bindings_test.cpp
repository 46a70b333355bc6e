/*
 * Checks how a captured tree, the stored rows and git's changes become file entries, bounded
 * batches, deletions and path keys, and how the stored projection is sorted and decoded. Helpers
 * turn entries and batches into short strings, so that one comparison covers contents and order
 * together. The batch tests run tables of cases through the same planner, and the trace names the
 * case that failed.
 */
#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "module_repo/membership_bindings.hpp"
#include "module_repo/projection.hpp"

namespace kavro::module_repo {
namespace {

using git_snapshot::CapturedFile;
using git_snapshot::GitAdded;
using git_snapshot::GitDeleted;
using git_snapshot::GitModified;
using git_snapshot::GitRenamed;

// Two digests of equal length that differ, so a file and its row can be made to agree or disagree
// at will.
const std::string kSha(64, 'a');
const std::string kOther(64, 'b');

// Shows the split path, the body length and the two flags; the digest and the byte size are left
// out.
std::string entry_line(const FileEntry& e) {
  return e.dir + "|" + e.name + "|" + e.extension + " len=" + std::to_string(e.body_len) + (e.text ? " text" : "") +
         (e.unchanged ? " unchanged" : "");
}

std::vector<std::string> lines(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(entry_line(e));
  return out;
}

TEST(MembershipBindingsTest, FileEntriesSplitPathsAndCompareWithTheRows) {
  const std::vector<CapturedFile> captured = {
      {"a.md", kSha, 10, 9},               // same digest and size as its row
      {"docs/b.txt", kSha, 10, 10},        // digest differs from its row
      {"docs/big.txt", kSha, 2000, 2000},  // above the searchable limit
      {"img.png", kSha, 5, std::nullopt},  // not text
      {"docs/ bad.md", kSha, 1, 1},        // refused: white space at the start of the name
      {"Docs/README.md", kSha, 3, 3},      // capitals get their text like any path
      {"archive.tar.gz", kSha, 4, 4},
  };
  const std::vector<Entry> rows = {
      {"repo_node:1", "a.md", kSha, 10, 9},
      {"repo_node:2", "docs/b.txt", kOther, 10, 10},
  };
  EXPECT_EQ(lines(membership_file_entries(captured, rows, 1024)),
            (std::vector<std::string>{"|a|md len=9 text unchanged", "docs/|b|txt len=10 text", "docs/|big|txt len=0",
                                      "|img|png len=0", "Docs/|README|md len=3 text", "|archive.tar|gz len=4 text"}));
}

TEST(MembershipBindingsTest, FullPassesSendOnlyUnchangedFilesThatNeedSomething) {
  // The digests all agree, so what separates these rows is the body length and the list of paths
  // passed in the calls below.
  const std::vector<Entry> rows = {
      {"repo_node:1", "keep.md", kSha, 1, 1},
      {"repo_node:2", "same.txt", kSha, 1, 1},
      {"repo_node:3", "nobody.txt", kSha, 1, 1},
      {"repo_node:4", "shorter.txt", kSha, 1, 5},
      {"repo_node:5", "nolen.txt", kSha, 1, std::nullopt},
  };
  std::vector<FileEntry> entries = {
      {"", "keep", "md", kSha, 1, 1, true, true},      // Markdown: a repair rebuilds its links
      {"", "same", "txt", kSha, 1, 1, true, true},     // nothing to do
      {"", "nobody", "txt", kSha, 1, 1, true, true},   // lost its body
      {"", "shorter", "txt", kSha, 1, 1, true, true},  // row's body length differs
      {"", "nolen", "txt", kSha, 1, 1, true, true},    // row without a body length
      {"", "new", "txt", kSha, 1, 1, true, false},     // changed or new
  };
  // Only a repair relinks the notes that did not change.
  auto unrepaired = entries;
  // Pruning edits its argument, hence the copy. Without a repair both keep.md and same.txt go:
  // their lengths agree with the rows and neither is in the list. The remaining four keep their
  // order.
  prune_unchanged_entries(unrepaired, {"nobody.txt", "new.txt"}, rows, false);
  EXPECT_EQ(lines(unrepaired),
            (std::vector<std::string>{"|nobody|txt len=1 text unchanged", "|shorter|txt len=1 text unchanged",
                                      "|nolen|txt len=1 text unchanged", "|new|txt len=1 text"}));
  // The repair flag brings back keep.md alone; same.txt is not Markdown and is still dropped.
  prune_unchanged_entries(entries, {"nobody.txt", "new.txt"}, rows, true);
  EXPECT_EQ(lines(entries),
            (std::vector<std::string>{"|keep|md len=1 text unchanged", "|nobody|txt len=1 text unchanged",
                                      "|shorter|txt len=1 text unchanged", "|nolen|txt len=1 text unchanged",
                                      "|new|txt len=1 text"}));
  // The texts the write needs: not the Markdown file whose body is held. An
  // incremental pass sends every text it has.
  EXPECT_EQ(entries_needing_text(entries, false, {"nobody.txt", "new.txt"}, rows),
            (std::vector<bool>{false, true, true, true, true}));
  // The incremental flag asks for the text of keep.md too, although the list of paths is empty.
  EXPECT_EQ(entries_needing_text(entries, true, {}, rows), (std::vector<bool>{true, true, true, true, true}));
  entries.back().text = false;  // not text, or above the searchable limit
  // The last entry is new and would need its text, but an entry without text is not asked for any.
  EXPECT_FALSE(entries_needing_text(entries, false, {}, rows).back());
}

// Each size serves as byte size and body length, so it is also what the text weighs in a batch.
// Names gain the extension md, which is why a file "m" matches a move to "m.md".
std::vector<FileEntry> text_entries(const std::vector<std::pair<std::string, std::uint64_t>>& names) {
  std::vector<FileEntry> out;
  for (const auto& [name, size] : names) out.push_back({"", name, "md", kSha, size, size, true, false});
  return out;
}

// Each batch as "f:<entries> m:<moves>[+dirs] d:<deletions> r:<re-spellings>[+dirs]",
// leaving out the empty parts.
std::vector<std::string> described(const std::vector<PassBatch>& batches) {
  const auto list = [](std::string_view tag, const std::vector<std::size_t>& items, bool dirs) {
    // A folder flag alone still shows the part: no items with the flag set gives "m:+dirs".
    if (items.empty() && !dirs) return std::string();
    std::string out(tag);
    for (std::size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : ",") + std::to_string(items[i]);
    return out + (dirs ? "+dirs " : " ");
  };
  std::vector<std::string> out;
  for (const auto& b : batches) {
    auto line = list("f:", b.entries, false) + list("m:", b.moves, b.dir_moves) + list("d:", b.deleted, false) +
                list("r:", b.respell, b.respell_dirs);
    // Drops the space that ends the last part. An empty batch has no such space and stays "", so
    // it must be skipped.
    if (!line.empty()) line.pop_back();
    out.push_back(line);
  }
  return out;
}

TEST(MembershipBindingsTest, BatchesBoundFilesAndTextAndKeepMoveArrivalsWithTheirMoves) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, std::uint64_t>> files;
    std::vector<bool> wanted;
    std::vector<std::string> arrivals;  // where each file move goes
    std::size_t files_per_batch;
    std::uint64_t bytes_per_batch;
    std::vector<std::string> expected;
  };
  // By text, 60 and 50 make 110 against a limit of 100, so b starts a new batch; c is over the
  // limit by itself and still goes, alone. In "arrivals join" the ordinary files 0 and 2 come
  // first and the arrival 1 follows them, giving "f:0,2,1". With a third ordinary file the limit
  // of three is used up, and the arrival moves to a batch with its move.
  const std::vector<Case> cases = {
      {"nothing to write still has a last batch", {}, {}, {}, 2, 100, {""}},
      {"by count",
       {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 1}},
       {true, true, true, true, true},
       {},
       2,
       100,
       {"f:0,1", "f:2,3", "f:4"}},
      {"by text, the first text whatever its size",
       {{"a", 60}, {"b", 50}, {"c", 150}, {"d", 10}},
       {true, true, true, true},
       {},
       10,
       100,
       {"f:0", "f:1", "f:2", "f:3"}},
      {"texts not sent weigh nothing",
       {{"a", 60}, {"b", 50}, {"c", 150}},
       {true, false, false},
       {},
       10,
       100,
       {"f:0,1,2"}},
      {"arrivals join the last batch while it has room",
       {{"a", 1}, {"m", 1}, {"b", 1}},
       {true, true, true},
       {"m.md"},
       3,
       100,
       {"f:0,2,1 m:0 r:0"}},
      {"arrivals past its room form the last batch",
       {{"a", 1}, {"m", 1}, {"b", 1}, {"c", 1}},
       {true, true, true, true},
       {"m.md"},
       3,
       100,
       {"f:0,2,3", "f:1 m:0 r:0"}},
      {"arrivals past its text form the last batch",
       {{"a", 60}, {"m", 50}},
       {true, true},
       {"m.md"},
       3,
       100,
       {"f:0", "f:1 m:0 r:0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No folder moves and no deletions here, and the change limit of 10 is out of reach, so only
    // the file count and the text size split batches.
    EXPECT_EQ(described(plan_batches(text_entries(c.files), c.wanted, c.arrivals, false, 0,
                                     BatchBounds{c.files_per_batch, c.bytes_per_batch, 10})),
              c.expected);
  }
}

// Moves, deletions and re-spellings are bounded per batch as files are, in
// the order files, moves (each with the file arriving where it goes, the
// folder moves with the last), deletions, re-spellings (only once every row
// has moved); neighbours share a batch while the bounds allow.
TEST(MembershipBindingsTest, MovesAndDeletionsLandInBoundedBatchesAfterTheFiles) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, std::uint64_t>> files;
    std::vector<std::string> moves;  // where each file move goes
    bool dir_moves;
    std::size_t deletions;
    BatchBounds bounds;
    std::vector<std::string> expected;
  };
  // A limit of two changes lets two moves share a batch, so the third goes with the folder move
  // into the next. In the last case m:0 and d:0,1 would make three changes and stay apart, while
  // d:2 and r:0 make two and share. In the case of text, the arrivals' 50 and 10 on top of the 60
  // of a would pass 100, so the moves open a batch of their own.
  const std::vector<Case> cases = {
      {"deletions alone, by count", {}, {}, false, 5, {10, 100, 2}, {"d:0,1", "d:2,3", "d:4"}},
      {"a small pass is one batch", {{"a", 1}, {"m", 1}}, {"m.md"}, false, 1, {10, 100, 10}, {"f:0,1 m:0 d:0 r:0"}},
      {"moves by count, each with its arrival, the folder move with the last",
       {{"x", 1}, {"y", 1}, {"z", 1}, {"n", 1}},
       {"x.md", "y.md", "z.md"},
       true,
       0,
       {10, 100, 2},
       {"f:3,0,1 m:0,1", "f:2 m:2+dirs", "r:0,1", "r:2+dirs"}},
      {"a move without its arrival (unchanged) weighs one change",
       {{"a", 1}},
       {"gone-unchanged.md"},
       false,
       2,
       {1, 100, 2},
       {"f:0 m:0", "d:0,1", "r:0"}},
      {"a move's arrival counts against the files and their text",
       {{"a", 60}, {"x", 50}, {"y", 10}},
       {"x.md", "y.md"},
       false,
       0,
       {10, 100, 10},
       {"f:0", "f:1,2 m:0,1 r:0,1"}},
      {"deletions then re-spellings, past one batch",
       {},
       {"x.md"},
       false,
       3,
       {10, 100, 2},
       {"m:0", "d:0,1", "d:2 r:0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Marks each text as sent, so each file weighs its full size.
    std::vector<bool> wanted(c.files.size(), true);
    EXPECT_EQ(described(plan_batches(text_entries(c.files), wanted, c.moves, c.dir_moves, c.deletions, c.bounds)),
              c.expected);
  }
}

TEST(MembershipBindingsTest, ABatchObservesTheRowsAtItsPathsAndIdsInOrder) {
  auto observation =
      json::read(R"({"tree":"t1","files":[{"id":"repo_node:1","path":"a.md"},{"id":"repo_node:2","path":"b.md"},)"
                 R"({"id":"repo_node:3","path":"c.md"}]})");
  ASSERT_TRUE(observation);
  const ObservedRows observed(*observation);
  // The row asked for by id and the one asked for by path come out in the observation's order,
  // a.md before c.md, though c.md was named first. The unknown path adds nothing, and the row that
  // nobody named is left out.
  EXPECT_EQ(json::write_compact(observed.batch({"c.md", "nowhere.md"}, {"repo_node:1"})),
            R"({"tree":"t1","files":[{"id":"repo_node:1","path":"a.md"},{"id":"repo_node:3","path":"c.md"}]})");
  // An empty selection still carries the tree.
  EXPECT_EQ(json::write_compact(observed.batch({}, {})), R"({"tree":"t1","files":[]})");
}

TEST(MembershipBindingsTest, DeletedRecordsByMode) {
  const std::vector<Entry> rows = {
      {"repo_node:1", "a.md", {}, {}, {}},
      {"repo_node:2", "old/b.md", {}, {}, {}},
      {"repo_node:3", "gone.md", {}, {}, {}},
      {"repo_node:4", "docs/ bad.md", {}, {}, {}},
  };
  // Leaves out old/b.md and gone.md, the two rows whose fate the changes decide. The badly named
  // file is present, so its row is not deleted even though such a name gets no entry.
  const std::vector<CapturedFile> captured = {
      {"a.md", kSha, 1, 1}, {"new/b.md", kSha, 1, 1}, {"docs/ bad.md", kSha, 1, 1}};
  const std::vector<git_snapshot::GitChange> changes = {GitRenamed{"old/b.md", "new/b.md"}, GitDeleted{"gone.md"}};
  // In a full pass a row missing from the capture is deleted unless it is the source of a rename:
  // old/b.md keeps its record for the move, and gone.md remains as the one deletion.
  EXPECT_EQ(deleted_record_ids(rows, false, changes, captured), std::vector<std::string>{"repo_node:3"});
  // An incremental pass deletes only what git reports deleted.
  EXPECT_EQ(deleted_record_ids(rows, true, {GitDeleted{"gone.md"}}, {}), std::vector<std::string>{"repo_node:3"});
  // A repository that became empty: everything but rename sources.
  EXPECT_EQ(deleted_record_ids(rows, false, {}, {}),
            (std::vector<std::string>{"repo_node:1", "repo_node:2", "repo_node:3", "repo_node:4"}));
}

// The rename contributes both its ends and the refused name none. z.md is both modified and
// deleted but appears once, and comes last because the order follows whole paths; ordered by
// folder, its empty one would put it first.
TEST(MembershipBindingsTest, PathKeysOfEveryTouchedPathOnce) {
  const std::vector<git_snapshot::GitChange> changes = {GitModified{"z.md"}, GitRenamed{"docs/a.md", "notes/a.md"},
                                                        GitAdded{"docs/ bad.md"}, GitDeleted{"z.md"}};
  EXPECT_EQ(json::write_compact(incremental_path_keys(changes)),
            R"([{"dir":"docs/","name":"a","file_type":"md"},{"dir":"notes/","name":"a","file_type":"md"},)"
            R"({"dir":"","name":"z","file_type":"md"}])");
}

TEST(ProjectionTest, ObservationsSortByIdAndDecodeStrictly) {
  auto observation = json::read(
      R"({"tree":null,"files":[{"id":"repo_node:b","path":"b.md","sha256":null,"byte_size":3,"body_len":null,"conversion":{"x":1}},)"
      R"({"id":"repo_node:a","path":"a.md","sha256":"s","byte_size":null,"body_len":2,"conversion":null},{"path":"odd"}]})");
  ASSERT_TRUE(observation.has_value());
  // The row without an id sorts ahead of those with one, and the keys inside each row keep their
  // order and values.
  sort_observation(*observation);
  EXPECT_EQ(
      json::write_compact(*observation),
      R"({"tree":null,"files":[{"path":"odd"},{"id":"repo_node:a","path":"a.md","sha256":"s","byte_size":null,"body_len":2,"conversion":null},)"
      R"({"id":"repo_node:b","path":"b.md","sha256":null,"byte_size":3,"body_len":null,"conversion":{"x":1}}]})");
  // The faulty row came last in the input and is reported as index 0, so the index refers to the
  // sorted list.
  EXPECT_EQ(decode_projection(*observation).error(), "files[0]: missing field `id`");

  struct Case {
    std::string_view name, json, error;
  };
  // Each case breaks one thing: the list is absent, a size is below zero, or a path has the wrong
  // type.
  const std::vector<Case> cases = {
      {"no files", R"({"tree":"t"})", "missing field `files`"},
      {"negative size", R"({"files":[{"id":"i","path":"p","byte_size":-1}]})", "files[0].byte_size: invalid"},
      {"numeric path", R"({"files":[{"id":"i","path":3}]})", "files[0].path: invalid type: number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = json::read(c.json);
    ASSERT_TRUE(value.has_value());
    auto decoded = decode_projection(*value);
    ASSERT_FALSE(decoded.has_value());
    // Compares only the start of the message, as long as the expected text, so a case may leave
    // out the detail that follows; the full message is printed on failure.
    EXPECT_EQ(decoded.error().substr(0, c.error.size()), c.error) << decoded.error();
  }
  // Leaves out the digest and the body length, which must not stop the decoding.
  auto good = json::read(R"({"tree":"abc","files":[{"id":"repo_node:a","path":"a.md","byte_size":4}]})");
  auto decoded = decode_projection(*good);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->tree, "abc");
  EXPECT_EQ(decoded->files.at(0).byte_size, 4u);
  // An absent length stays absent and does not become zero, a difference the pruning of unchanged
  // files relies on.
  EXPECT_FALSE(decoded->files.at(0).body_len.has_value());
}

}  // namespace
}  // namespace kavro::module_repo
