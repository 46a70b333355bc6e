#include "file_tools/listing_cursor.hpp"

#include <algorithm>

#include "crypto/random_bytes.hpp"
#include "sealing/envelope.hpp"
#include "sealing/sealing_key.hpp"

namespace kavro::file_tools {
namespace {

// Also the envelope's associated data, so no other sealed value opens here.
constexpr std::string_view kCursorPrefix = "lc1.";

const sealing::SealingKey& cursor_key() {
  static const sealing::SealingKey key = [] {
    sealing::SealingKey made;
    const std::string bytes = crypto::random_bytes(made.bytes.size());
    std::copy(bytes.begin(), bytes.end(), made.bytes.begin());
    return made;
  }();
  return key;
}

// The listed path cannot hold a NUL (the path rules refuse it), so the
// first NUL separates the two parts.
std::string cursor_plaintext(std::string_view listed_path, std::string_view walked) {
  std::string text;
  text.reserve(listed_path.size() + 1 + walked.size());
  text.append(listed_path);
  text.push_back('\0');
  text.append(walked);
  return text;
}

}  // namespace

std::string seal_listing_cursor(std::string_view listed_path, std::string_view last_walked_path) {
  return sealing::seal_envelope(cursor_key(), kCursorPrefix, cursor_plaintext(listed_path, last_walked_path));
}

std::optional<std::string> open_listing_cursor(std::string_view listed_path, std::string_view cursor) {
  auto opened = sealing::open_envelope(cursor_key(), kCursorPrefix, cursor);
  if (!opened) return std::nullopt;
  const auto separator = opened->find('\0');
  if (separator == std::string::npos) return std::nullopt;
  if (std::string_view(*opened).substr(0, separator) != listed_path) return std::nullopt;
  return opened->substr(separator + 1);
}

}  // namespace kavro::file_tools
