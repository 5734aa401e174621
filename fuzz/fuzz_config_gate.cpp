// The configuration gate from the downloaded body to its decision, JudgeConfiguration, over
// arbitrary bodies, HTTP statuses and network failures, with the key and the program's version
// from the input too, and the status text of whatever it decided.
//
// Input: a settings byte, two bytes of HTTP status (signed, little-endian) and a count of failed
// tries; then the key, the version and the body, separated by zero bytes. Settings: bit 0 enciphers
// the body for the key first, so that the room and version checks behind the tag are reached;
// bit 1 marks the body as too large; bits 2 to 4 choose the network failure; bit 5 puts a zero
// byte and more text behind an enciphered body, as a server padding its answer would.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "config/cipher.h"
#include "config/config_gate.h"
#include "fuzz_input.h"

namespace {

using kestrova::AnsiText;
using namespace kestrova::config;
using Kind = ConfigJudgement::Kind;

bool AllDigits(const AnsiText& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsAscii(const AnsiText& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool IsBodyFailure(ConfigFailure failure) {
  return failure == ConfigFailure::EmptyBody || failure == ConfigFailure::TagMismatch ||
         failure == ConfigFailure::NoVersion || failure == ConfigFailure::RoomNotDigits;
}

// What the gate must decide about a deciphered configuration of plain ASCII: the room before the
// first '#', the version after it, no empty piece after the last '#'.
ConfigJudgement ExpectedForPlain(const AnsiText& plain, const AnsiText& version) {
  std::vector<AnsiText> pieces;
  std::size_t begin = 0;
  for (std::size_t hash = plain.find('#'); hash != AnsiText::npos; hash = plain.find('#', begin)) {
    pieces.push_back(plain.substr(begin, hash - begin));
    begin = hash + 1;
  }
  if (begin < plain.size()) pieces.push_back(plain.substr(begin));
  ConfigJudgement expected;
  if (pieces.size() < 2) {
    expected.failure = ConfigFailure::NoVersion;
  } else if (pieces[1] != version) {
    expected.kind = Kind::OtherVersion;
  } else if (!AllDigits(pieces[0])) {
    expected.failure = ConfigFailure::RoomNotDigits;
  } else {
    expected.kind = Kind::Accepted;
    expected.room = pieces[0];
  }
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestrova::fuzz::FuzzInput input(data, size);
  const std::uint8_t settings = input.Byte();
  const std::uint8_t statusLow = input.Byte();
  const std::uint8_t statusHigh = input.Byte();
  const int failures = input.Byte();
  const AnsiText key = input.Text();
  const AnsiText version = input.Text();

  DownloadResult result;
  std::optional<AnsiText> plain;
  if ((settings & 1) != 0) {
    plain = input.Text();
    const AnsiText body = EncipherConfig(*plain, key) +
                          ((settings & 32) != 0 ? AnsiText(1, '\0') + input.Rest() : "");
    result.body.assign(body.begin(), body.end());
  } else {
    const AnsiText body = input.Rest();
    result.body.assign(body.begin(), body.end());
  }
  result.tooLarge = (settings & 2) != 0;
  result.failure = static_cast<NetworkFailure>(((settings >> 2) & 7) % 6);
  result.httpStatus = static_cast<std::int16_t>(statusLow | (statusHigh << 8));

  const ConfigJudgement judgement = JudgeConfiguration(result, key, version);
  if (judgement.kind == Kind::Accepted && !AllDigits(judgement.room)) std::abort();
  const std::chrono::seconds wait = ConfigRetryWait(failures);
  if (wait < std::chrono::seconds(5) || wait > std::chrono::seconds(120)) std::abort();
  if (ConfigFailureStatus(judgement, wait).empty()) std::abort();
  if (judgement.kind == Kind::Unusable && judgement.failure == ConfigFailure::HttpStatus &&
      (judgement.httpStatus != result.httpStatus ||
       (result.httpStatus >= 200 && result.httpStatus <= 299))) {
    std::abort();
  }

  // The body decides first: the same body over a clean transfer gives the same decision when
  // it was a configuration at all, and a broken transfer only ever takes the blame for a body
  // that was none.
  DownloadResult clean = result;
  clean.tooLarge = false;
  clean.failure = NetworkFailure::None;
  clean.httpStatus = 200;
  const ConfigJudgement alone = JudgeConfiguration(clean, key, version);
  if (alone.kind != Kind::Unusable || alone.failure == ConfigFailure::NoVersion ||
      alone.failure == ConfigFailure::RoomNotDigits) {
    if (judgement.kind != alone.kind || judgement.room != alone.room ||
        (alone.kind == Kind::Unusable && judgement.failure != alone.failure)) {
      std::abort();
    }
  } else if (judgement.kind != Kind::Unusable) {
    std::abort();
  } else if ((result.tooLarge || result.failure != NetworkFailure::None) &&
             IsBodyFailure(judgement.failure)) {
    std::abort();
  }

  // A configuration enciphered for the key deciphers to what was enciphered, up to its first
  // zero byte, and is judged by its pieces.
  if (plain) {
    const AnsiText text = plain->substr(0, plain->find('\0'));
    if (!text.empty() && IsAscii(text)) {
      const ConfigJudgement expected = ExpectedForPlain(text, version);
      if (alone.kind != expected.kind || alone.room != expected.room ||
          (expected.kind == Kind::Unusable && alone.failure != expected.failure)) {
        std::abort();
      }
    }
  }
  return 0;
}
