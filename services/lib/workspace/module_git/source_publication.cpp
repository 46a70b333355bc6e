/*
 * Converts source publications to and from their JSON receipt and computes the digests that bind a
 * review to what was reviewed. Reading goes from the bounded file read through the parser to small
 * typed helpers, and stops at the first fault. The writers for files and omissions serve both the
 * receipt and the source review digest, so a change to their output changes both. Array order is
 * kept as given throughout, so callers must supply files, omissions and exclusions in a stable
 * order to get a repeatable digest.
 */
#include "module_git/source_publication.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>

#include "crypto/sha256.hpp"
#include "fs/file_fd.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "module_git/detail/git_words.hpp"

namespace kavro::module_git {
namespace {

// A receipt holds at most 65536 files and as many omissions; 64 MiB leaves
// room for long paths and still refuses a file that is no receipt.
constexpr std::uint64_t kReceiptReadLimit = 64u << 20;

// One message for every malformed receipt, whichever member is at fault.
git_run::ModuleGitError unreadable() { return publication_error("source receipt is unreadable"); }

// The member named `name`; a listed name given twice is a fault.
std::expected<const json::Value*, git_run::ModuleGitError> member(const json::Value& object, std::string_view name) {
  // Null means the member is absent, which each caller judges for itself. Members nobody asks for
  // are ignored. Repeats are visible only because parse_source_receipt reads with kKeep; under a
  // policy that merged them, this check would never fire.
  const json::Value* found = nullptr;
  for (const auto& m : object.members()) {
    if (m.name != name) continue;
    if (found != nullptr) return std::unexpected(unreadable());
    found = &m.value;
  }
  return found;
}

// An absent member, a JSON null and any other type are all refused; an empty string passes.
std::expected<std::string, git_run::ModuleGitError> required_string(const json::Value& object, std::string_view name) {
  auto v = member(object, name);
  if (!v) return std::unexpected(v.error());
  if (*v == nullptr || !(*v)->is_string()) return std::unexpected(unreadable());
  return (*v)->as_string();
}

// Absent and null both give an empty optional, whereas a present value of another type is an error
// and not treated as missing.
std::expected<std::optional<std::string>, git_run::ModuleGitError> optional_string(const json::Value& object,
                                                                                   std::string_view name) {
  auto v = member(object, name);
  if (!v) return std::unexpected(v.error());
  if (*v == nullptr || (*v)->is_null()) return std::optional<std::string>();
  if (!(*v)->is_string()) return std::unexpected(unreadable());
  return std::optional<std::string>((*v)->as_string());
}

std::expected<GitSettings, git_run::ModuleGitError> settings_of(const json::Value& object) {
  if (!object.is_object()) return std::unexpected(unreadable());
  GitSettings s;
  auto repository = required_string(object, "repository");
  if (!repository) return std::unexpected(repository.error());
  s.repository = std::move(*repository);
  auto branch = member(object, "branch");
  if (!branch) return std::unexpected(branch.error());
  // Without this member the branch keeps the default of GitSettings. A null is refused here,
  // unlike for the optional fields below.
  if (*branch != nullptr) {
    if (!(*branch)->is_string()) return std::unexpected(unreadable());
    s.branch = (*branch)->as_string();
  }
  // Pairs each JSON name with the field it fills, so a new optional string setting needs only a
  // row here and a matching array size. git_settings_compact must write it under the same name to
  // survive a round trip.
  constexpr std::array<std::pair<std::string_view, std::optional<std::string> GitSettings::*>, 5> kOptional = {{
      {"upstream_branch", &GitSettings::upstream_branch},
      {"upstream_connection", &GitSettings::upstream_connection},
      {"repository_connection", &GitSettings::repository_connection},
      {"directory", &GitSettings::directory},
      {"upstream", &GitSettings::upstream},
  }};
  for (const auto& [name, field] : kOptional) {
    auto text = optional_string(object, name);
    if (!text) return std::unexpected(text.error());
    s.*field = std::move(*text);
  }
  auto connections = member(object, "connections");
  if (!connections) return std::unexpected(connections.error());
  // The object may be left out, which leaves the map empty, but null is refused.
  if (*connections != nullptr) {
    if (!(*connections)->is_object()) return std::unexpected(unreadable());
    for (const auto& m : (*connections)->members()) {
      // The names are free-form here, so member() cannot look for repeats; the map built so far
      // does it instead.
      if (!m.value.is_string() || s.connections.contains(m.name)) return std::unexpected(unreadable());
      s.connections.emplace(m.name, m.value.as_string());
    }
  }
  return s;
}

// All four members are required, and the result is filled only after each has passed.
std::expected<SourceFile, git_run::ModuleGitError> file_of(const json::Value& object) {
  if (!object.is_object()) return std::unexpected(unreadable());
  SourceFile f;
  auto path = required_string(object, "path");
  if (!path) return std::unexpected(path.error());
  auto digest = required_string(object, "sha256");
  if (!digest) return std::unexpected(digest.error());
  auto bytes = member(object, "bytes");
  if (!bytes) return std::unexpected(bytes.error());
  if (*bytes == nullptr || !(*bytes)->is_number()) return std::unexpected(unreadable());
  // Being a JSON number is not enough: the value must also convert to an unsigned 64-bit count.
  const auto count = (*bytes)->as_u64();
  if (!count) return std::unexpected(unreadable());
  auto executable = member(object, "executable");
  if (!executable) return std::unexpected(executable.error());
  if (*executable == nullptr || !(*executable)->is_bool()) return std::unexpected(unreadable());
  f.path = std::move(*path);
  f.sha256 = std::move(*digest);
  f.bytes = *count;
  f.executable = (*executable)->as_bool();
  return f;
}

// Accepts a null pointer so that the result of member() can be passed straight in; an absent array
// is then a fault, while an empty one is valid.
std::expected<std::vector<std::string>, git_run::ModuleGitError> strings_of(const json::Value* value) {
  if (value == nullptr || !value->is_array()) return std::unexpected(unreadable());
  std::vector<std::string> out;
  out.reserve(value->items().size());
  for (const auto& item : value->items()) {
    if (!item.is_string()) return std::unexpected(unreadable());
    out.push_back(item.as_string());
  }
  return out;
}

void write_string_array(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out.push_back(',');
    json::append_string(out, items[i]);
  }
  out.push_back(']');
}

// A missing head is written as a bare null, which stays distinct from any string, including "null"
// in quotes. optional_string reads it back as empty.
void write_head(std::string& out, const std::optional<std::string>& head) {
  if (head) {
    json::append_string(out, *head);
  } else {
    out += "null";
  }
}

using detail::json_text;

}  // namespace

