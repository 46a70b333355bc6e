// The server on loopback: keep-alive, limits on the wire, streamed bodies
// both ways, websocket upgrade, and draining.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "async/notifier.hpp"
#include "http/client_gone.hpp"
#include "http/drain_gate.hpp"
#include "http/http_client.hpp"
#include "http/websocket.hpp"
#include "run_awaitable.hpp"
#include "server_fixture.hpp"
#include "tcp_sockets.hpp"
#include "temp_dir.hpp"
#include "test_http.hpp"

namespace kavro::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using kavro::test::http_call;
using kavro::test::HttpCall;
using kavro::test::HttpConnection;
using test::ServerFixture;

// Raw bytes in, everything the server sends until it closes out.
std::string raw_exchange(int port, const std::string& bytes) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  asio::write(s, asio::buffer(bytes));
  std::string out;
  boost::system::error_code ec;
  char buf[4096];
  for (;;) {
    auto n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

Router basic_app() {
  Router r;
  r.get("/hello", [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "hi"); })
      .post("/small", [](Request& req) -> asio::awaitable<Response> { co_return Response::text(200, req.body()); },
            {BodyLimit::of(10)})
      .post("/upload",
            [](Request& req) -> asio::awaitable<Response> {
              // Streams: counts pieces and bytes without buffering the whole.
              std::size_t total = 0, pieces = 0;
              for (;;) {
                auto chunk = co_await req.read_chunk();
                if (!chunk) co_return Response::text(400, "read failed");
                if (!*chunk) break;
                total += (*chunk)->size();
                ++pieces;
              }
              co_return Response::text(200, std::to_string(total) + " bytes");
            },
            {BodyLimit::none(), true})
      .get("/events", [](Request&) -> asio::awaitable<Response> {
        co_return Response::streaming(200, "text/event-stream", [](BodyWriter& w) -> asio::awaitable<void> {
          for (int i = 0; i < 3; ++i) {
            if (!co_await w.write("data: " + std::to_string(i) + "\n\n")) co_return;
          }
        });
      });
  r.get("/boom", [](Request&) -> asio::awaitable<Response> {
    throw std::runtime_error("kvleak-detail-qwzmtrpx");
    co_return Response::empty(200);
  });
  return r;
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  ServerFixture f(basic_app().into_handler());
  HttpConnection c(f.port());
  for (int i = 0; i < 3; ++i) {
    auto a = c.call({"GET", "/hello"});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "hi");
  }
  auto a = c.call({"POST", "/small", {}, "0123456789"});
  EXPECT_EQ(a.body, "0123456789");
  a = c.call({"GET", "/boom"});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body.find("kvleak-detail-qwzmtrpx"), std::string::npos);
  EXPECT_EQ(c.call({"GET", "/hello"}).status, 200);
}

// `path` answered twice on one connection with `bytes` whole, each time
// followed by a request that still reads; HEAD tells the length.
void expect_whole_and_framed(int port, const std::string& path, std::string_view content_type,
                             const std::string& bytes) {
  HttpConnection c(port);
  for (int i = 0; i < 2; ++i) {
    auto a = c.call({"GET", path});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers["content-type"], content_type);
    EXPECT_TRUE(a.body == bytes) << a.body.size() << " bytes";
    EXPECT_EQ(c.call({"GET", "/hello"}).body, "hi");
  }
  const auto head = raw_exchange(port, fmt::format("HEAD {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", path));
  EXPECT_NE(head.find(fmt::format("Content-Length: {}\r\n", bytes.size())), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
}

// A body the handler keeps elsewhere goes out whole, framed by its length,
// so the next request on the connection still reads; HEAD tells the length.
TEST(Server, ASharedBodyIsWrittenWholeAndFramedByItsLength) {
  auto kept = std::make_shared<const std::string>([] {
    std::string bytes;
    for (int i = 0; bytes.size() < 300'000; ++i) bytes += std::to_string(i) + ",";
    return bytes;
  }());
  Router r;
  r.get("/kept", [kept](Request&) -> asio::awaitable<Response> {
    Response out;
    out.headers.add("content-type", "text/plain");
    out.shared_body = kept;
    co_return out;
  });
  r.get("/hello", [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "hi"); });
  ServerFixture f(std::move(r).into_handler());
  expect_whole_and_framed(f.port(), "/kept", "text/plain", *kept);
}

