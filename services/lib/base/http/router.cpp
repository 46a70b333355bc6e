/*
 * Keeps a table of path patterns and sends each request to the endpoint that fits it best.
 * Registration parses patterns into segments and stores handlers already wrapped in body
 * buffering; merge and nest move entries between tables, and layers wrap whatever handlers are
 * stored at that moment. Handling first picks a path entry, then a method within it, then falls
 * back to the deepest matching mount and last to the router's own fallback. Build the table fully
 * before serving: handle() holds pointers into its vectors while handlers run.
 */
#include "http/router.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "text/utf8.hpp"

namespace kavro::http {

namespace asio = boost::asio;

namespace {

struct Segment {
  enum class Kind { kLiteral, kParam, kRest };
  Kind kind = Kind::kLiteral;
  std::string text;  // literal text, or the capture's name
};

using Pattern = std::vector<Segment>;

struct Endpoint {
  Handler handler;
  BodyLimit limit;
};

struct MethodEndpoint {
  std::string method;
  Endpoint endpoint;
};

struct Entry {
  Pattern pattern;
  // Leading path segments that belong to mount points: the handler sees the
  // path without them.
  std::size_t strip = 0;
  // A mounted "/" route also answers the mount point with a trailing slash.
  bool trailing_slash_too = false;
  std::vector<MethodEndpoint> methods;
  std::optional<Endpoint> any;
  // Held per entry rather than once per router, so layers wrap the 405 answer along with the
  // routes of that path.
  Handler not_allowed;
};

struct PrefixFallback {
  Pattern prefix;
  Endpoint endpoint;
};

// The pieces are views into `path`, which must outlive them. Empty segments are kept: "/a/" gives
// "a" and "", "/a//b" gives "a", "" and "b". Only "/" and the empty path give no segments.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path == "/") return out;
  if (path.front() == '/') path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

Pattern parse_pattern(std::string_view path) {
  if (path.empty() || path.front() != '/')
    throw std::logic_error("route path must start with '/': " + std::string(path));
  Pattern out;
  const auto parts = split_path(path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto p = parts[i];
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      auto name = p.substr(1, p.size() - 2);
      if (!name.empty() && name.front() == '*') {
        // match() returns as soon as it meets a rest capture, so segments behind one would never
        // be compared.
        if (i + 1 != parts.size()) throw std::logic_error("a rest capture must end the path: " + std::string(path));
        out.push_back({Segment::Kind::kRest, std::string(name.substr(1))});
      } else {
        out.push_back({Segment::Kind::kParam, std::string(name)});
      }
    } else {
      out.push_back({Segment::Kind::kLiteral, std::string(p)});
    }
  }
  return out;
}

// Capture names do not count: "/u/{id}" and "/u/{name}" are one shape. Routes sharing an entry
// therefore share the names it was first registered with.
bool same_shape(const Pattern& a, const Pattern& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind) return false;
    if (a[i].kind == Segment::Kind::kLiteral && a[i].text != b[i].text) return false;
  }
  return true;
}

using Captures = std::vector<std::pair<std::string, std::string>>;

// A malformed escape is not an error here: "%zz" reaches the handler as the literal text "%zz".
std::string decoded(std::string_view raw) {
  auto d = percent_decode(raw);
  return d ? std::move(*d) : std::string(raw);
}

// Path values are text: one whose escapes decode to something other than
// UTF-8 is refused before any handler sees it.
std::optional<Response> unreadable_capture(const Captures& captures) {
  for (const auto& [name, value] : captures) {
    if (!text::is_valid_utf8(value)) return Response::text(400, "Invalid URL: Invalid UTF-8 in `" + name + "`");
  }
  return std::nullopt;
}

