// The window headless: built by the same Session the program runs, shown offscreen, driven by
// real clicks and keys, against the local configuration and barrage servers on loopback.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QHash>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <array>
#include <cstdlib>
#include <initializer_list>
#include <memory>

#include "adapters/qt_skin_engine.h"
#include "adapters/qt_text.h"
#include "alerts/quiet_hours.h"
#include "app/endpoints.h"
#include "app/options.h"
#include "app/program.h"
#include "app/session.h"
#include "local_servers.h"
#include "skin/carried_skin.h"
#include "skin/skin_attachment.h"
#include "text/program_texts.h"
#include "text/text.h"
#include "window_fixture.h"

namespace kestrova::app {
namespace {

// What a user sees of the controls: no visible control covers another (the hidden edit boxes
// lie under the label by design, and hidden ones show nothing), every control lies inside the
// window, and every caption fits the room its control gives it in the font it is drawn with.
void ExpectControlsReadable(window::MainWindow& window) {
  const auto nameOf = [](const QWidget* widget) { return widget->objectName().toStdString(); };
  QList<QWidget*> shown;
  for (QWidget* child : window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (child->isVisible()) shown.append(child);
  }
  EXPECT_EQ(shown.size(), 6);  // the list, the label, the button, two boxes, the status bar
  for (qsizetype i = 0; i < shown.size(); ++i) {
    EXPECT_TRUE(window.rect().contains(shown[i]->geometry())) << nameOf(shown[i]);
    for (qsizetype j = i + 1; j < shown.size(); ++j) {
      EXPECT_FALSE(shown[i]->geometry().intersects(shown[j]->geometry()))
          << nameOf(shown[i]) << " and " << nameOf(shown[j]);
    }
  }

  const auto expectFits = [&](const QWidget& widget, const QString& text, const QRect& room) {
    const QFontMetrics metrics(widget.font());
    EXPECT_LE(metrics.horizontalAdvance(text), room.width())
        << nameOf(&widget) << ": " << text.toStdString();
    EXPECT_LE(metrics.height(), room.height()) << nameOf(&widget) << ": " << text.toStdString();
  };
  // The button's two captions, in the part of it the style leaves to the text.
  QPushButton& button = window.Button();
  for (const QString& caption : {QStringLiteral("开启监控"), QStringLiteral("停止监控")}) {
    QStyleOptionButton option;
    option.initFrom(&button);
    option.text = caption;
    expectFits(button, caption,
               button.style()->subElementRect(QStyle::SE_PushButtonContents, &option, &button));
  }
  for (QCheckBox* box : {&window.SoundBox(), &window.AutoOpenBox()}) {
    QStyleOptionButton option;
    option.initFrom(box);
    option.text = box->text();
    expectFits(*box, box->text(),
               box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box));
  }
  for (const char16_t* name : {u"透明标签1", u"状态条1.0"}) {
    const QLabel* label = window.findChild<QLabel*>(QString::fromUtf16(name));
    ASSERT_NE(label, nullptr);
    expectFits(*label, label->text(), label->contentsRect());
  }
  // The column titles, each in its section.
  QHeaderView& header = *window.List().horizontalHeader();
  for (int column = 0; column < header.count(); ++column) {
    if (header.isSectionHidden(column)) continue;
    EXPECT_LE(header.sectionSizeHint(column), header.sectionSize(column)) << column;
  }
}

TEST_F(WindowTest, LayoutAndInitialStates) {
  // Port 9 on loopback: nothing listens, the gate ends blocked at once.
  window::MainWindow& window = Open(QStringLiteral("127.0.0.1:9/config")).Window();

  EXPECT_EQ(window.windowTitle(), QStringLiteral("KestrovaPC版 v1.1"));
  EXPECT_EQ(window.size(), QSize(713, 383));
  EXPECT_EQ(window.minimumSize(), window.maximumSize());
  EXPECT_FALSE(window.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(window.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(window.windowFlags() & Qt::WindowSystemMenuHint);
  const QRect screen = window.screen()->availableGeometry();
  EXPECT_LE(std::abs(window.frameGeometry().center().x() - screen.center().x()), 3);
  EXPECT_LE(std::abs(window.frameGeometry().center().y() - screen.center().y()), 3);

  struct Place {
    const char16_t* name;
    QRect geometry;
    bool visible;
  };
  for (const Place& place : {
           Place{u"超级列表框1", QRect(0, 0, 704, 304), true},
           Place{u"透明标签1", QRect(576, 306, 112, 24), true},
           Place{u"编辑框1", QRect(576, 304, 48, 24), false},
           Place{u"编辑框2", QRect(640, 304, 48, 24), false},
           Place{u"按钮1", QRect(482, 308, 70, 20), true},
           Place{u"选择框1", QRect(8, 312, 104, 16), true},
           Place{u"选择框2", QRect(136, 312, 320, 16), true},
           Place{u"状态条1", QRect(0, 363, 713, 20), true},
       }) {
    QWidget* widget = Find<QWidget>(place.name);
    ASSERT_NE(widget, nullptr) << QString::fromUtf16(place.name).toStdString();
    EXPECT_EQ(widget->geometry(), place.geometry) << QString::fromUtf16(place.name).toStdString();
    EXPECT_EQ(widget->isVisible(), place.visible) << QString::fromUtf16(place.name).toStdString();
  }
  EXPECT_EQ(Find<QLabel>(u"透明标签1")->text(), QStringLiteral("双击可打开直播间"));
  EXPECT_EQ(Find<QLineEdit>(u"编辑框1")->text(), QStringLiteral("3164920"));
  EXPECT_EQ(Find<QLineEdit>(u"编辑框2")->text(), QStringLiteral("1.1"));
  EXPECT_EQ(Find<QPushButton>(u"按钮1")->text(), QStringLiteral("开启监控"));
  EXPECT_FALSE(Find<QPushButton>(u"按钮1")->isEnabled());
  EXPECT_TRUE(Find<QCheckBox>(u"选择框1")->isChecked());
  EXPECT_EQ(Find<QCheckBox>(u"选择框1")->text(), QStringLiteral("音效提示"));
  EXPECT_FALSE(Find<QCheckBox>(u"选择框2")->isChecked());
  EXPECT_EQ(Find<QCheckBox>(u"选择框2")->text(),
            QStringLiteral("监测到火箭后自动打开斗鱼（火箭较多情况下慎用）"));
  QLabel* pane0 = Find<QLabel>(u"状态条1.0");
  QLabel* pane1 = Find<QLabel>(u"状态条1.1");
  ASSERT_NE(pane0, nullptr);
  ASSERT_NE(pane1, nullptr);
  EXPECT_EQ(pane0->text(), QStringLiteral("状态:"));
  EXPECT_EQ(pane0->width(), 80);
  EXPECT_EQ(pane1->width(), 1500);
  ExpectControlsReadable(window);

  QTableView& list = window.List();
  EXPECT_EQ(list.model()->rowCount(), 0);
  const QStringList titles{QStringLiteral("礼包"),         QStringLiteral("赠送者"),
                           QStringLiteral("被赠送的主播"), QStringLiteral("礼物名称"),
                           QStringLiteral("数量"),         QStringLiteral("赠送时间"),
                           QStringLiteral("抢领结束时间"), QStringLiteral("房间ID")};
  const int widths[] = {60, 120, 120, 90, 50, 140, 140};
  ASSERT_EQ(list.model()->columnCount(), 8);
  for (int column = 0; column < 8; ++column) {
    EXPECT_EQ(list.model()->headerData(column, Qt::Horizontal).toString(), titles[column]);
    if (column < 7) {
      EXPECT_EQ(list.columnWidth(column), widths[column]);
    }
  }
  EXPECT_TRUE(list.isColumnHidden(7));
  EXPECT_EQ(list.selectionMode(), QAbstractItemView::SingleSelection);
  EXPECT_EQ(list.selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_TRUE(list.showGrid());
  EXPECT_FALSE(list.isSortingEnabled());
  EXPECT_FALSE(list.horizontalHeader()->sectionsClickable());
  EXPECT_FALSE(list.verticalHeader()->isVisible());
  // window::HideHorizontalScrollBar ran in the created handler: the visible widths (720) exceed the
  // list, yet no horizontal bar; a vertical one comes with enough rows.
  EXPECT_EQ(list.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_FALSE(list.horizontalScrollBar()->isVisible());
  for (int i = 0; i < 40; ++i) window.InsertRow(0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return list.verticalScrollBar()->isVisible(); }, kWaitMs));
  EXPECT_FALSE(list.horizontalScrollBar()->isVisible());
  // Flags as read by the created handler.
  EXPECT_EQ(m_state.soundAlertFlag, 1);
  EXPECT_EQ(m_state.autoOpenFlag, 0);
}

// --room: the window is ready at once, and no configuration server is asked.
TEST_F(WindowTest, GivenRoomIsReadyAtOnceWithoutADownload) {
  Options options = OptionsFor(QStringLiteral("127.0.0.1:9/config"));
  options.room = "288016";
  window::MainWindow& window = Open(options).Window();
  EXPECT_EQ(m_session->Gate().Outcome(), config::GateOutcome::Ready);
  EXPECT_EQ(m_session->Gate().Attempts(), 0);
  EXPECT_TRUE(window.Button().isEnabled());
  EXPECT_EQ(window.StatusText(ports::kMessagePane), text::Texts().initialised);
  EXPECT_EQ(m_state.configuredRoomId, "288016");
}

// The gate's outcomes through the real download from the local configuration server.
TEST_F(WindowTest, CreatedHandlerOutcomesWithTheConfigurationServer) {
  struct Case {
    QStringList serverArguments;
    config::GateOutcome outcome;
    const char* status;  // pane 1 afterwards, UTF-8
  };
  const AnsiText downloading = text::Texts().downloading;
  for (const Case& c : {
           Case{{QStringLiteral("--room"), QStringLiteral("9999")},
                config::GateOutcome::Ready,
                "初始化成功"},
           Case{{QStringLiteral("--misbehave"), QStringLiteral("wrong-tag")},
                config::GateOutcome::Retrying,
                "配置文件无效（校验失败），5 秒后重试"},
           Case{{QStringLiteral("--misbehave"), QStringLiteral("empty")},
                config::GateOutcome::Retrying,
                "配置下载失败（服务器返回空内容），5 秒后重试"},
           Case{{QStringLiteral("--version"), QStringLiteral("2.0")},
                config::GateOutcome::UpdateOffered,
                "正在下载配置文件.... 有问题联系Kestrova项目组"},
       }) {
    SCOPED_TRACE(c.serverArguments.join(QLatin1Char(' ')).toStdString());
    m_state = ProgramState{};
    ConfigServer server(c.serverArguments);
    ASSERT_FALSE(server.url.isEmpty());
    window::MainWindow& window = Create(server.url).Window();
    // The created handler is done before the answer: the download does not hold it.
    EXPECT_EQ(window.StatusText(ports::kMessagePane), downloading);
    Show();
    ASSERT_TRUE(WaitForGate());
    EXPECT_EQ(*m_session->Gate().Outcome(), c.outcome);
    int boxes = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) {
        ++boxes;
        EXPECT_EQ(box->windowTitle(), QStringLiteral("信息："));
        EXPECT_TRUE(box->text().startsWith(QStringLiteral("有可用更新，可加群")));
      }
    }
    EXPECT_EQ(Utf8(window.StatusText(ports::kMessagePane)), QString::fromUtf8(c.status));
    if (c.outcome == config::GateOutcome::Ready) {
      EXPECT_TRUE(window.Button().isEnabled());
      EXPECT_EQ(m_state.configuredRoomId, "9999");
      EXPECT_EQ(boxes, 0);
    } else {
      EXPECT_FALSE(window.Button().isEnabled());
      EXPECT_TRUE(m_state.configuredRoomId.empty());
      EXPECT_EQ(boxes, c.outcome == config::GateOutcome::UpdateOffered ? 1 : 0);
    }
    EXPECT_EQ(m_state.soundAlertFlag, 1);
    EXPECT_EQ(m_state.autoOpenFlag, 0);
    TearDown();
  }
}

// The whole monitoring path: a click on 按钮1, the link's login and join on the wire, rockets
// from the local server as top rows of eight cells, the check boxes, the double-click, Esc and
// a close without a logout.
TEST_F(WindowTest, MonitoringFromClickToRowsAndCloseWithoutLogout) {
  ConfigServer config({QStringLiteral("--room"), QStringLiteral("9999")});
  BarrageServer barrage({QStringLiteral("--rockets"), QStringLiteral("3"),
                         QStringLiteral("--rocket-rate"), QStringLiteral("20"),
                         QStringLiteral("--delivery"), QStringLiteral("split"),
                         QStringLiteral("--linger"), QStringLiteral("60")});
  ASSERT_FALSE(config.url.isEmpty());
  ASSERT_FALSE(barrage.address.isEmpty());
  window::MainWindow& window = Open(config.url, barrage.address).Window();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.Button().isEnabled(); }, kWaitMs));

  QTest::mouseClick(&window.Button(), Qt::LeftButton);
  EXPECT_EQ(window.Button().text(), QStringLiteral("停止监控"));
  ASSERT_TRUE(barrage.process.WaitForLine(QStringLiteral("recv 1 joingroup")));
  QStringList received;
  for (const QString& line : barrage.process.Lines()) {
    if (line.startsWith(QStringLiteral("recv ")))
      received.append(line.section(QLatin1Char(' '), 2, 2));
  }
  ASSERT_GE(received.size(), 2);
  EXPECT_EQ(received[0], QStringLiteral("loginreq"));
  EXPECT_EQ(received[1], QStringLiteral("joingroup"));

  // The list's view takes a turn's rows at the end of that turn.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return window.RowCount() == 3 && window.List().model()->rowCount() == 3; }, kWaitMs));
  const QList<QStringList> sent = barrage.RocketsSent();
  ASSERT_EQ(sent.size(), 3);
  ExpectRowsAreTheRocketsSent(window, sent);
  EXPECT_EQ(m_sound.played, 3);  // 选择框1 is ticked at start
  EXPECT_TRUE(m_opener.opened.empty());

  // Check boxes set their flags at once.
  QTest::mouseClick(&window.AutoOpenBox(), Qt::LeftButton);
  EXPECT_EQ(m_state.autoOpenFlag, 1);
  QTest::mouseClick(&window.SoundBox(), Qt::LeftButton);
  EXPECT_EQ(m_state.soundAlertFlag, 0);
  QTest::mouseClick(&window.AutoOpenBox(), Qt::LeftButton);
  EXPECT_EQ(m_state.autoOpenFlag, 0);

  // A double-click on a row selects it and opens its room.
  QTableView& list = window.List();
  const QRect second = list.visualRect(list.model()->index(1, 1));
  QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, second.center());
  QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, second.center());
  ASSERT_EQ(window.SelectedRow(), 1);
  ASSERT_EQ(m_opener.opened.size(), 1U);
  EXPECT_EQ(m_opener.opened[0], AnsiText(RoomPagePrefix) + window.CellText(1, 7));

  // Esc closes the window like the close box: the destroy handler disconnects without a logout.
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QTest::keyClick(&window, Qt::Key_Escape);
  EXPECT_FALSE(window.isVisible());
  EXPECT_TRUE(m_session->ClosingHandled());
  ASSERT_TRUE(barrage.process.WaitForLine(QStringLiteral("client 1 closed")));
  for (const QString& line : barrage.process.Lines()) {
    EXPECT_FALSE(line.startsWith(QStringLiteral("recv 1 logout"))) << line.toStdString();
  }
}