// A body sent from an open file goes out whole and framed by its length
// (larger than a socket's buffer, so the send waits for the client between
// pieces), the next request on the connection still reads, and HEAD tells
// the length. A file that ends before its declared length cuts the
// connection after what there was, so no client takes it for whole.
TEST(Server, AFileBodyIsSentWholeAndFramedByItsLength) {
  kavro::test::TempDir tmp;
  const auto path = tmp.path() / "bundle.js";
  std::string bytes;
  for (int i = 0; bytes.size() < 3'000'000; ++i) bytes += std::to_string(i) + ";";
  std::ofstream(path, std::ios::binary) << bytes;
  const auto open_file = [&](std::uint64_t size) {
    return std::make_shared<const FileBody>(FileBody{fs::FileFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), size});
  };
  const auto kept = open_file(bytes.size());
  ASSERT_TRUE(kept->file.valid());
  const auto past_end = open_file(bytes.size() + 10);
  Router r;
  r.get("/file", [kept](Request&) -> asio::awaitable<Response> {
    Response out;
    out.headers.add("content-type", "text/javascript");
    out.file_body = kept;
    co_return out;
  });
  r.get("/short", [past_end](Request&) -> asio::awaitable<Response> {
    Response out;
    out.file_body = past_end;
    co_return out;
  });
  r.get("/hello", [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "hi"); });
  ServerFixture f(std::move(r).into_handler());
  expect_whole_and_framed(f.port(), "/file", "text/javascript", bytes);

  // Pipelined behind the cut answer, the second request gets no answer.
  const auto cut =
      raw_exchange(f.port(), "GET /short HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto head_end = cut.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << cut.substr(0, 200);
  EXPECT_NE(cut.substr(0, head_end).find(fmt::format("Content-Length: {}", bytes.size() + 10)), std::string::npos);
  EXPECT_TRUE(cut.substr(head_end + 4) == bytes) << cut.size() - head_end - 4 << " bytes after the head";
}

// A child started by any other spawner than the project's own (a library's
// helper, say) must not inherit the listener or a connection: the server's
// and the client's sockets are all close-on-exec.
TEST(Server, EverySocketOfServerAndClientIsCloseOnExec) {
  ServerFixture f(basic_app().into_handler());
  HttpClient client;
  auto target = parse_http_url("http://127.0.0.1:" + std::to_string(f.port()) + "/hello");
  ASSERT_TRUE(target);
  ClientRequest request;
  request.origin = target->first;
  request.target = target->second;
  // Looked at while the pooled client connection and the server's side of
  // it are both open.
  const auto scan = [&]() -> boost::asio::awaitable<std::vector<std::pair<int, bool>>> {
    std::vector<std::pair<int, bool>> found;
    auto answer = co_await client.send(request);
    if (!answer || answer->body != "hi") co_return found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (!std::filesystem::read_symlink(entry.path(), ec).native().starts_with("socket:")) continue;
      const int fd = std::stoi(entry.path().filename().native());
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) found.emplace_back(fd, (flags & FD_CLOEXEC) != 0);
    }
    co_return found;
  };
  const auto found = kavro::test::run(scan());
  int sockets = 0;
  for (const auto& [fd, cloexec] : found) {
    ++sockets;
    EXPECT_TRUE(cloexec) << "socket descriptor " << fd;
  }
  EXPECT_GE(sockets, 3);
}

TEST(Server, BodyOneByteOverTheLimitIs413DeclaredOrChunked) {
  ServerFixture f(basic_app().into_handler());
  EXPECT_EQ(http_call(f.port(), {"POST", "/small", {}, "0123456789"}).status, 200);
  // Refused on the declared length before the body is read, so the
  // connection cannot be reused.
  auto out = raw_exchange(f.port(), "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n01234567890");
  EXPECT_EQ(out.rfind("HTTP/1.1 413", 0), 0u) << out;
  EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
  // Chunked: no length to judge up front, so the limit trips while reading.
  out = raw_exchange(f.port(),
                     "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                     "6\r\n012345\r\n5\r\n67890\r\n0\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 413", 0), 0u) << out;
}

// An answer given before a large body was read (a refusal on its declared
// length, as a refused upload gets) reaches the client that goes on
// sending the body: the server reads and lets go of the rest before it
// closes, since a socket closed with bytes unread answers them with a
// reset that can take the answer with it.
TEST(Server, AnAnswerGivenBeforeALargeBodyWasReadReachesTheClientStillSendingIt) {
  ServerFixture f(basic_app().into_handler());
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(f.port())});
  constexpr std::size_t kBody = std::size_t{32} << 20;
  boost::system::error_code sent;
  asio::write(s, asio::buffer(fmt::format("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", kBody)),
              sent);
  const std::string piece(65536, 'b');
  for (std::size_t at = 0; at < kBody && !sent; at += piece.size()) asio::write(s, asio::buffer(piece), sent);
  EXPECT_FALSE(sent) << "the body could not all be sent: " << sent.message();
  std::string out;
  boost::system::error_code read;
  char buf[4096];
  for (;;) {
    const auto n = s.read_some(asio::buffer(buf), read);
    if (read) break;
    out.append(buf, n);
  }
  EXPECT_EQ(read, asio::error::eof) << read.message();
  EXPECT_EQ(out.rfind("HTTP/1.1 413", 0), 0u) << out;
}

