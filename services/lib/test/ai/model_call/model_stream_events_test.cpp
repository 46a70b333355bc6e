/*
 * Feeds reply bytes straight to the stream parser, without a socket, and compares the items that
 * reach the channel as short strings. replay keeps the normal order, feed_reply_chunk for the
 * chunks and then finish_reply, on one ReplyState that carries unfinished events and tool input
 * from chunk to chunk. The tests vary the cuts, break events, exceed the size bounds and drop the
 * reader.
 */
#include <gtest/gtest.h>

#include "ai/model_call/model_stream.hpp"
#include "json/writer.hpp"
#include "stream_transcript.hpp"

namespace kavro::ai::model_call {
namespace {

// Feeds the pieces as chunks, then the end of the body, the way the task
// does; a failure becomes the failure item.
std::vector<std::string> replay(const std::vector<std::string>& chunks, std::string_view key = "sk-key") {
  auto [tx, rx] = async::unbounded_channel<ModelStreamItem>();
  ReplyState state;
  std::optional<ai::provider::AiError> failed;
  for (const auto& chunk : chunks) {
    // The result is either an error or a bool saying whether to go on. The bool can be ignored
    // here because rx outlives the loop.
    auto go_on = feed_reply_chunk(state, chunk, key, tx);
    if (!go_on) {
      failed = go_on.error();
      break;
    }
  }
  // Skipped after a failure, so no finished item can follow the failure item.
  if (!failed) {
    auto done = finish_reply(state, key, tx);
    if (!done) failed = done.error();
  }
  if (failed) (void)tx.send(ModelStreamItem(std::unexpected(*failed)));
  std::vector<std::string> out;
  while (auto item = rx.try_recv()) out.push_back(test::describe_item(*item));
  return out;
}

// The last item holds the stop reason, then input and output tokens. \xc3\xb6 is one character in
// two bytes, so one of the cuts below splits it.
const std::vector<std::string> kWant{"text:Hello", "text: w\xc3\xb6rld", R"(tool:toolu_1:read_file:{"path":"a.md"})",
                                     "finished:tool_use:25/42"};

TEST(ModelStreamEvents, OneTranscriptWholeCutAtEveryByteAndWithCrlf) {
  for (const auto& transcript : {test::kToolTranscript, test::with_crlf(test::kToolTranscript)}) {
    EXPECT_EQ(replay({transcript}), kWant);
    // Going up to size() inclusive makes the first and last rounds pass an empty chunk, which must
    // change nothing.
    for (std::size_t cut = 0; cut <= transcript.size(); ++cut) {
      ASSERT_EQ(replay({transcript.substr(0, cut), transcript.substr(cut)}), kWant) << "cut at " << cut;
    }
    // And one byte at a time.
    std::vector<std::string> bytes;
    for (char c : transcript) bytes.emplace_back(1, c);
    EXPECT_EQ(replay(bytes), kWant);
  }
}

std::string ev(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }

TEST(ModelStreamEvents, Replies) {
  const std::string start1 =
      ev(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"n"}})");
  // json_piece is written as a JSON string, so its quotes are escaped and the event stays valid
  // JSON even when the fragment, such as {"a":, is not.
  const auto piece = [](std::string_view json_piece, int index = 1) {
    std::string out;
    json::CompactWriter w(out);
    w.begin_object();
    w.key("type");
    w.string("content_block_delta");
    w.key("index");
    w.u64(static_cast<std::uint64_t>(index));
    w.key("delta");
    w.begin_object();
    w.key("type");
    w.string("input_json_delta");
    w.key("partial_json");
    w.string(json_piece);
    w.end_object();
    w.end_object();
    return ev(out);
  };
  const std::string stop1 = ev(R"({"type":"content_block_stop","index":1})");
  const std::string unreadable = "fail:The provider returned an unreadable event.";
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> want;
  };
  // A reply that ends without a stop reason counts as end_turn, and finish_reply still delivers a
  // last event with no blank line and a tool block never closed. Tool input is judged once joined:
  // none gives {}, and text that is not JSON is kept under raw. A new content_block_start discards
  // what was collected, so {"old": is gone when {} arrives. Unknown events are skipped, but
  // unreadable data ends the reply.
  const std::vector<Case> cases{
      {"empty body", "", {"finished:end_turn"}},
      {"blank tail", " \n\t", {"finished:end_turn"}},
      {"trailing event without blank line",
       R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}})",
       {"text:x", "finished:end_turn"}},
      {"data without blank, padded, two lines",
       "event: content_block_delta\ndata:{\"type\":\"content_block_delta\",\ndata:   "
       "\"delta\":{\"type\":\"text_delta\",\"text\":\"\"}}  \n\n",
       {"text:", "finished:end_turn"}},
      {"not json", ev("[DONE]"), {unreadable}},
      {"unknown type", ev(R"({"type":"mystery"})") + ev(R"([1,2])"), {"finished:end_turn"}},
      {"block never closed", start1 + piece(R"({"a":1})"), {R"(tool:t1:n:{"a":1})", "finished:end_turn"}},
      {"no input pieces", start1 + stop1, {"tool:t1:n:{}", "finished:end_turn"}},
      {"pieces before their start dropped",
       piece(R"({"b":)") + start1 + piece(R"({"a":2})") + stop1,
       {R"(tool:t1:n:{"a":2})", "finished:end_turn"}},
      {"second start discards",
       start1 + piece(R"({"old":)") + start1 + piece("{}") + stop1,
       {"tool:t1:n:{}", "finished:end_turn"}},
      {"pieces not json", start1 + piece("{\"a\":") + stop1, {R"(tool:t1:n:{"raw":"{\"a\":"})", "finished:end_turn"}},
      {"start without id",
       ev(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"","name":"n"}})") + stop1,
       {"finished:end_turn"}},
      {"only output tokens",
       ev(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":7}})"),
       {"finished:end_turn:0/7"}},
      {"negative and fractional counts ignored",
       ev(R"({"type":"message_start","message":{"usage":{"input_tokens":-1}}})") +
           ev(R"({"type":"message_delta","delta":{},"usage":{"output_tokens":1.5}})"),
       {"finished:end_turn"}},
      {"error event with the key",
       ev(R"({"type":"text"})") +
           ev(R"({"type":"error","error":{"type":"overloaded_error","message":"key sk-key is overloaded"}})"),
       {"fail:key [redacted] is overloaded"}},
      {"error event without message", ev(R"({"type":"error","error":{}})"), {"fail:The provider rejected the reply."}},
      {"event not UTF-8", "data: \xff\n\n", {unreadable}},
      // A fuzzer's find: what came before it in the same piece was lost.
      {"text, then an event not UTF-8, in one piece",
       ev(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})") + "data: \xff\n\n" +
           ev(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"b"}})"),
       {"text:a", unreadable}},
  };
  for (const auto& c : cases) EXPECT_EQ(replay({c.body}), c.want) << c.name;

  // A long input in pieces is joined; the cut keeps 4000 characters.
  std::vector<std::string> long_raw{start1};
  // 50 pieces of 100 make 5000 characters that are not JSON, so they land under raw, cut to 4000.
  for (int i = 0; i < 50; ++i) long_raw.push_back(piece(std::string(100, 'x')));
  long_raw.push_back(stop1);
  auto got = replay(long_raw);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "tool:t1:n:{\"raw\":\"" + std::string(4000, 'x') + "\"}");
}

