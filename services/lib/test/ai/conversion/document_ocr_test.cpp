// The document OCR exchange against an HTTPS token endpoint and processor
// on 127.0.0.1 under a certificate the test makes (the client trusts it as
// an extra CA and resolves the provider's names to loopback). The fake
// verifies each RS256 assertion with the public half of the key the test
// made, so a signature that does not verify is refused as the provider
// would refuse it.

#include "ai/conversion/document_ocr.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

#include "ai/conversion/provider_request.hpp"
#include "codec/base64.hpp"
#include "file_helpers.hpp"
#include "proc/process_runner.hpp"
#include "run_awaitable.hpp"
#include "temp_dir.hpp"
#include "text/split.hpp"

namespace kavro::ai::conversion {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using njson = nlohmann::json;

// Runs the command-line tool and returns its standard output. The check covers both a process that
// could not be run and one that exited with a failure; either marks the test as failed but lets it
// carry on, since EXPECT does not return.
std::string openssl(const std::vector<std::string>& args) {
  proc::Command cmd;
  cmd.program = "openssl";
  cmd.args = args;
  cmd.env = proc::base_environment();
  auto out = proc::run(cmd);
  EXPECT_TRUE(out && out->success()) << (out ? out->err : out.error().detail);
  return out ? out->out : "";
}

// A JWT is header.payload.signature, and the signature covers the text before the last dot. For
// "aa.bb.cc" `last` is 5, so the first five characters, "aa.bb", are checked against the decoded
// "cc".
bool verifies(const std::string& public_pem, const std::string& jwt) {
  const auto last = jwt.rfind('.');
  if (last == std::string::npos) return false;
  const auto signature = codec::base64url_decode(jwt.substr(last + 1));
  if (!signature) return false;
  // The BIO reads from public_pem without copying it. The parsed key stands on its own, so the BIO
  // can be freed right away.
  BIO* bio = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The verify call returns 1 only for a match, and 0 or a negative value otherwise, so the
  // comparison with 1 keeps errors from passing as true. An RSA key with SHA-256 and the default
  // padding is what RS256 means.
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                                   reinterpret_cast<const unsigned char*>(jwt.data()), last) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// Copies of the parts of a request that the tests check, since the request object itself lasts for
// one turn of the serving loop.
struct Seen {
  std::string target, authorization, content_type, body;
};

// Token endpoint and processor in one HTTPS server; each connection is
// served until it closes.
class ProviderFake {
 public:
  using Handler = std::function<std::pair<unsigned, std::string>(const Seen&)>;
  ProviderFake(const std::filesystem::path& dir, Handler handler)
      : handler_(std::move(handler)), ctx_(asio::ssl::context::tls_server), acceptor_(io_) {
    ctx_.use_certificate_chain_file((dir / "cert.pem").string());
    ctx_.use_private_key_file((dir / "tls-key.pem").string(), asio::ssl::context::pem);
    // Port 0 lets the system pick a free port; the real number is read back after the bind, so
    // parallel test runs do not collide.
    const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Started after listen(), so a client that connects before the first accept waits in the
    // backlog instead of being refused.
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        asio::ip::tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        // A failed accept is how this thread ends: the destructor shuts the listening socket down,
        // which wakes the blocked call.
        if (ec) return;
        // A connection of its own per host the client talks to.
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
      }
    });
  }
  // Runs on a thread of its own per connection and returns on the first handshake, read or write
  // error, which includes the client closing the connection.
  void serve(asio::ip::tcp::socket socket) {
    boost::system::error_code ec;
    boost::beast::ssl_stream<asio::ip::tcp::socket> stream(std::move(socket), ctx_);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    // Kept outside the loop because a read may take in bytes of the following request, which must
    // be there for the next turn.
    boost::beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      bhttp::read(stream, buffer, req, ec);
      if (ec) return;
      Seen seen{std::string(req.target()), std::string(req[bhttp::field::authorization]),
                std::string(req[bhttp::field::content_type]), req.body()};
      {
        // Recorded before the answer is sent, so once a client has its response the request
        // already shows up in seen(). The lock is released before the handler runs.
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
      }
      const auto [status, body] = handler_(seen);
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
      res.body() = body;
      res.set(bhttp::field::content_type, "application/json");
      // Sets Content-Length, by which the client finds the end of the body while the connection
      // stays open.
      res.prepare_payload();
      bhttp::write(stream, res, ec);
      if (ec) return;
    }
  }
  // The client goes first, closing its connections, so every serving
  // thread ends.
  ~ProviderFake() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // The accept thread is joined first: it is the one that adds to connections_, so the loop
    // after it walks a list that no longer grows.
    thread_.join();
    for (auto& t : connections_) t.join();
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Returns a copy made under the lock, so the caller can inspect it while connections are still
  // being served.
  [[nodiscard]] std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  Handler handler_;
  // Members are built in the order of declaration and destroyed in reverse, so io_ must stay ahead
  // of acceptor_, which uses it.
  asio::io_context io_;
  asio::ssl::context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::vector<std::thread> connections_;
};