// Puts the common prefix before the text, so callers pass only the detail.
git_run::ModuleGitError publication_error(std::string_view detail) {
  return git_run::ModuleGitError::of(std::string(kPublicationPrefix) + std::string(detail));
}

std::expected<SourcePublication, git_run::ModuleGitError> read_source_receipt(const std::filesystem::path& directory,
                                                                              std::string_view file_name) {
  const auto path = directory / file_name;
  // O_NOFOLLOW refuses a receipt that is itself a symbolic link, and O_NONBLOCK avoids waiting on
  // a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // Every failure to open or read gives this message, not only an absent file; a receipt that was
  // read but is malformed gets the "unreadable" one.
  if (fd < 0) return std::unexpected(publication_error("no prepared source candidate; prepare_source first"));
  fs::FileFd file(fd);
  // The extra byte reveals an oversized file: exactly 64 MiB is accepted, one byte more is refused
  // and never parsed in part.
  auto bytes = fs::read_up_to(file, kReceiptReadLimit + 1);
  if (!bytes) return std::unexpected(publication_error("no prepared source candidate; prepare_source first"));
  if (bytes->size() > kReceiptReadLimit) return std::unexpected(unreadable());
  return parse_source_receipt(*bytes);
}

// Checks structure and types only. Digests, commit and review come back as the strings read, and
// the review is not recomputed here.
std::expected<SourcePublication, git_run::ModuleGitError> parse_source_receipt(std::string_view bytes) {
  json::ReadOptions options;
  // Repeated names must reach member() and settings_of, which turn them into errors; otherwise one
  // of two conflicting values could be taken silently.
  options.duplicates = json::DuplicateMembers::kKeep;
  auto root = json::read(bytes, options);
  if (!root || !root->is_object()) return std::unexpected(unreadable());
  SourcePublication r;
  auto settings = member(*root, "settings");
  if (!settings) return std::unexpected(settings.error());
  // Dereferencing below needs this test, since member() reports absence as a null pointer and not
  // as an error.
  if (*settings == nullptr) return std::unexpected(unreadable());
  auto parsed = settings_of(**settings);
  if (!parsed) return std::unexpected(parsed.error());
  r.settings = std::move(*parsed);
  auto head = optional_string(*root, "source_head");
  if (!head) return std::unexpected(head.error());
  r.source_head = std::move(*head);
  auto exclusions = member(*root, "exclusions");
  if (!exclusions) return std::unexpected(exclusions.error());
  auto exclusion_list = strings_of(*exclusions);
  if (!exclusion_list) return std::unexpected(exclusion_list.error());
  r.exclusions = std::move(*exclusion_list);
  auto files = member(*root, "files");
  if (!files) return std::unexpected(files.error());
  if (*files == nullptr || !(*files)->is_array()) return std::unexpected(unreadable());
  for (const auto& item : (*files)->items()) {
    auto f = file_of(item);
    if (!f) return std::unexpected(f.error());
    r.files.push_back(std::move(*f));
  }
  auto omitted = member(*root, "omitted");
  if (!omitted) return std::unexpected(omitted.error());
  if (*omitted == nullptr || !(*omitted)->is_array()) return std::unexpected(unreadable());
  for (const auto& item : (*omitted)->items()) {
    auto pair = strings_of(&item);
    // An omission is exactly [path, reason]; one or three strings are a fault.
    if (!pair || pair->size() != 2) return std::unexpected(unreadable());
    r.omitted.emplace_back(std::move((*pair)[0]), std::move((*pair)[1]));
  }
  auto commit = required_string(*root, "commit");
  if (!commit) return std::unexpected(commit.error());
  r.commit = std::move(*commit);
  auto review = required_string(*root, "review");
  if (!review) return std::unexpected(review.error());
  r.review = std::move(*review);
  return r;
}