TEST(Server, StreamingRouteReadsAChunkedUploadPieceByPiece) {
  ServerFixture f(basic_app().into_handler());
  std::string req = "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  const std::string piece(100000, 'u');
  for (int i = 0; i < 30; ++i) req += "186a0\r\n" + piece + "\r\n";
  req += "0\r\n\r\n";
  auto out = raw_exchange(f.port(), req);
  EXPECT_NE(out.find("3000000 bytes"), std::string::npos) << out.substr(0, 200);
}

TEST(Server, BufferedBodiesArriveWholeWhateverTheirSizeAndFraming) {
  Router r;
  r.post("/echo", [](Request& req) -> asio::awaitable<Response> { co_return Response::text(200, req.body()); },
         {BodyLimit::of(4 * 1024 * 1024)});
  r.get("/hello", [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "hi"); });
  ServerFixture f(std::move(r).into_handler());
  // Sizes around the first piece of a chunked body and the largest piece
  // the server reads at once, and short ones whose string gets more room
  // than it holds (17, 29).
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{17}, std::size_t{29}, std::size_t{4097}, std::size_t{65537},
        std::size_t{1048575}, std::size_t{1048576}, std::size_t{1048577}, std::size_t{3000001}}) {
    SCOPED_TRACE(size);
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
    auto declared = http_call(f.port(), {"POST", "/echo", {}, body});
    EXPECT_EQ(declared.status, 200);
    EXPECT_TRUE(declared.body == body) << declared.body.size();
    // Chunked, in chunks of uneven sizes, so pieces and chunks never line up.
    std::string req = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    std::size_t at = 0;
    for (std::size_t n = 1; at < size; n = n * 3 + 7) {
      const std::size_t take = std::min(n, size - at);
      req += fmt::format("{:x}\r\n", take) + body.substr(at, take) + "\r\n";
      at += take;
    }
    req += "0\r\n\r\n";
    const auto out = raw_exchange(f.port(), req);
    EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out.substr(0, 200);
    const auto head_end = out.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_TRUE(out.substr(head_end + 4) == body) << out.size() - head_end - 4;
    // A request sent right behind a declared body, in the same write, is
    // neither read as part of it nor lost.
    const auto pipelined =
        raw_exchange(f.port(), fmt::format("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", size) +
                                   body + "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const auto first_end = pipelined.find("\r\n\r\n");
    ASSERT_NE(first_end, std::string::npos);
    EXPECT_TRUE(pipelined.substr(first_end + 4, size) == body);
    EXPECT_TRUE(pipelined.ends_with("\r\n\r\nhi"))
        << pipelined.substr(pipelined.size() - std::min<std::size_t>(200, pipelined.size()));
  }
}

