/*
 * Keeps a set of (connection, URL) pairs as a JSON array in the git home and consults it before a
 * token goes out. Recording merges the pairs of the settings into what the file holds and rewrites
 * it whole only when the set has grown. Checking reads the file afresh each time, so nothing is
 * cached between calls. Both directions trim the URL through bound_url, which is what lets a
 * padded URL match its recorded pair.
 */
#include "module_git/credential_bindings.hpp"

#include <fstream>
#include <iterator>
#include <set>
#include <utility>

#include "git_run/git_home.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "module_git/connection_book.hpp"
#include "text/utf8.hpp"

namespace kavro::module_git {
namespace {

constexpr std::string_view kBindingsFile = "credential-bindings.json";

using Pair = std::pair<std::string, std::string>;  // connection, URL

// Judges by prefix alone. A choice with neither prefix is not recorded, and
// settings_for_network_credential asks for no pair for it.
bool may_carry_token(std::string_view connection) {
  return connection.starts_with("connection:") || connection.starts_with("secret:");
}

// Trims the ends and nothing more, so two spellings of one repository remain two different pairs.
std::string bound_url(std::string_view url) { return std::string(text::trim_unicode(url)); }

// Lenient on purpose of the check: a missing, unparsable or non-array file gives an empty set,
// which refuses tokens rather than granting them.
std::set<Pair> read_pairs(const std::filesystem::path& root) {
  std::set<Pair> pairs;
  const auto path = git_run::git_home_of(root) / kBindingsFile;
  std::error_code ec;
  // symlink_status does not follow a link at the end of the path, so a link in place of the file
  // counts as no bindings.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return pairs;
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto value = json::read(text);
  if (!value || !value->is_array()) return pairs;
  for (const auto& item : value->items()) {
    const auto* connection = item.find("connection");
    const auto* url = item.find("url");
    // A malformed entry is skipped alone and the others still count; the next rewrite leaves it
    // out.
    if (connection == nullptr || url == nullptr || !connection->is_string() || !url->is_string()) continue;
    pairs.emplace(connection->as_string(), url->as_string());
  }
  return pairs;
}

}  // namespace

std::expected<void, git_run::ModuleGitError> record_credential_bindings(const std::filesystem::path& root,
                                                                        const GitSettings& settings,
                                                                        const std::optional<std::string_view>& only) {
  std::set<Pair> added;
  auto add = [&](const std::string& connection, std::string_view url) {
    if (!may_carry_token(connection) || text::trim_unicode(url).empty()) return;
    if (only && connection != *only) return;
    added.emplace(connection, bound_url(url));
  };
  add(side_connection_name(settings, RemoteSide::kRepository), side_url(settings, RemoteSide::kRepository));
  if (settings.upstream) add(side_connection_name(settings, RemoteSide::kUpstream), *settings.upstream);
  for (const auto& [url, connection] : settings.connections) add(connection, url);
  if (added.empty()) return {};
  auto pairs = read_pairs(root);
  const auto before = pairs.size();
  pairs.insert(added.begin(), added.end());
  // An unchanged size means every added pair was already there. With 3 recorded and 2 added, one
  // of them known, the size goes from 3 to 4 and the file is written.
  if (pairs.size() == before) return {};
  std::vector<json::Value> items;
  for (const auto& [connection, url] : pairs) {
    items.push_back(
        json::Value::object({{"connection", json::Value::string(connection)}, {"url", json::Value::string(url)}}));
  }
  return write_git_state_file(git_run::git_home_of(root) / kBindingsFile,
                              json::write_compact(json::Value::array(std::move(items))));
}

bool credential_binding_recorded(const std::filesystem::path& root, std::string_view connection, std::string_view url) {
  return read_pairs(root).contains(Pair(std::string(connection), bound_url(url)));
}

std::expected<GitSettings, git_run::ModuleGitError> settings_for_network_credential(const std::filesystem::path& root,
                                                                                    const GitSettings& settings,
                                                                                    RemoteSide side,
                                                                                    const GitCredential& credential) {
  auto resolved = settings_with_resolved_connection(root, settings, side);
  if (!resolved) return std::unexpected(resolved.error());
  if (auto ok = check_network_credential(*resolved, side, credential); !ok) return std::unexpected(ok.error());
  // The lookup uses `settings` as passed, the form record_credential_bindings works from, and not
  // the resolved copy.
  const std::string choice = side_connection_name(settings, side);
  // Without a token there is nothing to bind, so such credentials pass whatever the file holds.
  if (credential.token && may_carry_token(choice) &&
      !credential_binding_recorded(root, choice, side_url(settings, side))) {
    return std::unexpected(git_run::ModuleGitError::of(std::string(kRepositoryNotConfigured)));
  }
  return resolved;
}

}  // namespace kavro::module_git
