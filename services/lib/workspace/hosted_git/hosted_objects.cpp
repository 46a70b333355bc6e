/*
 * Turns files into a commit inside a bare repository, one git command per step. Source files are
 * hashed to blobs, the blob ids fill a private index, the index is written as a tree, and a
 * separate call wraps that tree in a commit whose id the caller receives. Each step feeds git
 * through standard input or environment variables and reads ids back from its output. The
 * remaining functions ask git whether a commit exists and where main points.
 */
#include "hosted_git/hosted_objects.hpp"

#include "hosted_git/detail/removal_guard.hpp"
#include "hosted_git/hosted_git_runner.hpp"
#include "hosted_git/hosted_id.hpp"
#include "text/utf8.hpp"

namespace kavro::hosted_git {
namespace {

constexpr std::string_view kBornEmpty = "hosted repository cannot be born empty";

using error::db_failure;

}  // namespace

std::expected<std::string, error::LibError> utf8_path(const std::filesystem::path& path) {
  std::string text = path.string();
  if (!text::is_valid_utf8(text)) return std::unexpected(path_not_utf8());
  return text;
}

std::expected<std::string, error::LibError> import_hosted_tree(const std::filesystem::path& repo,
                                                               const std::vector<HostedTreeEntry>& entries) {
  // Refused before git runs, so an empty import writes nothing to the repository.
  if (entries.empty()) return db_failure(kBornEmpty);
  auto repo_text = utf8_path(repo);
  if (!repo_text) return std::unexpected(repo_text.error());

  std::string source_list;
  for (const auto& entry : entries) {
    auto source = utf8_path(entry.source);
    if (!source) return std::unexpected(source.error());
    // The list given to hash-object has one path per line, so a newline would split one path into
    // two.
    if (source->find('\n') != std::string::npos) return db_failure("hosted file path contains a newline");
    source_list += *source;
    source_list += '\n';
  }
  auto hash = hosted_git_command();
  // -w stores the blobs as well as printing their ids, and --no-filters keeps the bytes unchanged,
  // without line-ending or attribute conversion.
  hash.args = {"--git-dir", *repo_text, "hash-object", "-w", "--no-filters", "--stdin-paths"};
  hash.stdin_data = std::move(source_list);
  auto hashed = run_hosted_command(hash);
  if (!hashed) return std::unexpected(hashed.error());
  if (!hashed->success()) return db_failure("git hash-object: " + git_output_text(hashed->err));

  std::vector<std::string> blobs;
  // The output is one id per line. After the last newline the rest is empty and the loop ends;
  // without a final newline the last piece is still taken.
  for (std::string_view rest = hashed->out; !rest.empty();) {
    const auto nl = rest.find('\n');
    const std::string line = git_output_text(rest.substr(0, nl));
    if (!line.empty()) blobs.push_back(line);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  // Ids are matched to entries by position alone, so a missing or extra line would give files the
  // wrong content.
  if (blobs.size() != entries.size()) return db_failure("git hash-object returned a different file count");

  // A fresh name for each import keeps concurrent imports, and the repository's own index, apart.
  const std::filesystem::path index = repo / ("index-" + new_hosted_id());
  // Stands before git creates the file, so each return below removes it too.
  detail::RemovalGuard guard(index);
  std::string index_text;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // In an index line the tab ends the blob id and the newline ends the path, so neither may
    // occur inside the path.
    if (entries[i].path.find_first_of("\n\t") != std::string::npos) {
      return db_failure("hosted path contains a newline or tab");
    }
    // One line reads "100644 <blob id>", a tab, then "src/a.txt"; git creates the folder trees
    // from the slashes.
    index_text += entries[i].mode + ' ' + blobs[i] + '\t' + entries[i].path + '\n';
  }
  auto update = hosted_git_command();
  update.args = {"--git-dir", *repo_text, "update-index", "--index-info"};
  proc::set_env(update.env, "GIT_INDEX_FILE", index.string());
  update.stdin_data = std::move(index_text);
  auto updated = run_hosted_command(update);
  if (!updated) return std::unexpected(updated.error());
  if (!updated->success()) return db_failure("git update-index: " + git_output_text(updated->err));

  auto tree = write_hosted_tree(index, {"--git-dir", *repo_text, "write-tree"});
  if (!tree) return std::unexpected(tree.error());
  // Having entries does not ensure a filled tree: git takes mode 0 on an index line as a removal.
  if (*tree == kEmptyTreeId) return db_failure(kBornEmpty);
  return tree;
}

std::expected<std::string, error::LibError> write_hosted_tree(const std::filesystem::path& index,
                                                              const std::vector<std::string>& args) {
  // The caller supplies the whole argument list; this function adds only the index to read and the
  // error text.
  auto c = hosted_git_command();
  c.args = args;
  proc::set_env(c.env, "GIT_INDEX_FILE", index.string());
  auto out = run_hosted_command(c);
  if (!out) return std::unexpected(out.error());
  if (!out->success()) return db_failure("git write-tree: " + git_output_text(out->err));
  return git_output_text(out->out);
}

std::expected<std::string, error::LibError> commit_hosted_tree(const std::filesystem::path& repo, std::string_view tree,
                                                               const std::optional<std::string>& parent,
                                                               const CommitIdentity& identity) {
  auto repo_text = utf8_path(repo);
  if (!repo_text) return std::unexpected(repo_text.error());
  auto c = hosted_git_command();
  c.args = {"--git-dir", *repo_text, "commit-tree", std::string(tree)};
  // Without -p git makes a commit that has no parent, the start of a history.
  if (parent) {
    c.args.emplace_back("-p");
    c.args.push_back(*parent);
  }
  // All six variables are set because git reads no user configuration here to take a name from.
  // With the date fixed as well, the same tree, parent and message give the same commit id.
  proc::set_env(c.env, "GIT_AUTHOR_NAME", identity.name);
  proc::set_env(c.env, "GIT_AUTHOR_EMAIL", identity.email);
  proc::set_env(c.env, "GIT_AUTHOR_DATE", identity.date);
  proc::set_env(c.env, "GIT_COMMITTER_NAME", identity.name);
  proc::set_env(c.env, "GIT_COMMITTER_EMAIL", identity.email);
  proc::set_env(c.env, "GIT_COMMITTER_DATE", identity.date);
  // With no -m argument, commit-tree reads the message from standard input.
  c.stdin_data = identity.message;
  auto out = run_hosted_command(c);
  if (!out) return std::unexpected(out.error());
  if (!out->success()) return db_failure("git commit-tree: " + git_output_text(out->err));
  return git_output_text(out->out);
}

std::expected<bool, error::LibError> hosted_commit_exists(const std::filesystem::path& repo, std::string_view id) {
  auto repo_text = utf8_path(repo);
  if (!repo_text) return std::unexpected(repo_text.error());
  auto out = run_hosted_git({"--git-dir", *repo_text, "cat-file", "-e", std::string(id) + "^{commit}"});
  if (!out) return std::unexpected(out.error());
  // Any other exit status means no such commit; only a run that could not be completed is an
  // error.
  return out->exit_code == 0;
}

std::expected<std::optional<std::string>, error::LibError> existing_hosted_commit(
    const std::filesystem::path& repo, const std::optional<std::string>& id) {
  if (!id) return std::optional<std::string>();
  // A failed check is passed on as an error, so that it is not mistaken for a missing commit.
  auto exists = hosted_commit_exists(repo, *id);
  if (!exists) return std::unexpected(exists.error());
  return *exists ? id : std::optional<std::string>();
}

std::expected<std::optional<std::string>, error::LibError> read_hosted_main(const std::filesystem::path& repo) {
  auto repo_text = utf8_path(repo);
  if (!repo_text) return std::unexpected(repo_text.error());
  auto out = run_hosted_git({"--git-dir", *repo_text, "rev-parse", "--verify", "-q", "refs/heads/main"});
  if (!out) return std::unexpected(out.error());
  // With --verify -q a missing branch gives a failing exit and no message, which is the normal
  // state before the first commit.
  if (out->exit_code != 0) return std::optional<std::string>();
  return std::optional<std::string>(git_output_text(out->out));
}

}  // namespace kavro::hosted_git
