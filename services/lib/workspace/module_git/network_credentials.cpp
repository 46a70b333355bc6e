/*
 * Decides which credential a git command may present to a remote, runs the command with the token
 * handed over through the child's environment, and turns a failure into an error fit to show. The
 * URL and connection name of a side are derived from the settings in one place, and both the
 * choice and the check of a credential build on them. run_network_git then writes the askpass
 * helper, pins the remote's addresses, sets the environment and starts git. It does not call
 * check_network_credential, so that check has to come before it. The record parser at the end only
 * extracts tokens from stored text.
 */
#include "module_git/network_credentials.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdlib>

#include "fs/directory_chain.hpp"
#include "fs/file_fd.hpp"
#include "http/outbound_destination.hpp"
#include "json/reader.hpp"
#include "module_git/connection_book.hpp"
#include "module_git/official_repository.hpp"
#include "module_git/settings_gate.hpp"
#include "pack/pack_git.hpp"
#include "pack/pack_git_effective.hpp"
#include "proc/process_runner.hpp"
#include "text/utf8.hpp"

namespace kavro::module_git {
namespace {

// The helper answers git's prompts from the environment of the git process.
constexpr std::string_view kAskpassScript =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "  *[Uu]sername*) printf '%s\\n' \"${KAVRO_GIT_USERNAME:-x-access-token}\" ;;\n"
    "  *) printf '%s\\n' \"$KAVRO_GIT_ASKPASS_TOKEN\" ;;\n"
    "esac\n";

// Searched for in output already lowered by lower_ascii, so each entry has to be lower case. Git's
// "The requested URL returned error: 403", for example, matches "error: 403". A phrase that also
// occurs in other failures would replace their text with a fixed credential message.
constexpr std::array<std::string_view, 14> kAuthenticationPhrases = {"authentication failed",
                                                                     "authentication required",
                                                                     "authorization required",
                                                                     "could not read username",
                                                                     "could not read password",
                                                                     "terminal prompts disabled",
                                                                     "invalid username or password",
                                                                     "error: 401",
                                                                     "error: 403",
                                                                     "http 401",
                                                                     "http 403",
                                                                     "access denied",
                                                                     "write access to repository not granted",
                                                                     "permission to access"};

// Reading and writing the repository share one connection field; the two sides differ only in
// which credentials are allowed. The result refers into `s` and must not outlive it.
const std::optional<std::string>& side_field(const GitSettings& s, RemoteSide side) {
  return side == RemoteSide::kUpstream ? s.upstream_connection : s.repository_connection;
}

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters stay intact and the
// result does not depend on the locale.
std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // An empty search text matches at every position, so the loop would insert the replacement
  // without end.
  if (what.empty()) return;
  std::size_t at = 0;
  while ((at = text.find(what, at)) != std::string::npos) {
    text.replace(at, what.size(), with);
    // Continues behind the inserted text. With a token of "red", searching again from the old
    // position would find it inside "[redacted]" and never finish.
    at += with.size();
  }
}

// The URLs the run contacts: those of the remote its arguments name (the
// first one after the subcommand that is no option), as git resolves them.
std::optional<std::vector<std::string>> run_remote_urls(const git_run::ModuleGitPaths& paths,
                                                        const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  std::string_view name;
  // Index 0 is the subcommand, so {"fetch", "--prune", "origin"} gives "origin". An option's value
  // passed as its own argument would be taken for the remote: {"fetch", "--depth", "1", "origin"}
  // looks up "1". Such options need the --depth=1 form.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!args[i].starts_with('-')) {
      name = args[i];
      break;
    }
  }
  if (name.empty()) return std::nullopt;
  auto config = pack::read_git_remote_config(paths.git_dir);
  if (!config) return std::nullopt;
  for (const auto& remote : config->remotes) {
    if (remote.name != name) continue;
    // Git can push to other addresses than it fetches from, through separate push URLs and
    // push-only rewrites, so the URLs to check depend on the subcommand.
    if (args.front() == "push") return pack::effective_push_urls(remote, config->rewrites, config->push_rewrites);
    return pack::effective_fetch_urls(remote, config->rewrites);
  }
  // An argument that matches no configured remote ends here, and run_network_git then refuses to
  // start git.
  return std::nullopt;
}

}  // namespace

std::string side_url(const GitSettings& settings, RemoteSide side) {
  // A missing upstream gives an empty URL and never falls back to the repository's.
  if (side == RemoteSide::kUpstream) return settings.upstream.value_or("");
  return settings.repository;
}

std::string side_connection_name(const GitSettings& settings, RemoteSide side) {
  // Tests whether the field is present, not whether it is blank; a present field wins over the map
  // entry for the same URL.
  if (const auto& field = side_field(settings, side)) return *field;
  return connection_for_repository(settings.connections, side_url(settings, side));
}

