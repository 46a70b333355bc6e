#pragma once
// The one gate every pack repository address passes before git sees it: a
// plain https URL without credentials, query or fragment, whose host is no
// local name, no cloud metadata name and no address the outbound destination
// check refuses. The address is stored with the install record and the lock,
// so it must never carry credentials.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::pack {

// The addresses a host name stands for (IPv4 or IPv6 text), or an error.
using HostResolver = std::function<std::expected<std::vector<std::string>, std::string>(std::string_view host)>;

// The host of a URL authority: inside "[...]" when bracketed, else before a
// single colon; an authority with two or more colons is returned whole.
[[nodiscard]] std::string_view host_of_authority(std::string_view authority);

// True for a host the gate refuses on its text: localhost and names under it,
// the metadata name and names under it, and IP literals (every numeric IPv4
// form the URL host parser knows, IPv6 with mapped IPv4) that the outbound
// check refuses for a caller-supplied local-server address. A host the URL
// parser cannot read is refused too: git could not reach it either.
[[nodiscard]] bool is_forbidden_repository_host(std::string_view host);

// Nothing when the address is acceptable, else one of "a pack repository is
// an https URL without credentials", "a pack repository URL cannot carry a
// query or a fragment", "a pack repository URL cannot carry credentials; they
// would be stored with the install record", "a pack repository host cannot be
// loopback, private, or link-local". With a resolver, a host name whose
// resolved addresses include a refused one is refused as well; a failed
// resolution is left to the connection, which checks every address it dials.
[[nodiscard]] std::expected<void, std::string> validate_pack_repository_url(std::string_view address,
                                                                            const HostResolver& resolve = {});

}  // namespace kavro::pack