// Matches `segs` against `pattern` (whole path when !prefix_only). The score
// ranks literal over capture over rest, segment by segment, so the most
// specific route wins whatever the order of registration.
std::optional<std::vector<int>> match(const Pattern& pattern, const std::vector<std::string_view>& segs,
                                      bool prefix_only, Captures& captures) {
  // One number per pattern segment. For "/files/x", the pattern "/files/x" scores 3,3,
  // "/files/{id}" scores 3,2 and "/files/{*rest}" scores 3,1. A failed match may leave entries in
  // `captures`, so callers must discard them.
  std::vector<int> score;
  std::size_t i = 0;
  for (const auto& seg : pattern) {
    if (seg.kind == Segment::Kind::kRest) {
      if (i >= segs.size()) return std::nullopt;
      std::string rest;
      for (std::size_t j = i; j < segs.size(); ++j) {
        if (j > i) rest += '/';
        rest += segs[j];
      }
      // A rest capture needs some text: "/files/" does not match "/files/{*rest}".
      if (rest.empty()) return std::nullopt;
      captures.emplace_back(seg.text, decoded(rest));
      score.push_back(1);
      i = segs.size();
      return score;
    }
    if (i >= segs.size()) return std::nullopt;
    if (seg.kind == Segment::Kind::kLiteral) {
      // Literals are compared with the undecoded segment, so "%61" does not match a route segment
      // "a".
      if (segs[i] != seg.text) return std::nullopt;
      score.push_back(3);
    } else {
      if (segs[i].empty()) return std::nullopt;
      // Decoding comes after the split, so an escaped slash ("a%2Fb") stays inside one capture
      // instead of starting a new segment.
      captures.emplace_back(seg.text, decoded(segs[i]));
      score.push_back(2);
    }
    ++i;
  }
  if (!prefix_only && i != segs.size()) return std::nullopt;
  return score;
}

// Rebuilds the path from undecoded segments: "/api/files/a" with strip 2 gives "/a", and with
// strip 3 gives "/".
std::string rest_path(const std::vector<std::string_view>& segs, std::size_t strip) {
  std::string out;
  for (std::size_t i = strip; i < segs.size(); ++i) {
    out += '/';
    out += segs[i];
  }
  return out.empty() ? std::string("/") : out;
}

// The layer receives `inner` by reference to the copy in this closure, so the returned handler
// must stay alive until the awaitable it gave has finished.
Handler wrap(const Layer& layer, Handler inner) {
  return [layer, inner = std::move(inner)](Request& req) -> asio::awaitable<Response> { return layer(req, inner); };
}

asio::awaitable<Response> not_found(Request&) { co_return Response::text(404, "not found"); }

asio::awaitable<Response> method_not_allowed(Request& req) {
  auto r = Response::empty(405);
  r.headers.set("allow", req.allow);
  co_return r;
}

// The innermost step of every route: buffer the body within the limit the
// router put on the request, so a handler sees a whole body or never runs.
Handler with_body(Handler handler, bool stream_body) {
  if (stream_body) return handler;
  // Layers are wrapped around this later, so their code ahead of `next` runs before the body is
  // buffered, and one that answers by itself spares reading it.
  return [handler = std::move(handler)](Request& req) -> asio::awaitable<Response> {
    auto buffered = co_await req.buffer_body(req.body_limit());
    if (!buffered) {
      if (buffered.error().kind == BodyError::Kind::kTooLarge)
        co_return Response::text(413, "request body is too large");
      co_return Response::text(400, "request body could not be read");
    }
    co_return co_await handler(req);
  };
}

// The first limit set wins, and kNone counts as set: a route with 10 bytes keeps 10 when its
// router later asks for 20.
void apply_limit(BodyLimit& target, const BodyLimit& outer) {
  if (target.kind == BodyLimit::Kind::kInherit) target = outer;
}

void set_request_limit(Request& req, const BodyLimit& limit) {
  switch (limit.kind) {
    case BodyLimit::Kind::kInherit:
      break;  // the server's default stays
    case BodyLimit::Kind::kNone:
      req.set_body_limit(std::nullopt);
      break;
    case BodyLimit::Kind::kBytes:
      req.set_body_limit(limit.bytes);
      break;
  }
}

}  // namespace

struct Router::Impl {
  std::vector<Entry> entries;
  std::vector<PrefixFallback> nested_fallbacks;
  Endpoint fallback{not_found, {}};
  // Tells merge() and nest() whether the fallback was chosen or is the built-in 404. Wrapping the
  // built-in one in a layer does not set it.
  bool custom_fallback = false;

