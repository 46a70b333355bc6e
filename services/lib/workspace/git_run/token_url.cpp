#include "git_run/token_url.hpp"

#include "text/utf8.hpp"
#include "url/url.hpp"

namespace kavro::git_run {

bool url_may_carry_token(std::string_view raw) {
  const std::string_view url = text::trim_unicode(raw);
  // Only plain http sends the askpass answer readable on the wire; ssh never
  // receives the token at all.
  if (!url.starts_with("http://")) return true;
  auto parsed = url::parse(url);
  if (!parsed || !parsed->host) return false;
  const url::Host& host = *parsed->host;
  if (host.kind == url::HostKind::kIpv4) return (host.ipv4 >> 24) == 127;
  if (host.kind == url::HostKind::kIpv6) return host.text == "[::1]";
  return host.text == "localhost";
}

}  // namespace kavro::git_run
