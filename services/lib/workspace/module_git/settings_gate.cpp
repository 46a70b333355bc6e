/*
 * Brings Git settings into one canonical form and refuses values that do not meet the rules for
 * URLs, branches, directories and connections. normalize_git_settings drives the checks in a fixed
 * order: it rewrites and trims values first, then checks the rewritten values, and finally
 * compares each URL with the credential chosen for it. The first broken rule ends the run with its
 * error. Checking a branch name starts a Git process, so normalization can also fail because Git
 * cannot be run.
 */
#include "module_git/settings_gate.hpp"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "fs/temp_tree.hpp"
#include "git_run/git_runner.hpp"
#include "module_git/connection_book.hpp"
#include "module_git/official_repository.hpp"
#include "proc/process_runner.hpp"
#include "text/utf8.hpp"
#include "url/url.hpp"

namespace kavro::module_git {
namespace {

constexpr std::string_view kBranchMessage = "module_git: branch must be a Git branch name of at most 128 characters";
constexpr std::string_view kDirectoryMessage =
    "module_git: source directory must be a relative directory inside the repository";
constexpr std::string_view kConflictingConnections =
    "Conflicting connections for a renamed official repository. Choose one connection for its current URL.";
constexpr std::string_view kBadChoice =
    "Select a named secret, anonymous access, or built-in access for an official Tolvarn repository.";

// The pattern is known only at run time, so its braces are not checked at compile time; every
// pattern passed in needs a single {} for the label.
git_run::ModuleGitError url_error(std::string_view pattern, std::string_view label) {
  return git_run::ModuleGitError::of(fmt::format(fmt::runtime(pattern), label));
}

// Takes the text after "git@". "host:team/mod.git" passes, while "dir/a:b" does not, because a
// slash before the first colon makes it a path and not a host.
bool is_scp_target(std::string_view rest) {
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = rest.substr(0, colon);
  const std::string_view path = rest.substr(colon + 1);
  if (host.empty() || path.empty()) return false;
  return host.find_first_of(" \t\n\r\f\v/\\") == std::string_view::npos;
}

std::string trimmed(std::string_view text) { return std::string(text::trim_unicode(text)); }

std::expected<void, git_run::ModuleGitError> check_token_transport(std::string_view label, std::string_view url,
                                                                   std::string_view choice) {
  // Anonymous access sends no credential, so it is accepted with any URL that passed the syntax
  // check.
  if (choice == "anonymous" || git_run::url_may_carry_token(url)) return {};
  return std::unexpected(url_error("module_git: {} must use https to carry a credential", label));
}

}  // namespace

std::expected<void, git_run::ModuleGitError> check_git_url(std::string_view label, std::string_view url) {
  if (url.empty() || url.size() > 2048)
    return std::unexpected(url_error("module_git: {} must be 1..2048 characters", label));
  // The length is given because the set contains a NUL, at which a plain literal would end and
  // leave the NUL unchecked.
  if (url.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    return std::unexpected(url_error("module_git: {} is not a valid Git URL", label));
  }
  if (url.starts_with("https://") || url.starts_with("http://")) {
    auto parsed = url::parse(url);
    if (!parsed) return std::unexpected(url_error("module_git: {} is not a valid Git URL", label));
    if (!parsed->username.empty() || !parsed->password.empty()) {
      return std::unexpected(url_error("module_git: {} must not include credentials; store a token in Secrets", label));
    }
    if (!parsed->host || parsed->host->text.empty()) {
      return std::unexpected(url_error("module_git: {} is not a valid Git URL", label));
    }
    return {};
  }
  if (const auto sep = url.find("://"); sep != std::string_view::npos) {
    const std::string_view after = url.substr(sep + 3);
    const std::string_view before_at = after.substr(0, after.find('@'));
    if (before_at.find(':') != std::string_view::npos && before_at.find('/') == std::string_view::npos &&
        !after.starts_with("[")) {
      return std::unexpected(url_error("module_git: {} must not include credentials; store a token in Secrets", label));
    }
  }
  if (url.starts_with("ssh://")) {
    auto parsed = url::parse(url);
    // A user name is allowed here, unlike with http, since SSH needs one to log in; a password is
    // not.
    if (parsed && parsed->host && !parsed->host->text.empty() && parsed->password.empty()) return {};
  }
  if (url.starts_with("git@") && is_scp_target(url.substr(4))) return {};
  return std::unexpected(url_error("module_git: {} must be a network Git URL (http(s) or SSH)", label));
}

std::expected<void, git_run::ModuleGitError> check_branch_name(std::string_view name) {
  // Git reads a lone "@" as HEAD, so it is refused before Git is asked.
  if (name.size() > 128 || name == "@")
    return std::unexpected(git_run::ModuleGitError::of(std::string(kBranchMessage)));
  proc::Command command;
  command.program = "git";
  command.args = {"check-ref-format", "--branch", std::string(name)};
  command.env = git_run::git_environment();
  // A fixed working directory keeps the answer independent of where the process happens to run.
  command.cwd = std::filesystem::path(fs::temp_base_dir());
  command.timeout = std::chrono::seconds(60);
  auto ran = proc::run(command);
  if (!ran) return std::unexpected(git_run::git_unavailable_error(ran.error().detail));
  // With --branch Git expands shorthands such as "@{-1}" and prints the resulting name. Requiring
  // the output to equal the input rejects names that Git would take for something else.
  if (!ran->success() || text::trim_unicode(text::to_utf8_lossy(ran->out)) != name) {
    return std::unexpected(git_run::ModuleGitError::of(std::string(kBranchMessage)));
  }
  return {};
}

std::expected<void, git_run::ModuleGitError> check_source_directory(std::string_view directory) {
  const auto refuse = [] { return std::unexpected(git_run::ModuleGitError::of(std::string(kDirectoryMessage))); };
  if (directory.find('\0') != std::string_view::npos) return refuse();
  std::size_t start = 0;
  while (true) {
    const auto slash = directory.find('/', start);
    const std::string_view segment =
        directory.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // "a/b" passes. "/a", "a/" and "a//b" each produce an empty segment and are refused, as is an
    // empty directory, so callers have to strip outer slashes first.
    if (segment.empty() || segment == "." || segment == ".." || segment.find('\\') != std::string_view::npos) {
      return refuse();
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

std::expected<GitSettings, git_run::ModuleGitError> normalize_git_settings(GitSettings s) {
  if (auto canonical = official_repository_url(s.repository)) s.repository = *canonical;
  if (s.upstream) {
    if (auto canonical = official_repository_url(*s.upstream)) s.upstream = *canonical;
  }
  std::map<std::string, std::string> connections;
  for (auto& [url, choice] : s.connections) {
    const auto canonical = official_repository_url(url);
    const std::string key = canonical ? *canonical : url;
    // Two spellings of one official repository end up under the same key. Equal choices merge into
    // one entry; different ones are an error, because keeping the first would let map order pick
    // the credential.
    auto [it, inserted] = connections.emplace(key, choice);
    if (!inserted && it->second != choice)
      return std::unexpected(git_run::ModuleGitError::of(std::string(kConflictingConnections)));
  }
  s.connections = std::move(connections);
  for (const auto& [url, choice] : s.connections) {
    if (auto ok = check_git_url("connection repository", url); !ok) return std::unexpected(ok.error());
    // The built-in choice is accepted only for an official repository URL, so it cannot be
    // attached to another host.
    const bool valid = is_secret_reference(choice) || choice.starts_with("connection:") || choice == "anonymous" ||
                       (choice == "tolvarn" && official_repository_url(url));
    if (!valid) return std::unexpected(git_run::ModuleGitError::of(std::string(kBadChoice)));
  }
  s.repository = trimmed(s.repository);
  if (s.upstream_branch) {
    s.upstream_branch = trimmed(*s.upstream_branch);
    if (s.upstream_branch->empty()) {
      // A blank upstream branch is the same as none; pull then falls back to the repository's
      // branch.
      s.upstream_branch.reset();
    } else if (auto ok = check_branch_name(*s.upstream_branch); !ok) {
      return std::unexpected(ok.error());
    }
  }
  s.branch = trimmed(s.branch);
  if (s.branch.empty()) s.branch = "main";
  if (s.directory) {
    // Outer slashes are dropped, so "/src/" becomes "src", and "/" becomes empty and unsets the
    // directory.
    std::string_view dir = text::trim_unicode(*s.directory);
    while (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
    while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
    if (dir.empty()) {
      s.directory.reset();
    } else {
      // `dir` points into the string being replaced, so a separate string is built from it before
      // the assignment.
      s.directory = std::string(dir);
    }
  }
  if (s.upstream) {
    s.upstream = trimmed(*s.upstream);
    if (s.upstream->empty()) s.upstream.reset();
  }
  // Checked after trimming, so the value that passes is the value returned. An empty repository
  // fails here, whereas an empty upstream was simply unset above.
  if (auto ok = check_git_url("repository", s.repository); !ok) return std::unexpected(ok.error());
  if (auto ok = check_branch_name(s.branch); !ok) return std::unexpected(ok.error());
  if (s.directory) {
    if (auto ok = check_source_directory(*s.directory); !ok) return std::unexpected(ok.error());
  }
  if (s.upstream) {
    if (auto ok = check_git_url("upstream", *s.upstream); !ok) return std::unexpected(ok.error());
  }
  // A credential travels only over an encrypted link (or stays on this host).
  for (const auto& [url, choice] : s.connections) {
    if (auto ok = check_token_transport("connection repository", url, choice); !ok) return std::unexpected(ok.error());
  }
  // A connection set directly for the repository takes precedence over the one found by URL. The
  // lookup uses the canonical, trimmed URL, so it has to come after the rewriting above.
  if (auto ok = check_token_transport(
          "repository", s.repository,
          s.repository_connection ? *s.repository_connection : connection_for_repository(s.connections, s.repository));
      !ok) {
    return std::unexpected(ok.error());
  }
  if (s.upstream) {
    if (auto ok = check_token_transport(
            "upstream", *s.upstream,
            s.upstream_connection ? *s.upstream_connection : connection_for_repository(s.connections, *s.upstream));
        !ok) {
      return std::unexpected(ok.error());
    }
  }
  return s;
}

}  // namespace kavro::module_git
