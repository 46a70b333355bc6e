#pragma once
// The answer a server handler gives: status, headers and either a body in
// memory, a body that streams after the head (server-sent events, large
// downloads), or a websocket upgrade.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "fs/file_fd.hpp"
#include "http/header_map.hpp"

namespace kavro::http {

class WebSocket;

// The longest header name or value the server writes (the wire format keeps
// 16-bit lengths); a response with a longer one is answered with a 500.
inline constexpr std::size_t kLongestHeaderField = 65533;

// Writes pieces of a streamed body. write() answers false once the client
// has gone; the stream should then end.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  [[nodiscard]] virtual boost::asio::awaitable<bool> write(std::string_view piece) = 0;
  // Ends the body without its end mark, so the client sees a transfer that
  // breaks off instead of a complete one; later writes answer false.
  virtual void abort() {}
};

// A body that is the first `size` bytes of an open file. The server hands
// them to the socket with sendfile, so they go from the page cache to the
// connection without a copy through this process. The file is read at its
// own offsets, never moving a shared position, so one open file can serve
// any number of answers at once.
struct FileBody {
  fs::FileFd file;
  std::uint64_t size = 0;
};

using StreamBody = std::function<boost::asio::awaitable<void>(BodyWriter&)>;
using UpgradeHandler = std::function<boost::asio::awaitable<void>(WebSocket&)>;

struct Response {
  int status = 200;
  HeaderMap headers;
  std::string body;
  // A body kept elsewhere (a file held in memory), written from where it is
  // kept, without a copy, when `body` is empty.
  std::shared_ptr<const std::string> shared_body;
  // A body sent from an open file, when `body` and `shared_body` are empty.
  // Should the file end before `size` bytes, the connection is closed
  // there: the client sees a cut answer, never a short one that passes for
  // whole.
  std::shared_ptr<const FileBody> file_body;
  // When set, the body is sent in chunks by this function after the head.
  StreamBody stream;
  // When set, the server accepts the websocket upgrade and runs this.
  UpgradeHandler upgrade;
  // The largest message the upgraded socket accepts; 0 keeps the server's.
  std::size_t websocket_message_max = 0;
  // When set, the upgraded socket pings its client after this long without
  // a byte from it, and is closed (its read failing) when another such
  // span passes with nothing: a link that died unseen ends, and one that
  // sits idle behind a proxy stays open. Zero keeps the server's own
  // (a ping after 150 s, the end after 300 s).
  std::chrono::milliseconds websocket_idle_ping{0};

  [[nodiscard]] static Response text(int status, std::string body);
  [[nodiscard]] static Response json(int status, std::string body);
  [[nodiscard]] static Response empty(int status);
  [[nodiscard]] static Response streaming(int status, std::string_view content_type, StreamBody body);
  [[nodiscard]] static Response websocket(UpgradeHandler handler);
};

// The registered reason phrase of a status ("Not Found", "Insufficient
// Storage"); nothing for a code no standard names. The one table every
// status text of the project comes from.
[[nodiscard]] std::optional<std::string_view> standard_reason_phrase(int status);
// standard_reason_phrase, "Unknown" for a code no standard names.
[[nodiscard]] std::string_view reason_phrase(int status);

// A status of the 5xx class: the server failed, and a later try may pass.
[[nodiscard]] bool is_server_error(int status);

}  // namespace kavro::http
