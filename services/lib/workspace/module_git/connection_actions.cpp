/*
 * Edits a module's connection book by handing small functions to change_book, which loads the book
 * under the lock, lets the function alter the copy in memory, writes it back and reports the
 * status. An error from the function prevents the write, so the stored book stays as it was. The
 * edits keep an id from being both listed and removed: saving or enabling clears the removed mark,
 * and removing drops the entry.
 */
#include "module_git/connection_actions.hpp"

#include "module_git/credential_bindings.hpp"
#include "module_git/git_settings.hpp"
#include "module_git/settings_gate.hpp"
#include "text/utf8.hpp"

namespace kavro::module_git {
namespace {

// The 160-byte limit includes the prefix, leaving 149 bytes after "connection:" and 153 after
// "secret:". "anonymous" is refused: it resolves before the book is consulted, so an entry for it
// would have no effect.
bool valid_connection_id(std::string_view id) {
  if (id == kBuiltinConnectionId) return true;
  if (id.starts_with("connection:")) return id.size() <= 160;
  if (id.starts_with("secret:")) return id.size() >= 7 && id.size() <= 160;
  return false;
}

// The limit counts bytes before trimming, so 64 two-byte letters fill it.
bool valid_display_name(std::string_view name) {
  if (name.size() > 128 || !text::is_valid_utf8(name) || text::trim_unicode(name).empty()) return false;
  std::size_t pos = 0;
  while (pos < name.size()) {
    auto cp = text::next_code_point(name, pos);
    // Refuses control characters, including DEL and the range up to 0x9F. The test needs code
    // points, not bytes: "À" is encoded as C3 80, and its second byte alone would look like a
    // control character.
    if (!cp || *cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) return false;
  }
  return true;
}

// Runs `change` on the book under the operation lock, writes it, releases
// the lock and reports the status (which takes the lock again).
template <typename Change>
std::expected<ModuleGitStatus, git_run::ModuleGitError> change_book(const std::filesystem::path& root, Change change) {
  {
    auto lock = git_run::lock_git_operations(git_run::git_home_of(root));
    if (!lock) return std::unexpected(lock.error());
    // Read under the same lock as the write; otherwise two changes could start from the same old
    // book and the later write would undo the earlier one.
    auto book = read_connection_book(root);
    if (!book) return std::unexpected(book.error());
    if (auto changed = change(*book); !changed) return std::unexpected(changed.error());
    if (auto written = write_connection_book(root, *book); !written) return std::unexpected(written.error());
  }
  return module_git_status(root);
}

}  // namespace

std::expected<ModuleGitStatus, git_run::ModuleGitError> save_connection(const std::filesystem::path& root,
                                                                        std::string_view id, std::string_view name,
                                                                        const std::optional<std::string>& credential) {
  if (!valid_connection_id(id)) {
    return std::unexpected(
        git_run::ModuleGitError::of("module_git: connection_id must be tolvarn, connection:<name>, or secret:<name>"));
  }
  if (!valid_display_name(name)) return std::unexpected(git_run::ModuleGitError::of("Enter a valid connection name."));
  return change_book(root, [&](ConnectionBook& book) -> std::expected<void, git_run::ModuleGitError> {
    std::string reference;
    if (credential) {
      // Only a named secret is accepted, so a token pasted in as the credential never gets written
      // to the book.
      if (!is_secret_reference(*credential)) {
        return std::unexpected(git_run::ModuleGitError::of("Choose a named secret for this connection."));
      }
      reference = *credential;
    } else {
      // Without a credential, a listed id keeps the one it has, which makes this a rename. An
      // unlisted "connection:" id fails here, as does an id marked as removed; giving a named
      // secret is what brings those in.
      auto resolved = resolve_connection_choice(root, id);
      if (!resolved) return std::unexpected(resolved.error());
      reference = std::move(*resolved);
    }
    const std::string key(id);
    // The removed mark outranks an entry when a choice is resolved, so leaving it would hide the
    // connection being saved.
    book.removed.erase(key);
    book.entries.insert_or_assign(key, GitConnection{key, std::string(text::trim_unicode(name)), std::move(reference)});
    // The repositories the settings pair this connection with now are the
    // ones its token may go to.
    auto saved = read_git_settings(git_run::git_home_of(root));
    if (!saved) return std::unexpected(saved.error());
    // With no settings there is no repository to pair with; the connection itself is still saved.
    if (!*saved) return {};
    auto settings = normalize_git_settings(std::move(**saved));
    // Settings that do not normalise yield no bindings, but they do not block saving the
    // connection, whereas a failed read above does.
    if (!settings) return {};
    return record_credential_bindings(root, *settings, key);
  });
}

std::expected<ModuleGitStatus, git_run::ModuleGitError> remove_connection(const std::filesystem::path& root,
                                                                          std::string_view id) {
  return change_book(root, [&](ConnectionBook& book) -> std::expected<void, git_run::ModuleGitError> {
    const std::string key(id);
    book.entries.erase(key);
    // Erasing the entry is not enough: an unlisted "secret:" id still resolves to itself, and only
    // this mark makes it refused. Removing an id twice leaves the same book.
    book.removed.insert(key);
    return {};
  });
}

std::expected<ModuleGitStatus, git_run::ModuleGitError> set_builtin_connection(const std::filesystem::path& root,
                                                                               bool enabled) {
  if (!enabled) return remove_connection(root, kBuiltinConnectionId);
  return change_book(root, [](ConnectionBook& book) -> std::expected<void, git_run::ModuleGitError> {
    const std::string key(kBuiltinConnectionId);
    // The built-in connection counts as active only when it is listed and not marked as removed,
    // so both parts are put right.
    book.removed.erase(key);
    if (!book.entries.contains(key)) book.entries.emplace(key, builtin_connection());
    return {};
  });
}

}  // namespace kavro::module_git
