// Tests of the program's real Qt adapters: the timer, and the ALSA player against ALSA's
// device-free "null" sink.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "adapters/alsa_sound_player.h"
#include "adapters/qt_timer.h"
#include "alerts/alert_sound.h"

namespace kestrova::adapters {
namespace {

constexpr int kWaitMs = 10000;

TEST(QtTimerTest, SamePeriodKeepsThePhaseAndZeroStops) {
  QtTimer timer;
  int ticks = 0;
  timer.SetTick([&] { ++ticks; });
  EXPECT_EQ(timer.Period(), 0);
  timer.SetPeriod(300);
  QElapsedTimer clock;
  clock.start();
  // Re-setting the same period again and again must not push the first tick back.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        timer.SetPeriod(300);
        return ticks > 0;
      },
      kWaitMs));
  EXPECT_LT(clock.elapsed(), 3000);
  EXPECT_EQ(timer.Period(), 300);
  timer.SetPeriod(0);
  const int stoppedAt = ticks;
  QTest::qWait(400);
  EXPECT_EQ(ticks, stoppedAt);
  EXPECT_EQ(timer.Period(), 0);
}

TEST(WaveTest, ReadsTheCarriedAlertAndRefusesBrokenImages) {
  const auto alert = alerts::AlertSound();
  const std::optional<WaveView> view = ReadWave(alert);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->channels, 2);
  EXPECT_EQ(view->sampleRate, 11025);
  EXPECT_EQ(view->bitsPerSample, 16);
  EXPECT_EQ(view->data.size(), alerts::kAlertSoundDataBytes);

  std::vector<std::uint8_t> bytes(alert.begin(), alert.end());
  EXPECT_FALSE(ReadWave(std::span(bytes).first(100)).has_value());  // data chunk runs past the end
  EXPECT_FALSE(ReadWave(std::span(bytes).first(8)).has_value());
  std::vector<std::uint8_t> notPcm = bytes;
  notPcm[20] = 3;  // IEEE float
  EXPECT_FALSE(ReadWave(notPcm).has_value());
  std::vector<std::uint8_t> hugeChunk = bytes;
  hugeChunk[16] = hugeChunk[17] = hugeChunk[18] = hugeChunk[19] = 0xFF;
  EXPECT_FALSE(ReadWave(hugeChunk).has_value());
}

TEST(AlsaSoundPlayerTest, PlaysOnTheNullDeviceWithoutWaitingAndFinishes) {
  std::vector<std::string> complaints;
  AlsaSoundPlayer player("null",
                         [&complaints](const std::string& why) { complaints.push_back(why); });
  QElapsedTimer clock;
  clock.start();
  player.Play(alerts::AlertSound());
  player.Play(alerts::BoxOpensSound());
  // Play returns at once; the sound runs on the player's thread.
  EXPECT_LT(clock.elapsed(), 500);
  player.WaitIdle();
  EXPECT_EQ(player.ThreadsStarted(), 1);
  EXPECT_TRUE(complaints.empty());
}

// A device that fails, and a flood of 200,000 rockets: one thread, one complaint with ALSA's
// reason, and nothing at all for a wave that is not one.
TEST(AlsaSoundPlayerTest, AMissingDeviceIsSaidOnceAndAFloodIsOneThread) {
  std::vector<std::string> complaints;
  {
    AlsaSoundPlayer player("kestrova_no_such_device",
                           [&complaints](const std::string& why) { complaints.push_back(why); });
    const std::uint8_t garbage[4] = {1, 2, 3, 4};
    player.Play(garbage);
    EXPECT_EQ(player.ThreadsStarted(), 0);
    for (int i = 0; i < 200'000; ++i) player.Play(alerts::AlertSound());
    player.WaitIdle();
    EXPECT_EQ(player.ThreadsStarted(), 1);
  }
  ASSERT_EQ(complaints.size(), 1U);
  EXPECT_TRUE(complaints[0].starts_with("kestrova_no_such_device: ")) << complaints[0];
}

// A device of the test's own that sounds only when the test lets it, on a clock of the test's.
class FakeDevice final : public PcmDevice {
 public:
  std::string Play(const WaveView& wave, const std::atomic<bool>& stop) override {
    std::unique_lock lock(mutex);
    played.push_back(wave.data.data());
    released.wait(lock, [&] { return open || stop.load(); });
    return failure;
  }
  void Open() {
    {
      const std::lock_guard lock(mutex);
      open = true;
    }
    released.notify_all();
  }
  std::vector<const std::uint8_t*> Played() {
    const std::lock_guard lock(mutex);
    return played;
  }

  std::mutex mutex;
  std::condition_variable released;
  bool open = false;
  std::string failure;
  std::vector<const std::uint8_t*> played;
};

TEST(AlsaSoundPlayerTest, ChimesWaitInAShortQueueAndAFailedDeviceIsTriedAgainLater) {
  auto owned = std::make_unique<FakeDevice>();
  FakeDevice& device = *owned;
  std::atomic<std::int64_t> seconds{0};
  std::vector<std::string> complaints;
  AlsaSoundPlayer player(
      std::move(owned), [&complaints](const std::string& why) { complaints.push_back(why); },
      [&seconds] { return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds)); });

  // The first chime sounds (held by the device); a hundred more rockets and a box cue wait as
  // one chime of each.
  player.Play(alerts::AlertSound());
  ASSERT_TRUE(QTest::qWaitFor([&] { return device.Played().size() == 1; }, kWaitMs));
  for (int i = 0; i < 100; ++i) player.Play(alerts::AlertSound());
  player.Play(alerts::BoxOpensSound());
  player.Play(alerts::BoxOpensSound());
  device.Open();
  player.WaitIdle();
  EXPECT_EQ(device.Played(), (std::vector<const std::uint8_t*>{
                                 alerts::AlertSound().data() + 44, alerts::AlertSound().data() + 44,
                                 alerts::BoxOpensSound().data() + 44}));
  EXPECT_TRUE(complaints.empty());

  // The device fails: said once, and not asked again until a minute has passed.
  device.failure = "no card";
  for (int i = 0; i < 5; ++i) {
    player.Play(alerts::AlertSound());
    player.WaitIdle();
  }
  EXPECT_EQ(device.Played().size(), 4U);
  EXPECT_EQ(complaints, std::vector<std::string>{"no card"});
  seconds = 60;
  player.Play(alerts::AlertSound());
  player.WaitIdle();
  EXPECT_EQ(device.Played().size(), 5U);
  EXPECT_EQ(complaints.size(), 1U);
  EXPECT_EQ(player.ThreadsStarted(), 1);
}

}  // namespace
}  // namespace kestrova::adapters
