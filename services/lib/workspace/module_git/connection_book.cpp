/*
 * Keeps a module's connections in a JSON file and turns a chosen id into the credential reference
 * it stands for. A read gives either a whole ConnectionBook or an error, never a partial book, and
 * a write formats the whole book again. Lookups read the file afresh on each call and hold no
 * state, so they see the latest completed write. An id that is both listed and removed counts as
 * removed. The remaining helpers work on text alone: they pick a connection for a URL and check or
 * form secret names.
 */
#include "module_git/connection_book.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "fs/dir_fd.hpp"
#include "fs/regular_file_read.hpp"
#include "git_run/git_home.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "module_git/git_settings.hpp"
#include "module_git/official_repository.hpp"
#include "text/utf8.hpp"

namespace kavro::module_git {
namespace {

constexpr std::string_view kUnavailable = "Connections unavailable.";
// A book of a few hundred connections is tens of kilobytes.
constexpr std::uint64_t kBookLimit = 16 << 20;

// Gives every read failure the same text, whether the cause is access, size or content.
std::unexpected<git_run::ModuleGitError> unavailable() {
  return std::unexpected(git_run::ModuleGitError::of(std::string(kUnavailable)));
}

// The one member named `name`, which must be there exactly once.
const json::Value* single_member(const json::Value& object, std::string_view name) {
  const json::Value* found = nullptr;
  for (const auto& m : object.members()) {
    if (m.name != name) continue;
    // A second match gives null just as no match does, so callers refuse both cases with one test.
    if (found != nullptr) return nullptr;
    found = &m.value;
  }
  return found;
}

std::optional<ConnectionBook> parse_book(std::string_view text) {
  // Repeated members are kept so that single_member can see them; merged by the reader, a file
  // with two "removed" lists would pass as if it had one.
  auto value = json::read(text, json::ReadOptions{json::DuplicateMembers::kKeep});
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* entries = single_member(*value, "entries");
  const json::Value* removed = single_member(*value, "removed");
  // Both members are required: an empty object is refused, while empty "entries" and "removed"
  // make a valid book without even the built-in connection. Extra members are ignored.
  if (entries == nullptr || !entries->is_object() || removed == nullptr || !removed->is_array()) return std::nullopt;
  ConnectionBook book;
  for (const auto& m : entries->members()) {
    if (!m.value.is_object()) return std::nullopt;
    const json::Value* id = single_member(m.value, "id");
    const json::Value* name = single_member(m.value, "name");
    const json::Value* credential = single_member(m.value, "credential");
    if (id == nullptr || !id->is_string() || name == nullptr || !name->is_string() || credential == nullptr ||
        !credential->is_string()) {
      return std::nullopt;
    }
    // The member name, not the inner id, becomes the key that lookups use. If a name occurs twice,
    // the later entry wins.
    book.entries.insert_or_assign(m.name, GitConnection{id->as_string(), name->as_string(), credential->as_string()});
  }
  for (const auto& item : removed->items()) {
    if (!item.is_string()) return std::nullopt;
    book.removed.insert(item.as_string());
  }
  return book;
}

// What a module without a file starts from. The first change writes it out too, so saving one new
// connection produces a file with two entries.
ConnectionBook default_book() {
  ConnectionBook book;
  book.entries.emplace(std::string(kBuiltinConnectionId), builtin_connection());
  return book;
}

std::filesystem::path book_path(const std::filesystem::path& root) {
  return git_run::git_home_of(root) / "connections.json";
}

}  // namespace

// Its credential is its own id rather than a "secret:" reference, so resolving the built-in
// connection gives "tolvarn" back.
GitConnection builtin_connection() {
  return GitConnection{std::string(kBuiltinConnectionId), std::string(kBuiltinConnectionName),
                       std::string(kBuiltinConnectionId)};
}

std::expected<ConnectionBook, git_run::ModuleGitError> read_connection_book(const std::filesystem::path& root) {
  const auto path = book_path(root);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file means the default book. Falling back on other errors as well would let
    // the next change write the default over connections that merely could not be read.
    if (errno == ENOENT) return default_book();
    return unavailable();
  }
  auto dir = fs::open_path_nofollow(path.parent_path());
  if (!dir) return unavailable();
  // The file is read through the directory handle opened above, so replacing the directory at that
  // path in between does not change which file is read.
  auto bytes = fs::read_whole_regular_file_at(*dir, "connections.json", kBookLimit);
  if (!bytes) return unavailable();
  auto book = parse_book(*bytes);
  if (!book) return unavailable();
  return std::move(*book);
}