TEST(Server, StreamedAnswerIsChunked) {
  ServerFixture f(basic_app().into_handler());
  auto a = http_call(f.port(), {"GET", "/events"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers["transfer-encoding"], "chunked");
  EXPECT_EQ(a.body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
}

TEST(Server, AnAbortedStreamBreaksOffWithoutItsEndAndClosesTheConnection) {
  Router r;
  r.get("/cut", [](Request&) -> asio::awaitable<Response> {
    co_return Response::streaming(200, "text/plain", [](BodyWriter& w) -> asio::awaitable<void> {
      (void)co_await w.write("part");
      w.abort();
      EXPECT_FALSE(co_await w.write("more"));
    });
  });
  ServerFixture f(std::move(r).into_handler());
  const auto out = raw_exchange(f.port(), "GET /cut HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_NE(out.find("\r\n4\r\npart\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("0\r\n\r\n"), std::string::npos)
      << "no last chunk: " << out;                 // absence-marker: structural (chunk framing)
  EXPECT_EQ(out.find("more"), std::string::npos);  // absence-marker: structural (the handler's own body)
}

TEST(Server, MalformedOrOversizedHeadsAreRefused) {
  ServerFixture f(basic_app().into_handler());
  EXPECT_EQ(raw_exchange(f.port(), "BLAH\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
  std::string big = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n";
  EXPECT_EQ(raw_exchange(f.port(), big).rfind("HTTP/1.1 431", 0), 0u);
}

TEST(Server, AHeadThatCannotBeWrittenBecomesA500) {
  Router r;
  struct Case {
    std::string path, name, value;
  };
  const std::vector<Case> cases{
      {"/crlf", "location", "https://a.example/cb\r\nSet-Cookie: x=1"},
      {"/lf", "location", "https://a.example/cb\nSet-Cookie: x=1"},
      {"/cr", "x-note", "a\rb"},
      {"/nul", "x-note", std::string("a\0b", 3)},
      {"/name", "x-a\r\nSet-Cookie", "x=1"},
      {"/long", "set-cookie", "n=" + std::string(70000, 'v')},
  };
  for (const auto& c : cases) {
    r.get(c.path, [c](Request&) -> asio::awaitable<Response> {
      auto res = Response::empty(302);
      res.headers.set(c.name, c.value);
      co_return res;
    });
  }
  r.get("/stream", [](Request&) -> asio::awaitable<Response> {
    auto res =
        Response::streaming(200, "text/plain", [](BodyWriter& w) -> asio::awaitable<void> { co_await w.write("x"); });
    res.headers.set("x-note", "a\r\nb: c");
    co_return res;
  });
  r.get("/hello", [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "hi"); });
  ServerFixture f(std::move(r).into_handler());
  HttpConnection kept(f.port());
  for (const auto& path : {"/crlf", "/lf", "/cr", "/nul", "/name", "/long", "/stream"}) {
    SCOPED_TRACE(path);
    const auto out =
        raw_exchange(f.port(), fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", path));
    EXPECT_EQ(out.rfind("HTTP/1.1 500", 0), 0u) << out.substr(0, 200);
    EXPECT_EQ(out.find("Set-Cookie"), std::string::npos);  // absence-marker: structural (a header name)
    EXPECT_EQ(out.find("b: c"), std::string::npos);        // absence-marker: structural (the handler's own header)
    // The connection outlives the refused answer.
    EXPECT_EQ(kept.call({"GET", path}).status, 500);
    EXPECT_EQ(kept.call({"GET", "/hello"}).status, 200);
  }
}

TEST(Server, WebsocketUpgradeEchoes) {
  Router r;
  r.get("/ws", [](Request&) -> asio::awaitable<Response> {
    co_return Response::websocket([](WebSocket& ws) -> asio::awaitable<void> {
      for (;;) {
        auto m = co_await ws.read();
        if (!m) co_return;
        if (!co_await ws.write("echo:" + m->data, m->text)) co_return;
      }
    });
  });
  ServerOptions opts;
  opts.websocket_message_max = 1024;
  ServerFixture f(std::move(r).into_handler(), opts);

  asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(f.port())});
  ws.handshake("127.0.0.1", "/ws");
  ws.write(asio::buffer(std::string("ping")));
  beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo:ping");
  // Over the message limit: the server closes the socket.
  buf.clear();
  ws.write(asio::buffer(std::string(2000, 'x')));
  boost::system::error_code ec;
  ws.read(buf, ec);
  EXPECT_TRUE(ec);
  // A plain GET to a websocket route is refused.
  EXPECT_EQ(http_call(f.port(), {"GET", "/ws"}).status, 400);
}

// A socket with an idle ping set pings its client while it sends nothing:
// one that answers (beast's client does while it reads) stays open past
// many spans and its close is told with its code and reason; one that
// answers nothing ends, its handler's read saying why.
TEST(Server, AnIdleWebsocketIsPingedAndOneThatAnswersNoPingEnds) {
  auto ends = std::make_shared<std::vector<std::promise<std::string>>>(2);
  auto served = std::make_shared<std::atomic<int>>(0);
  Router r;
  r.get("/ws", [ends, served](Request&) -> asio::awaitable<Response> {
    auto answer = Response::websocket([ends, served](WebSocket& ws) -> asio::awaitable<void> {
      const int n = served->fetch_add(1);
      for (;;) {
        auto m = co_await ws.read();
        if (m) continue;
        (*ends)[n].set_value((m.error().kind == WsError::Kind::kClosed ? "closed: " : "failed: ") + m.error().detail);
        co_return;
      }
    });
    answer.websocket_idle_ping = 100ms;
    co_return answer;
  });
  ServerFixture f(std::move(r).into_handler());

  asio::io_context io;
  const asio::ip::tcp::endpoint at{asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(f.port())};
  beast::websocket::stream<beast::tcp_stream> answering(io);
  answering.next_layer().connect(at);
  answering.handshake("127.0.0.1", "/ws");
  int pings = 0;
  answering.control_callback([&](beast::websocket::frame_type kind, beast::string_view) {
    if (kind == beast::websocket::frame_type::ping && ++pings == 5) {
      answering.async_close(beast::websocket::close_reason(static_cast<beast::websocket::close_code>(4000), "bye"),
                            [](boost::system::error_code) {});
    }
  });
  beast::flat_buffer buffer;
  answering.async_read(buffer, [](boost::system::error_code, std::size_t) {});
  io.run_for(60s);
  ASSERT_EQ(pings, 5) << "the server's pings did not come";
  auto first = (*ends)[0].get_future();
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready) << "the answering socket's handler never ended";
  EXPECT_EQ(first.get(), "closed: closed by the client, code 4000, reason `bye`");

  // Handshaken and then never read: the pings go unanswered.
  asio::io_context quiet_io;
  beast::websocket::stream<beast::tcp_stream> quiet(quiet_io);
  quiet.next_layer().connect(at);
  quiet.handshake("127.0.0.1", "/ws");
  auto second = (*ends)[1].get_future();
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready) << "a socket that answers no ping was kept";
  EXPECT_EQ(second.get(), "failed: " + std::string(kNoPong));
}

