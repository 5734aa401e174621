#include "rockets/body_search.h"

#include <optional>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrova::rockets {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

unsigned char Fold(unsigned char byte) {
  return static_cast<unsigned char>(byte | 0x20);
}

// "spbc" in any letter case at `k`.
bool SpbcAt(const unsigned char* p, std::size_t n, std::size_t k) {
  return k + 4 <= n && Fold(p[k]) == 's' && Fold(p[k + 1]) == 'p' && Fold(p[k + 2]) == 'b' &&
         Fold(p[k + 3]) == 'c';
}

#if defined(__SSE2__)
// One byte of a marker against sixteen places at once.
struct SixteenBytes {
  __m128i fold;
  __m128i byte;
};

SixteenBytes ForSixteen(char markerByte, text::Case mode) {
  const bool letter = markerByte >= 'a' && markerByte <= 'z';
  const char fold = mode == text::Case::Insensitive && letter ? 0x20 : 0;
  return {_mm_set1_epi8(fold), _mm_set1_epi8(markerByte)};
}

__m128i SameBytes(const char* at, const SixteenBytes& marker) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  return _mm_cmpeq_epi8(_mm_or_si128(bytes, marker.fold), marker.byte);
}
#endif

// The value of an escape's digit as PercentDecode reads it: -2 for a byte that is no hex digit,
// 0 past the end.
int EscapeDigit(const unsigned char* p, std::size_t n, std::size_t i) {
  if (i >= n) return 0;
  const unsigned char c = p[i];
  if (c >= '0' && c <= '9') return c - '0';
  const auto letter = static_cast<unsigned char>(c & 0xDF);  // in upper case
  if (letter >= 'A' && letter <= 'F') return letter - 'A' + 10;
  return -2;
}

// Percent decoding is the only way a body can gain ASCII letters it does not hold as raw bytes:
// the UTF-8 conversion keeps ASCII bytes as they are and turns everything else into non-ASCII
// characters or "?". So a body can only pass the "type@=spbc/" filter if its decoded text holds
// "spbc" in some letter case.
//
// Whether the escape at `i` could help make "spbc" in the decoded text: by giving one of its
// letters, or by giving nothing (a decoded zero), which joins the bytes on either side. Any other
// escape gives one byte that stands between its neighbours as no letter of "spbc" does, so where
// every escape is of that kind the decoded text holds "spbc" only where the raw bytes do. A zero
// byte among its digits may be the end of a frame's body, which reads differently, so such an
// escape counts as one that could.
bool EscapeMayMakeSpbc(const unsigned char* p, std::size_t n, std::size_t i) {
  if ((i + 1 < n && p[i + 1] == 0) || (i + 2 < n && p[i + 2] == 0)) return true;
  const auto byte =
      static_cast<unsigned char>((EscapeDigit(p, n, i + 1) * 16 + EscapeDigit(p, n, i + 2)) & 0xFF);
  const unsigned char lower = Fold(byte);
  const bool letter = (byte & 0xDF) >= 'A' && (byte & 0xDF) <= 'Z';
  return byte == 0 || (letter && (lower == 's' || lower == 'p' || lower == 'b' || lower == 'c'));
}

// Whether a zero byte ends the body, as it does a frame's.
enum class ZeroByte { Ends, Ignored };

// A verdict reached at `k`; a frame's body still needs its end.
template <ZeroByte kZero>
RawScan Reach(const unsigned char* p, std::size_t n, std::size_t k, RawVerdict verdict) {
  if constexpr (kZero == ZeroByte::Ends) {
    if (const void* zero = std::memchr(p + k, 0, n - k)) {
      return {static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - p), verdict};
    }
  }
  return {n, verdict};
}

// What a hit of the loops below says: a verdict, or nothing (go on).
template <ZeroByte kZero>
std::optional<RawScan> LookAtHit(const unsigned char* p, std::size_t n, std::size_t k) {
  if (p[k] == '%') {
    if (EscapeMayMakeSpbc(p, n, k)) return Reach<kZero>(p, n, k, RawVerdict::Decode);
  } else if (SpbcAt(p, n, k)) {
    return Reach<kZero>(p, n, k, RawVerdict::MaybeRocket);
  }
  return std::nullopt;
}

#if defined(__SSE2__)
// The bytes the raw-byte test looks for, sixteen of each.
struct RawHits {
  __m128i caseBit = _mm_set1_epi8(0x20);
  __m128i letterS = _mm_set1_epi8('s');
  __m128i letterP = _mm_set1_epi8('p');
  __m128i percent = _mm_set1_epi8('%');
  __m128i allButLowThreeBits = _mm_set1_epi8(static_cast<char>(0xF8));
  __m128i digitZero = _mm_set1_epi8('0');
  __m128i zero = _mm_setzero_si128();
};