// The map and the set iterate in sorted order, so equal books always give identical text. Empty
// collections are written as {} and [] on one line.
std::string connection_book_text(const ConnectionBook& book) {
  std::string out = "{\n  \"entries\": ";
  if (book.entries.empty()) {
    out += "{}";
  } else {
    out += "{";
    bool first = true;
    for (const auto& [id, c] : book.entries) {
      // The separator goes before each item, so no comma follows the last one, which JSON does not
      // allow.
      out += first ? "\n    " : ",\n    ";
      first = false;
      json::append_string(out, id);
      out += ": {\n      \"id\": ";
      json::append_string(out, c.id);
      out += ",\n      \"name\": ";
      json::append_string(out, c.name);
      out += ",\n      \"credential\": ";
      json::append_string(out, c.credential);
      out += "\n    }";
    }
    out += "\n  }";
  }
  out += ",\n  \"removed\": ";
  if (book.removed.empty()) {
    out += "[]";
  } else {
    out += "[";
    bool first = true;
    for (const auto& id : book.removed) {
      out += first ? "\n    " : ",\n    ";
      first = false;
      json::append_string(out, id);
    }
    out += "\n  ]";
  }
  out += "\n}";
  return out;
}

std::expected<void, git_run::ModuleGitError> write_connection_book(const std::filesystem::path& root,
                                                                   const ConnectionBook& book) {
  return write_git_state_file(book_path(root), connection_book_text(book));
}

std::expected<std::string, git_run::ModuleGitError> resolve_connection_choice(const std::filesystem::path& root,
                                                                              std::string_view choice) {
  // Answered before the book is read, so anonymous access keeps working when the book is
  // unavailable.
  if (choice == "anonymous") return std::string(choice);
  auto book = read_connection_book(root);
  if (!book) return std::unexpected(book.error());
  // Must come before the two lookups below; otherwise a removed "secret:" id would still resolve
  // to itself.
  if (book->removed.contains(std::string(choice))) {
    return std::unexpected(git_run::ModuleGitError::of(
        git_run::ModuleGitErrc::kConnectionRemoved, "The selected connection was removed. Select another connection."));
  }
  // Comes before the "secret:" rule, so an entry "secret:A" whose credential is "secret:B"
  // resolves to "secret:B".
  if (auto it = book->entries.find(std::string(choice)); it != book->entries.end()) return it->second.credential;
  if (choice.starts_with("secret:")) return std::string(choice);
  return std::unexpected(
      git_run::ModuleGitError::of(git_run::ModuleGitErrc::kConnectionUnknown,
                                  "The selected connection is unavailable. Select another connection."));
}

std::expected<bool, git_run::ModuleGitError> builtin_connection_active(const std::filesystem::path& root) {
  auto book = read_connection_book(root);
  if (!book) return std::unexpected(book.error());
  const std::string id(kBuiltinConnectionId);
  return book->entries.contains(id) && !book->removed.contains(id);
}

// The URL is compared as it stands, so one with an extra trailing slash is a different key. A map
// entry also beats the default: "anonymous" set for an official repository is honoured.
std::string connection_for_repository(const std::map<std::string, std::string>& connections, std::string_view url) {
  if (auto it = connections.find(std::string(url)); it != connections.end()) return it->second;
  if (official_repository_url(url)) return std::string(kBuiltinConnectionId);
  return "anonymous";
}

bool is_secret_reference(std::string_view text) {
  if (!text.starts_with("secret:")) return false;
  // 7 is the length of "secret:", so a full reference is at most 135 bytes long.
  const std::string_view name = text.substr(7);
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// For example, "my-repo/é" gives "GITHUB_my_repo__": the hyphen, the slash and the two-byte letter
// become one underscore each, and case is kept. The prefix takes 7 bytes, leaving at most 121 for
// the text. The result uses only characters that is_secret_reference accepts in a name and stays
// within its 128 bytes.
std::string github_env_key(std::string_view text) {
  std::string key = "GITHUB_";
  std::size_t pos = 0;
  while (pos < text.size() && key.size() < 128) {
    const char c = text[pos];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    key.push_back(alnum ? c : '_');
    // A multi-byte character becomes one underscore.
    std::size_t next = pos;
    // Bytes that do not decode are stepped over one at a time, each giving an underscore, so the
    // loop moves forward on malformed text too.
    if (!text::next_code_point(text, next)) next = pos + 1;
    pos = next;
  }
  return key;
}

}  // namespace kavro::module_git