// The row acted on is the selected one, not the one under the pointer; and only an all-digit
// room (or none) is ever opened.
// --quiet: in the quiet hours the rows are listed, but neither the chime plays nor a page opens,
// whatever the two check boxes say.
TEST_F(WindowTest, QuietHoursSilenceTheChimeAndThePage) {
  BarrageServer barrage({QStringLiteral("--rockets"), QStringLiteral("2"),
                         QStringLiteral("--rocket-rate"), QStringLiteral("20"),
                         QStringLiteral("--linger"), QStringLiteral("60")});
  ASSERT_FALSE(barrage.address.isEmpty());
  Options options = OptionsFor(QStringLiteral("127.0.0.1:9/config"), barrage.address);
  options.room = AnsiText("9999");
  options.quiet = *alerts::QuietHours::Parse("00:00-24:00");
  window::MainWindow& window = Open(options).Window();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.Button().isEnabled(); }, kWaitMs));
  if (!window.SoundBox().isChecked()) QTest::mouseClick(&window.SoundBox(), Qt::LeftButton);
  QTest::mouseClick(&window.AutoOpenBox(), Qt::LeftButton);
  ASSERT_EQ(m_state.soundAlertFlag, 1);
  ASSERT_EQ(m_state.autoOpenFlag, 1);

  QTest::mouseClick(&window.Button(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.RowCount() == 2; }, kWaitMs));
  EXPECT_EQ(m_sound.played, 0);
  EXPECT_TRUE(m_opener.opened.empty());
}

