/*
 * Works out which URLs a git run would contact, so that the runner can check them and decide about
 * the token beforehand. It has git list the repository's configuration, gathers remotes and
 * rewrite rules from the listing, picks the URL or remote the arguments name, and applies the
 * rewriting. An empty list means that no URL was found, while no value means that the answer is
 * unknown; callers must keep the two apart. Nothing is kept between calls, so each call sees the
 * configuration as it is then.
 */
#include "pack/pack_git_effective.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "git_run/git_runner.hpp"
#include "proc/process_runner.hpp"
#include "text/utf8.hpp"

namespace kavro::pack {
namespace {

// The configuration read is bounded like every other pack git run.
constexpr auto kConfigReadLimit = std::chrono::seconds(120);
// A repository configuration is small; a larger listing is no configuration
// the pack machinery wrote.
constexpr std::size_t kConfigListingCap = std::size_t{4} << 20;

// "://" counts anywhere in the argument, so an option that carries a URL is taken as one too.
bool is_url_argument(std::string_view arg) {
  return arg.find("://") != std::string_view::npos || arg.starts_with("git@");
}

std::vector<std::string> url_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> urls;
  for (const auto& arg : args) {
    if (is_url_argument(arg)) urls.push_back(arg);
  }
  return urls;
}

// A regular file (links followed) with an execute bit whose first bytes are
// the ELF magic: a script planted on PATH under the name git is not taken.
bool is_elf_executable(const std::string& candidate) {
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return false;
  std::ifstream in(candidate, std::ios::binary);
  char magic[4] = {};
  // A file shorter than four bytes fails this read and is passed over.
  if (!in.read(magic, 4)) return false;
  return magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

// Walks PATH in order and goes on past candidates that are no ELF executable. An empty entry
// stands for the current directory: "/usr/bin::/bin" tries "/usr/bin/git", "git" and "/bin/git".
std::optional<std::string> find_git_executable() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    std::string candidate = entry.empty() ? std::string("git") : std::string(entry) + "/git";
    if (is_elf_executable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// The result points into the given vector and is valid while that vector lives unchanged.
const GitRemote* find_remote(const std::vector<GitRemote>& remotes, std::string_view name) {
  auto it = std::ranges::find_if(remotes, [&](const GitRemote& r) { return r.name == name; });
  return it == remotes.end() ? nullptr : &*it;
}

std::string rewritten_or_kept(const std::string& url, const std::vector<UrlRewrite>& rules) {
  auto rewritten = rewrite_url(url, rules);
  return rewritten ? std::move(*rewritten) : url;
}

// Serves runs that spell out their URLs; args must not be empty, since the first one is read as
// the subcommand.
std::vector<std::string> urls_from_config(const GitRemoteConfig& config, const std::vector<std::string>& args) {
  const std::string_view subcommand = args.front();
  const bool push = subcommand == "push";
  const auto explicit_urls = url_arguments(args);
  std::vector<std::string> urls;
  if (!explicit_urls.empty()) {
    for (const auto& url : explicit_urls) {
      if (push) {
        // A URL on the command line is treated as a nameless remote, so push rules are tried first
        // and the plain rules are the fallback, as for a configured remote.
        const GitRemote one{"", {url}, {}};
        for (auto& u : effective_push_urls(one, config.rewrites, config.push_rewrites)) urls.push_back(std::move(u));
      } else {
        urls.push_back(rewritten_or_kept(url, config.rewrites));
      }
    }
  }
  return urls;
}

}  // namespace

// A remote may have several URLs; they gather under one entry in the order of the listing.
void add_remote_url(std::vector<GitRemote>& remotes, std::string_view name, std::string url, bool push) {
  auto it = std::ranges::find_if(remotes, [&](const GitRemote& r) { return r.name == name; });
  if (it == remotes.end()) {
    remotes.push_back(GitRemote{std::string(name), {}, {}});
    // push_back may have moved the elements, so the iterator is taken afresh.
    it = std::prev(remotes.end());
  }
  (push ? it->push_urls : it->urls).push_back(std::move(url));
}

void add_url_rewrite(std::vector<UrlRewrite>& rules, std::string_view base, std::string prefix) {
  auto it = std::ranges::find_if(rules, [&](const UrlRewrite& r) { return r.base == base; });
  if (it == rules.end()) {
    rules.push_back(UrlRewrite{std::string(base), {}});
    it = std::prev(rules.end());
  }
  it->prefixes.push_back(std::move(prefix));
}

// The longest matching prefix wins, and of equally long ones the first. With base "A/" for prefix
// "x:" and base "B/" for prefix "x:y/", "x:y/p" becomes "B/p". The result is not rewritten a
// second time.
std::optional<std::string> rewrite_url(std::string_view url, const std::vector<UrlRewrite>& rules) {
  const UrlRewrite* best = nullptr;
  std::size_t best_length = 0;
  for (const auto& rule : rules) {
    for (const auto& prefix : rule.prefixes) {
      if (!url.starts_with(prefix)) continue;
      // The pointer test is needed because an empty prefix matches with length 0, which the length
      // comparison alone would miss.
      if (best == nullptr || prefix.size() > best_length) {
        best = &rule;
        best_length = prefix.size();
      }
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->base + std::string(url.substr(best_length));
}

std::vector<std::string> effective_fetch_urls(const GitRemote& remote, const std::vector<UrlRewrite>& rules) {
  std::vector<std::string> urls;
  for (const auto& url : remote.urls) urls.push_back(rewritten_or_kept(url, rules));
  return urls;
}

std::vector<std::string> effective_push_urls(const GitRemote& remote, const std::vector<UrlRewrite>& rules,
                                             const std::vector<UrlRewrite>& push_rules) {
  std::vector<std::string> urls;
  // Configured push URLs take the plain rules; push rules are not applied to them.
  if (!remote.push_urls.empty()) {
    for (const auto& url : remote.push_urls) urls.push_back(rewritten_or_kept(url, rules));
    return urls;
  }
  // Once one URL matches a push rule, those without a match are left out. If none matches, the
  // fetch URLs serve for the push.
  for (const auto& url : remote.urls) {
    if (auto rewritten = rewrite_url(url, push_rules)) urls.push_back(std::move(*rewritten));
  }
  if (!urls.empty()) return urls;
  return effective_fetch_urls(remote, rules);
}

// Lets different spellings of one repository compare equal: "x/pack.git/" loses the slash, then
// ".git", and becomes "x/pack". Letter case is kept.
std::string normalize_repository_url(std::string_view url) {
  std::string_view text = text::trim_unicode(url);
  while (text.ends_with('/')) text.remove_suffix(1);
  while (text.ends_with(".git")) text.remove_suffix(4);
  return std::string(text);
}

std::optional<GitRemoteConfig> parse_git_remote_config(std::string_view listing) {
  GitRemoteConfig config;
  std::size_t at = 0;
  while (at < listing.size()) {
    auto end = listing.find('\0', at);
    // A last record without its closing NUL is still read.
    if (end == std::string_view::npos) end = listing.size();
    const std::string_view record = listing.substr(at, end - at);
    at = end + 1;
    if (record.empty()) continue;
    const auto newline = record.find('\n');
    // Each record is a key, a newline and a value. A key without a value has no newline and makes
    // the whole listing unusable, so no partial configuration is returned.
    if (newline == std::string_view::npos) return std::nullopt;
    const std::string_view key = record.substr(0, newline);
    std::string value(record.substr(newline + 1));
    if (key.starts_with("remote.")) {
      // The minimum sizes keep the subtractions from wrapping: 15 is 7 for "remote." plus 8 for
      // ".pushurl", and 11 is 7 plus 4. "remote.url" has 10 characters and passes both text tests
      // by sharing its dot, but 10 - 7 - 4 would be below zero.
      if (key.size() >= 15 && key.ends_with(".pushurl")) {
        add_remote_url(config.remotes, key.substr(7, key.size() - 7 - 8), std::move(value), true);
      } else if (key.size() >= 11 && key.ends_with(".url")) {
        add_remote_url(config.remotes, key.substr(7, key.size() - 7 - 4), std::move(value), false);
      }
    } else if (key.starts_with("url.")) {
      // git lists variable names in lower case, so "pushInsteadOf" arrives in this form, while the
      // base URL in the middle keeps its case. The sizes are 4 + 14 and 4 + 10.
      if (key.size() >= 18 && key.ends_with(".pushinsteadof")) {
        add_url_rewrite(config.push_rewrites, key.substr(4, key.size() - 4 - 14), std::move(value));
      } else if (key.size() >= 14 && key.ends_with(".insteadof")) {
        add_url_rewrite(config.rewrites, key.substr(4, key.size() - 4 - 10), std::move(value));
      }
    }
  }
  return config;
}

// Asking git, rather than reading the file, leaves includes and quoting to git's own rules.
std::optional<GitRemoteConfig> read_git_remote_config(const std::filesystem::path& git_dir) {
  auto git = find_git_executable();
  if (!git) return std::nullopt;
  proc::Command command;
  command.program = std::move(*git);
  command.args = {"--git-dir", git_dir.string(), "config", "--null", "--list"};
  // The cleared environment of every git child: nothing of the service's
  // environment (GIT_DIR, GIT_CONFIG_COUNT, …) can change what is read.
  command.env = git_run::git_environment();
  command.timeout = kConfigReadLimit;
  // A listing cut short could hide a remote or a rewrite rule, so too much output is to fail the
  // run. Error output is not used and is dropped.
  command.out_limit = proc::StreamLimit{kConfigListingCap, proc::Overflow::kFailRun};
  command.err_limit = proc::StreamLimit{0, proc::Overflow::kDropRest};
  auto ran = proc::run(command);
  // Whatever goes wrong becomes "unknown", which makes the runner stop a network run and hold back
  // the token.
  if (!ran || !ran->success() || !text::is_valid_utf8(ran->out)) return std::nullopt;
  return parse_git_remote_config(ran->out);
}

// A subcommand not named here gets no remote check in the runner, but it also runs without the
// option that allows https.
bool is_network_subcommand(std::string_view subcommand) {
  return subcommand == "clone" || subcommand == "fetch" || subcommand == "pull" || subcommand == "push" ||
         subcommand == "ls-remote";
}

std::optional<std::vector<std::string>> effective_run_urls(const std::optional<std::filesystem::path>& git_dir,
                                                           const std::vector<std::string>& args) {
  if (args.empty()) return std::vector<std::string>{};
  const std::string_view subcommand = args.front();
  const bool reads_remotes = subcommand == "pull" || subcommand == "push" || subcommand == "fetch";
  const bool names_remote = subcommand == "clone" || subcommand == "ls-remote";
  auto explicit_urls = url_arguments(args);
  if (names_remote && explicit_urls.empty()) return std::vector<std::string>{};
  // Without a git directory there is no configuration to read, so the URLs are returned as
  // written.
  if ((!reads_remotes && !names_remote) || !git_dir) return explicit_urls;

  auto config = read_git_remote_config(*git_dir);
  if (!config) return std::nullopt;
  if (!explicit_urls.empty()) return urls_from_config(*config, args);

  // The first argument that is no option names the remote: "fetch --prune upstream" gives
  // "upstream", "fetch --prune" keeps "origin".
  std::string_view remote_name = "origin";
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].empty() || !args[i].starts_with('-')) {
      remote_name = args[i];
      break;
    }
  }
  const GitRemote* remote = find_remote(config->remotes, remote_name);
  // An unconfigured name gives no value rather than an empty list, as git might read it in another
  // way.
  if (remote == nullptr) return std::nullopt;
  if (subcommand == "push") return effective_push_urls(*remote, config->rewrites, config->push_rewrites);
  return effective_fetch_urls(*remote, config->rewrites);
}

bool urls_are_repository(const std::vector<std::string>& urls, std::string_view repository) {
  const std::string wanted = normalize_repository_url(repository);
  // Without this test an empty list would count as a match, because all_of is true over nothing,
  // and the token could be released.
  if (urls.empty() || wanted.empty()) return false;
  return std::ranges::all_of(urls, [&](const std::string& url) { return normalize_repository_url(url) == wanted; });
}

// Applies the runner's URL comparison on its own, reading the configuration anew; unknown remotes
// give false.
bool credential_applies(const std::optional<std::filesystem::path>& git_dir, const std::vector<std::string>& args,
                        std::string_view repository) {
  const auto urls = effective_run_urls(git_dir, args);
  return urls && urls_are_repository(*urls, repository);
}

}  // namespace kavro::pack