// The sixteen places from `start` (and the byte after each, so start + 17 <= n), of which those
// below start + skip were looked at already: a verdict, or nothing when the test goes on.
template <ZeroByte kZero>
std::optional<RawScan> LookAtSixteen(const unsigned char* p, std::size_t n, std::size_t start,
                                     unsigned skip, const RawHits& hits) {
  const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + start));
  const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + start + 1));
  const __m128i sp = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(chunk, hits.caseBit), hits.letterS),
                                   _mm_cmpeq_epi8(_mm_or_si128(next, hits.caseBit), hits.letterP));
  // An escape whose high digit is 8 to F or no hex digit at all gives a byte that is neither a
  // letter nor zero, whatever its low digit: only "%0" to "%7" and a "%" before a zero byte
  // need a closer look. "%1" to "%3" get one too: they are rare, and the closer look costs
  // less than the instructions that would keep them out.
  const __m128i closer =
      _mm_or_si128(_mm_cmpeq_epi8(_mm_and_si128(next, hits.allButLowThreeBits), hits.digitZero),
                   _mm_cmpeq_epi8(next, hits.zero));
  const __m128i escapes = _mm_and_si128(_mm_cmpeq_epi8(chunk, hits.percent), closer);
  auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(sp, escapes))) >> skip << skip;
  unsigned zeros = 0;
  if constexpr (kZero == ZeroByte::Ends) {
    zeros =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, hits.zero))) >> skip << skip;
    if (zeros != 0) mask &= (1U << __builtin_ctz(zeros)) - 1;
  }
  while (mask != 0) {
    const std::size_t k = start + static_cast<std::size_t>(__builtin_ctz(mask));
    if (const std::optional<RawScan> verdict = LookAtHit<kZero>(p, n, k)) return verdict;
    mask &= mask - 1;
  }
  if (zeros != 0) {
    return RawScan{start + static_cast<std::size_t>(__builtin_ctz(zeros)), RawVerdict::NotRocket};
  }
  return std::nullopt;
}
#endif

// The raw-byte test over bytes [0, n) and, for a frame, the search for the zero byte that ends
// its body, in one pass of sixteen bytes at a time. A hit is a raw "sp" (then "spbc" is checked)
// or a "%" whose escape could give a letter or nothing (then the escape is read).
template <ZeroByte kZero>
RawScan Scan(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  if (n >= 17) {
    const RawHits hits;
    for (; i + 17 <= n; i += 16) {
      if (const auto verdict = LookAtSixteen<kZero>(p, n, i, 0, hits)) return *verdict;
    }
    // The places up to the last but one in sixteen that overlap the ones before; the last byte
    // has no byte after it and is looked at alone.
    if (i + 1 < n) {
      const std::size_t last = n - 17;
      const auto skip = static_cast<unsigned>(i - last);
      if (const auto verdict = LookAtSixteen<kZero>(p, n, last, skip, hits)) return *verdict;
      i = n - 1;
    }
  }
#endif
  for (; i < n; ++i) {
    if (kZero == ZeroByte::Ends && p[i] == 0) return {i, RawVerdict::NotRocket};
    if (const std::optional<RawScan> verdict = LookAtHit<kZero>(p, n, i)) return *verdict;
  }
  return {n, RawVerdict::NotRocket};
}

}  // namespace

std::size_t Marker::Find(std::string_view text, std::size_t from) const {
  const std::size_t n = text.size();
  const std::size_t m = size();
  if (from > n || n - from < m) return std::string_view::npos;
  std::size_t at = from;
#if defined(__SSE2__)
  // Sixteen places at a time, by the marker's first two bytes and its last (a body holds dozens
  // of "/" and of two-letter keys, so one byte would stop far too often); the last sixteen
  // overlap the ones before.
  if (n - from >= m + 15) {
    const SixteenBytes first = ForSixteen(m_text[0], m_mode);
    const SixteenBytes second = ForSixteen(m_text[1], m_mode);
    const SixteenBytes last = ForSixteen(m_text[m - 1], m_mode);
    // The sixteen places from `start`, of which those below start + skip were looked at.
    const auto look = [&](std::size_t start, unsigned skip) -> std::size_t {
      const char* p = text.data() + start;
      const __m128i hits = _mm_and_si128(
          _mm_and_si128(SameBytes(p, first), SameBytes(p + 1, second)), SameBytes(p + m - 1, last));
      auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits)) >> skip << skip;
      while (mask != 0) {
        const std::size_t candidate = start + static_cast<std::size_t>(__builtin_ctz(mask));
        if (At(text, candidate)) return candidate;
        mask &= mask - 1;
      }
      return std::string_view::npos;
    };
    for (; at + m + 15 <= n; at += 16) {
      if (const std::size_t found = look(at, 0); found != std::string_view::npos) return found;
    }
    if (at + m > n) return std::string_view::npos;
    const std::size_t lastStart = n - m - 15;
    return look(lastStart, static_cast<unsigned>(at - lastStart));
  }
#endif
  for (; at + m <= n; ++at) {
    if (At(text, at)) return at;
  }
  return std::string_view::npos;
}

std::size_t FindDigitRun(std::string_view text, std::size_t from, std::size_t count) {
  // A run that begins in a window of `count` places holds the window's last place, so where
  // that is no digit the whole window is passed over at once.
  std::size_t at = from;
  while (at + count <= text.size()) {
    const std::size_t last = at + count - 1;
    if (!IsDigit(text[last])) {
      at = last + 1;
      continue;
    }
    // The digits up to `last` begin at `first`; no run begins earlier in the window.
    std::size_t first = last;
    while (first > at && IsDigit(text[first - 1])) --first;
    std::size_t end = last + 1;
    while (end < first + count && end < text.size() && IsDigit(text[end])) ++end;
    if (end == first + count) return first;
    // No run that begins at or before `end`, which is no digit, can get past it.
    at = end + 1;
  }
  return std::string_view::npos;
}

RawScan ScanFrameBody(std::span<const std::uint8_t> bytes) {
  return Scan<ZeroByte::Ends>(bytes.data(), bytes.size());
}

RawScan ScanBody(std::string_view body) {
  return Scan<ZeroByte::Ignored>(reinterpret_cast<const unsigned char*>(body.data()), body.size());
}

bool DecodedHoldsSpbc(std::string_view body) {
  // A buffer each thread keeps, so that noise costs no allocation.
  thread_local std::string decoded;
  decoded.clear();
  text::AppendPercentDecoded(body, decoded);
  const auto* p = reinterpret_cast<const unsigned char*>(decoded.data());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if (SpbcAt(p, decoded.size(), i)) return true;
  }
  return false;
}

}  // namespace kestrova::rockets
