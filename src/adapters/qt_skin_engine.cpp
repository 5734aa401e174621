#include "adapters/qt_skin_engine.h"

#include <QApplication>
#include <QColor>
#include <cmath>

namespace kestrova::adapters {

namespace {

QColor ToQColor(const skin::SkinColour& colour) {
  return {colour.red, colour.green, colour.blue};
}

QString Css(const QColor& colour) {
  return colour.name(QColor::HexRgb);
}

QString Css(const skin::SkinColour& colour) {
  return Css(ToQColor(colour));
}

// The colour a share of the way from one colour to another, channel by channel.
QColor Mix(const QColor& from, const QColor& to, double share) {
  const auto channel = [share](int a, int b) {
    return static_cast<int>(std::lround(a + (b - a) * share));
  };
  return {channel(from.red(), to.red()), channel(from.green(), to.green()),
          channel(from.blue(), to.blue())};
}

// How far a disabled button fades: its face most of the way to white, its caption and edge
// more than half the way into that face. A blocked program must not look ready.
constexpr double kDisabledFaceFade = 0.7;
constexpr double kDisabledInkFade = 0.55;
// The list's edge at rest: a quiet line between the window and the list.
constexpr double kListEdgeShade = 0.3;
// A focused check box is tinted with a little of the focus colour behind its caption.
constexpr double kFocusTintFade = 0.85;

}  // namespace

QString QtSkinEngine::StyleSheet(const skin::SkinTheme& theme) {
  // The font family has been checked by the skin parser: printable ASCII without quotes,
  // backslashes, semicolons or braces, so it can stand in the sheet as it is.
  const QString family =
      QString::fromLatin1(theme.fontFamily.data(), static_cast<qsizetype>(theme.fontFamily.size()));
  QString sheet;
  sheet += QStringLiteral("QWidget { font-family: \"%1\"; font-size: %2pt; }\n")
               .arg(family)
               .arg(theme.fontPointSize);
  // The keyboard's place is marked in the selection colour, which the skin makes stand out
  // against the window and the list. The list's edge keeps its width with and without the focus:
  // a frame that changed width would leave the list's viewport where it was.
  const QColor focus = ToQColor(theme.selection.background);
  const QColor listEdge =
      Mix(ToQColor(theme.window.background), ToQColor(theme.header.background), kListEdgeShade);
  sheet += QStringLiteral(
               "QTableView { background: %1; color: %2; gridline-color: %3;"
               " selection-background-color: %4; selection-color: %5;"
               " border: 2px solid %6; }\n"
               "QTableView:focus { border-color: %7; }\n")
               .arg(Css(theme.list.background), Css(theme.list.text), Css(theme.button.background),
                    Css(theme.selection.background), Css(theme.selection.text), Css(listEdge),
                    Css(focus));
  sheet +=
      QStringLiteral(
          "QHeaderView::section { background: %1; color: %2; border: none;"
          " border-right: 1px solid %3; padding-left: 4px; }\n")
          .arg(Css(theme.header.background), Css(theme.header.text), Css(theme.window.background));
  // 按钮1 takes a wider edge in the focus colour; its caption is laid out afresh at every paint,
  // so the wider edge moves nothing.
  const QColor disabledFace = Mix(ToQColor(theme.button.background), Qt::white, kDisabledFaceFade);
  const QColor disabledInk = Mix(ToQColor(theme.button.text), disabledFace, kDisabledInkFade);
  const QColor disabledEdge =
      Mix(ToQColor(theme.header.background), disabledFace, kDisabledInkFade);
  sheet += QStringLiteral(
               "QPushButton { background: %1; color: %2; border: 1px solid %3;"
               " border-radius: 3px; }\n"
               "QPushButton:focus { border: 2px solid %4; }\n"
               "QPushButton:pressed { background: %3; color: %5; }\n"
               "QPushButton:disabled { background: %6; color: %7; border: 1px solid %8; }\n")
               .arg(Css(theme.button.background), Css(theme.button.text),
                    Css(theme.header.background), Css(focus), Css(theme.header.text),
                    Css(disabledFace), Css(disabledInk), Css(disabledEdge));
  // A check box is only 16 pixels high: a wider edge would cut into its box, so a one-pixel
  // edge and a tint mark it instead. The edge is there, unseen, without the focus too, so that
  // the box and caption stay put as the focus comes and goes; and the style's own faint
  // rectangle round the caption would only repeat ours.
  sheet += QStringLiteral(
               "QCheckBox { border: 1px solid transparent; padding-left: 2px; }\n"
               "QCheckBox:focus { border-color: %1; background: %2; outline: none; }\n")
               .arg(Css(focus), Css(Mix(focus, ToQColor(theme.window.background), kFocusTintFade)));
  sheet += QStringLiteral(
               "QWidget[kestrovaPart=\"statusBar\"] QLabel { background: %1; color: %2;"
               " border: none; border-right: 1px solid %3; padding-left: 3px; }\n")
               .arg(Css(theme.statusBar.background), Css(theme.statusBar.text),
                    Css(theme.window.background));
  return sheet;
}

bool QtSkinEngine::Apply(const skin::SkinTheme& theme) {
  auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (application == nullptr) return false;
  if (!m_plainPalette) m_plainPalette = QApplication::palette();

  QPalette palette = *m_plainPalette;
  palette.setColor(QPalette::Window, ToQColor(theme.window.background));
  palette.setColor(QPalette::WindowText, ToQColor(theme.window.text));
  palette.setColor(QPalette::Base, ToQColor(theme.list.background));
  palette.setColor(QPalette::Text, ToQColor(theme.list.text));
  palette.setColor(QPalette::Button, ToQColor(theme.button.background));
  palette.setColor(QPalette::ButtonText, ToQColor(theme.button.text));
  palette.setColor(QPalette::Highlight, ToQColor(theme.selection.background));
  palette.setColor(QPalette::HighlightedText, ToQColor(theme.selection.text));
  QApplication::setPalette(palette);
  application->setStyleSheet(StyleSheet(theme));
  return true;
}

void QtSkinEngine::Remove() {
  auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (application == nullptr || !m_plainPalette) return;
  application->setStyleSheet(QString());
  QApplication::setPalette(*m_plainPalette);
  m_plainPalette.reset();
}

}  // namespace kestrova::adapters
