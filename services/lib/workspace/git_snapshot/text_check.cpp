#include "git_snapshot/text_check.hpp"

#include <algorithm>

#include "text/utf8.hpp"

namespace kavro::git_snapshot {
namespace {

enum class Scan { kValid, kUnfinished, kInvalid };

// Scans `bytes`: the characters counted and where a trailing unfinished
// character starts (kUnfinished), or kInvalid for any other fault.
Scan scan(std::string_view bytes, std::uint64_t& chars, std::size_t& tail) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    if (!text::next_code_point(bytes, pos)) {
      // Stopped by the end of the bytes inside a character whose bytes so
      // far are right: its rest may come with the next chunk.
      const std::size_t length = text::utf8_sequence_length(static_cast<unsigned char>(bytes[start]));
      if (pos == bytes.size() && length > bytes.size() - start) {
        tail = start;
        return Scan::kUnfinished;
      }
      return Scan::kInvalid;
    }
    ++chars;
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
        std::min(text::utf8_sequence_length(static_cast<unsigned char>(held_[0])) - held_.size(), chunk.size());
    held_.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
    switch (scan(held_, counted, tail)) {
      case Scan::kValid:
        held_.clear();
        break;
      case Scan::kUnfinished:
        return;
      case Scan::kInvalid:
        text_ = false;
        return;
    }
    chars_ += counted;
    counted = 0;
  }
  switch (scan(chunk, counted, tail)) {
    case Scan::kValid:
      chars_ += counted;
      return;
    case Scan::kUnfinished:
      chars_ += counted;
      held_ = std::string(chunk.substr(tail));
      return;
    case Scan::kInvalid:
      text_ = false;
      return;
  }
}

std::optional<std::uint64_t> TextCheck::finish() const {
  if (!text_ || !held_.empty()) return std::nullopt;
  return chars_;
}

}  // namespace kavro::git_snapshot
