/*
 * Splits a request target into path and query, decodes percent escapes, and pulls the body out of
 * its source piece by piece. The constructor leaves the body unread; read_chunk() hands pieces
 * straight to the caller, while buffer_body() gathers them into the string body() returns. Both
 * draw on the same source, so a piece taken by one is gone for the other.
 */
#include "http/request.hpp"

namespace kavro::http {

namespace asio = boost::asio;

namespace {

class StringBody final : public BodySource {
 public:
  // The length is recorded up front because next() moves the string out; declared_length() must
  // still answer afterwards. body_ has to stay declared before size_, which is initialised from
  // it.
  explicit StringBody(std::string body) : body_(std::move(body)), size_(body_.size()) {}
  asio::awaitable<std::expected<std::optional<std::string>, BodyError>> next() override {
    if (done_) co_return std::optional<std::string>{};
    done_ = true;
    // An empty string counts as no piece at all, so the reader gets the end mark on its first
    // call.
    if (body_.empty()) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(std::move(body_));
  }
  std::optional<std::uint64_t> declared_length() const override { return size_; }
  bool finished() const override { return done_; }

 private:
  std::string body_;
  std::uint64_t size_;
  bool done_ = false;
};

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::unique_ptr<BodySource> string_body(std::string body) { return std::make_unique<StringBody>(std::move(body)); }

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the input: "%4" fails here (0 + 2 >= 2), while "%41" passes and
    // gives 4 * 16 + 1 = 65, 'A'. A '+' is not an escape and stays a plus.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex(s[i + 1]);
    const int lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

Request::Request(std::string method, std::string target, HeaderMap headers, std::unique_ptr<BodySource> body)
    : method_(std::move(method)), target_(std::move(target)), headers_(std::move(headers)), source_(std::move(body)) {
  // The view is taken over the member, since the `target` parameter has already been moved from.
  const std::string_view target_view(target_);
  const auto q = target_view.find('?');
  const auto path = target_view.substr(0, q);
  // Only the first '?' splits: "/a?b=1?c" gives path "/a" and query "b=1?c". The query stays
  // percent-encoded.
  if (q != std::string_view::npos) query_ = std::string(target_view.substr(q + 1));
  // Built with append, not insert(0, "/"): g++ 12 at -O3 flags the insert
  // with a bogus overflow warning.
  if (path.empty() || path.front() != '/') original_path_.push_back('/');
  original_path_.append(path);
  path_ = original_path_;
  // The other methods dereference source_ without a check, so a null body becomes an empty one
  // here.
  if (!source_) source_ = string_body("");
}

Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;
Request::~Request() = default;

// The view points into params_, so it must not be kept past the request or past a set_param() for
// the same name.
std::optional<std::string_view> Request::param(std::string_view name) const {
  auto it = params_.find(name);
  if (it == params_.end()) return std::nullopt;
  return std::string_view(it->second);
}

asio::awaitable<std::expected<std::optional<std::string>, BodyError>> Request::read_chunk() {
  co_return co_await source_->next();
}

asio::awaitable<std::expected<void, BodyError>> Request::buffer_body(std::optional<std::size_t> limit) {
  if (limit) {
    if (auto declared = source_->declared_length(); declared && *declared > *limit) {
      co_return std::unexpected(BodyError{BodyError::Kind::kTooLarge, "request body is too large"});
    }
  }
  // Sizes are counted here too, because the source may have declared no length. With a limit of 10
  // and 8 bytes held, a piece of 2 fits and one of 3 fails. Without a limit the loop runs until
  // the source ends or errors.
  for (;;) {
    auto chunk = co_await source_->next();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return std::expected<void, BodyError>{};
    if (limit && body_.size() + (*chunk)->size() > *limit) {
      co_return std::unexpected(BodyError{BodyError::Kind::kTooLarge, "request body is too large"});
    }
    // The first piece is often the whole body: take it without a copy.
    if (body_.empty()) {
      body_ = std::move(**chunk);
    } else {
      body_ += **chunk;
    }
  }
}

bool Request::body_finished() const { return source_->finished(); }

bool Request::is_websocket_upgrade() const {
  if (method_ != "GET") return false;
  auto upgrade = headers_.get("upgrade");
  auto connection = headers_.get("connection");
  return upgrade && connection && lists_token(*upgrade, "websocket") && lists_token(*connection, "upgrade");
}

}  // namespace kavro::http
