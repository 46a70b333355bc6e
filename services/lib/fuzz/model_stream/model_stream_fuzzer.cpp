// The reader of a model provider's streamed reply (server-sent events of
// JSON): what it hands on must not depend on where the connection cut the
// body into chunks (the first two bytes pick one cut), and no failure it
// reports holds the request's credential.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/model_call/model_stream.hpp"
#include "fuzz_input.hpp"
#include "json/writer.hpp"

namespace {

using kavro::fuzz::require;
namespace ai = kavro::ai;

// Both feed_reply_chunk and finish_reply are given this value, so replay can search a failure's
// message for it.
constexpr std::string_view kCredential = "sk-fuzz-credential-Qx7Zr";

// Flattens an item to one tagged string, so two runs compare with plain vector equality. Of a
// failure only the message counts; a difference in its other fields goes unnoticed.
std::string describe(const ai::model_call::ModelStreamItem& item) {
  if (!item) return "fail:" + item.error().message;
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ai::model_call::ModelStreamEvent::Text>) {
          return "text:" + v.text;
        } else if constexpr (std::is_same_v<T, ai::model_call::ModelStreamEvent::ToolCall>) {
          return "tool:" + v.id + ":" + v.name + ":" + kavro::json::write_compact(v.input);
        } else {
          std::string out = "finished:" + std::to_string(static_cast<int>(v.reason));
          // Absent usage adds nothing, which keeps it distinct from reported counts of zero,
          // written ":0/0".
          if (v.usage)
            out += ":" + std::to_string(v.usage->input_tokens) + "/" + std::to_string(v.usage->output_tokens);
          return out;
        }
      },
      item->value);
}

// One ReplyState carries over all chunks, so an event split by a cut can still be completed. The
// first failure stops the feeding and skips finish_reply.
std::vector<std::string> replay(const std::vector<std::string_view>& chunks) {
  auto [tx, rx] = kavro::async::unbounded_channel<ai::model_call::ModelStreamItem>();
  ai::model_call::ReplyState state;
  std::optional<ai::provider::AiError> failed;
  for (const auto chunk : chunks) {
    auto go_on = ai::model_call::feed_reply_chunk(state, chunk, kCredential, tx);
    if (!go_on) {
      failed = go_on.error();
      break;
    }
    // rx lives until this function returns, so a false here cannot come from a dropped receiver.
    require(*go_on, "the reader is there");
  }
  if (!failed) {
    auto done = ai::model_call::finish_reply(state, kCredential, tx);
    if (!done) failed = done.error();
  }
  if (failed) {
    // The failure joins the queue as its last item, so its text and its place after the events are
    // compared too.
    require(failed->message.find(kCredential) == std::string::npos, "a failure never shows the credential");
    (void)tx.send(ai::model_call::ModelStreamItem(std::unexpected(*failed)));
  }
  // The channel is unbounded, so everything could be queued before this first read.
  std::vector<std::string> out;
  while (auto item = rx.try_recv()) out.push_back(describe(*item));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavro::fuzz::FuzzInput input(data, size);
  const std::size_t cut_choice = input.byte() * 256u + input.byte();
  const auto body = input.rest();
  // The cut may fall at either end, leaving one chunk empty. With a 10-byte body and a choice of
  // 25, 25 % 11 gives chunks of 3 and 7 bytes.
  const std::size_t cut = body.empty() ? 0 : cut_choice % (body.size() + 1);
  const auto whole = replay({body});
  const auto split = replay({body.substr(0, cut), body.substr(cut)});
  require(whole == split, "the events do not depend on where the body was cut");
  return 0;
}
