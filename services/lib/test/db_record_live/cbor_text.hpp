#pragma once
// A CBOR text value, the piece the record-live tests build requests and
// answers from most.

#include <string>
#include <utility>

#include "codec/cbor_value.hpp"

namespace kavro::test {

inline codec::CborValue cbor_text(std::string s) { return codec::CborValue::text(std::move(s)); }

}  // namespace kavro::test
