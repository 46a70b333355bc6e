/*
 * Converts the tree record to and from JSON and moves it, and other small files, between memory
 * and disk. Reading goes from the opened parent folder to the bytes, then the parser, then the
 * schema check; a missing file is reported as an empty optional, apart from real errors. Writing
 * opens or creates the parent folder first and hands it to the atomic publish step with the
 * finished bytes. The parser and the writer share one fixed field order, which has to stay the
 * same in both.
 */
#include "module_refresh/tree_record.hpp"

#include <cerrno>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "crypto/sha256.hpp"
#include "fs/dir_fd.hpp"
#include "fs/directory_chain.hpp"
#include "fs/regular_file_read.hpp"
#include "json/pretty_writer.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "module_refresh/detail/atomic_publish.hpp"

namespace kavro::module_refresh {
namespace {

// A record lists every engine file of a package, at most 65,536 of them; with
// paths up to 4 KiB each that stays below this, and a larger file is not a
// record this code wrote.
constexpr std::uint64_t kRecordByteLimit = 256ULL << 20;

// The position of a name in this list is the index parse_tree_record uses, and in the array form
// also the place of the value. Inserting or reordering a name therefore shifts fields[0] to
// fields[7] and changes how existing array records are read. The names marked false may be absent,
// and their pointers must be tested for null before use.
const json::RecordShape& record_shape() {
  static const json::RecordShape shape{"struct ModuleTreeRecord",
                                       {{"schema"},
                                        {"commit"},
                                        {"previous", false},
                                        {"updated"},
                                        {"removed"},
                                        {"kept"},
                                        {"conflicts"},
                                        {"files", false}},
                                       /*array_form=*/true,
                                       /*ignore_unknown=*/true};
  return shape;
}

std::expected<TreeDigests, std::string> parse_record_files(const json::Value& value) {
  if (!value.is_object()) {
    return std::unexpected(json::ShapeError{
        "files", fmt::format("invalid type: {}, expected a map", json::kind_name(value.kind())), value.position()}
                               .text());
  }
  TreeDigests out;
  for (const auto& m : value.members()) {
    auto path = json::member_path("files", m.name);
    auto digest = json::get_string(m.value, path);
    if (!digest) return std::unexpected(digest.error().text());
    // The reader was told to keep repeated members, so a path listed twice arrives here twice;
    // emplace fails on the second one, and the record is refused instead of one digest silently
    // winning.
    if (!out.emplace(m.name, std::move(*digest)).second) {
      return std::unexpected(json::ShapeError{path, fmt::format("duplicate entry `{}`", m.name), m.position}.text());
    }
  }
  return out;
}

// The pointer is dereferenced without a test, so this may be called only for fields the shape
// marks as required. The output list is replaced, and only after the whole array has been read.
std::expected<void, std::string> take_record_list(const json::Value* value, std::string_view name,
                                                  std::vector<std::string>& out) {
  auto list = json::get_string_array(*value, name);
  if (!list) return std::unexpected(list.error().text());
  out = std::move(*list);
  return {};
}

json::Member record_member(std::string name, json::Value value) {
  return json::Member{std::move(name), std::move(value), {}};
}

json::Value record_string_list(const std::vector<std::string>& items) {
  std::vector<json::Value> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(json::Value::string(item));
  return json::Value::array(std::move(out));
}

}  // namespace

std::string content_digest(std::string_view bytes) { return crypto::sha256_hex(bytes); }

bool digest_matches(std::string_view bytes, std::string_view digest) { return content_digest(bytes) == digest; }

std::expected<ModuleTreeRecord, std::string> parse_tree_record(std::string_view text) {
  // Repeats are kept so the shape can name the repeated key.
  auto tree = json::read(text, json::ReadOptions{json::DuplicateMembers::kKeep});
  if (!tree) return std::unexpected(tree.error().text());
  auto f = json::match_record(*tree, record_shape());
  if (!f) return std::unexpected(f.error().text());
  const auto& fields = *f;
  ModuleTreeRecord record;
  auto schema = json::get_u64(*fields[0], "schema");
  // The range is tested before the cast because the cast keeps just the low 32 bits: 4294967297
  // would turn into 1 and then pass for the supported schema in read_tree_record.
  if (!schema || *schema > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(
        json::ShapeError{"schema", "invalid value, expected an unsigned 32-bit integer", fields[0]->position()}.text());
  }
  record.schema = static_cast<std::uint32_t>(*schema);
  auto commit = json::get_string(*fields[1], "commit");
  if (!commit) return std::unexpected(commit.error().text());
  record.commit = std::move(*commit);
  // An explicit null counts the same as a missing key; both leave the optional empty.
  if (fields[2] != nullptr && !fields[2]->is_null()) {
    auto previous = json::get_string(*fields[2], "previous");
    if (!previous) return std::unexpected(previous.error().text());
    record.previous = std::move(*previous);
  }
  if (auto r = take_record_list(fields[3], "updated", record.updated); !r) return std::unexpected(r.error());
  if (auto r = take_record_list(fields[4], "removed", record.removed); !r) return std::unexpected(r.error());
  if (auto r = take_record_list(fields[5], "kept", record.kept); !r) return std::unexpected(r.error());
  if (auto r = take_record_list(fields[6], "conflicts", record.conflicts); !r) return std::unexpected(r.error());
  // Without this key the digest map stays empty, which is still a valid record.
  if (fields[7] != nullptr) {
    auto files = parse_record_files(*fields[7]);
    if (!files) return std::unexpected(files.error());
    record.files = std::move(*files);
  }
  return record;
}

// The digest map is already ordered by path and the members are added in a fixed order, so equal
// records give equal text. The order here follows record_shape.
std::string encode_tree_record(const ModuleTreeRecord& record) {
  std::vector<json::Member> files;
  files.reserve(record.files.size());
  for (const auto& [path, digest] : record.files) files.push_back(record_member(path, json::Value::string(digest)));
  std::vector<json::Member> members;
  members.push_back(record_member("schema", json::Value::number(std::to_string(record.schema))));
  members.push_back(record_member("commit", json::Value::string(record.commit)));
  members.push_back(record_member("previous", record.previous ? json::Value::string(*record.previous) : json::Value()));
  members.push_back(record_member("updated", record_string_list(record.updated)));
  members.push_back(record_member("removed", record_string_list(record.removed)));
  members.push_back(record_member("kept", record_string_list(record.kept)));
  members.push_back(record_member("conflicts", record_string_list(record.conflicts)));
  members.push_back(record_member("files", json::Value::object(std::move(files))));
  return json::write_pretty(json::Value::object(std::move(members)));
}

std::expected<std::optional<std::string>, RefreshError> read_optional_file(const std::filesystem::path& path,
                                                                           std::uint64_t limit) {
  auto read_error = [&](const fs::Error& e) { return std::unexpected(RefreshError::at("read", path, e)); };
  // A bare file name has no parent path and is looked up in the current folder. The two write
  // functions refuse such a path instead.
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string name = path.filename().native();
  auto dir = fs::open_path_nofollow(parent);
  if (!dir) {
    // A missing folder means the file is missing too, so this is an answer and not an error; the
    // other failures to open the folder are reported.
    if (dir.error().error.os_error == ENOENT) return std::nullopt;
    if (dir.error().stage == fs::PathOpenError::Stage::kParentTraversal) {
      return read_error(fs::Error::custom("path contains parent traversal"));
    }
    return read_error(dir.error().error);
  }
  // The file is read by its name inside the folder opened above, so the path to that folder is not
  // walked a second time.
  auto bytes = fs::read_whole_regular_file_at(*dir, name, limit);
  if (!bytes) {
    const auto& e = bytes.error();
    // Only ENOENT from the status step counts as absent. The same error number from another step
    // falls through to the read error at the end.
    if (e.code == fs::RegularReadError::Code::kStatusFailed && e.error.os_error == ENOENT) return std::nullopt;
    if (e.code == fs::RegularReadError::Code::kNotRegular) return read_error(fs::Error::custom("not a regular file"));
    if (e.code == fs::RegularReadError::Code::kTooLarge) return read_error(fs::Error::custom("file too large"));
    if (e.code == fs::RegularReadError::Code::kSizeChanged)
      return read_error(fs::Error::custom("file changed while read"));
    return read_error(e.error);
  }
  return std::move(*bytes);
}

std::expected<std::optional<ModuleTreeRecord>, RefreshError> read_tree_record(const std::filesystem::path& path) {
  auto read = read_optional_file(path, kRecordByteLimit);
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::nullopt;
  const std::string& bytes = **read;
  auto record = parse_tree_record(bytes);
  if (!record) return std::unexpected(RefreshError{fmt::format("parse {}", path.string()), record.error()});
  // The schema is judged after parsing, so a record with another schema number and a different
  // shape is reported as a parse error and does not get this far.
  if (record->schema != kTreeRecordSchema) {
    return std::unexpected(RefreshError::plain(fmt::format("unsupported root tree record schema {}", record->schema)));
  }
  return std::move(*record);
}

std::expected<void, RefreshError> write_tree_record(const std::filesystem::path& path, const ModuleTreeRecord& record) {
  // Both parts are needed, one to open the folder and one to name the file: "record.json" has no
  // parent and "records/" has no file name.
  if (!path.has_parent_path() || !path.has_filename()) return std::unexpected(RefreshError::plain("record parent"));
  // Missing parent folders are created here, so the first record of a tree needs no preparation.
  // They remain if publishing fails afterwards.
  auto dir = fs::open_or_create_path_nofollow(path.parent_path(), 0777);
  if (!dir) return std::unexpected(RefreshError::at("create", path.parent_path(), dir.error().error));
  return detail::publish_atomically(*dir, path.filename().native(), encode_tree_record(record), 0600, path);
}

std::expected<void, RefreshError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                        mode_t mode) {
  if (!target.has_parent_path() || !target.has_filename()) {
    return std::unexpected(RefreshError::plain("target parent"));
  }
  // Unlike write_tree_record this does not create the parent; a missing folder fails under the
  // "stage" label, before any temporary file is made.
  auto dir = fs::open_path_nofollow(target.parent_path());
  if (!dir) return std::unexpected(RefreshError::at("stage", target, dir.error().error));
  return detail::publish_atomically(*dir, target.filename().native(), bytes, mode, target);
}

}  // namespace kavro::module_refresh
