#include "crypto/sha256_stream.hpp"

#include <openssl/evp.h>

#include "invariant/assert.hpp"

namespace kavro::crypto {

struct Sha256Stream::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

namespace {

// These calls fail only when the library is out of memory or broken; a wrong
// digest would be worse than stopping.
void check(int ok) { KAVRO_ASSERT(ok == 1, "an OpenSSL digest step succeeds"); }

}  // namespace

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  KAVRO_ASSERT(impl_->ctx != nullptr, "OpenSSL allocates a digest context");
  check(EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr));
}

Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(std::string_view bytes) { check(EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size())); }

Sha256Digest Sha256Stream::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(impl_->ctx, out.data(), &len));
  KAVRO_ASSERT(len == out.size(), "a SHA-256 digest is 32 bytes");
  check(EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr));
  return out;
}

}  // namespace kavro::crypto