std::expected<GitSettings, git_run::ModuleGitError> settings_with_resolved_connection(const std::filesystem::path& root,
                                                                                      const GitSettings& settings,
                                                                                      RemoteSide side) {
  const std::string url = side_url(settings, side);
  auto reference = resolve_connection_choice(root, side_connection_name(settings, side));
  if (!reference) return std::unexpected(reference.error());
  GitSettings resolved = settings;
  // The map entry and the side's field are set together, so a lookup through either gives the same
  // reference. When upstream and repository share a URL, the other side picks up this reference
  // too if its own field is absent. Only the copy changes; nothing is saved.
  resolved.connections.insert_or_assign(url, *reference);
  if (side == RemoteSide::kUpstream) {
    resolved.upstream_connection = *reference;
  } else {
    resolved.repository_connection = *reference;
  }
  return resolved;
}

std::expected<void, git_run::ModuleGitError> check_network_credential(const GitSettings& settings, RemoteSide side,
                                                                      const GitCredential& credential) {
  const std::string url = side_url(settings, side);
  const std::string name = side_connection_name(settings, side);
  // The binding records what the token was resolved for. If the URL or the connection has changed
  // since, the token may belong to another host. A credential without a binding passes this step
  // and is judged by the ones below.
  if (credential.binding && (credential.binding->url != url || credential.binding->connection != name)) {
    return std::unexpected(
        git_run::ModuleGitError::of("The repository connection changed. Reload Git Settings and retry."));
  }
  // The built-in connection only reads: a write is refused even when the URL is official, and a
  // read is refused when it is not.
  if (name == kBuiltinConnectionId && (side == RemoteSide::kRepositoryWrite || !official_repository_url(url))) {
    return std::unexpected(git_run::ModuleGitError::of(
        "This credential is read-only for its permitted repositories. Choose a credential with the required access."));
  }
  // Both parts are required, since a token without a binding cannot be tied to this connection.
  // Stopping here keeps a missing secret from turning into an anonymous request.
  if (name.starts_with("secret:") && (!credential.binding || !credential.token)) {
    return std::unexpected(git_run::ModuleGitError::of(
        "The selected connection is unavailable. Check its named secret in Settings. No other connection was tried."));
  }
  // A token is never sent where it could be read on the wire.
  if (credential.token && !git_run::url_may_carry_token(url)) {
    return std::unexpected(git_run::ModuleGitError::of(
        side == RemoteSide::kUpstream ? "module_git: upstream must use https to carry a credential"
                                      : "module_git: repository must use https to carry a credential"));
  }
  return {};
}

// Leaves the token absent, not empty, when there is nothing usable, because run_network_git and
// apply_network_git_env test for presence. The variable is read anew on each call.
GitCredential official_github_token_from_env() {
  GitCredential official;
  const char* raw = std::getenv(std::string(kOfficialTokenSetting).c_str());
  if (raw == nullptr || !text::is_valid_utf8(raw)) return official;
  const std::string_view trimmed = text::trim_unicode(raw);
  if (!trimmed.empty()) official.token = std::string(trimmed);
  return official;
}

// Returns a reference to one of the two credentials passed in, so both must outlive its use. The
// settings alone decide: an official credential without a token is still returned, with no
// fallback to the module's.
const GitCredential& choose_network_credential(const GitSettings& settings, RemoteSide side,
                                               const GitCredential& module_credential, const GitCredential& official) {
  if (side == RemoteSide::kRepositoryWrite) return module_credential;
  if (side_connection_name(settings, side) == kBuiltinConnectionId &&
      official_repository_url(side_url(settings, side))) {
    return official;
  }
  return module_credential;
}

std::expected<std::filesystem::path, git_run::ModuleGitError> write_askpass_helper(const std::filesystem::path& home) {
  auto dir = fs::open_or_create_path_nofollow(home, 0777);
  if (!dir) return std::unexpected(git_run::fs_failure("module_git: cannot create Git home: ", dir.error().error));
  // Replaced by a fresh exclusive file each time, so nothing planted under
  // this name (a link, a file of other content) is ever written through.
  if (auto removed = fs::remove_file_at(*dir, "askpass"); !removed && removed.error().os_error != ENOENT) {
    return std::unexpected(git_run::fs_failure("module_git: cannot write Git helper: ", removed.error()));
  }
  auto file = fs::create_exclusive_at(*dir, "askpass", 0700);
  if (!file) return std::unexpected(git_run::fs_failure("module_git: cannot write Git helper: ", file.error()));
  if (auto written = fs::write_all(*file, kAskpassScript); !written) {
    return std::unexpected(git_run::fs_failure("module_git: cannot write Git helper: ", written.error()));
  }
  // The mode given at creation is subject to the umask. Setting it again makes it exact, so that
  // git can execute the script under any umask.
  if (auto mode = fs::change_mode(*file, 0700); !mode) {
    return std::unexpected(git_run::fs_failure("module_git: cannot write Git helper: ", mode.error()));
  }
  return home / "askpass";
}

