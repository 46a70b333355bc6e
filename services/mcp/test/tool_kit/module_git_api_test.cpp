// The module git HTTP API's pure parts: the view's member order and absent
// rules, and the status and code of a runner failure.

#include <string>

#include <gtest/gtest.h>

#include "hosted_git/git_api.hpp"
#include "json/reader.hpp"

namespace kavro::hosted_git {
namespace {

// The view is compared as text, not as parsed JSON, so a change in member order fails the test as
// surely as a changed value.
TEST(ModuleGitApi, ViewMembersInOrderWithTheirAbsentRules) {
  module_git::ModuleGitStatus bare;
  // There are two kinds of absence. upstream_branch and the two connection members are written as
  // null, while publication, repository and current_commit are left out altogether. Empty lists
  // and maps are still written.
  EXPECT_EQ(module_git_view_json(bare),
            R"({"upstream_branch":null,"upstream_connection":null,"repository_connection":null,)"
            R"("credential_connections":[],"removed_connections":[],"connections":{},"configured":false,)"
            R"("pending":[],"conflicts":[],"ahead":0,"behind":0,"merge_in_progress":false})");

  module_git::ModuleGitStatus full;
  // The publication is JSON already and is passed through as it stands: its own null members stay,
  // although an absent publication would be left out of the view.
  full.publication = *json::read(R"({"mode":"source","commit":null,"next_offset":null,"entries":[{"x":1}]})");
  full.upstream_branch = "main";
  // The three values come out as id, name and credential, in that order.
  full.credential_connections = {{"c1", "Deploy", "secret:git_c1"}};
  full.removed_connections = {"old"};
  // Given as z, a and written as a, z: connections come out sorted by key, not in the order of
  // insertion.
  full.connections = {{"z", "zed"}, {"a", "ay"}};
  full.configured = true;
  full.repository = "https://example.com/r.git";
  full.current_commit = std::string(40, 'a');
  full.pending = {"a.md"};
  full.ahead = 2;
  // The largest 32-bit unsigned value, which must be written in full and not wrap to a negative
  // number.
  full.behind = 4294967295U;
  full.merge_in_progress = true;
  EXPECT_EQ(module_git_view_json(full),
            R"({"publication":{"mode":"source","commit":null,"next_offset":null,"entries":[{"x":1}]},)"
            R"("upstream_branch":"main","upstream_connection":null,"repository_connection":null,)"
            R"("credential_connections":[{"id":"c1","name":"Deploy","credential":"secret:git_c1"}],)"
            R"("removed_connections":["old"],"connections":{"a":"ay","z":"zed"},"configured":true,)"
            R"("repository":"https://example.com/r.git","current_commit":")" +
                std::string(40, 'a') +
                R"(","pending":["a.md"],"conflicts":[],"ahead":2,"behind":4294967295,"merge_in_progress":true})");
}

// The conflict flag and the error code are weighed ahead of the words. The first case also says
// administrator_required, which alone gives 403, yet its flag makes it 409; with
// kCredentialRejected "any words" give 401.
TEST(ModuleGitApi, FailuresMapToStatusAndCode) {
  const std::string github =
      "GitHub authentication is required. As this module's administrator, add a repository token in Settings → Git, "
      "then retry. Do not put the token in the repository URL.";
  const struct {
    std::string message;
    bool conflict;
    ApiFailureClass expected;
    // Defaults to the general failure, so a case that names no code is judged by its flag and its
    // message.
    git_run::ModuleGitErrc code = git_run::ModuleGitErrc::kFailed;
  } cases[] = {
      {"module_git: merge stopped: conflicts in a.md; administrator_required", true, {409, "conflict"}},
      {github, false, {401, "unauthenticated"}, git_run::ModuleGitErrc::kCredentialRequired},
      {"any words", false, {401, "unauthenticated"}, git_run::ModuleGitErrc::kCredentialRejected},
      // The credential words without the kind: a remote's text, not ours.
      {github, false, {400, "rejected"}},
      {github + ".", false, {400, "rejected"}},
      {"module_git: administrator_required: your admitted account must administer this module",
       false,
       {403, "forbidden"}},
      {"the official repository is read-only for its permitted repositories", false, {403, "forbidden"}},
      {"module_git: git is unavailable: No such file", false, {500, "io_error"}},
      {"module_git: authority_unavailable: cannot verify", false, {500, "io_error"}},
      {"module_git: worker failed", false, {500, "io_error"}},
      {"module_git: git wrote non-UTF-8 text", false, {500, "io_error"}},
      {"source publication: TOO MANY files", false, {413, "too_large"}},
      {"TOO MANY files", false, {400, "rejected"}},
      {"source publication: a missing and relative path", false, {400, "bad_path"}},
      {"source publication: no prepared publication", false, {404, "not_found"}},
      {"source publication: cannot write the bundle", false, {500, "io_error"}},
      {"source publication: the review does not match", false, {400, "rejected"}},
      {"directory must be a relative directory", false, {400, "bad_path"}},
      {"exclude_paths must be relative files", false, {400, "bad_path"}},
      {"Relative Directory", false, {400, "rejected"}},
      {"anything else", false, {400, "rejected"}},
  };
  // Words count in context. "TOO MANY files" is 413 behind the "source publication: " prefix and a
  // plain 400 without it, and "relative directory" is a bad path where "Relative Directory" is
  // just rejected. A message that matches nothing falls to 400, not to 500.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(classify_module_git_failure(git_run::ModuleGitError{c.message, c.conflict, c.code}), c.expected);
  }
  // Called directly, this takes the publication's own words without the "source publication: "
  // prefix that the runner's messages carry.
  EXPECT_EQ(classify_publication_error("Exceeds the limit"), (ApiFailureClass{413, "too_large"}));
  EXPECT_EQ(classify_publication_error("path traversal"), (ApiFailureClass{400, "bad_path"}));
}

}  // namespace
}  // namespace kavro::hosted_git
