#pragma once
// A running SHA-256 over bytes fed in pieces, for writers that hash what they
// stream to disk. The same digest as sha256() of the concatenated pieces.

#include <memory>
#include <string_view>

#include "crypto/sha256.hpp"

namespace kavro::crypto {

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;

  void update(std::string_view bytes);
  // The digest of everything fed so far; the stream is then spent (a later
  // update or finish starts from nothing again).
  [[nodiscard]] Sha256Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro::crypto