void apply_network_git_env(proc::Command& command, const GitCredential& credential,
                           const std::optional<std::filesystem::path>& helper) {
  auto& env = command.env;
  // Git fails instead of waiting at a terminal, and its "terminal prompts disabled" is one of the
  // phrases that classify as a credential failure.
  proc::set_env(env, "GIT_TERMINAL_PROMPT", "0");
  // Shuts out the system and user configuration, so that settings there, such as URL rewrites,
  // cannot change where git connects.
  proc::set_env(env, "GIT_CONFIG_NOSYSTEM", "1");
  proc::set_env(env, "GIT_CONFIG_GLOBAL", "/dev/null");
  // An empty helper clears every credential helper any configuration names.
  git_run::add_git_config(env, "credential.helper", "");
  // A redirect could lead to a host that was neither checked nor pinned.
  git_run::add_git_config(env, "http.followRedirects", "false");
  proc::set_env(env, "GCM_INTERACTIVE", "never");
  // Inherited traces could print request details into the output that becomes an error message,
  // and an inherited askpass program or token could answer in place of the chosen credential. This
  // has to run before the block below, which sets three of these names again.
  std::erase_if(env, [](const auto& kv) {
    return kv.first == "GIT_ASKPASS" || kv.first == "SSH_ASKPASS" || kv.first == "GIT_TRACE" ||
           kv.first == "GIT_TRACE2" || kv.first == "GIT_TRACE_PACKET" || kv.first == "GIT_CURL_VERBOSE" ||
           kv.first == "KAVRO_GIT_ASKPASS_TOKEN" || kv.first == "KAVRO_GIT_USERNAME";
  });
  if (helper && credential.token) {
    proc::set_env(env, "GIT_ASKPASS", helper->string());
    proc::set_env(env, "KAVRO_GIT_ASKPASS_TOKEN", *credential.token);
    proc::set_env(env, "KAVRO_GIT_USERNAME", "x-access-token");
  }
}

std::expected<std::string, git_run::ModuleGitError> run_network_git(const git_run::ModuleGitPaths& paths,
                                                                    const git_run::GitIdentity& identity,
                                                                    const GitCredential& credential,
                                                                    std::vector<std::string> args) {
  std::optional<std::filesystem::path> helper;
  if (credential.token) {
    auto written = write_askpass_helper(paths.home);
    if (!written) return std::unexpected(written.error());
    helper = std::move(*written);
  }
  // Every remote passes the outbound destination check, and git is pinned to
  // the addresses that passed.
  const auto urls = run_remote_urls(paths, args);
  if (!urls || urls->empty())
    return std::unexpected(git_run::ModuleGitError::of("module_git: the git remote cannot be checked"));
  auto pins = pack::pin_remote_hosts(*urls, pack::pack_git_network().resolve, pack::RemoteSchemes::kModuleGit);
  if (!pins) {
    // A refusal passes its reason on; any other failure to pin gets the general message.
    const bool refused = pins.error().code == pack::PinErrc::kRefused;
    return std::unexpected(git_run::ModuleGitError::of(
        refused ? "module_git: " + pins.error().text : std::string("module_git: the git remote cannot be checked")));
  }
  auto command = git_run::git_command_with_identity(paths, identity, args);
  apply_network_git_env(command, credential, helper);
  // Adds one entry per pin. Git hands them to libcurl, which then uses the checked address instead
  // of a new DNS lookup that could answer differently.
  for (const auto& pin : *pins) git_run::add_git_config(command.env, "http.curloptResolve", pin);
  auto ran = proc::run(command);
  if (!ran) return std::unexpected(git_run::git_unavailable_error(ran.error().detail));
  // Truncated output counts as a failure even if git succeeded, since a caller could mistake a cut
  // result for a whole one.
  if (ran->success() && !ran->out_truncated) return text::to_utf8_lossy(std::move(ran->out));
  std::string detail = text::to_utf8_lossy(std::move(ran->err));
  // Gives a timeout a message even when git printed nothing: after trimming, the text is then just
  // "timed out".
  if (ran->timed_out) detail += "\ntimed out";
  auto classified = classify_network_git_failure(detail, credential);
  // Credential errors are returned as they are, so their code survives for
  // official_credential_error to act on.
  if (classified.credential()) return std::unexpected(std::move(classified));
  return std::unexpected(git_run::git_failed_error(args, classified.message));
}