// The e-mail address and key id given here come back as "iss" and "kid" in the assertion that the
// first test takes apart. Building it with the JSON library escapes the line breaks of the PEM
// text.
std::string account_json(const std::string& private_pem) {
  return njson{{"type", "service_account"},
               {"client_email", "ocr@project.iam.example"},
               {"private_key", private_pem},
               {"private_key_id", "key-1"}}
      .dump();
}

// Keys and certificate are made once for the suite, while the server, the client and the scripted
// answers are new for each test, so seen() starts empty.
class DocumentOcr : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    const auto d = dir_->path();
    // The self-signed certificate serves both as the server's own and as the extra CA of the
    // client. Its names include the location prefixes, because the processor's host is built as
    // location, dash, service host: "us" and "documentai.test" give "us-documentai.test".
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj",
             "/CN=kavro-test", "-addext",
             "subjectAltName=DNS:oauth.test,DNS:us-documentai.test,DNS:eu-west1-documentai.test", "-keyout",
             (d / "tls-key.pem").string(), "-out", (d / "cert.pem").string()});
    openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", (d / "rsa.pem").string()});
    openssl({"pkey", "-in", (d / "rsa.pem").string(), "-pubout", "-out", (d / "rsa.pub").string()});
    // A valid RSA key whose public half the fake does not hold, for a signature that is well
    // formed but does not verify. The EC key after it is of a type RS256 cannot use.
    openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", (d / "other.pem").string()});
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", (d / "ec.pem").string()});
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    public_pem_ = test::read_file(dir_->path() / "rsa.pub");
    // The answers are looked up when a request arrives, so a test can change token_answer_ or
    // process_answer_ between conversions without a new server.
    fake_ = std::make_unique<ProviderFake>(dir_->path(), [this](const Seen& s) { return answer(s); });
    const auto port = std::to_string(fake_->port());
    endpoints_ = {"https://oauth.test:" + port + "/token", std::string(kCloudPlatformScope),
                  "https://documentai.test:" + port};
    http::HttpClientOptions options;
    options.extra_ca_file = (dir_->path() / "cert.pem").string();
    // Sends each host name to loopback but leaves the name itself in the URL, so the certificate
    // is still checked against the provider's host names.
    options.resolve =
        [](std::string,
           std::uint16_t) -> boost::asio::awaitable<std::expected<std::vector<std::string>, http::HttpError>> {
      co_return std::vector<std::string>{"127.0.0.1"};
    };
    client_ = std::make_shared<http::HttpClient>(options);
  }

  std::pair<unsigned, std::string> answer(const Seen& s) {
    if (s.target == "/token") {
      // The grant type in form encoding, with each colon as %3A. A JWT consists of base64url
      // characters and dots, which need no escaping, so the rest of the body can be verified as it
      // stands.
      const std::string prefix = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=";
      if (!s.body.starts_with(prefix) || !verifies(public_pem_, s.body.substr(prefix.size()))) {
        return {401, R"({"error":"invalid_grant"})"};
      }
      return {200, token_answer_};
    }
    // The processor accepts just the token from the default token answer, which ties the second
    // request to the result of the first.
    if (s.authorization != "Bearer tok-123") return {403, "{}"};
    return {200, process_answer_};
  }

  // The key file decides which private key signs the assertion; the account is otherwise the same
  // for each call.
  std::expected<std::string, ai::provider::AiError> convert(const std::string& key_file, const std::string& processor,
                                                            std::string content = "%PDF-1.4 scanned") {
    const auto account = account_json(test::read_file(dir_->path() / key_file));
    return test::run(
        convert_with_document_ocr(client_, endpoints_, account, processor, std::move(content), "application/pdf"));
  }

  static inline test::TempDir* dir_ = nullptr;
  std::string public_pem_;
  std::string token_answer_ = R"({"access_token":"tok-123","expires_in":3599,"token_type":"Bearer"})";
  std::string process_answer_ = R"({"document":{"text":"Scanned words\n"}})";
  std::unique_ptr<ProviderFake> fake_;
  DocumentOcrEndpoints endpoints_;
  // Declared after fake_ and therefore destroyed before it: the client's connections close, the
  // serving threads see the end, and the server's destructor can join them. In the other order the
  // join could wait for ever.
  std::shared_ptr<http::HttpClient> client_;
};

