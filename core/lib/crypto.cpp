/*
 * Wraps OpenSSL's EVP calls for SHA-256, HMAC-SHA256, PBKDF2 and AES-256-CTR. Each streaming type
 * owns its library context through a private State, so the header needs no OpenSSL include.
 * Library failures throw std::runtime_error through crypto_failure instead of returning a status.
 */
#include "lib/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <stdexcept>

namespace brisvane {
namespace {

[[noreturn]] void crypto_failure(const char* what) {
  // OpenSSL failing on valid arguments is a state that cannot happen.
  throw std::runtime_error(std::string("crypto library failure: ") + what);
}

EVP_MAC* hmac_algorithm() {
  // Fetched once on first use and kept for the life of the process; every HmacSha256 context is
  // made from it.
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!m) crypto_failure("HMAC unavailable");
    return m;
  }();
  return mac;
}

}  // namespace

Digest32 sha256(ByteSpan data) {
  Digest32 out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1)
    crypto_failure("SHA-256");
  return out;
}

struct HmacSha256::State {
  EVP_MAC_CTX* ctx = nullptr;
  ~State() { EVP_MAC_CTX_free(ctx); }
};

HmacSha256::HmacSha256(ByteSpan key) : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MAC_CTX_new(hmac_algorithm());
  if (!state_->ctx) crypto_failure("HMAC context");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // An empty span's data() may be null, so a one-byte static gives the library a real address
  // while the length stays 0.
  static const std::uint8_t empty = 0;
  if (EVP_MAC_init(state_->ctx, key.empty() ? &empty : key.data(), key.size(), params) != 1)
    crypto_failure("HMAC init");
}

HmacSha256::~HmacSha256() = default;
HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;

void HmacSha256::update(ByteSpan data) {
  if (data.empty()) return;
  if (EVP_MAC_update(state_->ctx, data.data(), data.size()) != 1) crypto_failure("HMAC update");
}

Digest32 HmacSha256::finish() {
  Digest32 out{};
  std::size_t len = 0;
  // Also fails when fewer than 32 bytes were written, so a short digest is never returned padded
  // with zeros.
  if (EVP_MAC_final(state_->ctx, out.data(), &len, out.size()) != 1 || len != out.size())
    crypto_failure("HMAC final");
  return out;
}

Digest32 hmac_sha256(ByteSpan key, ByteSpan data) {
  HmacSha256 h(key);
  h.update(data);
  return h.finish();
}

void pbkdf2_hmac_sha256(ByteSpan password, ByteSpan salt, unsigned iterations,
                        MutableByteSpan out) {
  static const std::uint8_t empty = 0;
  // The same one-byte address is used for an empty password or salt.
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.empty() ? &empty : password.data()),
                        static_cast<int>(password.size()), salt.empty() ? &empty : salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(out.size()), out.data()) != 1)
    crypto_failure("PBKDF2");
}

struct AesCtr::State {
  EVP_CIPHER_CTX* ctx = nullptr;
  ~State() { EVP_CIPHER_CTX_free(ctx); }
};

AesCtr::AesCtr(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> iv)
    : state_(std::make_unique<State>()) {
  // OpenSSL's CTR mode increments the whole 16-byte block as one big-endian
  // number and keeps its place inside a block between calls.
  state_->ctx = EVP_CIPHER_CTX_new();
  if (!state_->ctx) crypto_failure("cipher context");
  if (EVP_EncryptInit_ex(state_->ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) != 1)
    crypto_failure("AES-CTR init");
}

AesCtr::~AesCtr() = default;
AesCtr::AesCtr(AesCtr&&) noexcept = default;
AesCtr& AesCtr::operator=(AesCtr&&) noexcept = default;

void AesCtr::apply(MutableByteSpan data) {
  std::uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    // The library takes an int length, so longer spans are worked in pieces. CTR keeps its
    // keystream position across calls, so piece boundaries do not change the result, and the data
    // is transformed in place.
    int n = static_cast<int>(std::min<std::size_t>(left, INT_MAX / 2));
    int outl = 0;
    if (EVP_EncryptUpdate(state_->ctx, p, &outl, p, n) != 1 || outl != n)
      crypto_failure("AES-CTR update");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

bool constant_time_equal(ByteSpan a, ByteSpan b) {
  if (a.size() != b.size()) return false;
  // Returns before the library call, so two empty spans, whose pointers may be null, compare
  // equal.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace brisvane
