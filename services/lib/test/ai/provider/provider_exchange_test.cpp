/*
 * Checks the text side of the provider exchange without a network: cutting a streamed body into
 * events, turning a refused reply into an error, and handing out the HTTP client. The framing
 * tests keep a buffer and a searched count between calls; a call takes finished events off the
 * front and leaves the unfinished tail for the next piece. The refusal tests pass the reply body
 * together with the key, because a provider may echo the key in its message.
 */
#include "ai/provider/provider_exchange.hpp"

#include <gtest/gtest.h>

#include "json_text.hpp"

namespace kavro::ai::provider {
namespace {

TEST(AiProviderExchange, EventFramingKeepsTheTailAndDropsBlankEvents) {
  struct Case {
    std::string name, buffer;
    std::vector<std::string> events;
    std::string rest;
  };
  // In the first case the first pair of line feeds ends "data: A", the second pair ends an empty
  // event that is dropped, and "data: B" stays because nothing has ended it yet.
  const std::vector<Case> cases{
      {"one and a half", "data: A\n\n\n\ndata: B", {"data: A"}, "data: B"},
      {"two", "a\n\nb\n\n", {"a", "b"}, ""},
      {"blank events", " \t\r\f\n\n\n\nx\n\n", {"x"}, ""},
      {"vertical tab is not blank", "\v\n\n", {"\v"}, ""},
      {"single line feed", "a\nb\n", {}, "a\nb\n"},
      {"one byte", "\n", {}, "\n"},
  };
  for (const auto& c : cases) {
    std::string buffer = c.buffer;
    std::size_t searched = 0;
    auto got = drain_sse_events(buffer, searched);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.events) << c.name;
    EXPECT_EQ(buffer, c.rest) << c.name;
    // The whole tail counts as searched, even when it ends in a line feed as "a\nb\n" does. A
    // terminator may be completed by the next piece, so the next search has to look back one byte
    // before this count.
    EXPECT_EQ(searched, c.rest.size()) << c.name;
  }
  // A fuzzer's find: the events before an unreadable one were dropped with
  // it when they came in the same piece.
  std::string bad = "ok\n\n\xff\xfe\n\nlater";
  std::size_t searched = 0;
  auto got = drain_sse_events(bad, searched);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::vector<std::string>{"ok"});
  // The same buffer and count go in again. The unreadable event was left in the buffer by the
  // first call; this call reports it and also takes it off, so "later" remains and the stream can
  // go on.
  got = drain_sse_events(bad, searched);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), (AiError{"The provider returned an unreadable event.", AiErrorKind::Provider}));
  EXPECT_EQ(bad, "later");
}

// Pieces of every size, the search carried from one to the next: the same
// events as the whole text, terminators split across two pieces included,
// and what stays is known to hold no terminator.
TEST(AiProviderExchange, EventsFedPieceByPieceAreSearchedOnce) {
  // The run of four line feeds adds a blank event that must vanish however it is cut, and the 300
  // characters keep one event open over many pieces, at least 23 of them at size 13.
  const std::string text = "data: one\n\ndata: " + std::string(300, 'x') + "\n\n\n\ndata: three\n\nrest";
  const std::vector<std::string> want{"data: one", "data: " + std::string(300, 'x'), "data: three"};
  for (std::size_t size = 1; size <= 13; ++size) {
    SCOPED_TRACE(size);
    std::string buffer;
    std::size_t searched = 0;
    std::vector<std::string> events;
    for (std::size_t at = 0; at < text.size(); at += size) {
      buffer += text.substr(at, size);
      auto got = drain_sse_events(buffer, searched);
      ASSERT_TRUE(got.has_value());
      events.insert(events.end(), got->begin(), got->end());
      EXPECT_EQ(searched, buffer.size());
    }
    EXPECT_EQ(events, want);
    EXPECT_EQ(buffer, "rest");
  }
  // A searched count past the buffer (a caller's slip) searches it all.
  std::string short_buffer = "a\n\n";
  // 99 lies far beyond the three bytes held, so it must not be used as an offset into the buffer.
  std::size_t stale = 99;
  auto got = drain_sse_events(short_buffer, stale);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{"a"}));
}

