/*
 * Computes a fingerprint of a directory listing and carries paths over from one prefix to another.
 * The digest hashes a domain string, then the directories in map order, then the files in vector
 * order, each as a tagged record of path and status fields. Order and byte layout are part of the
 * result: nothing here sorts the files, so they must arrive sorted, and changing a field or its
 * width changes the revision of an untouched folder.
 */
#include "repo/dir_inventory.hpp"

#include <array>
#include <cstdint>

#include "crypto/sha256_stream.hpp"

namespace kavro::repo {
namespace {

// Versioned so a later change of what is hashed can never collide with a
// revision someone confirmed under this scheme.
constexpr std::string_view kDomain{"kavro-directory-inventory-v1\0", 29};

// Shifting writes the lowest byte first whatever the host's byte order: 258 becomes 02 01 and six
// zero bytes.
void feed_u64_le(crypto::Sha256Stream& sha, std::uint64_t v) {
  std::array<char, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  sha.update(std::string_view(bytes.data(), bytes.size()));
}

// A 128-bit little-endian two's-complement number: the low half, then the
// high half filled with the sign (signed) or zero (unsigned).
void feed_i128(crypto::Sha256Stream& sha, std::int64_t v) {
  feed_u64_le(sha, static_cast<std::uint64_t>(v));
  // For -1 both halves are all ones, sixteen FF bytes in total; for 1 the high half is eight zero
  // bytes.
  feed_u64_le(sha, v < 0 ? ~std::uint64_t{0} : 0);
}

void feed_u128(crypto::Sha256Stream& sha, std::uint64_t v) {
  feed_u64_le(sha, v);
  feed_u64_le(sha, 0);
}

void feed_entry(crypto::Sha256Stream& sha, char tag, const InventoryEntry& entry) {
  sha.update(std::string_view(&tag, 1));
  // The length comes before the path so that the border between the path and the status bytes is
  // fixed, and two different entries cannot run together into the same input.
  feed_u64_le(sha, entry.path.size());
  sha.update(entry.path);
  const struct stat& st = entry.status;
  feed_u128(sha, static_cast<std::uint64_t>(st.st_dev));
  feed_u128(sha, static_cast<std::uint64_t>(st.st_ino));
  feed_u128(sha, static_cast<std::uint32_t>(st.st_mode));
  feed_i128(sha, static_cast<std::int64_t>(st.st_size));
  feed_i128(sha, static_cast<std::int64_t>(st.st_mtim.tv_sec));
  feed_u128(sha, static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
  feed_i128(sha, static_cast<std::int64_t>(st.st_ctim.tv_sec));
  feed_u128(sha, static_cast<std::uint64_t>(st.st_ctim.tv_nsec));
}

}  // namespace

std::string directory_inventory_digest(const DirectoryInventory& inventory) {
  crypto::Sha256Stream sha;
  sha.update(kDomain);
  for (const auto& [path, entry] : inventory.directories) feed_entry(sha, 'd', entry);
  for (const auto& entry : inventory.files) feed_entry(sha, 'f', entry);
  return crypto::hex_lower(sha.finish());
}

std::string inventory_entry_path(const DirectoryInventory& inventory, std::string_view path,
                                 std::string_view new_prefix) {
  std::string out(new_prefix);
  // For the operand itself nothing is appended and the new prefix is the result. With operand
  // "docs/a" the cut is at 6, so "docs/a/x.md" contributes "/x.md", slash included. Only lengths
  // are compared, so the path must really be the operand or lie below it.
  if (path.size() > inventory.path.size()) out.append(path.substr(inventory.path.size()));
  return out;
}

// The change time catches an edit that keeps the size and sets the modification time back, since
// ordinary calls for setting file times cannot choose it.
bool stat_identity_equal(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace kavro::repo