const std::string kProcessor = "projects/acme-1/locations/us/processors/abc123";

// Follows one successful conversion through both requests: first the signed assertion at the token
// endpoint, then the document at the processor with the token received.
TEST_F(DocumentOcr, TheAssertionIsExchangedAndTheDocumentProcessed) {
  auto text = convert("rsa.pem", kProcessor, "%PDF-1.4 bytes");
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "Scanned words\n");
  const auto seen = fake_->seen();
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].content_type, "application/x-www-form-urlencoded");
  // 10 is the length of "assertion=", so the JWT starts right behind it.
  const auto jwt = seen[0].body.substr(seen[0].body.find("assertion=") + 10);
  const auto parts = text::split_at(jwt, '.');
  ASSERT_EQ(parts.size(), 3U);
  EXPECT_EQ(*codec::base64url_decode(parts[0]), R"({"typ":"JWT","alg":"RS256","kid":"key-1"})");
  const auto claims = njson::parse(*codec::base64url_decode(parts[1]));
  EXPECT_EQ(claims["aud"], endpoints_.token_url);
  EXPECT_EQ(claims["iss"], "ocr@project.iam.example");
  EXPECT_EQ(claims["scope"], "https://www.googleapis.com/auth/cloud-platform");
  EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>(), 3600);
  // The JSON library keeps object keys sorted and dumps without spaces, so equality with the
  // re-dumped claims proves that the payload was written in that form.
  EXPECT_EQ(*codec::base64url_decode(parts[1]), claims.dump()) << "keys in byte order, compact";

  EXPECT_EQ(seen[1].target, "/v1/" + kProcessor + ":process");
  EXPECT_EQ(seen[1].authorization, "Bearer tok-123");
  EXPECT_EQ(seen[1].body, R"({"rawDocument":{"content":")" + codec::base64_encode("%PDF-1.4 bytes") +
                              R"(","mimeType":"application/pdf"}})");
}

// Covers failures after a usable processor name: keys that cannot give an accepted signature, then
// malformed or oversized answers from either endpoint.
TEST_F(DocumentOcr, RefusalsByTheKeyTheProviderAndTheAnswers) {
  // The fake refuses what the test's public key does not verify.
  auto other = convert("other.pem", kProcessor);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "provider_auth");
  auto ec = convert("ec.pem", kProcessor);
  ASSERT_FALSE(ec);
  EXPECT_EQ(ec.error().message, "invalid_service_account");
  EXPECT_EQ(ec.error().kind, ai::provider::AiErrorKind::Invalid);

  struct Case {
    std::string_view name;
    std::string token_answer, process_answer, code;
  };
  const std::vector<Case> cases = {
      {"empty token", R"({"access_token":""})", process_answer_, "provider_malformed"},
      {"token with a tab", R"({"access_token":"a\tb"})", process_answer_, "provider_malformed"},
      {"token with a C1 control", R"({"access_token":"a\u0085b"})", process_answer_, "provider_malformed"},
      {"token too long", R"({"access_token":")" + std::string(16385, 't') + R"("})", process_answer_,
       "provider_malformed"},
      {"no text", token_answer_, R"({"document":{}})", "provider_malformed"},
      {"a number for text", token_answer_, R"({"document":{"text":5}})", "provider_malformed"},
      {"not JSON", token_answer_, "<html>", "provider_malformed"},
      {"answer over 1 MiB", token_answer_, R"({"document":{"text":")" + std::string(1048576, 'x') + R"("}})",
       "response_too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows hold their own copies of the default answers, so overwriting the members here does
    // not alter later rows.
    token_answer_ = c.token_answer;
    process_answer_ = c.process_answer;
    auto got = convert("rsa.pem", kProcessor);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.code);
  }
}

