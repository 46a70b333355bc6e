#include "git_snapshot/text_check.hpp"

#include <algorithm>

namespace kavro::git_snapshot {
namespace {

enum class Scan { kValid, kUnfinished, kInvalid };

// The bytes a character starting with `lead` takes, 0 for a byte that
// cannot start one.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `second` may follow `lead` (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool second_byte_fits(unsigned char lead, unsigned char second) {
  switch (lead) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return second >= 0x80 && second <= 0xBF;
  }
}

// Scans `bytes`: the characters counted and where a trailing unfinished
// character starts (kUnfinished), or kInvalid for any other fault.
Scan scan(std::string_view bytes, std::uint64_t& chars, std::size_t& tail) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const std::size_t n = sequence_length(lead);
    if (n == 0) return Scan::kInvalid;
    for (std::size_t k = 1; k < n; ++k) {
      if (i + k >= bytes.size()) {
        tail = i;
        return Scan::kUnfinished;
      }
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      if (k == 1 ? !second_byte_fits(lead, b) : (b & 0xC0) != 0x80) return Scan::kInvalid;
    }
    ++chars;
    i += n;
  }
  return Scan::kValid;
}

}  // namespace

void TextCheck::feed(std::string_view chunk) {
  if (!text_) return;
  std::uint64_t counted = 0;
  std::size_t tail = 0;
  if (!held_.empty()) {
    // Complete the held character from the head of the chunk first, so the
    // chunk itself is never copied.
    const std::size_t take =
        std::min(sequence_length(static_cast<unsigned char>(held_[0])) - held_.size(), chunk.size());
    held_.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
    switch (scan(held_, counted, tail)) {
      case Scan::kValid: held_.clear(); break;
      case Scan::kUnfinished: return;
      case Scan::kInvalid: text_ = false; return;
    }
    chars_ += counted;
    counted = 0;
  }
  switch (scan(chunk, counted, tail)) {
    case Scan::kValid: chars_ += counted; return;
    case Scan::kUnfinished:
      chars_ += counted;
      held_ = std::string(chunk.substr(tail));
      return;
    case Scan::kInvalid: text_ = false; return;
  }
}

std::optional<std::uint64_t> TextCheck::finish() const {
  if (!text_ || !held_.empty()) return std::nullopt;
  return chars_;
}

}  // namespace kavro::git_snapshot
