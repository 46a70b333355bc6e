// The conversion dispatch: media types and signatures, the size and time
// bounds, and each route: the local PDF text tool and the local OCR (real
// bubblewrap, poppler, tesseract), image descriptions and transcriptions
// against provider fakes on 127.0.0.1 at the operator's base addresses.

#include "ai/conversion/run_conversion.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../http_client/fake_http_server.hpp"
#include "codec/base64.hpp"
#include "installed_bwrap.hpp"
#include "proc/process_runner.hpp"
#include "run_awaitable.hpp"
#include "sample_pdf.hpp"
#include "scoped_env.hpp"

namespace kavro::ai::conversion {
namespace {

using njson = nlohmann::json;
using test::FakeHttpServer;

const std::string kPng("\x89PNG\r\n\x1a\n....", 12);
// The length has to be given because the text holds zero bytes: without the 16, the string would
// end after its fifth byte, before the WAVE mark.
const std::string kWav("RIFF\x04\0\0\0WAVEfmt ", 16);

// The fields are filled by position; the model is second in the plan but last here so that it can
// have a default. The input bound is 8 MiB and the time limit 60 seconds unless a test changes
// them on the returned plan.
ConversionPlan plan_of(std::string adapter, std::string operation, std::string path, std::string model = "m") {
  return ConversionPlan{
      std::move(adapter), std::move(model), std::move(operation), std::move(path), "key-1", 8388608, 60};
}

// Folds success and failure into one comparable string. The prefix keeps an empty success,
// "text:", apart from a failure, which is its bare message.
std::string outcome(const std::expected<std::string, ai::provider::AiError>& got) {
  return got ? "text:" + *got : got.error().message;
}

TEST(ConversionMediaType, ExtensionOperationAndSignature) {
  struct Case {
    std::string path, operation;
    // Empty means that no content is given, so path and operation alone decide, as in the a.pdf
    // row for ocr.
    std::optional<std::string> bytes;
    std::string want;
  };
  // A format the operation does not take is refused even when the bytes are right, as with a.png
  // for transcribe. Only the last extension counts, so talk.mp3.wav is audio/wav. A path without a
  // dot is taken whole, which makes "wav" a WAV file and leaves "notes" unsupported. The cut WAV
  // has 11 bytes, one short of the full WAVE mark.
  const std::vector<Case> cases = {
      {"docs/Scan.PDF", "pdf_text", "%PDF-1.7", "text:application/pdf"},
      {"a.pdf", "ocr", std::nullopt, "text:application/pdf"},
      {"a.png", "transcribe", kPng, "unsupported_format"},
      {"a.png", "describe", "GIF89a..", "invalid_signature"},
      {"a.JPEG", "ocr", "\xFF\xD8\xFF\xE0", "text:image/jpeg"},
      {"talk.mp3.wav", "transcribe", kWav, "text:audio/wav"},
      {"talk.wav", "transcribe", std::string("RIFF\x04\0\0\0WAV", 11), "invalid_signature"},
      {"wav", "transcribe", kWav, "text:audio/wav"},
      {"notes", "pdf_text", "%PDF-", "unsupported_format"},
      {"a.pdf", "describe", "%PDF-", "unsupported_format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.operation);
    auto got = conversion_media_type(plan_of("gemini", c.operation, c.path),
                                     c.bytes ? std::optional<std::string_view>(*c.bytes) : std::nullopt);
    EXPECT_EQ(outcome(got), c.want);
  }
}

TEST(RunConversion, LocalRoutesAndTheInputBound) {
  // Takes the installed version as the minimum, so the test is not tied to one fixed version.
  test::ScopedEnv floor("KAVRO_BWRAP_MIN_VERSION", test::installed_bwrap_version());
  const auto pdf = test::sample_pdf({{"Quarterly harvest report"}});
  EXPECT_EQ(outcome(test::run(run_conversion(plan_of("gemini", "pdf_text", "r/Report.PDF"), pdf))),
            "text:Quarterly harvest report");
  EXPECT_EQ(outcome(test::run(run_conversion(plan_of("gemini", "pdf_text", "r.pdf"), ""))), "invalid_pdf");
  // The signature is checked for the local adapter too: GIF bytes under a .png path end the call.
  EXPECT_EQ(outcome(test::run(run_conversion(plan_of("local_ocr", "describe", "p.png"), "GIF89a"))),
            "invalid_signature");
  // The local OCR takes every operation its media type allows.
  EXPECT_EQ(outcome(test::run(run_conversion(plan_of("local_ocr", "ocr", "scan.pdf"), pdf))),
            "text:Quarterly harvest report");

  auto small = plan_of("gemini", "pdf_text", "r.pdf");
  small.max_input_bytes = 100;
  // Five signature bytes and 95 fillers make exactly the 100 allowed. One byte more is refused
  // below, so the bound is inclusive.
  const auto hundred = "%PDF-" + std::string(95, 'x');
  EXPECT_EQ(outcome(test::run(run_conversion(small, hundred))), "invalid_pdf") << "100 bytes reach the tool";
  EXPECT_EQ(outcome(test::run(run_conversion(small, hundred + "x"))), "input_too_large");
  // A plan cannot raise the bound at will: this one allows 100000000 bytes, yet 5 + 8388604 =
  // 8388609 bytes, one more than 8 MiB, are still too large.
  small.max_input_bytes = 100000000;
  EXPECT_EQ(outcome(test::run(run_conversion(small, "%PDF-" + std::string(8388604, 'x')))), "input_too_large");
}

TEST(RunConversion, ProvidersAtTheOperatorsAddresses) {
  // The fake's handler captures this and the transcript by reference, so an assignment between two
  // calls changes the next answer. The outer blanks must be gone from the result.
  std::string describe_text = " A red lighthouse. ";
  // Held as JSON, not as a string, so that later cases can answer null or a number.
  njson transcript = "Harbour report";
  FakeHttpServer fake([&](const FakeHttpServer::Request& r) -> FakeHttpServer::Reply {
    if (r.target.find(":generateContent") != std::string::npos) {
      return {200,
              njson{{"candidates", {{{"finishReason", "STOP"}, {"content", {{"parts", {{{"text", describe_text}}}}}}}}}}
                  .dump()};
    }
    if (r.target.starts_with("/v1/listen")) {
      // Three seconds is well over the one-second limit of the plan that names this model.
      if (r.target.find("model=slow") != std::string::npos) return {200, "{}", {}, std::chrono::milliseconds(3000)};
      return {200, njson{{"results", {{"channels", {{{"alternatives", {{{"transcript", transcript}}}}}}}}}}.dump()};
    }
    return {404, "{}"};
  });
  // The Gemini base carries its version path, while the Deepgram base is the bare origin and
  // /v1/listen is added to it; the targets checked below depend on that.
  test::ScopedEnv gemini("KAVRO_AI_GEMINI_BASE", fake.url("/v1beta"));
  test::ScopedEnv deepgram("KAVRO_AI_DEEPGRAM_BASE", fake.url());

  for (const std::string model : {"models/gemini-x", "gemini-x"}) {
    EXPECT_EQ(outcome(test::run(run_conversion(plan_of("gemini", "describe", "img/p.png", model), kPng))),
              "text:A red lighthouse.");
    EXPECT_EQ(fake.requests().back().target, "/v1beta/models/gemini-x:generateContent");
  }
  // The prompt has to be the first part and the picture the second, in base64 with the media type
  // that belongs to the path.
  const auto sent = njson::parse(fake.requests().back().body);
  EXPECT_EQ(sent["contents"][0]["parts"][0]["text"], std::string(kDescribePrompt));
  EXPECT_EQ(sent["contents"][0]["parts"][1]["inline_data"],
            (njson{{"mime_type", "image/png"}, {"data", codec::base64_encode(kPng)}}));
  EXPECT_EQ(fake.requests().back().header("x-goog-api-key"), "key-1");

  // A description of 1 MiB cannot arrive: its answer is bounded first.
  describe_text = std::string(1048576, 'd');
  EXPECT_EQ(outcome(test::run(run_conversion(plan_of("gemini", "describe", "p.png"), kPng))), "response_too_large");

  EXPECT_EQ(outcome(test::run(run_conversion(plan_of("deepgram", "transcribe", "a/talk.wav", "nova-2"), kWav))),
            "text:Harbour report");
  EXPECT_EQ(fake.requests().back().target, "/v1/listen?model=nova-2&smart_format=true");
  EXPECT_EQ(fake.requests().back().header("authorization"), "Token key-1");
  EXPECT_EQ(fake.requests().back().header("content-type"), "audio/wav");
  EXPECT_EQ(fake.requests().back().body, kWav);
  // A transcript that is not a string is malformed, but an empty string is a success with empty
  // text.
  for (const auto& [value, want] : std::vector<std::pair<njson, std::string>>{
           {nullptr, "provider_malformed"}, {5, "provider_malformed"}, {"", "text:"}}) {
    transcript = value;
    EXPECT_EQ(outcome(test::run(run_conversion(plan_of("deepgram", "transcribe", "talk.wav"), kWav))), want);
  }

  // The model decides what a connection may do; the deadline ends a call.
  EXPECT_EQ(outcome(test::run(run_conversion(plan_of("gemini", "transcribe", "talk.wav"), kWav))),
            "unsupported_operation");
  auto slow = plan_of("deepgram", "transcribe", "talk.wav", "slow");
  slow.timeout_seconds = 1;
  EXPECT_EQ(outcome(test::run(run_conversion(slow, kWav))), "provider_timeout");
}

}  // namespace
}  // namespace kavro::ai::conversion