// A handler that holds its request open until released.
struct Gatekeeper {
  async::Notifier release;
  std::atomic<int> entered{0};
  Handler handler() {
    return [this](Request&) -> asio::awaitable<Response> {
      ++entered;
      co_await release.notified();
      co_return Response::text(200, "finished");
    };
  }
  void wait_entered(int n) {
    for (int i = 0; i < 12000 && entered < n; ++i) std::this_thread::sleep_for(5ms);
  }
};

TEST(Server, DrainAnswers503ToNewRequestsWhileAnOpenOneFinishes) {
  Gatekeeper keeper;
  auto gate = std::make_shared<DrainGate>();
  Router r;
  r.get("/slow", keeper.handler()).get("/fast", [](Request&) -> asio::awaitable<Response> {
    co_return Response::text(200, "fast");
  });
  r.layer(drain_layer(gate));
  ServerFixture f(std::move(r).into_handler());

  auto slow = std::async(std::launch::async, [&] { return http_call(f.port(), {"GET", "/slow"}); });
  keeper.wait_entered(1);
  EXPECT_EQ(gate->pending(), 1u);
  gate->close();
  auto refused = http_call(f.port(), {"GET", "/fast"});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "MCP is draining; retry on the replacement instance");
  EXPECT_EQ(refused.headers["retry-after"], "1");
  EXPECT_EQ(refused.headers["connection"], "close");

  auto idle = f.run(gate->wait_idle(std::chrono::steady_clock::now() + 50ms));
  EXPECT_FALSE(idle) << "the open request is still pending";
  keeper.release.notify_one();
  EXPECT_EQ(slow.get().body, "finished");
  EXPECT_TRUE(f.run(gate->wait_idle(std::chrono::steady_clock::now() + 120s)));
  EXPECT_EQ(gate->pending(), 0u);
}

TEST(Server, GracefulStopLetsOpenRequestsFinishAndClosesIdleConnections) {
  Gatekeeper keeper;
  Router r;
  r.get("/slow", keeper.handler()).get("/hello", [](Request&) -> asio::awaitable<Response> {
    co_return Response::text(200, "hi");
  });
  ServerFixture f(std::move(r).into_handler());
  HttpConnection idle(f.port());
  EXPECT_EQ(idle.call({"GET", "/hello"}).status, 200);
  auto slow = std::async(std::launch::async, [&] { return http_call(f.port(), {"GET", "/slow"}); });
  keeper.wait_entered(1);

  // Steps in the order they happened: serve() may return only after the
  // open request was let go.
  std::atomic<int> step{0};
  int returned_at = 0;
  f.stop();
  auto stopped = std::async(std::launch::async, [&] {
    const bool ok = f.wait_stopped();
    returned_at = ++step;
    return ok;
  });
  // The server closes the idle connection and keeps the open request's.
  for (int i = 0; i < 12000 && f.server().open_connections() > 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(f.server().open_connections(), 1u);
  EXPECT_THROW(idle.call({"GET", "/hello"}), std::runtime_error) << "the idle connection was closed";
  const int released_at = ++step;
  keeper.release.notify_one();
  auto answer = slow.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers["connection"], "close");
  EXPECT_TRUE(stopped.get());
  EXPECT_GT(returned_at, released_at) << "serve() returned with a request open";
  EXPECT_THROW(http_call(f.port(), {"GET", "/hello"}), std::runtime_error) << "no longer accepting";
}

// Serves `app` (a websocket route at /ws), opens a websocket to it and stops
// the server: how the client's socket ended ("<code> <reason>"), once
// serve() has returned and no connection is left. serve() must return well
// before the drain deadline (a hang guard: it would at the deadline).
std::string stop_with_a_websocket_open(Handler app, const ServerOptions& opts) {
  ServerFixture f(std::move(app), opts);
  asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(f.port())});
  ws.handshake("127.0.0.1", "/ws");
  auto client_end = std::async(std::launch::async, [&ws] {
    beast::flat_buffer buf;
    boost::system::error_code ec;
    ws.read(buf, ec);
    if (ec != beast::websocket::error::closed) return "no close frame: " + ec.message();
    return std::to_string(ws.reason().code) + " " + std::string(ws.reason().reason.c_str());
  });
  f.stop();
  auto stopped = std::async(std::launch::async, [&f] { return f.wait_stopped(); });
  EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready) << "serve() waited for the websocket";
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(f.server().open_connections(), 0u);
  return client_end.get();
}