TEST_F(WindowTest, DoubleClickOpensTheSelectedRowsRoomOnly) {
  window::MainWindow& window = Open(QStringLiteral("127.0.0.1:9/config")).Window();
  for (const char* room : {"", "12a/x", "7788"}) {
    window.SetCell(window.InsertRow(0), 7, room);
  }
  QApplication::processEvents();  // the end of the turn that inserted them: the view has them
  // Rows: 0 "7788", 1 "12a/x", 2 "".
  Q_EMIT window.ListDoubleClicked();  // nothing selected
  EXPECT_TRUE(m_opener.opened.empty());

  QTableView& list = window.List();
  list.selectRow(2);
  Q_EMIT window.ListDoubleClicked();
  list.selectRow(1);
  Q_EMIT window.ListDoubleClicked();
  list.selectRow(0);
  Q_EMIT window.ListDoubleClicked();
  ASSERT_EQ(m_opener.opened.size(), 2U);
  EXPECT_EQ(m_opener.opened[0], AnsiText(RoomPagePrefix));  // empty room: the bare prefix
  EXPECT_EQ(m_opener.opened[1], AnsiText(RoomPagePrefix) + "7788");
}

// The carried skin, through the real loader and the Qt skin engine: attached by the created
// handler before the gate starts, detached by the destroy handler after the link has let go of
// its connection, and really changing the look in between.
TEST_F(WindowTest, SkinComesBeforeTheGateGoesAfterTheLinkAndChangesTheLook) {
  adapters::QtSkinEngine engine;
  skin::SkinEngine* previousEngine = skin::InstallSkinEngine(&engine);
  skin::InMemoryLibrary library;
  ASSERT_TRUE(skin::LoadSkinLibrary(library));
  const QColor plainWindow = QApplication::palette().color(QPalette::Window);
  QStringList events;
  m_attachSkin = [&] {
    events << QStringLiteral("attach, status '%1'")
                  .arg(Utf8(m_session->Window().StatusText(ports::kMessagePane)));
    skin::AttachSkin(library, skin::SkinData(), AnsiText());
  };
  m_detachSkin = [&] {
    events << QStringLiteral("detach, link %1")
                  .arg(static_cast<int>(m_session->Link().ConnectionState()));
    skin::DetachSkin(library);
  };
  window::MainWindow& window = Open(QStringLiteral("127.0.0.1:9/config")).Window();
  ASSERT_TRUE(engine.Applied());
  EXPECT_NE(QApplication::palette().color(QPalette::Window), plainWindow);
  const QImage skinned = window.grab().toImage();
  // Monitoring on, so that there is a connection for the destroy handler to drop.
  m_session->Links().OnButtonClicked();
  ASSERT_NE(m_session->Link().ConnectionState(), barrage::BarrageLink::Connection::None);

  window.close();
  EXPECT_EQ(events,
            (QStringList{QStringLiteral("attach, status ''"),
                         QStringLiteral("detach, link %1")
                             .arg(static_cast<int>(barrage::BarrageLink::Connection::None))}));
  EXPECT_FALSE(engine.Applied());
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), plainWindow);
  EXPECT_NE(window.grab().toImage(), skinned);
  m_session.reset();
  skin::InstallSkinEngine(previousEngine);
}

