#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "barrage/frame_codec.h"
#include "barrage/frame_splitter.h"

namespace kestrova::barrage {
namespace {

ByteBuffer ServerFrame(const std::string& body) {
  return BuildFrame(std::span<const std::uint8_t>(
                        reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
                    kServerMessageType);
}

ByteBuffer Join(std::initializer_list<ByteBuffer> parts) {
  ByteBuffer out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::string Body(std::span<const std::uint8_t> frame) {
  return std::string(frame.begin() + 12, frame.end() - 1);
}

// Feeds the stream cut at the given sizes (the rest in one piece) and collects the bodies.
std::vector<std::string> Split(FrameSplitter& splitter, const ByteBuffer& stream,
                               const std::vector<std::size_t>& cuts) {
  std::vector<std::string> bodies;
  auto collect = [&](std::span<const std::uint8_t> frame) { bodies.push_back(Body(frame)); };
  std::size_t at = 0;
  for (std::size_t size : cuts) {
    size = std::min(size, stream.size() - at);
    splitter.Feed(std::span(stream).subspan(at, size), collect);
    at += size;
  }
  splitter.Feed(std::span(stream).subspan(at), collect);
  return bodies;
}

const ByteBuffer kA = ServerFrame("type@=chatmsg/txt@=hello/");
const ByteBuffer kB = ServerFrame("type@=spbc/sn@=A/dn@=B/gn@=C/gc@=2/drid@=123456/gb@=1/");
const ByteBuffer kC = ServerFrame("type@=uenter/nn@=x/");

TEST(FrameSplitter, WholeFramesAcrossAnyChunking) {
  const ByteBuffer stream = Join({kA, kB, kC});
  const std::vector<std::string> expected{Body(kA), Body(kB), Body(kC)};
  struct Case {
    const char* name;
    std::vector<std::size_t> cuts;
  };
  std::vector<std::size_t> bytewise(stream.size(), 1);
  const Case cases[] = {
      {"all in one read", {}},
      {"one frame in two reads", {kA.size() + 5}},
      {"split inside the header", {3, kA.size() - 3 + 7}},
      {"split before the end mark", {kA.size() - 1}},
      {"exact frame boundaries", {kA.size(), kB.size()}},
      {"one byte at a time", bytewise},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameSplitter splitter;
    EXPECT_EQ(Split(splitter, stream, c.cuts), expected);
    EXPECT_EQ(splitter.PendingBytes(), 0u);
    EXPECT_EQ(splitter.DroppedBytes(), 0u);
  }
}

TEST(FrameSplitter, RandomChunkingKeepsEveryFrame) {
  std::mt19937 random(7);
  ByteBuffer stream;
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    const std::string body = "type@=chatmsg/n@=" + std::to_string(i) + "/" +
                             std::string(random() % 300, 'a' + static_cast<char>(i % 26)) + "/";
    const ByteBuffer frame = ServerFrame(body);
    stream.insert(stream.end(), frame.begin(), frame.end());
    expected.push_back(body);
  }
  std::vector<std::size_t> cuts;
  for (std::size_t at = 0; at < stream.size();) {
    cuts.push_back(1 + random() % 700);
    at += cuts.back();
  }
  FrameSplitter splitter;
  EXPECT_EQ(Split(splitter, stream, cuts), expected);
}

TEST(FrameSplitter, IncompleteFrameWaitsAndResetForgetsIt) {
  FrameSplitter splitter;
  int frames = 0;
  splitter.Feed(std::span(kB).first(20), [&](auto) { ++frames; });
  EXPECT_EQ(frames, 0);
  EXPECT_EQ(splitter.PendingBytes(), 20u);
  // A new connection: the old half frame must not be glued to the new stream.
  splitter.Reset();
  EXPECT_EQ(Split(splitter, kA, {}), std::vector<std::string>{Body(kA)});
}

ByteBuffer Header(std::uint32_t first, std::uint32_t second) {
  ByteBuffer h;
  for (std::uint32_t v : {first, second}) {
    for (int s = 0; s < 32; s += 8) h.push_back(static_cast<std::uint8_t>(v >> s));
  }
  h.insert(h.end(), {0xb2, 0x02, 0x00, 0x00});
  return h;
}

TEST(FrameSplitter, ImpossibleLengthsAreDroppedAndTheNextFrameFound) {
  struct Case {
    const char* name;
    ByteBuffer garbage;
  };
  const Case cases[] = {
      {"length zero", Header(0, 0)},
      {"length below nine", Header(8, 8)},
      {"length four gigabytes", Header(0xffffffff, 0xffffffff)},
      {"length above the bound", Header(kMaxFrameLength + 1, kMaxFrameLength + 1)},
      {"second length differs", Header(40, 41)},
      {"text noise", ByteBuffer{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteBuffer stream = Join({kA, c.garbage, kB, kC});
    for (std::size_t chunk : {stream.size(), std::size_t{1}, std::size_t{5}}) {
      FrameSplitter splitter;
      std::vector<std::size_t> cuts(stream.size() / chunk + 1, chunk);
      EXPECT_EQ(Split(splitter, stream, cuts),
                (std::vector<std::string>{Body(kA), Body(kB), Body(kC)}));
      // Only the garbage goes; nothing of the good frames around it.
      EXPECT_EQ(splitter.DroppedBytes(), c.garbage.size());
      EXPECT_EQ(splitter.PendingBytes(), 0u);
    }
  }
}

// Whether a frame came whole, rather than cut short at a zero byte in its body.
bool Whole(std::span<const std::uint8_t> frame) {
  return frame.size() ==
         std::size_t{frame[0]} + (std::size_t{frame[1]} << 8) + (std::size_t{frame[2]} << 16) + 4;
}

// A header that passes every header check but claims far more bytes than follow it. The good
// frames behind it must neither be lost nor wait for the claimed length: their own headers hold
// zero bytes, where the bogus frame's body ends; its text is judged at once, costing nothing,
// and each good frame comes out with the read that completes it.
TEST(FrameSplitter, BogusLengthDoesNotHoldBackTheFramesBehindIt) {
  const std::string noise = "text noise, no zero byte";
  struct Case {
    const char* name;
    ByteBuffer garbage;
    std::string judged;  // the bogus frame's text, up to kA's first zero byte
  };
  const Case cases[] = {
      {"server header of 64 KiB", Header(65536, 65536), std::string(1, static_cast<char>(kA[0]))},
      {"largest length, then text",
       Join({Header(kMaxFrameLength, kMaxFrameLength), ByteBuffer(noise.begin(), noise.end())}),
       noise + static_cast<char>(kA[0])},
  };
  for (const Case& c : cases) {
    const ByteBuffer stream = Join({c.garbage, kA, kB, kC});
    const std::size_t ends[] = {c.garbage.size() + kA.size(),
                                c.garbage.size() + kA.size() + kB.size(), stream.size()};
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, stream.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
      FrameSplitter splitter;
      std::vector<std::string> bodies;
      std::vector<std::string> cut;
      std::vector<std::size_t> deliveredAt;  // bytes fed so far when each frame came out
      for (std::size_t at = 0; at < stream.size(); at += chunk) {
        const auto read = std::span(stream).subspan(at, std::min(chunk, stream.size() - at));
        splitter.Feed(read, [&](std::span<const std::uint8_t> frame) {
          if (!Whole(frame)) {
            cut.push_back(Body(frame));
            return;
          }
          bodies.push_back(Body(frame));
          deliveredAt.push_back(at + read.size());
        });
      }
      EXPECT_EQ(cut, std::vector<std::string>{c.judged});
      EXPECT_EQ(bodies, (std::vector<std::string>{Body(kA), Body(kB), Body(kC)}));
      ASSERT_EQ(deliveredAt.size(), 3u);
      for (std::size_t i = 0; i < 3; ++i) {
        // The read that holds the frame's last byte, and not a later one.
        EXPECT_EQ(deliveredAt[i], std::min((ends[i] + chunk - 1) / chunk * chunk, stream.size()))
            << "frame " << i;
      }
      EXPECT_EQ(splitter.DroppedBytes(), c.garbage.size());
      EXPECT_EQ(splitter.PendingBytes(), 0u);
    }
  }
}

// A consumer that reads every body anyway reads it for the splitter too: its reader's zero byte
// decides as the splitter's own search would, and its word comes along with each frame.
BodyPass WordyReader(std::span<const std::uint8_t> body) {
  BodyPass pass = FindZeroByte(body);
  pass.reader = WordyReader;
  pass.word = 42;
  return pass;
}

TEST(FrameSplitter, AConsumersBodyReaderCutsTheSameFramesAndItsWordComesAlong) {
  const std::string noise = "text noise, no zero byte";
  const ByteBuffer stream =
      Join({Header(65536, 65536), kA, ServerFrame(std::string("ab\0cd", 5)), kB,
            ByteBuffer(noise.begin(), noise.end()), kC, ServerFrame("tail")});
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE("reads of " + std::to_string(chunk));
    FrameSplitter own;
    FrameSplitter wordy(WordyReader);
    std::vector<std::string> ownBodies;
    std::vector<std::string> wordyBodies;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      const auto read = std::span(stream).subspan(at, std::min(chunk, stream.size() - at));
      own.Feed(read,
               [&](std::span<const std::uint8_t> frame) { ownBodies.push_back(Body(frame)); });
      wordy.Feed(read, [&](std::span<const std::uint8_t> frame, const BodyPass& pass) {
        wordyBodies.push_back(Body(frame));
        EXPECT_EQ(pass.reader, &WordyReader);
        EXPECT_EQ(pass.word, 42);
        EXPECT_EQ(pass.firstZero, frame.size() - 13);
      });
    }
    EXPECT_EQ(ownBodies, (std::vector<std::string>{std::string(1, static_cast<char>(kA[0])),
                                                   Body(kA), "ab", Body(kB), Body(kC), "tail"}));
    EXPECT_EQ(wordyBodies, ownBodies);
    EXPECT_EQ(wordy.DroppedBytes(), own.DroppedBytes());
    EXPECT_EQ(wordy.PendingBytes(), 0u);
  }
}

TEST(FrameSplitter, EndlessGarbageKeepsMemoryBounded) {
  FrameSplitter splitter;
  std::mt19937 random(3);
  ByteBuffer block(4096);
  int frames = 0;
  for (int i = 0; i < 2000; ++i) {
    for (auto& b : block) b = static_cast<std::uint8_t>(random() | 0x80);  // never plausible
    splitter.Feed(block, [&](auto) { ++frames; });
    ASSERT_LE(splitter.PendingBytes(), 10u);
  }
  EXPECT_EQ(frames, 0);
  // And the stream recovers as soon as a real frame comes.
  EXPECT_EQ(Split(splitter, kA, {}), std::vector<std::string>{Body(kA)});
}

TEST(FrameSplitter, LargestAllowedFrameIsWaitedForThenDelivered) {
  const std::string big(kMaxFrameLength - 9, 'z');
  const ByteBuffer frame = ServerFrame(big);
  ASSERT_EQ(frame.size(), std::size_t{kMaxFrameLength} + 4);
  FrameSplitter splitter;
  std::vector<std::size_t> cuts(frame.size() / 1000 + 1, 1000);
  const auto bodies = Split(splitter, Join({frame, kA}), cuts);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], big);
  EXPECT_EQ(bodies[1], Body(kA));
}

