#pragma once
// The service's listen address is the shared socket-address parser's.

#include "http/listen_address.hpp"

namespace kavro::oauth_sse {

using http::ListenAddress;
using http::parse_listen_address;

}  // namespace kavro::oauth_sse