TEST(ModelStreamEvents, BoundedBuffers) {
  // An event that never ends.
  const std::string big(std::size_t{1} << 20, 'x');
  // No blank line ever completes this event, so the unfinished text keeps growing, to 17 MiB and
  // the 6 bytes of the prefix.
  std::vector<std::string> never_ends{"data: "};
  for (int i = 0; i < 17; ++i) never_ends.push_back(big);
  EXPECT_EQ(replay(never_ends).back(), "fail:The provider returned an unreadable event.");
  EXPECT_EQ(replay(never_ends).size(), 1u);

  // A tool call's input past its bound, in pieces that each fit.
  const std::string start =
      "data: "
      "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"tool_use\",\"id\":\"t\",\"name\":"
      "\"n\"}}\n\n";
  const std::string piece =
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"" +
      big + "\"}}\n\n";
  // Each piece is a complete event, so here it is the joined input that grows. 16 pieces, exactly
  // 16 MiB of input, are accepted; the 17th fails the reply, and the tool call collected so far is
  // not delivered.
  std::vector<std::string> too_long{start};
  for (int i = 0; i < 16; ++i) too_long.push_back(piece);
  auto fits = replay(too_long);
  EXPECT_NE(fits.back(), "fail:The provider returned an unreadable event.");
  too_long.push_back(piece);
  EXPECT_EQ(replay(too_long), (std::vector<std::string>{"fail:The provider returned an unreadable event."}));
}

TEST(ModelStreamEvents, AGoneReaderStopsTheWork) {
  // The receiver is moved into an inner scope and destroyed there, so the sends have no reader.
  // That comes back as a successful result holding false: a signal to stop, not a provider
  // failure.
  auto [tx, rx] = async::unbounded_channel<ModelStreamItem>();
  { auto gone = std::move(rx); }
  ReplyState state;
  auto go_on = feed_reply_chunk(state, test::kToolTranscript, "k", tx);
  ASSERT_TRUE(go_on.has_value());
  EXPECT_FALSE(*go_on);
}

}  // namespace
}  // namespace kavro::ai::model_call
