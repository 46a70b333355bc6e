/*
 * Keeps one local root on disk: writes and strictly parses its two JSON records, creates and
 * verifies its directory layout, and locks it against other writers. A root is built in a staging
 * directory and renamed into place; later the active record is swapped by rename, so a reader
 * without the lock finds a whole record. Readers go from boundary.json to active.json, check that
 * the two agree, and derive the generation directory from the release id. Writers go through
 * acquire_placement, which locks first and verifies second. The held-lock set is shared by the
 * whole process and guarded by one mutex.
 */
#include "deployment/local_target.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include "deployment/private_files.hpp"
#include "deployment/value_rules.hpp"
#include "fs/dir_fd.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "registry/registry_snapshot.hpp"
#include "text/utf8.hpp"

namespace kavro::deployment {
namespace {

// The placement locks this process holds, by device and inode.
std::set<std::pair<std::uint64_t, std::uint64_t>>& held_locks() {
  static std::set<std::pair<std::uint64_t, std::uint64_t>> held;
  return held;
}

// Guards each access to held_locks(). It is not held while flock waits, so a thread waiting for
// one root does not stop others from locking or releasing a different one.
std::mutex& held_locks_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Turns a record-shape error into the same Json error a syntax fault gives, with the field path in
// front when there is one, as in "schema: invalid value: integer out of range for u32". The
// unexpected it returns converts to whatever expected type the calling parser has.
std::unexpected<DeploymentError> shape_fault(const json::ShapeError& e) {
  std::string description = e.path.empty() ? e.message : e.path + ": " + e.message;
  return std::unexpected(
      DeploymentError::json(json::ReadError{json::ReadErrc::kSyntax, std::move(description), e.position}));
}

std::expected<json::Value, DeploymentError> read_tree(std::string_view bytes) {
  auto tree = json::read(bytes);
  if (!tree) return std::unexpected(DeploymentError::json(tree.error()));
  return std::move(*tree);
}

std::expected<std::uint32_t, json::ShapeError> get_u32(const json::Value& v, std::string_view path) {
  auto n = json::get_u64(v, path);
  if (!n) return std::unexpected(n.error());
  // Checked before the narrowing cast, which would otherwise wrap: 4294967295 passes, while
  // 4294967296 would become 0.
  if (*n > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(
        json::ShapeError{std::string(path), "invalid value: integer out of range for u32", v.position()});
  }
  return static_cast<std::uint32_t>(*n);
}

// Accepts ASCII only and compares ranges directly, so the locale plays no part. "a-1" passes;
// "1a", "A1", the empty string and 65 bytes do not.
bool is_boundary_identifier(std::string_view s) {
  if (s.empty() || s.size() > 64 || s.front() < 'a' || s.front() > 'z') return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// C0 controls, DEL, and C1 controls (U+0080 to U+009F, encoded C2 80..C2 9F).
bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // In UTF-8 the lead byte C2 covers U+0080 to U+00BF, so the second byte decides: C2 85 is a
    // control, C2 A0 (no-break space) is not. The length test keeps a C2 at the very end from
    // reading past the view.
    if (b == 0xC2 && i + 1 < s.size()) {
      auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::expected<BoundaryFile, DeploymentError> read_boundary_file(const std::filesystem::path& root) {
  auto bytes = read_private_file(root / "boundary.json", kMetadataReadLimit);
  if (!bytes) return std::unexpected(bytes.error());
  return parse_boundary(*bytes);
}

}  // namespace

// The keys are written in the order of the shape in parse_boundary; keep the two in step when a
// field is added.
std::string encode_boundary(const BoundaryFile& b) {
  std::string out;
  json::CompactWriter w(out);
  w.begin_object();
  w.key("schema");
  w.u64(b.schema);
  w.key("module_id");
  w.string(b.module_id);
  w.key("parent");
  w.string(b.parent);
  w.key("incarnation");
  w.string(b.incarnation);
  w.key("stage");
  w.string(b.stage);
  w.key("boundary_id");
  w.string(b.boundary_id);
  w.end_object();
  return out;
}

std::string encode_active_binding(const ActiveBinding& a) {
  std::string out;
  json::CompactWriter w(out);
  w.begin_object();
  w.key("schema");
  w.u64(a.schema);
  w.key("module_id");
  w.string(a.module_id);
  w.key("incarnation");
  w.string(a.incarnation);
  w.key("stage");
  w.string(a.stage);
  w.key("generation");
  w.u64(a.generation);
  w.key("release_id");
  w.string(a.release_id);
  w.end_object();
  return out;
}

std::expected<BoundaryFile, DeploymentError> parse_boundary(std::string_view bytes) {
  auto tree = read_tree(bytes);
  if (!tree) return std::unexpected(tree.error());
  // The fields are picked below by their position in this shape, so reordering it means changing
  // the indexes too. Schema is at 0 and the five strings follow, hence i + 1: module_id is at 1
  // and boundary_id at 5.
  static const json::RecordShape shape{
      "struct BoundaryFile",
      {{"schema"}, {"module_id"}, {"parent"}, {"incarnation"}, {"stage"}, {"boundary_id"}},
      /*array_form=*/true};
  auto f = json::match_record(*tree, shape);
  if (!f) return shape_fault(f.error());
  BoundaryFile out;
  auto schema = get_u32(*(*f)[0], "schema");
  if (!schema) return shape_fault(schema.error());
  out.schema = *schema;
  std::string* strings[] = {&out.module_id, &out.parent, &out.incarnation, &out.stage, &out.boundary_id};
  static constexpr std::string_view names[] = {"module_id", "parent", "incarnation", "stage", "boundary_id"};
  for (std::size_t i = 0; i < 5; ++i) {
    auto s = json::get_string(*(*f)[i + 1], names[i]);
    if (!s) return shape_fault(s.error());
    *strings[i] = std::move(*s);
  }
  return out;
}

std::expected<ActiveBinding, DeploymentError> parse_active_binding(std::string_view bytes) {
  auto tree = read_tree(bytes);
  if (!tree) return std::unexpected(tree.error());
  // Here generation sits between the strings, at position 4. The loop therefore takes only
  // positions 1 to 3, and generation and release_id are read on their own.
  static const json::RecordShape shape{
      "struct ActiveBinding",
      {{"schema"}, {"module_id"}, {"incarnation"}, {"stage"}, {"generation"}, {"release_id"}},
      /*array_form=*/true};
  auto f = json::match_record(*tree, shape);
  if (!f) return shape_fault(f.error());
  ActiveBinding out;
  auto schema = get_u32(*(*f)[0], "schema");
  if (!schema) return shape_fault(schema.error());
  out.schema = *schema;
  std::string* strings[] = {&out.module_id, &out.incarnation, &out.stage};
  static constexpr std::string_view names[] = {"module_id", "incarnation", "stage"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto s = json::get_string(*(*f)[i + 1], names[i]);
    if (!s) return shape_fault(s.error());
    *strings[i] = std::move(*s);
  }
  auto generation = json::get_u64(*(*f)[4], "generation");
  if (!generation) return shape_fault(generation.error());
  out.generation = *generation;
  auto release = json::get_string(*(*f)[5], "release_id");
  if (!release) return shape_fault(release.error());
  out.release_id = std::move(*release);
  return out;
}

// Checks values, where parse_boundary checks only form. The parent passes the same identifier test
// as the module id, so a boundary with an empty parent is refused. The lengths count bytes, not
// characters.
std::expected<void, DeploymentError> validate_boundary_facts(const BoundaryFile& b) {
  bool ok = b.schema == 1 && is_boundary_identifier(b.module_id) && is_boundary_identifier(b.parent) &&
            registry::canonical_uuid(b.incarnation).has_value() && is_boundary_identifier(b.stage) &&
            !b.boundary_id.empty() && b.boundary_id.size() <= 512 && !has_control_character(b.boundary_id);
  if (!ok) return deployment_refusal("invalid local S1 boundary facts");
  return {};
}

std::expected<std::optional<ActiveBinding>, DeploymentError> read_active_binding(const std::filesystem::path& root,
                                                                                 const BoundaryFile& boundary) {
  auto bytes = read_private_file(root / "active.json", kMetadataReadLimit);
  if (!bytes) {
    // Only a missing file means "no active generation". Any other read failure is passed on, so an
    // unreadable record is not mistaken for a root that was never activated.
    if (is_not_found(bytes.error())) return std::nullopt;
    return std::unexpected(bytes.error());
  }
  auto binding = parse_active_binding(*bytes);
  if (!binding) return std::unexpected(binding.error());
  // The incarnation ties the binding to this exact instance: one left by an earlier instance with
  // the same module id and stage is refused. Generation 0, the default of a fresh ActiveBinding,
  // is refused as well, so numbering has to start at 1.
  if (binding->schema != 1 || binding->module_id != boundary.module_id ||
      binding->incarnation != boundary.incarnation || binding->stage != boundary.stage || binding->generation == 0 ||
      !is_digest_text(binding->release_id)) {
    return deployment_refusal("invalid or stale local S1 active binding");
  }
  return std::move(*binding);
}

std::expected<void, DeploymentError> write_active_binding(const std::filesystem::path& root,
                                                          const ActiveBinding& binding) {
  // A random name keeps the temporary file of one attempt from colliding with that of another. It
  // lies in the root itself, so the rename stays within one directory.
  const std::string temporary = ".active." + random_uuid_hex() + ".tmp";
  auto dir = fs::open_directory(root);
  if (!dir) return std::unexpected(DeploymentError::io(dir.error()));
  auto publish = [&]() -> std::expected<void, DeploymentError> {
    if (auto w = write_private_new_file(root / temporary, encode_active_binding(binding)); !w) return w;
    if (auto r = fs::rename_at(*dir, temporary, *dir, "active.json", fs::RenameMode::kReplace); !r) {
      return std::unexpected(DeploymentError::io(r.error()));
    }
    // The rename changes the directory, not the file, so the directory is synced for the new entry
    // to survive a crash.
    if (auto s = fs::sync_directory(*dir); !s) return std::unexpected(DeploymentError::io(s.error()));
    return {};
  };
  auto published = publish();
  // After a successful rename the temporary name is gone and this is a no-op.
  if (!published) (void)fs::remove_file_at(*dir, temporary);
  return published;
}

std::expected<std::optional<std::filesystem::path>, DeploymentError> read_local_boundary(
    const std::filesystem::path& root) {
  auto bytes = read_private_file(root / "boundary.json", kMetadataReadLimit);
  if (!bytes) {
    if (is_not_found(bytes.error())) return std::nullopt;
    return std::unexpected(bytes.error());
  }
  auto boundary = parse_boundary(*bytes);
  if (!boundary) return std::unexpected(boundary.error());
  // Only the schema is checked here, not the full facts; those are tested in verify_local_root.
  if (boundary->schema != 1) return deployment_refusal("invalid local S1 boundary");
  auto binding = read_active_binding(root, *boundary);
  if (!binding) return std::unexpected(binding.error());
  if (!binding->has_value()) return std::nullopt;
  // The release id has passed is_digest_text in read_active_binding before it becomes a path
  // component here.
  return generation_dir(root, (*binding)->release_id);
}

std::filesystem::path generation_dir(const std::filesystem::path& root, std::string_view name) {
  return root / "generations" / std::string(name);
}

// Every failure counts as "not servable": a missing or malformed record, a stale binding, a
// missing file or a directory in its place. A caller that needs the reason has to use
// read_local_boundary.
bool has_servable_generation(const std::filesystem::path& root, std::string_view served) {
  auto active = read_local_boundary(root);
  if (!active || !active->has_value()) return false;
  struct stat st {};
  return ::stat((**active / std::string(served)).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<void, DeploymentError> verify_local_root(const std::filesystem::path& root,
                                                       const BoundaryFile& expected) {
  // The directories are checked before boundary.json is read from them, the root ahead of its two
  // subdirectories.
  for (const auto& dir : {root, root / "generations", root / "runtime"}) {
    if (auto c = check_private_directory(dir); !c) return c;
  }
  auto boundary = read_boundary_file(root);
  if (!boundary) return std::unexpected(boundary.error());
  // Facts come before the comparison, so a malformed record and a well-formed one of another
  // instance give different refusals.
  if (auto facts = validate_boundary_facts(*boundary); !facts) return facts;
  if (*boundary != expected) return deployment_refusal("local S1 root belongs to a different exact boundary");
  return {};
}

std::expected<void, DeploymentError> create_local_root(const std::filesystem::path& root,
                                                       const BoundaryFile& boundary) {
  // The rename needs a parent to work in and a last name to rename to. "/srv/a/" has no filename
  // because of the trailing slash, a bare "a" has no parent path, and "/" has neither a filename
  // nor a parent other than itself.
  if (!root.has_filename() || !root.has_parent_path() || root.parent_path() == root) {
    return deployment_refusal("local S1 root lacks a parent");
  }
  const auto parent = root.parent_path();
  if (auto c = check_private_directory(parent); !c) return c;
  const std::string name = root.filename().native();
  if (name == "." || name == ".." || !text::is_valid_utf8(name))
    return deployment_refusal("local S1 root name is not UTF-8");

  auto parent_dir = fs::open_directory(parent);
  if (!parent_dir) return std::unexpected(DeploymentError::io(parent_dir.error()));
  const std::string staging = "." + name + "." + random_uuid_hex() + ".tmp";
  if (auto made = fs::create_directory_at(*parent_dir, staging, 0777); !made) {
    return std::unexpected(DeploymentError::io(made.error()));
  }
  auto fill = [&]() -> std::expected<void, DeploymentError> {
    auto dir = fs::open_directory_at(*parent_dir, staging);
    if (!dir) return std::unexpected(DeploymentError::io(dir.error()));
    // Sets the mode explicitly, so that the result does not depend on the process umask.
    if (auto m = fs::set_directory_mode(*dir, 0700); !m) return std::unexpected(DeploymentError::io(m.error()));
    if (auto w = fs::write_new_file_at(*dir, "boundary.json", encode_boundary(boundary), 0600); !w) {
      return std::unexpected(DeploymentError::io(w.error()));
    }
    for (std::string_view sub : {"generations", "runtime"}) {
      if (auto d = fs::make_directory_at(*dir, sub, 0700); !d) return std::unexpected(DeploymentError::io(d.error()));
    }
    // Synced before the rename, so the entries are on disk before the root's final name can point
    // to them.
    if (auto s = fs::sync_directory(*dir); !s) return std::unexpected(DeploymentError::io(s.error()));
    // A plain rename: an empty directory at the root path is replaced, any
    // other entry makes it fail, which the caller takes for a concurrent creator.
    if (auto r = fs::rename_at(*parent_dir, staging, *parent_dir, name, fs::RenameMode::kReplace); !r) {
      return std::unexpected(DeploymentError::io(r.error()));
    }
    if (auto s = fs::sync_directory(*parent_dir); !s) return std::unexpected(DeploymentError::io(s.error()));
    return {};
  };
  auto created = fill();
  // One place cleans up after every failing step of fill, whichever files and directories it had
  // already made.
  if (!created) (void)fs::remove_tree_at(*parent_dir, staging);
  return created;
}

PlacementLock::PlacementLock(PlacementLock&& other) noexcept
    : file_(std::move(other.file_)), device_(other.device_), inode_(other.inode_) {}

PlacementLock& PlacementLock::operator=(PlacementLock&& other) noexcept {
  if (this != &other) {
    // Drops the lock held so far first. Otherwise its key would stay in held_locks() and this
    // process could not lock that file again. The self-assignment test keeps a lock from releasing
    // itself here.
    release();
    file_ = std::move(other.file_);
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

PlacementLock::~PlacementLock() { release(); }

void PlacementLock::release() {
  // A default-constructed lock has no file and no key to erase. Device and inode alone say nothing
  // about whether a lock is held; only the file does.
  if (!file_.valid()) return;
  // Closed before it is forgotten, so no second lock of the file can
  // start waiting on this one.
  file_.close();
  std::lock_guard hold(held_locks_mutex());
  held_locks().erase({device_, inode_});
}

std::expected<PlacementLock, DeploymentError> open_placement_lock(const std::filesystem::path& lock_path) {
  // O_NOFOLLOW makes a symbolic link as the last component fail, and O_NONBLOCK keeps the open
  // from stalling on a special file before fstat has seen it. O_CLOEXEC matters for the lock too:
  // a program started with the descriptor inherited would share the flock and keep it alive after
  // this process closes its own.
  int raw = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (raw < 0) return std::unexpected(DeploymentError::io(fs::Error::from_errno(errno)));
  fs::FileFd lock(raw);
  struct stat st {};
  if (::fstat(lock.get(), &st) != 0 || !is_private_file(st)) {
    return deployment_refusal("placement lock is not exact and privately owned");
  }
  // Keyed by device and inode, so two different paths to the same file count as one lock.
  const std::pair<std::uint64_t, std::uint64_t> key{st.st_dev, st.st_ino};
  {
    std::lock_guard hold(held_locks_mutex());
    // The key is entered before the wait, so a second caller is refused even while the first is
    // still waiting for another process. flock belongs to the open file description, so closing
    // this second descriptor leaves the first lock in place.
    if (!held_locks().insert(key).second) return deployment_refusal("placement lock is already held by this process");
  }
  int rc = 0;
  do {
    // A signal can interrupt the wait; EINTR means try again, not failure.
    rc = ::flock(lock.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    std::lock_guard hold(held_locks_mutex());
    // No PlacementLock exists yet to erase the key, so it is taken back by hand; left in, it would
    // block every later attempt in this process.
    held_locks().erase(key);
    return deployment_refusal("placement lock is not exact and privately owned");
  }
  return PlacementLock(std::move(lock), key.first, key.second);
}

std::expected<PlacementGuard, DeploymentError> acquire_placement(const LocalS1Target& target,
                                                                 const PreparedRelease& release) {
  // Locked before verifying, so the facts checked cannot be changed by another writer that
  // respects the lock. If a later check fails, the local lock is destroyed on return and gives the
  // root free again.
  auto lock = open_placement_lock(target.root / "placement.lock");
  if (!lock) return std::unexpected(lock.error());
  if (auto v = verify_local_root(target.root, target.boundary); !v) return std::unexpected(v.error());
  const auto& manifest = release.descriptor.specification.manifest;
  // verify_local_root has just proved target.boundary equal to the record on disk, so comparing
  // the manifest with it ties the release to that record as well.
  if (manifest.identity != target.boundary.module_id || manifest.parent != target.boundary.parent) {
    return deployment_refusal("release differs from the storage-derived boundary");
  }
  return PlacementGuard{target.boundary, std::move(*lock)};
}

}  // namespace kavro::deployment