TEST(ScanFrame, StatusAndBytesUsed) {
  EXPECT_EQ(ScanFrame(kA).status, FrameStatus::Ok);
  EXPECT_EQ(ScanFrame(kA).used, kA.size());
  EXPECT_EQ(ScanFrame(std::span(kA).first(kA.size() - 1)).status, FrameStatus::Incomplete);
  EXPECT_EQ(ScanFrame(std::span(kA).first(2)).status, FrameStatus::Incomplete);
  const ByteBuffer bad = Join({ByteBuffer{1, 2, 3}, kA});
  EXPECT_EQ(ScanFrame(bad).status, FrameStatus::Bad);
  EXPECT_EQ(ScanFrame(bad).used, 3u);
  // A claimed body is judged by the bytes at hand: the first zero byte in it settles the matter,
  // while the frame's own end mark is no such proof.
  const ByteBuffer bogus = Join({Header(65536, 65536), kA});
  EXPECT_EQ(ScanFrame(std::span(bogus).first(13)).status, FrameStatus::Incomplete);
  EXPECT_EQ(ScanFrame(std::span(bogus).first(14)).status, FrameStatus::Cut);
  EXPECT_EQ(ScanFrame(std::span(bogus).first(14)).cut, 14u);
  EXPECT_EQ(ScanFrame(bogus).used, 12u);
  // The body ends at its first zero byte: the frame to judge ends there, whether or not the rest
  // has come.
  const ByteBuffer zeroInBody = ServerFrame(std::string("type@=x/\0/", 10));
  for (const std::size_t size : {zeroInBody.size(), std::size_t{21}}) {
    const FrameScan scan = ScanFrame(std::span(zeroInBody).first(size));
    EXPECT_EQ(scan.status, FrameStatus::Cut);
    EXPECT_EQ(scan.cut, 21u);
    EXPECT_EQ(scan.pass.firstZero, 8u);
  }
}

// A real frame whose body holds a zero byte before its end mark: the text up to that byte is
// judged, as a body that ends there, and the frames after it come out as ever, however the stream
// is cut.
TEST(FrameSplitter, TextBeforeAZeroByteIsJudgedAndTheStreamGoesOn) {
  const std::string rocket = "type@=spbc/sn@=A/dn@=B/gn@=C/gc@=1/drid@=7/gb@=1/";
  const ByteBuffer cutShort = ServerFrame(rocket + std::string("\0garbage\0more", 13));
  const ByteBuffer stream = Join({kA, cutShort, kB, kC});
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{64}, stream.size()}) {
    SCOPED_TRACE("reads of " + std::to_string(chunk));
    FrameSplitter splitter;
    std::vector<std::size_t> cuts(stream.size() / chunk + 1, chunk);
    EXPECT_EQ(Split(splitter, stream, cuts),
              (std::vector<std::string>{Body(kA), rocket, Body(kB), Body(kC)}));
    // The cut frame's bytes are passed over once judged; nothing of the others.
    EXPECT_EQ(splitter.DroppedBytes(), cutShort.size());
    EXPECT_EQ(splitter.PendingBytes(), 0u);
  }
}

}  // namespace
}  // namespace kestrova::barrage
