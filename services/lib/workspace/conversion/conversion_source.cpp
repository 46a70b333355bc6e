/*
 * Turns the recorded identity of a conversion source into JSON and back, builds that identity from
 * file status, and compares two of them. Decoding first lines up a record's members by index,
 * whether they came as an object or a list, and then checks each value's type. Writing uses the
 * same member names in the same order, so what is written can be decoded again. Errors are plain
 * texts, prefixed on the way out with the nested record they came from.
 */
#include "conversion/conversion_source.hpp"

#include <array>
#include <span>

#include <fmt/format.h>

#include "crypto/sha256.hpp"

namespace kavro::conversion {
namespace {

// The positions matter: decode_conversion_source reads the members by these indexes, and the list
// form follows the same order.
constexpr std::array<std::string_view, 5> kSourceMembers = {"path", "sha256", "size", "generation", "ancestors"};
// The two unsigned members come first and the four signed ones after them; decode_generation
// relies on that split.
constexpr std::array<std::string_view, 6> kGenerationMembers = {"dev", "ino", "ctime", "ctime_ns", "mtime", "mtime_ns"};

// The members of a record in declaration order, from either form. Members
// not named are skipped so a later writer may add some.
std::expected<std::vector<const json::Value*>, std::string> record_members(const json::Value& value,
                                                                           std::span<const std::string_view> names,
                                                                           std::string_view expecting) {
  // These point into `value`, which must outlive the result. A null pointer means "not seen yet",
  // so a member holding JSON null still counts as present and fails later on its type.
  std::vector<const json::Value*> out(names.size(), nullptr);
  if (value.is_array()) {
    // A list has no names to skip by, so its length must match exactly: a generation of seven
    // values is refused, whereas an object with a seventh, unknown member is accepted.
    if (value.items().size() != names.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected {} with {} elements", value.items().size(),
                                         expecting, names.size()));
    }
    for (std::size_t i = 0; i < names.size(); ++i) out[i] = &value.items()[i];
    return out;
  }
  if (!value.is_object()) {
    return std::unexpected(fmt::format("invalid type: {}, expected {}", json::kind_name(value.kind()), expecting));
  }
  for (const auto& member : value.members()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] != member.name) continue;
      if (out[i] != nullptr) return std::unexpected(fmt::format("duplicate field `{}`", member.name));
      out[i] = &member.value;
    }
  }
  // Goes by declaration order, so the first absent name is reported however the object was
  // arranged.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (out[i] == nullptr) return std::unexpected(fmt::format("missing field `{}`", names[i]));
  }
  return out;
}

std::expected<std::uint64_t, std::string> unsigned_member(const json::Value& value, std::string_view name) {
  auto n = value.as_u64();
  if (!n) return std::unexpected(fmt::format("`{}` must be an unsigned 64-bit integer", name));
  return *n;
}

std::expected<std::int64_t, std::string> signed_member(const json::Value& value, std::string_view name) {
  auto n = value.as_i64();
  if (!n) return std::unexpected(fmt::format("`{}` must be a signed 64-bit integer", name));
  return *n;
}

std::expected<ConversionGeneration, std::string> decode_generation(const json::Value& value) {
  auto members = record_members(value, kGenerationMembers, "struct ConversionGeneration");
  if (!members) return std::unexpected(std::move(members.error()));
  const auto& m = *members;
  ConversionGeneration g;
  // Both tables follow kGenerationMembers, so an index picks the target and the name for the error
  // alike.
  std::uint64_t* unsigned_fields[] = {&g.dev, &g.ino};
  std::int64_t* signed_fields[] = {&g.ctime, &g.ctime_ns, &g.mtime, &g.mtime_ns};
  for (std::size_t i = 0; i < 2; ++i) {
    auto n = unsigned_member(*m[i], kGenerationMembers[i]);
    if (!n) return std::unexpected(std::move(n.error()));
    *unsigned_fields[i] = *n;
  }
  for (std::size_t i = 0; i < 4; ++i) {
    // The offset skips `dev` and `ino`: i = 0 reads `ctime` at index 2 and i = 3 reads `mtime_ns`
    // at index 5.
    auto n = signed_member(*m[i + 2], kGenerationMembers[i + 2]);
    if (!n) return std::unexpected(std::move(n.error()));
    *signed_fields[i] = *n;
  }
  return g;
}

