/*
 * Converts the settings record to JSON and back and connects it with its storage. Reading and
 * saving both start from the git home, climb to the module root and leave the choice of place to
 * read_git_settings_value and store_git_section. Saving falls back to settings.json when the
 * module configuration cannot take the section. The record has two writers, one building a
 * json::Value and one building text by hand, and they must name the same members in the same
 * order.
 */
#include "module_git/git_settings.hpp"

#include "fs/atomic_file_write.hpp"
#include "json/writer.hpp"
#include "module_git/git_settings_place.hpp"

namespace kavro::module_git {
namespace {

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value();
}

// std::map iterates in key order, so equal settings always give the same text.
json::Value connections_json(const std::map<std::string, std::string>& connections) {
  std::vector<json::Member> members;
  members.reserve(connections.size());
  for (const auto& [url, choice] : connections) members.push_back(json::Member{url, json::Value::string(choice), {}});
  return json::Value::object(std::move(members));
}

// False only for a value of the wrong type. A missing key or a null returns true and leaves `out`
// untouched, so it keeps the absent state it started with.
bool read_optional_text(const json::Value& object, std::string_view key, std::optional<std::string>& out) {
  const json::Value* v = object.find(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->as_string();
  return true;
}

void append_pretty_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::append_string(out, *text);
  } else {
    out += "null";
  }
}

}  // namespace

// A member added here has to be added to git_settings_pretty and git_settings_from_json as well,
// or the forms drift apart.
json::Value git_settings_json(const GitSettings& s) {
  std::vector<json::Member> members;
  members.push_back({"upstream_branch", optional_text(s.upstream_branch), {}});
  members.push_back({"upstream_connection", optional_text(s.upstream_connection), {}});
  members.push_back({"repository_connection", optional_text(s.repository_connection), {}});
  members.push_back({"connections", connections_json(s.connections), {}});
  members.push_back({"repository", json::Value::string(s.repository), {}});
  members.push_back({"branch", json::Value::string(s.branch), {}});
  if (s.directory) members.push_back({"directory", json::Value::string(*s.directory), {}});
  if (s.upstream) members.push_back({"upstream", json::Value::string(*s.upstream), {}});
  return json::Value::object(std::move(members));
}

std::string git_settings_compact(const GitSettings& settings) {
  return json::write_compact(git_settings_json(settings));
}

// Written out by hand to fix the layout. The leading members are always present, so each later one
// can begin with its own comma; append_string does the quoting and escaping.
std::string git_settings_pretty(const GitSettings& s) {
  std::string out = "{\n  \"upstream_branch\": ";
  append_pretty_text(out, s.upstream_branch);
  out += ",\n  \"upstream_connection\": ";
  append_pretty_text(out, s.upstream_connection);
  out += ",\n  \"repository_connection\": ";
  append_pretty_text(out, s.repository_connection);
  out += ",\n  \"connections\": ";
  if (s.connections.empty()) {
    out += "{}";
  } else {
    out += "{";
    bool first = true;
    for (const auto& [url, choice] : s.connections) {
      // The separator goes before each entry: two connections give a line break, the first, then a
      // comma with a line break, the second, and no trailing comma.
      out += first ? "\n    " : ",\n    ";
      first = false;
      json::append_string(out, url);
      out += ": ";
      json::append_string(out, choice);
    }
    out += "\n  }";
  }
  out += ",\n  \"repository\": ";
  json::append_string(out, s.repository);
  out += ",\n  \"branch\": ";
  json::append_string(out, s.branch);
  if (s.directory) {
    out += ",\n  \"directory\": ";
    json::append_string(out, *s.directory);
  }
  if (s.upstream) {
    out += ",\n  \"upstream\": ";
    json::append_string(out, *s.upstream);
  }
  out += "\n}";
  return out;
}