// The list is a single stop in the focus order, so the keyboard reaches 按钮1 and the check boxes
// however many rows there are; inside it the arrows move the selection and Enter is the
// double-click, on the selected row only.
TEST_F(WindowTest, KeyboardLeavesTheListAndEnterOpensTheSelectedRow) {
  window::MainWindow& window = Open(QStringLiteral("127.0.0.1:9/config")).Window();
  // The gate failed; a ready program has 按钮1 in the order too.
  window.SetButtonEnabled(true);
  for (const char* room : {"1003", "1002", "1001"}) {
    window.SetCell(window.InsertRow(0), 7, room);
  }
  QApplication::processEvents();  // the end of the turn that inserted them: the view has them
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QTableView& list = window.List();
  list.setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(list.hasFocus());
  const auto press = [](Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(QApplication::focusWidget(), key, modifiers);
  };

  struct Step {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    QWidget* focused;
  };
  for (const Step& step : {
           Step{Qt::Key_Tab, Qt::NoModifier, &window.Button()},
           Step{Qt::Key_Tab, Qt::NoModifier, &window.SoundBox()},
           Step{Qt::Key_Tab, Qt::NoModifier, &window.AutoOpenBox()},
           Step{Qt::Key_Tab, Qt::NoModifier, &list},
           Step{Qt::Key_Backtab, Qt::ShiftModifier, &window.AutoOpenBox()},
           Step{Qt::Key_Backtab, Qt::ShiftModifier, &window.SoundBox()},
           Step{Qt::Key_Backtab, Qt::ShiftModifier, &window.Button()},
           Step{Qt::Key_Backtab, Qt::ShiftModifier, &list},
       }) {
    const QString from = QApplication::focusWidget()->objectName();
    press(step.key, step.modifiers);
    EXPECT_EQ(QApplication::focusWidget(), step.focused)
        << from.toStdString() << " -> " << QApplication::focusWidget()->objectName().toStdString();
  }
  ASSERT_TRUE(list.hasFocus());

  // The list took the focus with a current cell but no selected row: Enter opens nothing.
  ASSERT_EQ(window.SelectedRow(), -1);
  press(Qt::Key_Return);
  EXPECT_TRUE(m_opener.opened.empty());

  press(Qt::Key_Down);
  const int first = window.SelectedRow();
  ASSERT_GE(first, 0);
  press(Qt::Key_Return);
  press(Qt::Key_Down);
  ASSERT_EQ(window.SelectedRow(), first + 1);
  press(Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_TRUE(list.hasFocus());
  ASSERT_EQ(m_opener.opened.size(), 2U);
  EXPECT_EQ(m_opener.opened[0], AnsiText(RoomPagePrefix) + window.CellText(first, 7));
  EXPECT_EQ(m_opener.opened[1], AnsiText(RoomPagePrefix) + window.CellText(first + 1, 7));
}

// The window under the carried skin, attached and detached as the program does.
class SkinnedWindowTest : public WindowTest {
 protected:
  void SetUp() override {
    m_previousEngine = skin::InstallSkinEngine(&m_engine);
    ASSERT_TRUE(skin::LoadSkinLibrary(m_library));
    m_attachSkin = [this] { skin::AttachSkin(m_library, skin::SkinData(), AnsiText()); };
    m_detachSkin = [this] { skin::DetachSkin(m_library); };
  }

  void TearDown() override {
    WindowTest::TearDown();
    skin::InstallSkinEngine(m_previousEngine);
  }

  adapters::QtSkinEngine m_engine;
  skin::SkinEngine* m_previousEngine = nullptr;
  skin::InMemoryLibrary m_library;
};

int Distance(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
         std::abs(a.blue() - b.blue());
}

// A control's face is the commonest colour inside its edge; its ink the colour there farthest
// from the face.
struct Look {
  QColor face;
  QColor ink;
};

Look LookOf(const QImage& image, int inset) {
  const QImage pixels = image.convertToFormat(QImage::Format_RGB32);
  const QRect inner = pixels.rect().adjusted(inset, inset, -inset, -inset);
  QHash<QRgb, int> counts;
  for (int y = inner.top(); y <= inner.bottom(); ++y) {
    for (int x = inner.left(); x <= inner.right(); ++x) ++counts[pixels.pixel(x, y)];
  }
  Look look;
  int most = 0;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
    if (it.value() > most) {
      most = it.value();
      look.face = QColor(it.key());
    }
  }
  look.ink = look.face;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
    if (Distance(QColor(it.key()), look.face) > Distance(look.ink, look.face)) {
      look.ink = QColor(it.key());
    }
  }
  return look;
}

