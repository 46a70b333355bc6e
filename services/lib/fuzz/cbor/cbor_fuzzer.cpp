// The CBOR codecs of the database's wire: the JSON reader (cbor_decode_json)
// and the value reader a relay inspects messages with (cbor_decode_value).
// What either reads, its writer writes in a form that reads back to the same
// value, and writing that again gives the same bytes (the canonical form is
// a fixed point). The first byte picks the value reader's depth bound.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/cbor.hpp"
#include "codec/cbor_value.hpp"
#include "fuzz_input.hpp"
#include "json/writer.hpp"

namespace {

using kavro::fuzz::require;

void json_round_trip(std::string_view bytes) {
  const auto value = kavro::codec::cbor_decode_json(bytes);
  if (!value) {
    require(!value.error().empty(), "a refusal says why");
    return;
  }
  const auto encoded = kavro::codec::cbor_encode_json(*value);
  require(encoded.has_value(), "what the reader accepts, the writer writes");
  const auto again = kavro::codec::cbor_decode_json(*encoded);
  require(again.has_value(), "the writer's bytes read back");
  // The writer sorts members; the order of an object's members carries nothing.
  require(kavro::json::write_sorted(*again) == kavro::json::write_sorted(*value), "the value survives the trip");
  const auto twice = kavro::codec::cbor_encode_json(*again);
  require(twice.has_value() && *twice == *encoded, "the canonical form is a fixed point");
}

void value_round_trip(std::string_view bytes, int depth) {
  const auto value = kavro::codec::cbor_decode_value(bytes, depth);
  if (!value) {
    require(!value.error().empty(), "a refusal says why");
    return;
  }
  const std::string encoded = kavro::codec::cbor_encode_value(*value);
  const auto again = kavro::codec::cbor_decode_value(encoded, depth);
  require(again.has_value(), "the writer's bytes read back within the same depth");
  require(kavro::codec::cbor_encode_value(*again) == encoded, "the value survives the trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavro::fuzz::FuzzInput input(data, size);
  const int depth = 1 + input.byte() % 64;
  json_round_trip(input.rest());
  value_round_trip(input.rest(), depth);
  value_round_trip(input.rest(), 256);
  return 0;
}
