// The files API's pure rules: the upload intent and target path, the edit
// record, the mapping of repository failures, the body read's retry on an
// injected clock, and git object ids.

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files_api/body_read.hpp"
#include "files_api/bound_operations.hpp"
#include "files_api/file_edit.hpp"
#include "files_api/files_frame.hpp"
#include "files_api/upload.hpp"
#include "hosted_git_backend/object_id.hpp"
#include "json/reader.hpp"
#include "run_awaitable.hpp"

namespace kavro::files_api {
namespace {

using namespace std::chrono_literals;

// Joins the three parts of a refusal with spaces, so that one expected string in a table checks
// status, code and message together.
std::string refusal_text(const ApiError& e) { return std::to_string(e.status) + " " + e.code + " " + e.message; }

// White space around the word is dropped, then the comparison is exact, including case. The word
// replace is recognised but refused with its own 409, which points to the edit route; other words
// get the general 400.
TEST(UploadIntent, OnlyCreateProceeds) {
  struct Case {
    std::string_view intent;
    std::string_view want;  // empty: proceeds
  };
  // The em space is a literal of its own because a hex escape takes every hex digit that follows,
  // and the c of create is one; joined, the escape would run on into the word.
  const std::vector<Case> cases = {
      {"create", ""},
      {" create\t", ""},
      {"\xE2\x80\x83"
       "create",
       ""},  // an em space is white space too
      {"Create", "400 bad_path upload intent must be create or replace"},
      {"", "400 bad_path upload intent must be create or replace"},
      {" replace",
       "409 conflict whole-file replace intent is not supported; use POST /api/files/edit with exact old_text and "
       "new_text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    const auto checked = parse_upload_intent(c.intent);
    // An accepted intent gives the empty string, which is also what the accepted cases have as
    // their expected value.
    EXPECT_EQ(checked ? "" : refusal_text(checked.error()), c.want);
  }
}

// 25 segments of 199 bytes: each segment passes, the whole does not.
std::string long_path() {
  // Each round adds 199 letters and a slash, 200 bytes; 25 rounds make 5000, and f.txt brings the
  // path to 5005.
  std::string path;
  for (int i = 0; i < 25; ++i) path += std::string(199, 'a') + "/";
  return path + "f.txt";
}

// The relative path from the form comes first and may hold slashes. The part's file name is used
// when there is none and must be a bare name. The result is put below the folder, with the
// extension in lower case.
TEST(UploadTargetPath, NamesTheFileFromTheFormOrThePart) {
  struct Case {
    std::string_view name;
    std::string_view folder;
    std::optional<std::string> relative, file_name;
    std::string_view want;  // the path, or the refusal
  };
  // The texts undefined and null count as no relative path, just as an empty one does, and the
  // part's name is used. In the second case both are given and a/b/c.txt wins over x.txt. The
  // exclusion check sees the joined path, so its message says d/.env, and a bad segment in the
  // folder is refused like one in the name.
  const std::vector<Case> cases = {
      {"part name below the folder", "docs", std::nullopt, "Report.PDF", "docs/Report.pdf"},
      {"relative path at the root", "", "a/b/c.txt", "x.txt", "a/b/c.txt"},
      {"relative path below the folder", "docs", "sub/N.MD", std::nullopt, "docs/sub/N.md"},
      {"undefined falls back", "d", "undefined", "f.txt", "d/f.txt"},
      {"null falls back", "d", "null", "f.txt", "d/f.txt"},
      {"empty falls back", "d", "", "f.txt", "d/f.txt"},
      {"no name", "d", std::nullopt, std::nullopt, "400 bad_path file filename is required"},
      {"empty part name", "d", std::nullopt, "", "400 bad_path file filename is required"},
      {"part name with a slash", "d", std::nullopt, "x/y.txt", "400 bad_path file filename cannot contain a path"},
      {"excluded", "d", std::nullopt, ".env", "400 bad_path path is ignored by the repo exclusion list: d/.env"},
      {"dot segment", "../up", std::nullopt, "f.txt", "400 bad_path dot path segments are not allowed"},
      {"too long", std::string_view(), long_path(), std::nullopt, "400 bad_path relative repo path is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = upload_target_path(c.folder, c.relative, c.file_name);
    EXPECT_EQ(path ? *path : refusal_text(path.error()), c.want);
  }
}

// Decoding checks the shape only: three members, each a string, and no others. An empty old_text
// is accepted here, since what it means is a matter for the edit itself.
TEST(EditInput, TakesExactlyThreeStrings) {
  struct Case {
    std::string_view body;
    std::string_view want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {R"({"path":"a.md","old_text":"","new_text":"x"})", ""},
      {R"({"path":"a.md","old_text":""})", "missing field `new_text`"},
      {R"({"path":"a.md","old_text":"","new_text":"x","extra":1})", "unknown field `extra`"},
      {R"({"path":1,"old_text":"","new_text":"x"})", "invalid type for `path`: expected a string"},
      {R"(["a.md"])", "invalid type: expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto value = json::read(c.body);
    // The bodies are all valid JSON, even the refused ones. If reading one failed, there would be
    // no value to hand to the decoder.
    ASSERT_TRUE(value);
    const auto input = decode_edit_input(*value);
    EXPECT_EQ(input ? "" : input.error(), c.want);
  }
}

// Each repository failure has a fixed status and code, and the message carries its path, size or
// cause. For example, too_large(10) becomes a 413 that names 10 bytes. A commit whose durability
// is unknown has a code of its own, apart from io_error, and gives the sha256 so that the file can
// be compared.
TEST(RepoErrorResponse, MapsEachKindToItsReply) {
  using repo::RepoCommitError;
  struct Case {
    RepoCommitError error;
    std::string want;
  };
  const std::vector<Case> cases = {
      {RepoCommitError::invalid_name("file name is required"), "400 bad_path file name is required"},
      {RepoCommitError::path_too_long(), "400 bad_path relative repo path is too long"},
      {RepoCommitError::excluded_path("a/.env"), "400 bad_path repo path is excluded: a/.env"},
      {RepoCommitError::already_exists("docs/a.pdf"), "409 conflict destination already exists: docs/a.pdf"},
      {RepoCommitError::unauthorized("a.md"), "403 forbidden target record has no write grant for 'a.md'"},
      {RepoCommitError::unauthorized_read("a.md"), "403 forbidden target record has no file grant for 'a.md'"},
      {RepoCommitError::too_large(10), "413 too_large upload exceeded maximum size of 10 bytes"},
      {RepoCommitError::storage_cap("over the cap"), "413 storage_cap over the cap"},
      {RepoCommitError::commit_unknown("a.md", std::string(64, 'f'), fs::Error::custom("sync failed")),
       "500 commit_unknown canonical commit durability is unknown for 'a.md' with sha256 " + std::string(64, 'f') +
           ": sync failed"},
      {RepoCommitError::upload_aborted(), "500 io_error upload stream is already aborted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(refusal_text(repo_error_response(c.error)), c.want);
  }
  // The same failure in a second wording, the one upload_target_path gives for an excluded target.
  // The status and code do not change, only the message.
  EXPECT_EQ(refusal_text(excluded_path_response(RepoCommitError::excluded_path("a/.env"))),
            "400 bad_path path is ignored by the repo exclusion list: a/.env");
}

// A failure for want of space answers 507 whoever met it: the module
// files' disk (ENOSPC) or the database's (the front's refusal), however
// the handler wrapped it; a refusal of another status keeps its own.
TEST(RepoErrorResponse, AFullDiskAnswersInsufficientStorage) {
  struct Case {
    ApiError error;
    int want;
  };
  // The first case is known by its errno, the second by the words about the full disk in the
  // middle of a longer message. The last has those same words but starts as a 413 and stays one,
  // so the text alone does not decide.
  const std::vector<Case> cases = {
      {repo_error_response(repo::RepoCommitError::io("write the upload", fs::Error::from_errno(ENOSPC))), 507},
      {api_error(500, kIoError,
                 "module file write failed: surrealdb query error: the database's disk is full: 3.1 MiB free, 50.0 "
                 "MiB kept free"),
       507},
      {repo_error_response(repo::RepoCommitError::upload_aborted()), 500},
      {api_error(413, kTooLarge, "the database's disk is full: 1 MiB free, 50.0 MiB kept free"), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(refusal_text(c.error));
    // The change to 507 shows in the response made from the error, so the test goes through
    // response() and does not read the error's own status.
    const auto answer = c.error.response();
    EXPECT_EQ(answer.status, c.want);
    // Only the status is replaced; the original message must still reach the client.
    EXPECT_NE(answer.body.find(c.error.message), std::string::npos) << answer.body;
  }
}

// The edit's own failures: a file another writer changed between the read
// and the commit is a conflict the client can retry, never a server fault.
TEST(RepoErrorResponse, MapsEachEditFailureToItsReply) {
  using Kind = repo::TextEditError::Kind;
  struct Case {
    repo::TextEditError error;
    std::string want;
  };
  // The second member holds a repository error and is filled for kRepo alone, which is then
  // answered as repo_error_response would. The third is a detail text, shown here for the mode
  // failure. A changed file and a text that does not match once share the edit_conflict mark but
  // tell the client different things.
  const std::vector<Case> cases = {
      {{Kind::kChanged, std::nullopt, ""},
       "409 conflict edit_conflict: the file changed during the edit; read it again"},
      {{Kind::kNoUniqueMatch, std::nullopt, ""},
       "409 conflict edit_conflict: old_text must match exactly once in the current file"},
      {{Kind::kNotFound, std::nullopt, ""}, "404 not_found file not found"},
      {{Kind::kNotUtf8, std::nullopt, ""}, "415 unsupported_media file is not UTF-8 text"},
      {{Kind::kNotRegular, std::nullopt, ""}, "400 bad_path only regular files can be edited"},
      {{Kind::kPreserveMode, std::nullopt, "EPERM"}, "500 io_error preserve edited file mode: EPERM"},
      {{Kind::kRepo, repo::RepoCommitError::already_exists("a.md"), ""},
       "409 conflict destination already exists: a.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(refusal_text(edit_error_response(c.error)), c.want);
  }
}

// Time that passes only when the read pauses.
class StepClock final : public session::AdmissionClock {
 public:
  async::Clock::time_point now() override { return now_; }
  // Completes at once and moves the time on by the length asked for, so 30 seconds of retrying
  // take no real time and the number of attempts is exact.
  boost::asio::awaitable<void> pause(async::Clock::duration d) override {
    pauses.push_back(d);
    now_ += d;
    co_return;
  }
  // The pauses in the order asked, so that a test can check both how many there were and how long
  // each was.
  std::vector<async::Clock::duration> pauses;

 private:
  // Starts at the clock's epoch. The retry can only depend on differences, since the start means
  // nothing.
  async::Clock::time_point now_{};
};

TEST(BodyReadRetry, TransientFailuresAreTriedAgainFor30Seconds) {
  StepClock clock;
  int attempts = 0;
  // The closure is kept in a named variable on purpose: a coroutine lambda reads its captures
  // through the closure, which must therefore outlive each run of it.
  const std::function<boost::asio::awaitable<BodyAttempt>()> busy = [&]() -> boost::asio::awaitable<BodyAttempt> {
    ++attempts;
    // No outcome and a text with a transient marker, which is what tells the loop to try again.
    co_return BodyAttempt{std::nullopt, "Transaction conflict: can be retried"};
  };
  const auto outcome = test::run(retry_body_read(clock, busy));
  ASSERT_FALSE(outcome);
  // When the time is up the client gets this general text; the database's own message is not
  // passed on.
  EXPECT_EQ(refusal_text(outcome.error()), "500 io_error file read is busy");
  // 30 s divided by 200 ms is 150 pauses, and with the attempt before the first pause that makes
  // 151.
  EXPECT_EQ(attempts, 151);  // the first, then one every 200 ms for 30 s
  ASSERT_EQ(clock.pauses.size(), 150u);
  for (const auto& p : clock.pauses) EXPECT_EQ(p, std::chrono::duration_cast<async::Clock::duration>(200ms));

  // A final outcome ends the loop at once.
  StepClock once;
  int tries = 0;
  const std::function<boost::asio::awaitable<BodyAttempt>()> later = [&]() -> boost::asio::awaitable<BodyAttempt> {
    // The first two tries are busy and the third gives a response, so there are 3 tries with 2
    // pauses between them and none after the last.
    if (++tries < 3) co_return BodyAttempt{std::nullopt, "Resource busy"};
    co_return BodyAttempt{Outcome(http::Response::json(200, "{}")), {}};
  };
  const auto read = test::run(retry_body_read(once, later));
  ASSERT_TRUE(read);
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(once.pauses.size(), 2u);
}

TEST(BodyReadRetry, KnowsTheTransientMarkers) {
  struct Case {
    std::string_view text;
    bool transient;
  };
  // The markers are matched with their case, so resource busy in small letters is not one. The
  // words Transaction conflict are not enough either; the text must also say that it can be
  // retried. A refused read is final, as trying again would not change it.
  const std::vector<Case> cases = {
      {"Database index `by_ns_key` already contains 'x'", true},
      {"Resource busy", true},
      {"Transaction conflict: Write conflict. This transaction can be retried", true},
      {"Transaction conflict", false},
      {"resource busy", false},
      {"target record is not authorized to read: a.md", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_transient_read_failure(c.text), c.transient);
  }
}

TEST(GitObjectId, AcceptsFortyOrSixtyFourHexDigitsInLowerCase) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // Upper case is accepted and turned to lower case. The ids of 39 letters with a g or a leading
  // space have the right length of 40, so they fail on the character itself, and white space is
  // not trimmed. A length of 41 fails although every digit is valid.
  const std::vector<Case> cases = {
      {std::string(40, 'A'), std::string(40, 'a')},
      {"0123456789ABCDEFabcdef0123456789abcdef01", "0123456789abcdefabcdef0123456789abcdef01"},
      {std::string(64, 'f'), std::string(64, 'f')},
      {std::string(41, 'a'), std::nullopt},
      {std::string(39, 'a') + "g", std::nullopt},
      {" " + std::string(39, 'a'), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hosted_git_backend::parse_object_id(c.text), c.want);
  }
}

// The choice is made from the request's fields alone, with no file or folder looked at. Both
// functions get the same kind and revision, so each row shows where deleting and moving differ.
TEST(PathOperations, KindRecursiveAndRevisionChooseTheOperationBeforeTheDoor) {
  const std::string hex(64, 'a');
  // Right in length and a hex number, but with one upper-case digit. A revision is compared as
  // lower-case text, so this one does not count as a confirmation.
  const std::string upper = "A" + std::string(63, 'a');
  constexpr std::string_view kFileOnly = "400 bad_path only nonrecursive file deletion is supported";
  constexpr std::string_view kConfirm = "400 bad_path folder confirmation is required";
  constexpr std::string_view kBadMove = "400 bad_path invalid file move request";
  struct Case {
    std::string kind;
    bool recursive;
    std::optional<std::string> revision;
    std::string_view delete_outcome;  // "file", "folder" or the refusal
    std::string_view move_outcome;
  };
  // A file takes no revision for either operation, and recursive is refused for a file delete. A
  // folder delete needs recursive first: without it even a good revision gets the file-only
  // message, and only then is the revision checked. A move has no recursive member, so the folder
  // row with false still moves. One digit short, or one in upper case, is the same as no revision.
  const std::vector<Case> cases{
      {"file", false, std::nullopt, "file", "file"},       {"file", true, std::nullopt, kFileOnly, "file"},
      {"file", false, hex, kFileOnly, kBadMove},           {"folder", true, hex, "folder", "folder"},
      {"folder", false, hex, kFileOnly, "folder"},         {"folder", true, std::nullopt, kConfirm, kBadMove},
      {"folder", true, hex.substr(1), kConfirm, kBadMove}, {"folder", true, upper, kConfirm, kBadMove},
      {"Folder", true, hex, kFileOnly, kBadMove},          {"dir", false, std::nullopt, kFileOnly, kBadMove},
  };
  // Turns either result into text, the operation's name or the refusal, so both can be compared
  // with the table in one step.
  const auto name = [](const std::expected<PathOperation, ApiError>& chosen) {
    if (!chosen) return refusal_text(chosen.error());
    return std::string(*chosen == PathOperation::kFile ? "file" : "folder");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + (c.recursive ? " recursive " : " ") + c.revision.value_or("-"));
    // The paths are the same in every row, so a difference in the outcome comes from the kind, the
    // recursive flag or the revision.
    EXPECT_EQ(name(choose_delete(DeleteInput{"docs", c.kind, c.recursive, c.revision})), c.delete_outcome);
    EXPECT_EQ(name(choose_move(MoveInput{c.kind, "docs", "other", c.revision})), c.move_outcome);
  }
}

TEST(PathOperations, TheRecordsRefuseUnknownMissingAndMistypedMembers) {
  struct Case {
    std::string body;
    std::string refusal;  // empty: accepted
  };
  // A delete may leave out recursive and revision, as the first case does. The second has the
  // revision x, which passes here because decoding checks types only; choose_delete is what asks
  // for 64 hex digits.
  const std::vector<Case> deletes{
      {R"({"path":"a.md","kind":"file"})", ""},
      {R"({"path":"a","kind":"folder","recursive":true,"revision":"x"})", ""},
      {R"({"path":"a.md"})", "missing field `kind`"},
      {R"({"path":"a.md","kind":"file","recursive":"yes"})", "invalid type for `recursive`: expected a boolean"},
      {R"({"path":"a.md","kind":"file","force":true})", "unknown field `force`"},
  };
  for (const auto& c : deletes) {
    const auto decoded = decode_delete_input(*json::read(c.body));
    EXPECT_EQ(decoded ? std::string() : decoded.error(), c.refusal) << c.body;
  }
  // A move needs both of its paths, and the message names the one that is absent.
  const auto move = decode_move_input(*json::read(R"({"kind":"file","from_path":"a.md"})"));
  EXPECT_EQ(move ? std::string() : move.error(), "missing field `to_path`");
}

}  // namespace
}  // namespace kavro::files_api
