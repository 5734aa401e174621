#include "push/signing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace kestrova::push {

std::string HmacSha256(std::string_view key, std::string_view message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // An empty message still needs a pointer that is not null.
  static constexpr unsigned char kNothing = 0;
  const auto* data =
      message.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(message.data());
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, message.size(),
           digest.data(), &length) == nullptr) {
    return {};
  }
  return {reinterpret_cast<const char*>(digest.data()), length};
}

std::string Base64(std::string_view bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left > 1)
      group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (left > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += left > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    out += left > 2 ? kAlphabet[group & 0x3F] : '=';
  }
  return out;
}

std::string DingTalkSign(std::string_view secret, std::int64_t unixMilliseconds) {
  const std::string signed_ = std::to_string(unixMilliseconds) + "\n" + std::string(secret);
  return Base64(HmacSha256(secret, signed_));
}

std::string FeishuSign(std::string_view secret, std::int64_t unixSeconds) {
  return Base64(HmacSha256(std::to_string(unixSeconds) + "\n" + std::string(secret), {}));
}

}  // namespace kestrova::push