// Passed as decimal text, so a value such as 18446744073709551615 is not rounded through a
// floating-point number.
json::Value unsigned_json(std::uint64_t n) { return json::Value::number(std::to_string(n)); }
json::Value signed_json(std::int64_t n) { return json::Value::number(std::to_string(n)); }

json::Value generation_json(const ConversionGeneration& g) {
  std::vector<json::Member> members;
  members.push_back({"dev", unsigned_json(g.dev), {}});
  members.push_back({"ino", unsigned_json(g.ino), {}});
  members.push_back({"ctime", signed_json(g.ctime), {}});
  members.push_back({"ctime_ns", signed_json(g.ctime_ns), {}});
  members.push_back({"mtime", signed_json(g.mtime), {}});
  members.push_back({"mtime_ns", signed_json(g.mtime_ns), {}});
  return json::Value::object(std::move(members));
}

}  // namespace

// Seconds and nanoseconds are kept apart, so two changes within one second can still differ. The
// file size is not included; ConversionSource carries it separately.
ConversionGeneration generation_of(const struct stat& status) {
  return ConversionGeneration{
      .dev = static_cast<std::uint64_t>(status.st_dev),
      .ino = static_cast<std::uint64_t>(status.st_ino),
      .ctime = static_cast<std::int64_t>(status.st_ctim.tv_sec),
      .ctime_ns = static_cast<std::int64_t>(status.st_ctim.tv_nsec),
      .mtime = static_cast<std::int64_t>(status.st_mtim.tv_sec),
      .mtime_ns = static_cast<std::int64_t>(status.st_mtim.tv_nsec),
  };
}

// Equal bytes are not enough. Adding an entry to a directory on the path moves that directory's
// times, so the source then counts as different although its hash and size still agree.
bool same_conversion_source(const ConversionSource& a, const ConversionSource& b) {
  return a.path == b.path && a.sha256 == b.sha256 && a.size == b.size && a.generation == b.generation &&
         a.ancestors == b.ancestors;
}

std::string source_sha256_text(std::string_view bytes) { return crypto::sha256_hex(bytes); }

std::expected<ConversionSource, std::string> decode_conversion_source(const json::Value& value) {
  auto members = record_members(value, kSourceMembers, "struct ConversionSource");
  if (!members) return std::unexpected(std::move(members.error()));
  const auto& m = *members;
  ConversionSource source;
  if (!m[0]->is_string()) return std::unexpected("`path` must be a string");
  source.path = m[0]->as_string();
  if (!m[1]->is_string()) return std::unexpected("`sha256` must be a string");
  source.sha256 = m[1]->as_string();
  auto size = unsigned_member(*m[2], "size");
  if (!size) return std::unexpected(std::move(size.error()));
  source.size = *size;
  auto generation = decode_generation(*m[3]);
  // The prefix places a nested error, as in "generation: `ino` must be an unsigned 64-bit
  // integer".
  if (!generation) return std::unexpected("generation: " + generation.error());
  source.generation = *generation;
  if (!m[4]->is_array()) return std::unexpected("`ancestors` must be an array");
  // The order is kept, since the comparison of two sources goes element by element from the root
  // down. The index appears in the error, as in "ancestors[2]: missing field `dev`".
  for (std::size_t i = 0; i < m[4]->items().size(); ++i) {
    auto ancestor = decode_generation(m[4]->items()[i]);
    if (!ancestor) return std::unexpected(fmt::format("ancestors[{}]: {}", i, ancestor.error()));
    source.ancestors.push_back(*ancestor);
  }
  return source;
}

// The names here must match kSourceMembers: the decoder skips a misspelt one as unknown and then
// reports the expected one as missing.
json::Value conversion_source_json(const ConversionSource& source) {
  std::vector<json::Value> ancestors;
  ancestors.reserve(source.ancestors.size());
  for (const auto& a : source.ancestors) ancestors.push_back(generation_json(a));
  std::vector<json::Member> members;
  members.push_back({"path", json::Value::string(source.path), {}});
  members.push_back({"sha256", json::Value::string(source.sha256), {}});
  members.push_back({"size", unsigned_json(source.size), {}});
  members.push_back({"generation", generation_json(source.generation), {}});
  members.push_back({"ancestors", json::Value::array(std::move(ancestors)), {}});
  return json::Value::object(std::move(members));
}

}  // namespace kavro::conversion
