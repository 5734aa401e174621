#include "recognition/body_search.h"

#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrova::recognition {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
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

// The type marker, letters in any case, as the filter finds it. Escapes do not count: the items
// are found on the raw body and only their values are decoded, so a body is a rocket only where
// the marker stands in its raw bytes. The UTF-8 conversion keeps ASCII bytes as they are,
// in order and with nothing dropped between them, and turns everything else into non-ASCII
// characters or "?"; so where the raw bytes do not hold the marker, neither does the 936 text.
constexpr Marker kTypeMarker{"type@=spbc/", text::Case::Insensitive};
// Where "sp" stands in the marker.
constexpr std::size_t kSpInMarker = 6;

// Whether the marker stands around the "sp" at `k` within bytes [0, n).
bool TypeMarkerAround(const unsigned char* p, std::size_t n, std::size_t k) {
  if (k < kSpInMarker || k - kSpInMarker + kTypeMarker.size() > n) return false;
  return kTypeMarker.At(std::string_view(reinterpret_cast<const char*>(p), n), k - kSpInMarker);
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

bool IsS(unsigned char byte) {
  return (byte | 0x20) == 's';
}
bool IsP(unsigned char byte) {
  return (byte | 0x20) == 'p';
}

#if defined(__SSE2__)
// The bytes the raw-byte test looks for, sixteen of each.
struct RawHits {
  __m128i caseBit = _mm_set1_epi8(0x20);
  __m128i letterS = _mm_set1_epi8('s');
  __m128i letterP = _mm_set1_epi8('p');
  __m128i zero = _mm_setzero_si128();
};

// A raw "sp" at `k` (the rare case: most bodies hold none): the verdict if the marker stands
// around it.
template <ZeroByte kZero>
[[gnu::noinline]] std::optional<RawScan> LookAtSp(const unsigned char* p, std::size_t n,
                                                  std::size_t k) {
  if (TypeMarkerAround(p, n, k)) return Reach<kZero>(p, n, k, RawVerdict::MaybeRocket);
  return std::nullopt;
}

// The sixteen places from `start` (and the byte after each, so start + 17 <= n), of which those
// below start + skip were looked at already: a verdict, or nothing when the test goes on. Every
// byte of the stream passes here, so it stays inside the loop that calls it.
template <ZeroByte kZero>
[[gnu::always_inline]] inline std::optional<RawScan> LookAtSixteen(const unsigned char* p,
                                                                   std::size_t n, std::size_t start,
                                                                   unsigned skip,
                                                                   const RawHits& hits) {
  const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + start));
  const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + start + 1));
  const __m128i sp = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(chunk, hits.caseBit), hits.letterS),
                                   _mm_cmpeq_epi8(_mm_or_si128(next, hits.caseBit), hits.letterP));
  auto mask = static_cast<unsigned>(_mm_movemask_epi8(sp)) >> skip << skip;
  unsigned zeros = 0;
  if constexpr (kZero == ZeroByte::Ends) {
    zeros =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, hits.zero))) >> skip << skip;
    if (zeros != 0) mask &= (1U << __builtin_ctz(zeros)) - 1;
  }
  while (mask != 0) {
    const std::size_t k = start + static_cast<std::size_t>(__builtin_ctz(mask));
    if (const std::optional<RawScan> verdict = LookAtSp<kZero>(p, n, k)) return verdict;
    mask &= mask - 1;
  }
  if (zeros != 0) {
    return RawScan{start + static_cast<std::size_t>(__builtin_ctz(zeros)), RawVerdict::NotRocket};
  }
  return std::nullopt;
}
#endif

// The raw-byte test over bytes [0, n) and, for a frame, the search for the zero byte that ends
// its body, in one pass of sixteen bytes at a time. A hit is a raw "sp", in any letter case;
// then the marker around it is checked. The marker holds no zero byte, so one that stands
// stands before the body's end.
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
    if (i + 1 < n && IsS(p[i]) && IsP(p[i + 1]) && TypeMarkerAround(p, n, i)) {
      return Reach<kZero>(p, n, i, RawVerdict::MaybeRocket);
    }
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

}  // namespace kestrova::recognition
