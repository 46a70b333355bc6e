/*
 * Runs git as a child process for pack work and settles, before that child starts, which hosts it
 * may reach and whether it is given a token. A run copies the thread's credential and the
 * process-wide network settings, works out the remote URLs, turns them into address pins, builds
 * arguments and environment, and maps the child's end to an output or an error text. The
 * credential belongs to one thread, while the network settings are shared between threads under a
 * mutex. A credential must therefore be set on the thread that calls the runner, and before the
 * call.
 */
#include "pack/pack_git.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "fs/dir_fd.hpp"
#include "fs/file_fd.hpp"
#include "fs/temp_tree.hpp"
#include "git_run/git_runner.hpp"
#include "http/outbound_destination.hpp"
#include "pack/detail/pack_git_files.hpp"
#include "pack/pack_git_effective.hpp"
#include "pack/pack_paths.hpp"
#include "proc/process_runner.hpp"
#include "text/utf8.hpp"
#include "url/url.hpp"

namespace kavro::pack {
namespace {

// Used both when a host does not resolve and when the remotes of a run cannot be worked out, so
// the two cases read the same to people.
constexpr std::string_view kRemoteUnchecked = "a pack git remote cannot be checked";
// Pack trees are bounded by the archive limit (32 MiB); git's own output about
// them is far smaller, so a run that writes more than this is not trusted.
constexpr std::size_t kOutputCap = std::size_t{64} << 20;
// Counted in bytes; the cut falls on a character boundary, so a shortened summary can be slightly
// below this.
constexpr std::size_t kSummaryMaxBytes = 300;
constexpr std::string_view kNonFastForward =
    "the repository already has commits this pack does not; the push was not sent";

// One slot per thread, so no lock is needed, and a credential set on one thread has no effect on
// runs started from another.
thread_local std::optional<PackGitCredential> credential_slot;

// Guards the object inside network_state(). That function returns a bare reference, so its callers
// take this lock first.
std::mutex network_mutex;
// Created on first use with the system resolver; file_ceiling is not named here and keeps its
// default from the struct.
PackGitNetwork& network_state() {
  static PackGitNetwork network{system_host_resolver, kPackGitTimeLimit};
  return network;
}

// The search goes on behind the inserted text, so a replacement that itself contains the token
// cannot loop. With "ab" replaced by "***", "xabab" becomes "x***ab" and then "x******".
void replace_token(std::string& text, std::string_view from, std::string_view to) {
  // An empty string is found at every position, so without this return the loop would insert the
  // replacement without end.
  if (from.empty()) return;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The askpass helper of one run, in a fresh private directory that goes with
// the run however it ends.
std::expected<fs::TempTree, std::string> write_askpass_helper() {
  auto tree = fs::TempTree::create(fs::temp_base_dir() + "/kavro-pack-askpass-XXXXXX");
  if (!tree) return std::unexpected(detail::errno_text(tree.error()));
  auto dir = fs::open_directory(tree->path());
  if (!dir) return std::unexpected(dir.error().text());
  auto file = fs::create_exclusive_at(*dir, "askpass", 0700);
  if (!file) return std::unexpected(file.error().text());
  if (auto written = fs::write_all(*file, kPackAskpassScript); !written) return std::unexpected(written.error().text());
  // The mode given at creation can be narrowed by the process umask; setting it again on the open
  // file makes sure git can execute the script.
  if (auto mode = fs::change_mode(*file, 0700); !mode) return std::unexpected(mode.error().text());
  // Closed before git starts, because Linux refuses to execute a file that is still open for
  // writing (ETXTBSY).
  file->close();
  return std::move(*tree);
}

std::unexpected<PinError> refused_destination() {
  return std::unexpected(PinError{PinErrc::kRefused, std::string(http::kDestinationRefused)});
}

std::unexpected<PinError> unchecked_remote() {
  return std::unexpected(PinError{PinErrc::kUnchecked, std::string(kRemoteUnchecked)});
}

std::string resolve_entry_address(const std::string& ip) {
  return ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
}

// Every address the host stands for passes the check; the addresses, or the
// refusal.
std::expected<std::vector<std::string>, PinError> allowed_addresses(const url::Host& host, const HostResolver& resolve,
                                                                    http::OutboundRule rule) {
  // A literal address needs no lookup. It is checked directly, and the empty list returned for it
  // tells pin_remote_hosts that there is nothing to pin.
  if (host.kind == url::HostKind::kIpv4 || host.kind == url::HostKind::kIpv6) {
    // The text of an IPv6 host carries its brackets, which are taken off for the address check:
    // "[::1]" becomes "::1".
    const std::string ip = host.kind == url::HostKind::kIpv6 ? host.text.substr(1, host.text.size() - 2) : host.text;
    if (!http::outbound_address_allowed(ip, rule)) return refused_destination();
    return std::vector<std::string>{};
  }
  // An ssh URL's host is opaque to the URL parser: a name to resolve all the same.
  if ((host.kind != url::HostKind::kDomain && host.kind != url::HostKind::kOpaque) || host.text.empty()) {
    return refused_destination();
  }
  if (!resolve) return unchecked_remote();
  auto addresses = resolve(host.text);
  // A failed lookup and one without addresses end alike, and the resolver's own error text is
  // dropped.
  if (!addresses || addresses->empty()) return unchecked_remote();
  // One disallowed address refuses the whole host, even when the others pass, since the caller
  // pins the complete list.
  for (const auto& ip : *addresses) {
    if (!http::outbound_address_allowed(ip, rule)) return refused_destination();
  }
  return std::move(*addresses);
}

// The host of an scp-like address ("user@host:path"), or nothing.
std::optional<std::string> scp_like_host(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || text.find("://") != std::string_view::npos) return std::nullopt;
  std::string_view authority = text.substr(0, colon);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(authority);
}

}  // namespace

// Takes the URLs in order and stops at the first failure, so the caller gets entries for the whole
// list or an error, not a part. Success may return fewer entries than URLs, or none, because local
// paths, IP literals and ssh hosts add nothing.
std::expected<std::vector<std::string>, PinError> pin_remote_hosts(const std::vector<std::string>& urls,
                                                                   const HostResolver& resolve, RemoteSchemes schemes) {
  const auto rule = http::local_server_rule();
  std::vector<std::string> pins;
  for (const auto& text : urls) {
    if (schemes == RemoteSchemes::kModuleGit && !text.empty() && text.front() == '/') continue;  // no connection
    std::optional<url::Url> parsed = url::parse(text);
    if (!parsed && schemes == RemoteSchemes::kModuleGit) {
      // git@host:path: only the host's addresses can be checked; ssh is not pinned.
      auto host = scp_like_host(text);
      if (!host) return refused_destination();
      // Wrapping the bare host in an ssh URL puts it through the same parser and the same address
      // check as a remote written out as ssh.
      auto read = url::parse("ssh://" + *host + "/");
      if (!read || !read->host) return refused_destination();
      if (auto allowed = allowed_addresses(*read->host, resolve, rule); !allowed)
        return std::unexpected(allowed.error());
      continue;
    }
    const bool https = parsed && parsed->scheme == "https";
    const bool http_or_ssh = parsed && (parsed->scheme == "http" || parsed->scheme == "ssh");
    // https passes in both modes, http and ssh just for module git. A URL without a host is
    // refused as well, because there would be nothing to check.
    if (!parsed || !parsed->host || (!https && !(schemes == RemoteSchemes::kModuleGit && http_or_ssh))) {
      return refused_destination();
    }
    // A pack remote written as an address is held to public ones, as the
    // repository gate holds it; names follow the operator's rule.
    const bool literal = parsed->host->kind == url::HostKind::kIpv4 || parsed->host->kind == url::HostKind::kIpv6;
    const auto host_rule = schemes == RemoteSchemes::kHttpsOnly && literal ? http::OutboundRule::kPublic : rule;
    auto addresses = allowed_addresses(*parsed->host, resolve, host_rule);
    if (!addresses) return std::unexpected(addresses.error());
    // An empty list here means an IP literal, which git does not look up. ssh connections do not
    // go through curl, so a curl resolve entry would do nothing for them.
    if (addresses->empty() || parsed->scheme == "ssh") continue;
    const auto port = parsed->effective_port().value_or(https ? 443 : 80);
    std::string entry = fmt::format("{}:{}:", parsed->host->text, port);
    bool first = true;
    for (const auto& ip : *addresses) {
      if (!first) entry += ',';
      entry += resolve_entry_address(ip);
      first = false;
    }
    pins.push_back(std::move(entry));
  }
  return pins;
}

namespace {

// Builds the status word that PackGitOutput::exited_with takes apart. Exit code 1 becomes 256; an
// end by signal 9 becomes 9, or 137 with the core flag. When there is neither an exit code nor a
// signal, 9 is put in, so that such a run cannot pass for status 0.
int wait_status_of(const proc::Output& out) {
  if (out.exit_code >= 0) return (out.exit_code & 0xff) << 8;
  const int signal = out.term_signal != 0 ? out.term_signal : 9;
  return (signal & 0x7f) | (out.core_dumped ? 0x80 : 0);
}

}  // namespace

std::optional<PackGitCredential>& pack_git_credential_slot() { return credential_slot; }

// No credential, or one with an empty token, clears the slot, so nothing left from earlier work on
// this thread carries over.
ScopedPackGitCredential::ScopedPackGitCredential(std::optional<PackGitCredential> credential) {
  if (credential && !credential->token.empty()) {
    credential_slot = std::move(credential);
  } else {
    credential_slot.reset();
  }
}

// Clears rather than restores: after a nested scope ends, the outer scope's credential is gone
// too.
ScopedPackGitCredential::~ScopedPackGitCredential() { credential_slot.reset(); }

// The copy is made under the lock, so a run keeps one consistent set of settings even if another
// thread swaps them meanwhile.
PackGitNetwork pack_git_network() {
  std::lock_guard lock(network_mutex);
  return network_state();
}

ScopedPackGitNetwork::ScopedPackGitNetwork(PackGitNetwork network) {
  std::lock_guard lock(network_mutex);
  previous_ = std::exchange(network_state(), std::move(network));
}

// Puts back what the constructor found, so overlapping scopes must end in the reverse order of
// their creation.
ScopedPackGitNetwork::~ScopedPackGitNetwork() {
  std::lock_guard lock(network_mutex);
  network_state() = std::move(previous_);
}

std::expected<std::vector<std::string>, std::string> system_host_resolver(std::string_view host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string name(host);
  if (const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found); rc != 0) {
    return std::unexpected(std::string(::gai_strerror(rc)));
  }
  std::vector<std::string> addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (a->ai_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    // Other address families are skipped, so a successful lookup can still return an empty list;
    // allowed_addresses treats that as unchecked.
    if (raw == nullptr || ::inet_ntop(a->ai_family, raw, text, sizeof text) == nullptr) continue;
    if (std::ranges::find(addresses, text) == addresses.end()) addresses.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return addresses;
}

// The checks that can refuse a run come before proc::run, so a refused remote is not contacted.
// Working out the URLs may already have started a separate git child, which just lists the
// configuration.
std::expected<PackGitOutput, std::string> run_pack_git(const std::optional<std::filesystem::path>& git_dir,
                                                       const std::optional<std::filesystem::path>& work_tree,
                                                       const std::vector<std::string>& args) {
  const std::optional<PackGitCredential> credential = credential_slot;
  const PackGitNetwork network = pack_git_network();
  const bool network_run = !args.empty() && is_network_subcommand(args.front());
  const bool bound_token = credential && !credential->token.empty() && credential->repository;
  // One reading of the remotes serves both the token and the pins.
  std::optional<std::vector<std::string>> urls;
  // Needed for the pins of a network run and for comparing against the token's repository; other
  // runs skip the extra configuration read. A missing value means the remotes could not be worked
  // out.
  if (network_run || bound_token) urls = effective_run_urls(git_dir, args);
  // A token goes to git only for a run whose every remote is the repository
  // it was given for; a token bound to no repository goes nowhere.
  const bool hand_over = bound_token && urls && urls_are_repository(*urls, *credential->repository);

  proc::Command command;
  command.program = "git";
  // Options given with -c outrank the same keys in the repository's configuration files. Redirects
  // are off because pins and token are decided for the URLs known now, not for a place a server
  // might forward to. With core.symlinks off, git checks a link out as a small plain file holding
  // its target.
  command.args = {"-c", "http.followRedirects=false", "-c", "core.hooksPath=/dev/null", "-c", "core.symlinks=false",
                  "-c", "advice.detachedHead=false", "-c", "user.name=" + std::string(kPackAuthorName), "-c",
                  "user.email=" + std::string(kPackAuthorEmail),
                  // No configuration may hand the token to a helper that keeps it.
                  "-c", "credential.helper=", "-c", "protocol.allow=never"};
  if (network_run) {
    // Unknown remotes and an empty list both stop the run: nothing would have been checked, yet
    // git might still find a remote to contact.
    if (!urls || urls->empty()) return std::unexpected(std::string(kRemoteUnchecked));
    auto pins = pin_remote_hosts(*urls, network.resolve, RemoteSchemes::kHttpsOnly);
    if (!pins) return std::unexpected(std::move(pins.error().text));
    // https only: the credential never travels in the clear, and no other
    // transport (ssh, ext, file) reaches past the pinned addresses.
    command.args.insert(command.args.end(), {"-c", "protocol.https.allow=always"});
    // The key may be repeated and its values add up, so each pin gets a -c of its own.
    for (auto& pin : *pins) command.args.insert(command.args.end(), {"-c", "http.curloptResolve=" + std::move(pin)});
  }
  // Paths are made absolute because git runs elsewhere than the caller: in
  // the work tree, or else in the private empty home, so that no repository
  // around the service's own working directory is discovered and its
  // configuration read.
  if (git_dir) command.args.insert(command.args.end(), {"--git-dir", detail::absolute_path(*git_dir).string()});
  command.env = git_run::git_environment();
  if (work_tree) {
    const auto absolute = detail::absolute_path(*work_tree);
    command.args.insert(command.args.end(), {"--work-tree", absolute.string()});
    command.cwd = absolute;
  } else if (auto home = proc::get_env(command.env, "HOME")) {
    command.cwd = std::filesystem::path(*home);
  }
  // The caller's arguments come last because git expects its global options before the subcommand,
  // which is args.front().
  command.args.insert(command.args.end(), args.begin(), args.end());

  // git prefers these variables to user.name and user.email, so the identity holds whichever
  // source it consults.
  proc::set_env(command.env, "GIT_AUTHOR_NAME", kPackAuthorName);
  proc::set_env(command.env, "GIT_AUTHOR_EMAIL", kPackAuthorEmail);
  proc::set_env(command.env, "GIT_COMMITTER_NAME", kPackAuthorName);
  proc::set_env(command.env, "GIT_COMMITTER_EMAIL", kPackAuthorEmail);

  // Declared outside the branch so that the directory lives until after proc::run; git calls the
  // script while it is running.
  std::optional<fs::TempTree> helper;
  if (hand_over) {
    auto written = write_askpass_helper();
    if (!written) return std::unexpected(written.error());
    helper.emplace(std::move(*written));
    const std::string path = (helper->path() / "askpass").string();
    proc::set_env(command.env, "GIT_ASKPASS", path);
    proc::set_env(command.env, "SSH_ASKPASS", path);
    // Passed in the environment because a command line can be read in process listings.
    proc::set_env(command.env, "KAVRO_GIT_ASKPASS_TOKEN", credential->token);
    proc::set_env(command.env, "KAVRO_GIT_USERNAME", "x-access-token");
  }
  command.timeout = network.time_limit;
  command.limits.file_size = network.file_ceiling;
  command.out_limit = proc::StreamLimit{kOutputCap, proc::Overflow::kFailRun};
  command.err_limit = proc::StreamLimit{kOutputCap, proc::Overflow::kFailRun};

  auto ran = proc::run(command);
  if (!ran) return std::unexpected(fmt::format("git is unavailable: {}", ran.error().detail));
  if (ran->timed_out) return std::unexpected(std::string(kPackGitTimedOut));
  if (ran->overflowed) return std::unexpected(std::string("git is unavailable: output too large"));
  if (ran->read_failed) return std::unexpected(std::string("git is unavailable: its output could not be read"));

  PackGitOutput output{std::move(ran->out), std::move(ran->err), wait_status_of(*ran)};
  // git's helpers die of SIGXFSZ at the file ceiling; git names the signal,
  // or, for the pack being received, the output index-pack never gave.
  if (ran->term_signal == SIGXFSZ ||
      (output.status != 0 &&
       (output.err.find("signal 25") != std::string::npos || output.err.find("File too large") != std::string::npos ||
        output.err.find("invalid index-pack output") != std::string::npos))) {
    return std::unexpected(std::string(kPackGitFileTooLarge));
  }
  // Redaction also decodes the output lossily, so bytes that are not UTF-8 come back unchanged
  // just from runs that were given no token.
  if (hand_over) {
    output.out = redact_git_output(output.out, credential->token);
    output.err = redact_git_output(output.err, credential->token);
  }
  return output;
}

std::expected<PackGitOutput, std::string> run_pack_git_checked(const std::optional<std::filesystem::path>& git_dir,
                                                               const std::optional<std::filesystem::path>& work_tree,
                                                               const std::vector<std::string>& args) {
  auto output = run_pack_git(git_dir, work_tree, args);
  if (!output) return output;
  if (output->status != 0)
    return std::unexpected(fmt::format("git failed: {}", summarize_pack_git_failure(output->err)));
  return output;
}

// Prefers the fixed non-fast-forward text, then the first line with an error word, then the first
// non-empty line. "Cloning...\nfatal: no access" gives "fatal: no access"; empty input gives "git
// failed".
std::string summarize_pack_git_failure(std::string_view err) {
  // The views collected in lines point into this string, so it must stay alive and unchanged until
  // the summary has been copied out.
  const std::string text = text::to_utf8_lossy(std::string(err));
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  // The loop also visits the piece after a final newline: "a\n" yields "a" and an empty piece,
  // which is dropped, and then at is 3 and the loop ends.
  while (at <= text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_unicode(line);
    if (!line.empty()) lines.push_back(line);
    at = end + 1;
  }
  const auto holds = [](std::string_view line, std::initializer_list<std::string_view> words) {
    return std::ranges::any_of(words, [&](std::string_view w) { return line.find(w) != std::string_view::npos; });
  };
  // Tested before the general search, which would otherwise pick git's raw "[rejected]" line
  // through the word "rejected".
  if (std::ranges::any_of(lines, [&](std::string_view l) {
        return holds(l, {"non-fast-forward", "[rejected]", "Updates were rejected"});
      })) {
    return std::string(kNonFastForward);
  }
  std::string_view summary = "git failed";
  if (!lines.empty()) {
    summary = lines.front();
    auto it = std::ranges::find_if(lines, [&](std::string_view l) {
      return holds(l, {"error:", "fatal:", "rejected"});
    });
    if (it != lines.end()) summary = *it;
  }
  return std::string(text::cut_at_char_boundary(summary, kSummaryMaxBytes));
}

std::string redact_git_output(std::string_view bytes, std::string_view token) {
  // Decoding comes first, so the token is searched for in exactly the text that is returned.
  std::string text = text::to_utf8_lossy(std::string(bytes));
  replace_token(text, token, "***");
  return text;
}

// A refused id still yields a path, so callers have no error to handle, but all refused ids under
// one root share that path.
std::filesystem::path pack_git_dir(const std::filesystem::path& root, std::string_view id) {
  const auto base = root / ".kavro" / "pack-git";
  if (!validate_pack_id_segment(id)) return base / ".refused";
  return base / std::string(id);
}

}  // namespace kavro::pack
