// The row log's writer against a real pipe: a reader that stops reading never holds the caller,
// the oldest lines make room and it is said once; a reader that goes away ends the writing,
// said once, and the program lives on; the end gives up on a stalled reader within its bound.
#include "rows/row_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <string>

#include "text/code_page.h"

namespace kestrova::rows {
namespace {

RocketRow Numbered(int n) {
  RocketRow row;
  row.cells = {"[mark]", "giver", "anchor", "gift", "1", "t1", "t2", std::to_string(n)};
  return row;
}

// What stderr would get, in memory.
struct Complaints {
  Complaints() : stream(open_memstream(&buffer, &size)) {}
  ~Complaints() {
    std::fclose(stream);
    std::free(buffer);
  }
  Complaints(const Complaints&) = delete;
  Complaints& operator=(const Complaints&) = delete;
  std::string Text() {
    std::fflush(stream);
    return {buffer, size};
  }
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* stream;
};

std::string ReadAvailable(int fd) {
  std::string read;
  std::array<char, 65536> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got <= 0) break;
    read.append(chunk.data(), static_cast<std::size_t>(got));
  }
  return read;
}

TEST(RowLogWriter, AReaderThatStopsReadingHoldsNothingAndTheOldestLinesGo) {
  std::array<int, 2> pipeEnds{};
  ASSERT_EQ(::pipe2(pipeEnds.data(), O_CLOEXEC), 0);
  std::FILE* out = ::fdopen(pipeEnds[1], "w");
  ASSERT_NE(out, nullptr);
  Complaints complaints;
  {
    // A small bound and a short end, so that the test sees both at once.
    RowLog log(out, RowLogFormat::Tsv, complaints.stream, {.count = 100, .bytes = 1 << 20},
               std::chrono::milliseconds(50));
    // Far more than the pipe holds (64 KiB) and the queue: every call returns at once.
    constexpr int kRows = 20000;
    for (int n = 0; n < kRows; ++n) log.OnRow(Numbered(n));
    EXPECT_GT(log.Dropped(), 0U);
    const std::string said = complaints.Text();
    EXPECT_NE(said.find("reader of the row log is behind"), std::string::npos) << said;
    EXPECT_EQ(said.find("behind"), said.rfind("behind")) << "said once: " << said;

    // The reader comes back: what it gets is in order, ends with the newest row, and lacks some.
    ASSERT_EQ(::fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK), 0);
    std::string got;
    for (int tries = 0; tries < 200 && got.find("\t19999\n") == std::string::npos; ++tries) {
      got += ReadAvailable(pipeEnds[0]);
      log.WaitWritten();
    }
    EXPECT_TRUE(got.ends_with("\t19999\n")) << got.substr(got.size() > 200 ? got.size() - 200 : 0);
    const auto lines = static_cast<std::size_t>(std::count(got.begin(), got.end(), '\n'));
    EXPECT_LT(lines, static_cast<std::size_t>(kRows));
    EXPECT_EQ(lines + log.Dropped(), static_cast<std::size_t>(kRows));
  }
  std::fclose(out);
  ::close(pipeEnds[0]);
}

TEST(RowLogWriter, AReaderThatWentAwayEndsTheWritingAndTheProgramLivesOn) {
  std::array<int, 2> pipeEnds{};
  ASSERT_EQ(::pipe2(pipeEnds.data(), O_CLOEXEC), 0);
  std::FILE* out = ::fdopen(pipeEnds[1], "w");
  ASSERT_NE(out, nullptr);
  ::close(pipeEnds[0]);
  Complaints complaints;
  {
    RowLog log(out, RowLogFormat::Tsv, complaints.stream);
    // Without the writer keeping SIGPIPE away, the first write would end this test's process.
    for (int n = 0; n < 10; ++n) {
      log.OnRow(Numbered(n));
      log.WaitWritten();
    }
    EXPECT_EQ(log.Dropped(), 10U);
  }
  const std::string said = complaints.Text();
  EXPECT_NE(said.find("has gone"), std::string::npos) << said;
  EXPECT_EQ(said.find("has gone"), said.rfind("has gone")) << "said once: " << said;
  EXPECT_NE(said.find("10 rows were not written"), std::string::npos) << said;
  std::fclose(out);
}

TEST(RowLogWriter, TheEndGivesUpOnAStalledReaderWithinItsBound) {
  std::array<int, 2> pipeEnds{};
  ASSERT_EQ(::pipe2(pipeEnds.data(), O_CLOEXEC), 0);
  std::FILE* out = ::fdopen(pipeEnds[1], "w");
  ASSERT_NE(out, nullptr);
  Complaints complaints;
  const auto start = std::chrono::steady_clock::now();
  {
    RowLog log(out, RowLogFormat::Tsv, complaints.stream, kRowLogQueueBound,
               std::chrono::milliseconds(100));
    for (int n = 0; n < 5000; ++n) log.OnRow(Numbered(n));
  }
  // The bound plus the writer's step (200 ms) at most: never the reader's whim.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_NE(complaints.Text().find("rows were not written"), std::string::npos);
  std::fclose(out);
  ::close(pipeEnds[0]);
}

}  // namespace
}  // namespace kestrova::rows