// The location becomes the front of the host name that receives the bearer token, so its
// characters must not be able to end the host. Put in unchecked, "x.evil/#" would make x.evil the
// host and leave the rest as path and fragment.
TEST_F(DocumentOcr, AProcessorNameCannotBendWhereTheTokenGoes) {
  struct Case {
    std::string processor;
    bool usable;
  };
  // The refused rows cover dots, capitals, doubled and leading dashes, a space, a query and an
  // extra path segment. The location of 64 letters is one longer than the 63 a DNS label may have.
  const std::vector<Case> cases = {
      {"projects/p/locations/x.evil/#/processors/abc", false},
      {"projects/p/locations/x.evil/processors/abc", false},
      {"projects/p/locations/US/processors/abc", false},
      {"projects/p/locations/us--east/processors/abc", false},
      {"projects/p/locations/-us/processors/abc", false},
      {"projects/p/locations/" + std::string(64, 'a') + "/processors/abc", false},
      {"projects/p q/locations/us/processors/abc", false},
      {"projects/p/locations/us/processors/abc?x=1", false},
      {"projects/p/locations/us/processors/abc/extra", false},
      {"projects/p/locations/eu-west1/processors/abc", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.processor);
    auto endpoint = processor_endpoint(endpoints_.service_base, c.processor);
    EXPECT_EQ(endpoint.has_value(), c.usable) << (endpoint ? *endpoint : endpoint.error().message);
    if (!c.usable) {
      // The full conversion must refuse the name as well, not just the helper; the check after the
      // loop then shows that neither endpoint was contacted.
      auto got = convert("rsa.pem", c.processor);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, "invalid_processor_resource");
    }
  }
  EXPECT_TRUE(fake_->seen().empty()) << "no request for a refused processor";
  EXPECT_EQ(processor_endpoint("https://documentai.googleapis.com", kProcessor).value(),
            "https://us-documentai.googleapis.com/v1/" + kProcessor + ":process");
  // The processor name is a good one here, so the refusal comes from the plain http base.
  EXPECT_FALSE(processor_endpoint("http://documentai.googleapis.com", kProcessor));
}

TEST(ProviderRequest, StatusesAreJudgedBeforeTheBodyIsRead) {
  // Plain HTTP on loopback is enough for the status rules.
  test::TempDir dir;
  struct Case {
    unsigned status;
    std::string code;
  };
  // A redirect is reported instead of followed, 401 and 403 share one code, and 404 and 500 fall
  // under the general rejection.
  for (const auto& c : std::vector<Case>{{302, "provider_redirect"},
                                         {401, "provider_auth"},
                                         {403, "provider_auth"},
                                         {429, "provider_rate_limited"},
                                         {500, "provider_rejected"},
                                         {404, "provider_rejected"}}) {
    SCOPED_TRACE(c.status);
    asio::io_context io;
    // This constructor opens, binds and listens, so the port is known and connectable before the
    // server thread starts.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    std::thread server([&] {
      asio::ip::tcp::socket socket(io);
      acceptor.accept(socket);
      boost::beast::flat_buffer buffer;
      bhttp::request<bhttp::string_body> req;
      boost::system::error_code ec;
      bhttp::read(socket, buffer, req, ec);
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(c.status), 11};
      // The provider's own message must not surface: the comparison below expects the bare code
      // and would fail if this text were added to it.
      res.body() = R"({"error":{"message":"secret detail"}})";
      res.prepare_payload();
      bhttp::write(socket, res, ec);
    });
    auto target = http::parse_http_url("http://127.0.0.1:" + std::to_string(port) + "/x");
    http::ClientRequest request;
    request.method = "POST";
    request.origin = target->first;
    request.target = target->second;
    auto got = test::run(send_provider_request(std::make_shared<http::HttpClient>(), request));
    // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
    // thread that is still joinable terminates the program. The thread also uses this turn's
    // locals by reference.
    server.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.code);
  }
  http::ClientRequest nowhere;
  // Port 1 on loopback is expected to have no listener, so the connection itself fails and there
  // is no status to judge.
  nowhere.origin = http::parse_http_url("http://127.0.0.1:1/x")->first;
  EXPECT_EQ(test::run(send_provider_request(std::make_shared<http::HttpClient>(), nowhere)).error().message,
            "provider_unavailable");
}

}  // namespace
}  // namespace kavro::ai::conversion
