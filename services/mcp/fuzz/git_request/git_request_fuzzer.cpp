// The hosted git back end's reading of an upload-pack request before git
// sees it, and of git's own answers the checks rest on. Every want read is
// an object id in lower case; the pkt-lines never read past the body; the
// object count only grows as lines are added (it saturates, never wraps, so
// a huge count cannot pass the bound); a body without a content encoding
// passes through unchanged, and an unknown encoding is refused.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_input.hpp"
#include "hosted_git_backend/upload_checks.hpp"

namespace {

using kavro::fuzz::require;
namespace hg = kavro::hosted_git_backend;

bool lower_hex_id(std::string_view id) {
  if (id.size() != 40 && id.size() != 64) return false;
  for (const char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavro::fuzz::FuzzInput input(data, size);
  const std::uint8_t choice = input.byte();
  const auto text = input.rest();

  const auto wants = hg::read_want_ids(text);
  if (wants) {
    // A want line is at least "0032want " and an id.
    require(wants->size() * 49 <= text.size(), "each want comes from its own line of the body");
    for (const auto& id : *wants) require(lower_hex_id(id), "a want is an object id in lower case");
  } else {
    require(wants.error().kind == hg::UploadRefusal::Kind::kWantNotAdvertised, "an unreadable body is a bad want");
  }

  for (const auto& id : hg::advertised_ids(text)) require(lower_hex_id(id), "an advertised id is an object id");

  if (const auto count = hg::counted_objects(text)) {
    const std::string more = std::string(text) + "\ncount: " + std::to_string(choice);
    const auto larger = hg::counted_objects(more);
    require(larger.has_value() && *larger >= *count, "the object count never wraps");
  }

  if (text.size() <= hg::kRequestLimit) {
    const auto plain = hg::decode_upload_body(std::string(text), std::nullopt);
    require(plain.has_value() && *plain == text, "a body without encoding passes unchanged");
    const auto unknown = hg::decode_upload_body(std::string(text), std::string("br"));
    require(!unknown.has_value() && !unknown.error().too_large, "an unknown encoding is refused");
  }
  return 0;
}