std::string redact_token(std::string text, const GitCredential& credential) {
  if (!credential.token || credential.token->empty()) return text;
  replace_all(text, *credential.token, "[redacted]");
  const std::string_view trimmed = text::trim_unicode(*credential.token);
  // Git may print the token without its surrounding white space. For a token "abc" followed by a
  // newline, the first pass misses "abc" at the end of a sentence and this one finds it. Equal
  // sizes mean nothing was trimmed, so a second pass is not needed.
  if (!trimmed.empty() && trimmed.size() != credential.token->size()) replace_all(text, trimmed, "[redacted]");
  return text;
}

git_run::ModuleGitError classify_network_git_failure(std::string_view stderr_text, const GitCredential& credential) {
  using git_run::ModuleGitErrc;
  // Redaction comes before lowering because the token is matched byte for byte and would no longer
  // be found in lowered text. It also keeps the token's own letters from being read as one of the
  // phrases.
  std::string redacted = redact_token(std::string(stderr_text), credential);
  const std::string lowered = lower_ascii(redacted);
  for (std::string_view phrase : kAuthenticationPhrases) {
    if (lowered.find(phrase) == std::string::npos) continue;
    // An empty token counts as none here, so the message asks for a token instead of calling one
    // rejected.
    if (credential.token && !credential.token->empty()) {
      return git_run::ModuleGitError::of(ModuleGitErrc::kCredentialRejected, std::string(kTokenRejected));
    }
    return git_run::ModuleGitError::of(ModuleGitErrc::kCredentialRequired, std::string(kAuthenticationRequired));
  }
  // The remote's own words, whatever they say, are no credential failure.
  return git_run::ModuleGitError::of(std::string(text::trim_unicode(redacted)));
}

git_run::ModuleGitError official_credential_error(bool official_used, git_run::ModuleGitError error) {
  using git_run::ModuleGitErrc;
  if (!official_used) return error;
  // The code stays the same, so callers can still branch on it; only the advice in the text
  // changes.
  if (error.code == ModuleGitErrc::kCredentialRejected)
    return git_run::ModuleGitError::of(error.code, std::string(kOfficialRejected));
  if (error.code == ModuleGitErrc::kCredentialRequired)
    return git_run::ModuleGitError::of(error.code, std::string(kOfficialUnavailable));
  return error;
}

std::expected<GithubAppUser, std::string> parse_github_app_user(std::string_view text) {
  auto value = json::read(text);
  if (!value) return std::unexpected(value.error().text());
  if (!value->is_object()) return std::unexpected(std::string("not an object"));
  GithubAppUser user;
  // Records which required keys were seen. The values cannot show it, since an empty string and
  // generation 0 are both accepted.
  bool kind = false, access = false, generation = false, login = false;
  // Null is treated like an absent key and leaves the field without a value; false means a value
  // of another type.
  auto optional_text = [](const json::Value& v, std::optional<std::string>& out) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    out = v.as_string();
    return true;
  };
  // Keys with other names are skipped without an error, and the value of `kind` is not checked
  // beyond being a string.
  for (const auto& m : value->members()) {
    const json::Value& v = m.value;
    if (m.name == "kind" || m.name == "access_token" || m.name == "account_login") {
      if (!v.is_string()) return std::unexpected("`" + m.name + "` is not a string");
      (m.name == "kind"           ? user.kind
       : m.name == "access_token" ? user.access_token
                                  : user.account_login) = v.as_string();
      (m.name == "kind" ? kind : m.name == "access_token" ? access : login) = true;
    } else if (m.name == "refresh_token" || m.name == "expires_at" || m.name == "refresh_expires_at") {
      auto& field = m.name == "refresh_token" ? user.refresh_token
                    : m.name == "expires_at"  ? user.expires_at
                                              : user.refresh_expires_at;
      if (!optional_text(v, field)) return std::unexpected("`" + m.name + "` is not a string");
    } else if (m.name == "generation") {
      auto number = v.as_u64();
      // A quoted number such as "3" is refused, as is a number that does not convert to an
      // unsigned 64-bit value.
      if (!v.is_number() || !number) return std::unexpected(std::string("`generation` is not an unsigned integer"));
      user.generation = *number;
      generation = true;
    }
  }
  if (!kind || !access || !generation || !login) return std::unexpected(std::string("a required key is missing"));
  return user;
}

std::string stored_credential_token(std::string_view stored) {
  // A record with access_token "t1" and the other required keys yields "t1". Text that fails to
  // parse for whatever reason, such as a plain token, comes back whole and untrimmed.
  auto user = parse_github_app_user(stored);
  if (user) return std::move(user->access_token);
  return std::string(stored);
}

}  // namespace kavro::module_git