// A websocket lasts as long as its page: a stop closes it at once with 1001
// ("going away"), and serve() returns once its handler has seen the end,
// long before the drain deadline.
TEST(Server, AStopClosesOpenWebsocketsSayingItGoesAway) {
  std::promise<std::string> handler_end;
  Router r;
  r.get("/ws", [&handler_end](Request&) -> asio::awaitable<Response> {
    co_return Response::websocket([&handler_end](WebSocket& ws) -> asio::awaitable<void> {
      for (;;) {
        auto m = co_await ws.read();
        if (m) continue;
        handler_end.set_value(m.error().kind == WsError::Kind::kClosed ? "closed" : "failed: " + m.error().detail);
        co_return;
      }
    });
  });
  ServerOptions opts;
  opts.drain_deadline = 120s;
  EXPECT_EQ(stop_with_a_websocket_open(std::move(r).into_handler(), opts), "1001 the server is stopping");
  EXPECT_EQ(handler_end.get_future().get(), "closed");
}

// A websocket handler that waits on something other than its socket (an
// upstream that never answers) is cancelled once the close the stop began
// has ended and the grace has passed: it cannot hold the stop.
TEST(Server, AStopCancelsAWebsocketHandlerThatWaitsOnSomethingElse) {
  std::promise<std::string> handler_end;
  Router r;
  r.get("/ws", [&handler_end](Request&) -> asio::awaitable<Response> {
    co_return Response::websocket([&handler_end](WebSocket&) -> asio::awaitable<void> {
      try {
        co_await async::StopSignal().wait();
      } catch (const boost::system::system_error&) {
        // The wait's own cancellation error (a channel's, here).
        handler_end.set_value("cancelled");
        throw;
      }
      handler_end.set_value("ended of itself");
    });
  });
  ServerOptions opts;
  opts.drain_deadline = 120s;
  opts.stop_grace = 50ms;
  EXPECT_EQ(stop_with_a_websocket_open(std::move(r).into_handler(), opts), "1001 the server is stopping");
  EXPECT_EQ(handler_end.get_future().get(), "cancelled");
}

// A client of a driven server (ServerFixture::Driven) that sends its
// requests in pieces, and the places a piece can be in when the stop comes.
class PieceClient {
 public:
  explicit PieceClient(ServerFixture& f) : f_(f), socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(f.port())});
    // Taken, and its first head read begun, with nothing yet to read.
    f_.settle();
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // A whole request answered, so that the connection's next head read
  // begins with nothing to read, as a kept-alive connection's does.
  void exchange() {
    send("GET /hello HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n");
    settle_until(Place::kRead);
    std::string answer;
    char byte = 0;
    while (!answer.ends_with("\r\n\r\nhi")) {
      asio::read(socket_, asio::buffer(&byte, 1));
      answer.push_back(byte);
    }
    f_.settle();
  }
  enum class Place {
    kRead,      // the server has read every byte sent
    kInKernel,  // every byte sent waits, unread, at the server's end
  };
  // Until the bytes sent are where `place` says: what the kernel lists for
  // both ends of the connection shows it.
  void settle_until(Place place) {
    const int client = socket_.local_endpoint().port();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (place == Place::kRead) f_.settle();
      bool unacknowledged = false;
      std::uint64_t unread = 0;
      for (const auto& s : kavro::test::tcp_sockets()) {
        if (s.local_port == client && s.remote_port == f_.port()) unacknowledged = s.unacknowledged > 0;
        if (s.local_port == f_.port() && s.remote_port == client) unread = s.unread;
      }
      if (!unacknowledged && (place == Place::kRead ? unread == 0 : unread > 0)) return;
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "the bytes sent did not reach the place asked for in 60 s";
  }
  // Everything the server sends until it closes, and how the stream ended.
  std::string read_to_end(boost::system::error_code& ec) {
    std::string out;
    char buf[4096];
    for (;;) {
      const auto n = socket_.read_some(asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    return out;
  }

 private:
  ServerFixture& f_;
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

// A driven server stopped with `piece` of a request sent (after an answered
// request on the same connection when `kept_alive`) and its bytes where
// `place` says; the server runs on its threads from the stop's first steps
// on, while `then` goes on with the client.
void stop_with_a_piece(std::chrono::milliseconds grace, bool kept_alive, std::string_view piece,
                       PieceClient::Place place, const std::function<void(ServerFixture&, PieceClient&)>& then) {
  ServerOptions opts;
  opts.drain_deadline = 120s;
  opts.read_timeout = 120s;
  opts.stop_grace = grace;
  ServerFixture f(basic_app().into_handler(), opts, ServerFixture::Driven{});
  PieceClient client(f);
  if (kept_alive) client.exchange();
  client.send(piece);
  client.settle_until(place);
  f.stop();
  f.settle();
  f.start();
  then(f, client);
}

// A client that began a request head and never finished it is closed once
// the grace after the stop has passed, unanswered, and without a reset:
// whatever it sent was read. serve() then returns.
TEST(Server, AStopClosesAHalfSentRequestHeadAfterItsGrace) {
  for (const auto place : {PieceClient::Place::kRead, PieceClient::Place::kInKernel}) {
    for (const bool kept_alive : {false, true}) {
      SCOPED_TRACE(fmt::format("the head {} at the stop, {}",
                               place == PieceClient::Place::kRead ? "read" : "still in the kernel",
                               kept_alive ? "after an answered request" : "the connection's first"));
      stop_with_a_piece(
          50ms, kept_alive, "GET /hello HTTP/1.1\r\nhost: 127", place, [](ServerFixture& f, PieceClient& half) {
            auto stopped = std::async(std::launch::async, [&f] { return f.wait_stopped(); });
            ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready) << "serve() waited for the half-sent head";
            EXPECT_TRUE(stopped.get());
            boost::system::error_code ec;
            EXPECT_EQ(half.read_to_end(ec), "") << "answered rather than closed";
            EXPECT_EQ(ec, asio::error::eof) << ec.message();
          });
    }
  }
}

// A stop closes at once only a connection with nothing of a request in it:
// one whose head was begun, or has come whole, when the stop came has its
// grace, and a head finished inside the grace is answered.
TEST(Server, AStopAnswersARequestThatHadBegunWhenItCame) {
  struct Case {
    const char* name;
    std::string before_stop;
    PieceClient::Place place;
    std::string after_stop;
  };
  const std::vector<Case> cases = {
      {"half a head read", "GET /hello HTTP/1.1\r\nhost: 127", PieceClient::Place::kRead, ".0.0.1\r\n\r\n"},
      {"half a head still in the kernel", "GET /hello HTTP/1.1\r\nhost: 127", PieceClient::Place::kInKernel,
       ".0.0.1\r\n\r\n"},
      {"a whole request still in the kernel", "GET /hello HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n",
       PieceClient::Place::kInKernel, ""},
  };
  for (const auto& c : cases) {
    for (const bool kept_alive : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, kept_alive ? "after an answered request" : "the connection's first"));
      stop_with_a_piece(120s, kept_alive, c.before_stop, c.place, [&c](ServerFixture& f, PieceClient& client) {
        if (!c.after_stop.empty()) client.send(c.after_stop);
        boost::system::error_code ec;
        const auto answer = client.read_to_end(ec);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << "closed unanswered (" << ec.message() << "): " << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\nhi")) << answer;
        auto stopped = std::async(std::launch::async, [&f] { return f.wait_stopped(); });
        ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready) << "serve() did not return after the answer";
        EXPECT_TRUE(stopped.get());
      });
    }
  }
}

