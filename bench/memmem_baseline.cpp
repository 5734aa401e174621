// The floor for a stream scan: reads FILE (or standard input) the way kestrova-scan does, in
// reads of 64 KiB, and counts the places where "type@=spbc/" occurs with glibc's memmem, nothing
// else. scripts/bench runs it over the same file as kestrova-scan and compares the wall times.
// Prints the count.

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  constexpr std::string_view kNeedle = "type@=spbc/";
  constexpr std::size_t kRead = 65536;
  if (argc > 2 ||
      (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h"))) {
    std::fputs("usage: memmem_baseline [FILE|-]\n", argc == 2 ? stdout : stderr);
    return argc == 2 ? 0 : 2;
  }
  int fd = STDIN_FILENO;
  if (argc == 2 && std::string_view(argv[1]) != "-") {
    fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "memmem_baseline: cannot open %s: %s\n", argv[1], std::strerror(errno));
      return 1;
    }
  }
  // The last needle-length-minus-one bytes of each read stay in front of the next, so that an
  // occurrence cut by a read is still found, and found once.
  const std::size_t keep = kNeedle.size() - 1;
  std::vector<char> buffer(keep + kRead);
  std::size_t held = 0;
  unsigned long long found = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data() + held, kRead);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      std::fprintf(stderr, "memmem_baseline: read failed: %s\n", std::strerror(errno));
      return 1;
    }
    if (got == 0) break;
    const std::size_t size = held + static_cast<std::size_t>(got);
    const char* at = buffer.data();
    const char* const end = buffer.data() + size;
    while (const void* hit =
               memmem(at, static_cast<std::size_t>(end - at), kNeedle.data(), kNeedle.size())) {
      ++found;
      at = static_cast<const char*>(hit) + kNeedle.size();
    }
    held = std::min(keep, size);
    // Bytes already passed by a hit cannot start another one.
    held = std::min(held, static_cast<std::size_t>(end - at));
    std::memmove(buffer.data(), end - held, held);
  }
  std::printf("%llu\n", found);
  return 0;
}
