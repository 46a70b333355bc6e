#pragma once
// Admission of a web app's request on a record live channel: a frame is too
// large, malformed, or a request rewritten into the channel's bound session
// together with whether it may go to the database. A web app may query,
// ping, ask the version and repeat its own "use"; nothing that changes the
// session, transaction, scope or credentials gets through.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "codec/cbor_value.hpp"

namespace kavro::db {

struct DbClient;

struct BoundRequest {
  struct Oversize {};
  struct Invalid {};
  struct Bound {
    codec::CborValue request;  // the map as it would go to the database
    std::string id;            // the request's "id" (1 to 128 bytes)
    bool allowed = false;
  };
  std::variant<Oversize, Invalid, Bound> outcome;
};

// Pure. Reads only the client's namespace and database.
[[nodiscard]] BoundRequest bind_browser_request(std::string_view frame, const DbClient& client,
                                                const codec::CborValue& bound_session, std::size_t frame_max_bytes);

}  // namespace kavro::db