TEST(AiProviderExchange, RejectionTextsNeverCarryTheKey) {
  const std::string key = "sk-secret-123";
  struct Case {
    std::string name, body, want;
  };
  // The key is replaced at both places it occurs. Blanks around a message are kept, but a message
  // of blanks alone counts as none.
  const std::vector<Case> cases{
      {"quoted key", R"j({"error":{"message":"bad key sk-secret-123 (sk-secret-123)"}})j",
       "bad key [redacted] ([redacted])"},
      {"not json", "<html>sk-secret-123</html>", "The provider rejected the reply."},
      {"blank message", R"({"error":{"message":"  "}})", "The provider rejected the reply."},
      {"message not a string", R"({"error":{"message":5}})", "The provider rejected the reply."},
      // The provider's own words, though they read as the stand-in text.
      {"own message like the stand-in", R"({"error":{"message":"The provider rejected the reply."}})",
       "The provider rejected the reply."},
      {"untrimmed", R"({"error":{"message":" spaced "}})", " spaced "},
      {"long", R"({"error":{"message":")" + std::string(300, 'x') + "\"}}", std::string(240, 'x')},
      {"long multibyte",
       R"({"error":{"message":")" + std::string(150, 'a') +
           [] {
             std::string s;
             for (int i = 0; i < 150; ++i) s += "\xc3\xa9";
             return s;
           }() +
           "\"}}",
       std::string(150, 'a') +
           [] {
             // 150 one-byte and 90 two-byte characters make 240 characters in 330 bytes: the limit
             // counts characters, so the cut does not fall inside one.
             std::string s;
             for (int i = 0; i < 90; ++i) s += "\xc3\xa9";
             return s;
           }()},
  };
  for (const auto& c : cases) {
    const AiError e = provider_rejection_error(c.body, key);
    EXPECT_EQ(e.kind, AiErrorKind::Provider);
    EXPECT_EQ(e.message, c.want) << c.name;
    // Only a refusal with no message of its own is known as one, whatever
    // its text: a model stream reports that as an answer without events.
    const bool own =
        c.body.find(R"("message":")") != std::string::npos && c.body.find(R"("message":"  ")") == std::string::npos;
    EXPECT_EQ(e.cause, own ? AiCause::kProviderMessage : AiCause::kNoProviderMessage) << c.name;
  }
  EXPECT_EQ(redact_credential("abc", ""), "abc");
}

TEST(AiProviderExchange, GeminiErrors) {
  struct Case {
    std::string body, want;
  };
  const std::string auth = "Gemini authentication was rejected for the tested model.";
  const std::string key = "AIzaEchoedKeyQwRtYpLkJhGfDs";
  // The two authentication statuses win over any message. Otherwise a message is quoted, trimmed
  // here unlike above, and a body without one falls back to the authentication text, even with
  // INVALID_ARGUMENT.
  const std::vector<Case> cases{
      {R"({"error":{"message":" quota ","status":"RESOURCE_EXHAUSTED"}})", "Gemini rejected the request: quota"},
      {R"({"error":{"message":"no","status":"PERMISSION_DENIED"}})", auth},
      {R"({"error":{"message":"no","status":"UNAUTHENTICATED"}})", auth},
      {R"({"error":{"status":"INVALID_ARGUMENT"}})", auth},
      {R"([])", auth},
      {R"({"error":{"message":"API key AIzaEchoedKeyQwRtYpLkJhGfDs not valid; AIzaEchoedKeyQwRtYpLkJhGfDs",)"
       R"("status":"INVALID_ARGUMENT"}})",
       "Gemini rejected the request: API key [redacted] not valid; [redacted]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gemini_error_from_response(kavro::test::json_value(c.body), key).message, c.want) << c.body;
  }
}

TEST(AiProviderExchange, SharedClientIsOneHandle) {
  auto a = shared_ai_http_client();
  auto b = shared_ai_http_client();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
}

}  // namespace
}  // namespace kavro::ai::provider
