#include "window/main_window.h"

#include <gtest/gtest.h>

#include <QLabel>

#include "adapters/qt_text.h"
#include "text/text.h"

namespace kestrova::window {
namespace {

// Notes stand after the status in pane 1, in the order their topics came, while the port still
// reads the status alone: the links and the gate keep judging their own texts.
TEST(MainWindowNotes, ShownAfterTheStatusAndWithdrawnByTopic) {
  MainWindow window;
  auto* pane = window.findChild<QLabel*>(QStringLiteral("状态条1.1"));
  ASSERT_NE(pane, nullptr);
  const AnsiText monitoring = text::Utf8ToGbk("监控中.....");
  window.SetStatusText(ports::kMessagePane, monitoring);
  window.SetNote("history", text::Utf8ToGbk("历史记录已停用"));
  window.SetNote("open", text::Utf8ToGbk("未打开 2"));
  EXPECT_EQ(pane->text(), QStringLiteral("监控中.....  ·  历史记录已停用  ·  未打开 2"));
  EXPECT_EQ(window.StatusText(ports::kMessagePane), monitoring);

  window.SetNote("history", {});
  window.SetStatusText(ports::kMessagePane, {});
  EXPECT_EQ(pane->text(), QStringLiteral("未打开 2"));
  window.SetNote("open", {});
  EXPECT_EQ(pane->text(), QString());
}

}  // namespace
}  // namespace kestrova::window
