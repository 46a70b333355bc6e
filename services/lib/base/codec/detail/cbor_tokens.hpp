#pragma once
// The item heads of a CBOR byte string, read one token at a time. Shared by
// the JSON decoder and the generic value decoder: libcbor 0.8's decoders
// (streaming and tree) refuse tags 6 to 20 as reserved, and tag 6 is how the
// server writes NONE.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kavro::codec::detail {

struct CborToken {
  enum Type {
    kUint,
    kNegint,
    kBytes,
    kBytesIndef,
    kText,
    kTextIndef,
    kArray,
    kArrayIndef,
    kMap,
    kMapIndef,
    kTag,
    kFloat,
    kNull,
    kUndefined,
    kBool,
    kBreak
  } type = kNull;
  std::uint64_t value = 0;  // integers, lengths, tags
  const unsigned char* data = nullptr;
  double number = 0;
  bool flag = false;
};

class CborTokens {
 public:
  explicit CborTokens(std::string_view bytes) : bytes_(bytes) {}

  // The next head (with its payload for definite strings); "truncated CBOR
  // at byte N" or "malformed CBOR at byte N" otherwise.
  [[nodiscard]] std::expected<CborToken, std::string> next();

  [[nodiscard]] bool done() const { return pos_ == bytes_.size(); }
  [[nodiscard]] std::size_t pos() const { return pos_; }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

}  // namespace kavro::codec::detail