// The average colour of the outermost ring of pixels, where a focus mark is drawn.
QColor EdgeOf(const QImage& image) {
  const QImage pixels = image.convertToFormat(QImage::Format_RGB32);
  std::array<long, 3> sums{};
  long count = 0;
  for (int y = 0; y < pixels.height(); ++y) {
    for (int x = 0; x < pixels.width(); ++x) {
      if (x != 0 && y != 0 && x != pixels.width() - 1 && y != pixels.height() - 1) continue;
      const QColor colour(pixels.pixel(x, y));
      sums[0] += colour.red();
      sums[1] += colour.green();
      sums[2] += colour.blue();
      ++count;
    }
  }
  if (count == 0) return {};
  return QColor(static_cast<int>(sums[0] / count), static_cast<int>(sums[1] / count),
                static_cast<int>(sums[2] / count));
}

// A blocked program must not look ready: the skinned 按钮1 fades, face and caption, when it is
// disabled. And wherever Tab puts the focus, the skin marks it.
TEST_F(SkinnedWindowTest, DisabledButtonLooksDisabledAndTheFocusIsMarked) {
  window::MainWindow& window = Open(QStringLiteral("127.0.0.1:9/config")).Window();
  ASSERT_TRUE(m_engine.Applied());
  for (const char* room : {"1003", "1002", "1001"}) {
    const int row = window.InsertRow(0);
    window.SetCell(row, 1, "giver");
    window.SetCell(row, 7, room);
  }
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  ASSERT_FALSE(window.Button().isEnabled());
  const Look disabled = LookOf(window.Button().grab().toImage(), 3);
  window.SetButtonEnabled(true);
  const Look enabled = LookOf(window.Button().grab().toImage(), 3);
  EXPECT_GE(Distance(disabled.face, enabled.face), 30)
      << disabled.face.name().toStdString() << " " << enabled.face.name().toStdString();
  EXPECT_GE(Distance(disabled.ink, enabled.ink), 150)
      << disabled.ink.name().toStdString() << " " << enabled.ink.name().toStdString();

  // From 选择框2 round to the list, 按钮1 and 选择框1: each stop's edge changes as the focus
  // arrives.
  window.AutoOpenBox().setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(window.AutoOpenBox().hasFocus());
  const QString shot = qEnvironmentVariable("KESTROVA_BUILD_DIR");
  for (QWidget* stop :
       std::initializer_list<QWidget*>{&window.List(), &window.Button(), &window.SoundBox()}) {
    const QColor restingEdge = EdgeOf(stop->grab().toImage());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), stop) << stop->objectName().toStdString();
    const QColor focusedEdge = EdgeOf(stop->grab().toImage());
    EXPECT_GE(Distance(restingEdge, focusedEdge), 100)
        << stop->objectName().toStdString() << " " << restingEdge.name().toStdString() << " "
        << focusedEdge.name().toStdString();
    // The window with 按钮1 just tabbed to, for a person to look at.
    if (stop == &window.Button() && !shot.isEmpty()) {
      EXPECT_TRUE(window.grab().save(shot + QStringLiteral("/keyboard-focus.png")));
    }
  }
}

