// Tests of the program's real Qt adapters: the timer, and the ALSA player against ALSA's
// device-free "null" sink.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>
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
  AlsaSoundPlayer player("null");
  QElapsedTimer clock;
  clock.start();
  player.Play(alerts::AlertSound());
  player.Play(alerts::AlertSound());
  // Play returns at once; the 2.26 s of sound run on their own threads.
  EXPECT_LT(clock.elapsed(), 500);
  ASSERT_TRUE(QTest::qWaitFor([&] { return player.ActivePlaybacks() == 0; }, 20000));
}

TEST(AlsaSoundPlayerTest, MissingDeviceOrBadWaveIsOnlySilence) {
  AlsaSoundPlayer player("kestrova_no_such_device");
  player.Play(alerts::AlertSound());
  const std::uint8_t garbage[4] = {1, 2, 3, 4};
  player.Play(garbage);
  ASSERT_TRUE(QTest::qWaitFor([&] { return player.ActivePlaybacks() == 0; }, kWaitMs));
}

TEST(AlsaSoundPlayerTest, ABurstOfAlertsIsCapped) {
  AlsaSoundPlayer player("null");
  for (int i = 0; i < 3 * AlsaSoundPlayer::kMaxConcurrentPlaybacks; ++i) {
    player.Play(alerts::AlertSound());
    EXPECT_LE(player.ActivePlaybacks(), AlsaSoundPlayer::kMaxConcurrentPlaybacks);
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return player.ActivePlaybacks() == 0; }, 30000));
}

}  // namespace
}  // namespace kestrova::adapters
