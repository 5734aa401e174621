#include "app/outputs.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kestrova::app {
namespace {

// What an output says before the window exists is shown once it does; withdrawn notes are not
// replayed.
TEST(NoteBoard, KeepsNotesUntilThereIsSomewhereToShowThem) {
  NoteBoard board;
  const ports::Notes notes = board.Port();
  notes("history", "off");
  notes("push", "slow");
  notes("push", {});
  std::vector<std::pair<std::string, AnsiText>> shown;
  board.ShowOn([&shown](const std::string& topic, const AnsiText& text) {
    shown.emplace_back(topic, text);
  });
  notes("history", "on again");
  const std::vector<std::pair<std::string, AnsiText>> expected{{"history", "off"},
                                                               {"history", "on again"}};
  EXPECT_EQ(shown, expected);
}

}  // namespace
}  // namespace kestrova::app