std::optional<GitSettings> git_settings_from_json(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  GitSettings s;
  const json::Value* repository = value.find("repository");
  if (repository == nullptr || !repository->is_string()) return std::nullopt;
  s.repository = repository->as_string();
  // A missing branch keeps the record's default, "main". A null branch is refused, unlike a null
  // optional text.
  if (const json::Value* branch = value.find("branch")) {
    if (!branch->is_string()) return std::nullopt;
    s.branch = branch->as_string();
  }
  if (const json::Value* connections = value.find("connections")) {
    if (!connections->is_object()) return std::nullopt;
    for (const auto& m : connections->members()) {
      if (!m.value.is_string()) return std::nullopt;
      // If a URL is repeated, the later choice replaces the earlier one.
      s.connections[m.name] = m.value.as_string();
    }
  }
  if (!read_optional_text(value, "upstream_branch", s.upstream_branch) ||
      !read_optional_text(value, "upstream_connection", s.upstream_connection) ||
      !read_optional_text(value, "repository_connection", s.repository_connection) ||
      !read_optional_text(value, "directory", s.directory) || !read_optional_text(value, "upstream", s.upstream)) {
    return std::nullopt;
  }
  return s;
}

std::expected<std::filesystem::path, git_run::ModuleGitError> module_root_of_home(const std::filesystem::path& home) {
  auto parent_of = [](const std::filesystem::path& p) -> std::optional<std::filesystem::path> {
    // The root "/" has no relative part and its parent_path is itself, so without this test it
    // would pass as its own parent.
    if (p.empty() || !p.has_relative_path()) return std::nullopt;
    return p.parent_path();
  };
  auto first = parent_of(home);
  if (!first) return std::unexpected(git_run::ModuleGitError::of("module_git: module root is missing"));
  auto second = parent_of(*first);
  if (!second) return std::unexpected(git_run::ModuleGitError::of("module_git: module root is missing"));
  // For /m/.kavro/module-git the first step gives /m/.kavro and the second /m. The file system is
  // not consulted.
  return *second;
}

std::expected<std::optional<GitSettings>, git_run::ModuleGitError> read_git_settings(
    const std::filesystem::path& home) {
  auto root = module_root_of_home(home);
  if (!root) return std::unexpected(root.error());
  auto value = read_git_settings_value(*root);
  if (!value) return std::unexpected(git_run::ModuleGitError::of(value.error().text()));
  // Three outcomes stay apart: an error, not configured (an empty optional), and a record.
  if (!*value) return std::optional<GitSettings>();
  // A stored value that cannot be read as settings is an error, so a damaged record is not
  // mistaken for an unconfigured module.
  auto settings = git_settings_from_json(**value);
  if (!settings) return std::unexpected(git_run::ModuleGitError::of("module_git: settings are not valid JSON"));
  return settings;
}

std::expected<void, git_run::ModuleGitError> save_git_settings(const git_run::ModuleGitPaths& paths,
                                                               const GitSettings& settings) {
  auto root = module_root_of_home(paths.home);
  if (!root) return std::unexpected(root.error());
  auto stored = store_git_section(*root, git_settings_json(settings));
  if (stored && *stored == SectionStore::kStored) return {};
  // Two outcomes go on to settings.json: kUnusable, and an error of kind kInvalidConfig. Any other
  // error ends the save, so the file does not become a second place after, say, an input or output
  // failure.
  if (!stored && stored.error().kind() != module::ModuleConfigError::Kind::kInvalidConfig) {
    return std::unexpected(git_run::ModuleGitError::of(stored.error().text()));
  }
  return write_git_state_file(paths.settings, git_settings_pretty(settings));
}

std::expected<void, git_run::ModuleGitError> write_git_state_file(const std::filesystem::path& path,
                                                                  std::string_view bytes) {
  const std::filesystem::path parent = path.parent_path();
  // A bare file name has no parent path, and the temporary file needs a directory to be created
  // in.
  if (parent.empty()) {
    return std::unexpected(git_run::ModuleGitError::of("module_git: cannot write settings: missing parent directory"));
  }
  // The temporary file sits in the target's own directory, which keeps the rename within one file
  // system.
  auto written = fs::write_file_atomic(parent, ".module-git-", path, bytes);
  if (written) return {};
  // Tells a failure while writing the temporary file from one while putting it in place; the
  // message prefix differs accordingly.
  if (written.error().kind == fs::AtomicWriteFailure::Kind::kWrite) {
    return std::unexpected(git_run::fs_failure("module_git: cannot write settings: ", written.error().error));
  }
  return std::unexpected(git_run::fs_failure("module_git: cannot publish settings: ", written.error().error));
}

}  // namespace kavro::module_git