// The skin changes fonts and frames; the program shows the window with it.
TEST_F(SkinnedWindowTest, ControlsStayReadable) {
  window::MainWindow& window = Open(QStringLiteral("127.0.0.1:9/config")).Window();
  ASSERT_TRUE(m_engine.Applied());
  ExpectControlsReadable(window);
}

TEST(ProgramTest, ExitHookRunsOnceAfterTheDestroyHandler) {
  ConfigServer config({QStringLiteral("--misbehave"), QStringLiteral("silent")});
  ASSERT_FALSE(config.url.isEmpty());
  Options options = DefaultOptions();
  options.configUrl = adapters::ToAnsi(config.url);
  options.barrageServers = {*transport::ParseBarrageEndpoint("127.0.0.1:9")};
  RecordingOpener opener;
  RecordingSound sound;
  int exitHooks = 0;
  bool closedBeforeExitHook = false;
  ProgramHooks hooks;
  hooks.urlOpener = &opener;
  hooks.soundPlayer = &sound;
  hooks.rowLog = nullptr;
  bool destroyHandlerRan = false;
  hooks.onShown = [&](Session& session) {
    QObject::connect(&session.Window(), &window::MainWindow::Closing,
                     [&] { destroyHandlerRan = true; });
    // The configuration server never answers: closing now means the gate never decided.
    QTimer::singleShot(100, &session.Window(), [&session] { session.Window().close(); });
  };
  hooks.onExitHook = [&] {
    ++exitHooks;
    closedBeforeExitHook = destroyHandlerRan;
  };
  EXPECT_EQ(RunProgram(options, hooks), 0);
  EXPECT_EQ(exitHooks, 1);
  EXPECT_TRUE(closedBeforeExitHook);
}

}  // namespace
}  // namespace kestrova::app
