// Digests of clipboard content.
#include "clip.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>

namespace brisvane {

ClipDigest text_digest(std::string_view utf8) {
  // A text gets no tag, so its digest cannot collide with an image's digest.
  return sha256(ByteSpan(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()));
}

std::optional<ClipDigest> clipboard_image_digest(const Image& image) {
  // The product is taken in 64 bits so two 32-bit sides cannot overflow it: 100000 x 100000 gives
  // 10000000000.
  const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
  // The buffer must hold exactly 4 bytes per pixel.
  if (pixels == 0 || image.rgba.size() != pixels * 4) return std::nullopt;

  // The tag keeps an image apart from a text with the same bytes.
  static constexpr std::uint8_t kTag[] = {'i', 'm', 'a', 'g', 'e', 0};
  std::array<std::uint8_t, 8> shape{};
  for (int i = 0; i < 4; ++i) {
    // Big-endian: a width of 1920 (0x00000780) becomes the bytes 00 00 07 80.
    shape[i] = static_cast<std::uint8_t>(image.width >> (24 - 8 * i));
    shape[4 + i] = static_cast<std::uint8_t>(image.height >> (24 - 8 * i));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  ClipDigest out{};
  unsigned len = 0;
  // Any failed OpenSSL step, or a length other than 32, gives no digest instead of a partial one.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), kTag, sizeof kTag) != 1 ||
      EVP_DigestUpdate(ctx.get(), shape.data(), shape.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), image.rgba.data(), image.rgba.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return std::nullopt;
  }
  return out;
}

bool is_image_mime(std::string_view mime) {
  return mime.starts_with("image/");
}

}  // namespace brisvane