// The force closes a request still running at once, long before the
// server's own deadline.
TEST(Server, ForceClosesARequestStillRunningAtOnce) {
  Gatekeeper keeper;
  Router r;
  r.get("/slow", keeper.handler());
  ServerOptions opts;
  opts.drain_deadline = 120s;
  ServerFixture f(std::move(r).into_handler(), opts);
  auto slow = std::async(std::launch::async, [&] { return http_call(f.port(), {"GET", "/slow"}); });
  keeper.wait_entered(1);
  f.stop();
  f.force();
  auto stopped = std::async(std::launch::async, [&f] { return f.wait_stopped(); });
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready) << "the force did not end the request";
  EXPECT_TRUE(stopped.get());
  EXPECT_THROW(slow.get(), std::runtime_error);
  EXPECT_EQ(f.server().open_connections(), 0u);
}

TEST(Server, DrainDeadlineForceClosesARequestThatWillNotEnd) {
  Gatekeeper keeper;
  Router r;
  r.get("/slow", keeper.handler());
  ServerOptions opts;
  opts.drain_deadline = 100ms;
  ServerFixture f(std::move(r).into_handler(), opts);
  auto slow = std::async(std::launch::async, [&] { return http_call(f.port(), {"GET", "/slow"}); });
  keeper.wait_entered(1);
  f.stop();
  EXPECT_TRUE(f.wait_stopped());
  EXPECT_THROW(slow.get(), std::runtime_error);
  EXPECT_EQ(f.server().open_connections(), 0u);
}

// A drain past its own deadline drops the serving operation, and the server
// with it, while a handler still runs: the connection goes on to its end
// with what it needs of the server kept. The server's memory, were it
// freed, is taken at once by blocks of scribbles (a freed block is the
// next one its thread is given), so a connection that read it would fail.
TEST(Server, AConnectionOutlivesTheServerDroppedUnderIt) {
  Gatekeeper keeper;
  Router r;
  r.get("/slow", keeper.handler());
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto bound = Server::bind(io.get_executor(), "127.0.0.1", 0);
  ASSERT_TRUE(bound.has_value());
  auto server = std::make_unique<Server>(std::move(*bound));
  const int port = server->port();
  async::StopSignal stop;
  auto task = async::spawn(io.get_executor(), server->serve(std::move(r).into_handler(), stop));
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  auto slow = std::async(std::launch::async, [port] { return http_call(port, {"GET", "/slow"}); });
  keeper.wait_entered(1);
  ASSERT_EQ(keeper.entered, 1);
  stop.fire();
  asio::co_spawn(
      io,
      [&task]() -> asio::awaitable<void> {
        task.abort();
        (void)co_await task.join();
      },
      asio::use_future)
      .get();
  server.reset();
  std::vector<std::unique_ptr<char[]>> scribbles;
  for (std::size_t size = 8; size <= 2048; size += 8) {
    for (int i = 0; i < 8; ++i) {
      scribbles.emplace_back(new char[size]);
      std::memset(scribbles.back().get(), 0xA5, size);
    }
  }
  keeper.release.notify_one();
  const auto answer = slow.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "finished");
  work.reset();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace kavro::http