// Member order and compact form are part of the review digest. Reordering the keys or adding one
// would give unchanged sources a different digest, so stored reviews would no longer match.
void write_source_files_json(std::string& out, const std::vector<SourceFile>& files) {
  out.push_back('[');
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i != 0) out.push_back(',');
    json::CompactWriter w(out);
    w.begin_object();
    w.key("path");
    w.string(files[i].path);
    w.key("sha256");
    w.string(files[i].sha256);
    w.key("bytes");
    w.u64(files[i].bytes);
    w.key("executable");
    w.boolean(files[i].executable);
    w.end_object();
  }
  out.push_back(']');
}

// Writes each omission as a two-element array, the shape parse_source_receipt expects.
void write_omitted_json(std::string& out, const std::vector<OmittedPath>& omitted) {
  out.push_back('[');
  for (std::size_t i = 0; i < omitted.size(); ++i) {
    if (i != 0) out.push_back(',');
    out.push_back('[');
    json::append_string(out, omitted[i].first);
    out.push_back(',');
    json::append_string(out, omitted[i].second);
    out.push_back(']');
  }
  out.push_back(']');
}

// The member names here must stay in step with those parse_source_receipt looks up. All strings
// pass through the JSON writer, so quotes and control characters in paths cannot break the
// structure.
std::string serialize_source_publication(const SourcePublication& r) {
  std::string out = "{\"settings\":";
  out += git_settings_compact(r.settings);
  out += ",\"source_head\":";
  write_head(out, r.source_head);
  out += ",\"exclusions\":";
  write_string_array(out, r.exclusions);
  out += ",\"files\":";
  write_source_files_json(out, r.files);
  out += ",\"omitted\":";
  write_omitted_json(out, r.omitted);
  out += ",\"commit\":";
  json::append_string(out, r.commit);
  out += ",\"review\":";
  json::append_string(out, r.review);
  out.push_back('}');
  return out;
}

// Hashes a JSON array of six elements whose position gives their meaning. Quoting keeps different
// inputs apart: the exclusions "a" and "b" become ["a","b"], while a single "a,b" becomes ["a,b"].
// The review itself is not an input, being the result. Changing any element, or only the order
// within a list, changes the digest.
std::string bind_source_review(const GitSettings& settings, const std::optional<std::string>& source_head,
                               const std::vector<std::string>& exclusions, const std::vector<SourceFile>& files,
                               const std::vector<OmittedPath>& omitted, std::string_view commit) {
  std::string preimage = "[";
  preimage += git_settings_compact(settings);
  preimage.push_back(',');
  write_head(preimage, source_head);
  preimage.push_back(',');
  write_string_array(preimage, exclusions);
  preimage.push_back(',');
  write_source_files_json(preimage, files);
  preimage.push_back(',');
  write_omitted_json(preimage, omitted);
  preimage.push_back(',');
  json::append_string(preimage, commit);
  preimage.push_back(']');
  return crypto::sha256_hex(preimage);
}

// Binds an inspection, which has no commit, through a three-element array: settings, head and
// entries. Without a head or entries the text ends in ",null,[]]".
std::string bind_inspection_review(const GitSettings& settings, const std::optional<std::string>& source_head,
                                   const std::vector<json::Value>& entries) {
  std::string preimage = "[";
  preimage += git_settings_compact(settings);
  preimage.push_back(',');
  write_head(preimage, source_head);
  preimage += ",[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) preimage.push_back(',');
    // Sorted writing makes the digest independent of the member order inside an entry, but the
    // order of the entries still counts.
    preimage += json::write_sorted(entries[i]);
  }
  preimage += "]]";
  return crypto::sha256_hex(preimage);
}

// Gives the files first and then the omissions, each in the order received. `kind` tells the two
// apart: only files carry `included`, size and digest, and only omissions carry a reason.
std::vector<json::Value> publication_entries(const std::vector<SourceFile>& files,
                                             const std::vector<OmittedPath>& omitted) {
  std::vector<json::Value> entries;
  entries.reserve(files.size() + omitted.size());
  for (const auto& f : files) {
    entries.push_back(json::Value::object({
        {"bytes", json::Value::number(std::to_string(f.bytes)), {}},
        {"executable", json::Value::boolean(f.executable), {}},
        {"included", json::Value::boolean(true), {}},
        {"kind", json_text("current_path"), {}},
        {"path", json_text(f.path), {}},
        {"sha256", json_text(f.sha256), {}},
    }));
  }
  for (const auto& [path, reason] : omitted) {
    entries.push_back(json::Value::object({
        {"kind", json_text("omitted_path"), {}},
        {"path", json_text(path), {}},
        {"reason", json_text(reason), {}},
    }));
  }
  return entries;
}

}  // namespace kavro::module_git