  Entry& entry_for(const Pattern& p) {
    for (auto& e : entries) {
      // Mounted entries (strip above 0) are never reused for a direct route, because their
      // handlers see a shortened path. The returned reference holds only until `entries` grows
      // again.
      if (e.strip == 0 && same_shape(e.pattern, p)) return e;
    }
    entries.push_back(Entry{p, 0, false, {}, std::nullopt, method_not_allowed});
    return entries.back();
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
Router::~Router() = default;

Router& Router::route(std::string_view method, std::string_view path, Handler handler, RouteOptions options) {
  auto& e = impl_->entry_for(parse_pattern(path));
  for (const auto& m : e.methods) {
    if (m.method == method)
      throw std::logic_error("route added twice: " + std::string(method) + " " + std::string(path));
  }
  e.methods.push_back({std::string(method), {with_body(std::move(handler), options.stream_body), options.body_limit}});
  return *this;
}

Router& Router::any(std::string_view path, Handler handler, RouteOptions options) {
  auto& e = impl_->entry_for(parse_pattern(path));
  if (e.any) throw std::logic_error("route added twice: any " + std::string(path));
  e.any = Endpoint{with_body(std::move(handler), options.stream_body), options.body_limit};
  return *this;
}

Router& Router::fallback(Handler handler, RouteOptions options) {
  impl_->fallback = Endpoint{with_body(std::move(handler), options.stream_body), options.body_limit};
  impl_->custom_fallback = true;
  return *this;
}

Router& Router::merge(Router other) {
  for (auto& oe : other.impl_->entries) {
    Entry* target = nullptr;
    for (auto& e : impl_->entries) {
      // strip and trailing_slash_too belong to the whole entry, so entries that differ in them
      // stay apart; joining them would change the path a handler sees. A joined entry keeps the
      // 405 handler of this router.
      if (e.strip == oe.strip && e.trailing_slash_too == oe.trailing_slash_too && same_shape(e.pattern, oe.pattern)) {
        target = &e;
      }
    }
    if (!target) {
      impl_->entries.push_back(std::move(oe));
      continue;
    }
    for (auto& m : oe.methods) {
      for (const auto& mine : target->methods) {
        if (mine.method == m.method) throw std::logic_error("merged routers share a route: " + m.method);
      }
      target->methods.push_back(std::move(m));
    }
    if (oe.any) {
      if (target->any) throw std::logic_error("merged routers share an any-method route");
      target->any = std::move(oe.any);
    }
  }
  for (auto& f : other.impl_->nested_fallbacks) impl_->nested_fallbacks.push_back(std::move(f));
  if (!impl_->custom_fallback && other.impl_->custom_fallback) {
    impl_->fallback = std::move(other.impl_->fallback);
    impl_->custom_fallback = true;
  }
  return *this;
}

Router& Router::nest(std::string_view prefix, Router other) {
  const auto pre = parse_pattern(prefix);
  // The prefix "/" has no segments, so mounting there is a plain merge.
  if (pre.empty()) return merge(std::move(other));
  for (const auto& s : pre) {
    if (s.kind == Segment::Kind::kRest) throw std::logic_error("a mount prefix cannot hold a rest capture");
  }
  for (auto& oe : other.impl_->entries) {
    Entry e = std::move(oe);
    // Tested before the prefix is added, while the pattern is still empty: a "/" route mounted at
    // "/api" then answers "/api" and "/api/".
    if (e.pattern.empty() && e.strip == 0) e.trailing_slash_too = true;
    Pattern p = pre;
    p.insert(p.end(), e.pattern.begin(), e.pattern.end());
    e.pattern = std::move(p);
    // Adds up over nested mounts: a router at "/files" inside one at "/api" ends with strip 2.
    e.strip += pre.size();
    impl_->entries.push_back(std::move(e));
  }
  for (auto& f : other.impl_->nested_fallbacks) {
    Pattern p = pre;
    p.insert(p.end(), f.prefix.begin(), f.prefix.end());
    impl_->nested_fallbacks.push_back({std::move(p), std::move(f.endpoint)});
  }
  // Only a chosen fallback is mounted; without one, unmatched paths below the prefix go on to an
  // outer fallback.
  if (other.impl_->custom_fallback) impl_->nested_fallbacks.push_back({pre, std::move(other.impl_->fallback)});
  return *this;
}

Router& Router::body_limit(BodyLimit limit) {
  for (auto& e : impl_->entries) {
    for (auto& m : e.methods) apply_limit(m.endpoint.limit, limit);
    if (e.any) apply_limit(e.any->limit, limit);
  }
  for (auto& f : impl_->nested_fallbacks) apply_limit(f.endpoint.limit, limit);
  apply_limit(impl_->fallback.limit, limit);
  return *this;
}

Router& Router::layer(Layer layer) {
  for (auto& e : impl_->entries) {
    for (auto& m : e.methods) m.endpoint.handler = wrap(layer, std::move(m.endpoint.handler));
    if (e.any) e.any->handler = wrap(layer, std::move(e.any->handler));
    e.not_allowed = wrap(layer, std::move(e.not_allowed));
  }
  for (auto& f : impl_->nested_fallbacks) f.endpoint.handler = wrap(layer, std::move(f.endpoint.handler));
  impl_->fallback.handler = wrap(layer, std::move(impl_->fallback.handler));
  return *this;
}

asio::awaitable<Response> Router::handle(Request& req) const {
  // Matching uses the full path, not path(), so a router called from another router's handler
  // still sees the mount prefix. The copy lives in the coroutine frame and backs the views in
  // `segs`.
  const std::string full = req.original_path();
  const auto segs = split_path(full);

  const Entry* best = nullptr;
  std::vector<int> best_score;
  Captures best_captures;
  for (const auto& e : impl_->entries) {
    Captures caps;
    auto score = match(e.pattern, segs, false, caps);
    if (!score && e.trailing_slash_too && !segs.empty() && segs.back().empty()) {
      caps.clear();
      auto trimmed = segs;
      trimmed.pop_back();
      score = match(e.pattern, trimmed, false, caps);
    }
    // Vectors compare from the left, so the first differing segment decides: for "/a/b", "/a/{x}"
    // (3,2) beats "/{y}/b" (2,3). Equal scores keep the entry registered first.
    if (score && (!best || *score > best_score)) {
      best = &e;
      best_score = std::move(*score);
      best_captures = std::move(caps);
    }
  }

  // The path is settled before the method is looked at. With GET on "/u/me" and POST on "/u/{id}",
  // a POST to "/u/me" answers 405 and does not try the capture route.
  if (best) {
    if (auto refused = unreadable_capture(best_captures)) co_return std::move(*refused);
    for (auto& [k, v] : best_captures) req.set_param(k, v);
    req.set_path(rest_path(segs, best->strip));
    const Endpoint* ep = nullptr;
    for (const auto& m : best->methods) {
      if (m.method == req.method()) ep = &m.endpoint;
    }
    // HEAD prefers its own handler, then the one for GET, and only then the any-method handler.
    if (!ep && req.method() == "HEAD") {
      for (const auto& m : best->methods) {
        if (m.method == "GET") ep = &m.endpoint;
      }
    }
    if (!ep && best->any) ep = &*best->any;
    if (ep) {
      set_request_limit(req, ep->limit);
      co_return co_await ep->handler(req);
    }
    std::string allow;
    bool has_get = false, has_head = false;
    for (const auto& m : best->methods) {
      if (!allow.empty()) allow += ',';
      allow += m.method;
      has_get = has_get || m.method == "GET";
      has_head = has_head || m.method == "HEAD";
    }
    // HEAD is listed because GET serves it: GET and POST routes give "GET,POST,HEAD".
    if (has_get && !has_head) allow += ",HEAD";
    // Must be set before not_allowed runs, which copies it into the `allow` header.
    req.allow = std::move(allow);
    co_return co_await best->not_allowed(req);
  }

  const PrefixFallback* nested = nullptr;
  Captures nested_captures;
  for (const auto& f : impl_->nested_fallbacks) {
    Captures caps;
    // The prefix with the most segments wins, so a fallback at "/api/files" goes before one at
    // "/api"; equal lengths keep the first.
    if (match(f.prefix, segs, true, caps) && (!nested || f.prefix.size() > nested->prefix.size())) {
      nested = &f;
      nested_captures = std::move(caps);
    }
  }
  if (nested) {
    if (auto refused = unreadable_capture(nested_captures)) co_return std::move(*refused);
    for (auto& [k, v] : nested_captures) req.set_param(k, v);
    req.set_path(rest_path(segs, nested->prefix.size()));
    set_request_limit(req, nested->endpoint.limit);
    co_return co_await nested->endpoint.handler(req);
  }

  // Nothing was stripped or captured on this way, so path() and the params stay as they came in.
  set_request_limit(req, impl_->fallback.limit);
  co_return co_await impl_->fallback.handler(req);
}

Handler Router::into_handler() && {
  // Copies of the handler share this one routing table. handle() works on the router itself, so
  // some copy must live until its awaitable is done.
  auto shared = std::make_shared<Router>(std::move(*this));
  return [shared](Request& req) { return shared->handle(req); };
}

}  // namespace kavro::http
