#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The signatures the DingTalk and Feishu robots ask of a request when the user turned their
// signing on. Pure functions of the secret and the moment of sending.
namespace kestrova::push {

// HMAC-SHA256 of `message` under `key`: the 32 bytes as they are.
std::string HmacSha256(std::string_view key, std::string_view message);

// Standard Base64 (RFC 4648, "+/" and "=" padding).
std::string Base64(std::string_view bytes);

// DingTalk's: Base64 of HMAC-SHA256 keyed with the secret, over the timestamp in milliseconds, a
// line break and the secret. Not yet URL-encoded: it goes into the query as it is encoded there.
std::string DingTalkSign(std::string_view secret, std::int64_t unixMilliseconds);

// Feishu's: Base64 of HMAC-SHA256 keyed with the timestamp in seconds, a line break and the
// secret, over nothing at all.
std::string FeishuSign(std::string_view secret, std::int64_t unixSeconds);

}  // namespace kestrova::push
