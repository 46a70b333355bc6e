#pragma once
// The recorded source of a converted text: which file, which bytes, and the
// file-system identity of the file and of every directory on its path. A
// converted text is shown only while a fresh capture of its file equals the
// source recorded when it was made.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace kavro::conversion {

// The identity of one file or directory as the file system reports it; an
// entry replaced, renamed into or written to shows a different one.
struct ConversionGeneration {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t ctime = 0;
  std::int64_t ctime_ns = 0;
  std::int64_t mtime = 0;
  std::int64_t mtime_ns = 0;

  bool operator==(const ConversionGeneration&) const = default;
};

struct ConversionSource {
  std::string path;    // the relative repository path, as it was given
  std::string sha256;  // 64 lower-case hex digits of the bytes read
  std::uint64_t size = 0;
  ConversionGeneration generation;              // the file
  std::vector<ConversionGeneration> ancestors;  // the root first, ending with the file's parent
};

[[nodiscard]] ConversionGeneration generation_of(const struct stat& status);

// Path, digest, size, generation and ancestors, compared in that order.
[[nodiscard]] bool same_conversion_source(const ConversionSource& a, const ConversionSource& b);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string source_sha256_text(std::string_view bytes);

// The record as the watcher stores it: an object with the members by name
// (every one required, others ignored, none given twice), or an array of the
// members in declaration order; the same for each generation. `dev`, `ino`
// and `size` are unsigned 64-bit integers, the times signed 64-bit integers.
// The error names the member that is missing, repeated or of the wrong kind.
[[nodiscard]] std::expected<ConversionSource, std::string> decode_conversion_source(const json::Value& value);

// The object form, members in declaration order.
[[nodiscard]] json::Value conversion_source_json(const ConversionSource& source);

}  // namespace kavro::conversion
