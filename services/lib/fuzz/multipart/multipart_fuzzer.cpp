// The multipart/form-data reader: the first input line is the request's
// content type, the rest the body, fed once whole and once in pieces of a
// size the first byte picks. The parts, their headers and their bytes, and
// the failure if any, must not depend on how the body arrived; a part's
// bytes never outgrow the body, and no data event is empty.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "http/multipart_reader.hpp"

namespace {

using kavro::fuzz::require;
using kavro::http::MultipartParser;
using Kind = MultipartParser::Event::Kind;

// The events in a form that does not depend on the piece sizes: a part's
// data events joined into one.
struct Outcome {
  std::vector<std::string> events;
  std::string failure;
  bool ended = false;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Takes events until the parser needs input; false once it has ended or failed.
bool drain(MultipartParser& parser, Outcome& out, std::size_t body_size) {
  while (true) {
    auto event = parser.next();
    if (!event) {
      out.failure = event.error();
      return false;
    }
    switch (event->kind) {
      case Kind::kNeedInput:
        return true;
      case Kind::kPart:
        out.events.push_back("part:" + event->part.name + "|" + event->part.file_name.value_or("<none>") + "|" +
                             event->part.content_type);
        out.events.emplace_back("data:");
        break;
      case Kind::kData:
        require(!event->data.empty(), "a data event carries bytes");
        require(!out.events.empty() && out.events.back().starts_with("data:"), "data belongs to a part");
        out.events.back() += event->data;
        require(out.events.back().size() <= body_size + 5, "a part's bytes come from the body");
        break;
      case Kind::kPartEnd:
        out.events.emplace_back("end");
        break;
      case Kind::kEnd:
        out.ended = true;
        return false;
    }
  }
}

Outcome read(const std::string& boundary, std::string_view body, std::size_t piece) {
  MultipartParser parser(boundary);
  Outcome out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    parser.feed(body.substr(at, piece));
    if (!drain(parser, out, body.size())) return out;
  }
  parser.finish();
  require(!drain(parser, out, body.size()), "a finished body ends or fails");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavro::fuzz::FuzzInput input(data, size);
  const std::size_t piece = 1 + input.byte() % 64;
  const auto content_type = input.until('\n');
  const auto boundary = kavro::http::multipart_boundary(content_type);
  if (boundary) require(!boundary->empty() && boundary->size() <= 70, "a boundary has 1 to 70 characters");
  const std::string used = boundary.value_or("fuzzboundary");
  const auto body = input.rest();
  const Outcome whole = read(used, body, body.size() + 1);
  const Outcome pieces = read(used, body, piece);
  require(whole == pieces, "the parts do not depend on how the body arrived");
  return 0;
}