namespace kavro::http {
namespace {

// A HEAD answer carries the length a GET would: the body's when the handler
// gave one, else the length the handler declared; never a body.
TEST(Server, HeadAnswersTellTheLengthWithoutABody) {
  Router r;
  r.get("/whole", [](Request&) -> boost::asio::awaitable<Response> { co_return Response::text(200, "12345"); });
  r.get("/declared", [](Request&) -> boost::asio::awaitable<Response> {
    auto res = Response::empty(200);
    res.headers.add("content-length", "1234");
    co_return res;
  });
  r.get("/nonsense", [](Request&) -> boost::asio::awaitable<Response> {
    auto res = Response::empty(200);
    res.headers.add("content-length", "12x");
    co_return res;
  });
  test::ServerFixture f(std::move(r).into_handler());
  struct Case {
    const char* path;
    const char* length;
  };
  for (const Case c : {Case{"/whole", "5"}, Case{"/declared", "1234"}, Case{"/nonsense", "0"}}) {
    SCOPED_TRACE(c.path);
    const auto out =
        raw_exchange(f.port(), fmt::format("HEAD {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", c.path));
    EXPECT_NE(out.find(fmt::format("\r\nContent-Length: {}\r\n", c.length)), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("\r\n\r\n")) << out;
  }
}

}  // namespace
}  // namespace kavro::http

namespace kavro::http {
namespace {

// A handler learns that its client closed the connection while the answer
// was being made; a client that waits for its answer, or has sent its next
// request already, is there. `release` lets a handler that was not told
// finish.
TEST(Server, AHandlerLearnsThatItsClientClosedTheConnection) {
  using namespace boost::asio::experimental::awaitable_operators;
  async::StopSignal release;
  std::mutex mutex;
  std::vector<std::string> outcomes;
  std::atomic<int> entered{0};
  Router r;
  auto wait = [&](Request& req) -> asio::awaitable<Response> {
    const auto* gone = req.extensions().get<ClientGone>();
    ++entered;
    std::string outcome = "no signal";
    if (gone != nullptr) {
      auto first = co_await (gone->signal.wait() || release.wait());
      outcome = first.index() == 0 ? "gone" : "stayed";
    }
    {
      std::lock_guard lock(mutex);
      outcomes.push_back(outcome + " " + req.path());
    }
    co_return Response::text(200, outcome);
  };
  r.get("/wait", wait).post("/wait", wait).get("/next", wait);
  ServerFixture f(std::move(r).into_handler());
  const auto outcome_count = [&] {
    std::lock_guard lock(mutex);
    return outcomes.size();
  };
  const auto wait_until = [](const std::function<bool()>& done) {
    for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  };

  struct Case {
    std::string name, request;
  };
  const Case dropped[] = {
      {"no body", "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a body", "POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"},
  };
  for (const auto& c : dropped) {
    SCOPED_TRACE(c.name);
    const auto before = outcome_count();
    {
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(f.port())});
      asio::write(s, asio::buffer(c.request));
      wait_until([&] { return entered.load() > static_cast<int>(before); });
    }  // closed here, before any answer
    wait_until([&] { return outcome_count() > before; });
    std::lock_guard lock(mutex);
    ASSERT_EQ(outcomes.size(), before + 1);
    EXPECT_EQ(outcomes.back(), "gone /wait");
  }

  // One client waits; another has its next request in behind the first.
  auto waiting = std::async(std::launch::async, [&] { return http_call(f.port(), {"GET", "/wait"}); });
  asio::io_context io;
  asio::ip::tcp::socket pipelined(io);
  pipelined.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(f.port())});
  asio::write(pipelined,
              asio::buffer(std::string("GET /wait HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n")));
  wait_until([&] { return entered.load() >= 4; });
  release.fire();
  EXPECT_EQ(waiting.get().body, "stayed");
  wait_until([&] { return outcome_count() >= 5; });
  std::lock_guard lock(mutex);
  std::vector<std::string> rest(outcomes.begin() + 2, outcomes.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"stayed /next", "stayed /wait", "stayed /wait"}));
}

}  // namespace
}  // namespace kavro::http
