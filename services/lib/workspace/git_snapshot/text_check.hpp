#pragma once
// Whether content fed in chunks is UTF-8 text, and how many characters it
// holds, without keeping the content: a character cut by a chunk boundary is
// held back (at most three bytes) and joined to the next chunk.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::git_snapshot {

class TextCheck {
 public:
  void feed(std::string_view chunk);
  // The character count when everything fed was valid UTF-8 and no
  // character was left unfinished; nothing otherwise.
  [[nodiscard]] std::optional<std::uint64_t> finish() const;

 private:
  bool text_ = true;
  std::uint64_t chars_ = 0;
  std::string held_;
};

}  // namespace kavro::git_snapshot
