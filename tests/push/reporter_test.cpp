// The push outputs' note pacing, on a steady clock the test moves.
#include "push/reporter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "peers/push_fixtures.h"

namespace kestrova::push {
namespace {

using namespace std::chrono_literals;

// A flood of changing notes is one post an interval; what is held goes when it is due, and the
// last text always goes in the end. A text equal to the one shown is not posted again.
TEST(Reporter, PacesTheNoteAndNeverLosesTheLastText) {
  struct Step {
    std::chrono::milliseconds at;
    enum { Note, Flush, FlushNow } action;
    std::string text;                 // for Note
    bool held;                        // for Flush: whether it says a note is still held
    std::vector<std::string> posted;  // every note posted so far
  };
  const std::vector<Step> steps = {
      {0ms, Step::Note, "a", false, {"a"}},
      {100ms, Step::Note, "b", false, {"a"}},
      {500ms, Step::Flush, "", true, {"a"}},
      {600ms, Step::Note, "c", false, {"a"}},
      {1000ms, Step::Flush, "", false, {"a", "c"}},
      {3000ms, Step::Note, "c", false, {"a", "c"}},
      {3000ms, Step::Note, "", false, {"a", "c", ""}},
      {3100ms, Step::Note, "d", false, {"a", "c", ""}},
      {3200ms, Step::FlushNow, "", false, {"a", "c", "", "d"}},
      {3300ms, Step::Flush, "", false, {"a", "c", "", "d"}},
  };
  const ports::SystemClock clock;
  testing::GuiThread gui;
  const rows::OutputPorts ports{clock, gui.MakeNotes(), {}, gui.MakePost()};
  const std::chrono::steady_clock::time_point start{std::chrono::hours(1)};
  std::chrono::steady_clock::time_point now = start;
  Reporter reporter("topic", ports, 1000ms, [&now] { return now; });
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.at.count()) + " ms");
    now = start + step.at;
    if (step.action == Step::Note) reporter.Note(step.text);
    if (step.action == Step::FlushNow) reporter.FlushNow();
    if (step.action == Step::Flush) {
      const auto due = reporter.Flush();
      EXPECT_EQ(due.has_value(), step.held);
      if (due) {
        EXPECT_EQ(*due, start + 1000ms);
      }
    }
    gui.Run();
    std::vector<std::string> posted;
    for (const auto& [topic, text] : gui.notes) posted.push_back(text);
    EXPECT_EQ(posted, step.posted);
  }
}

}  // namespace
}  // namespace kestrova::push
