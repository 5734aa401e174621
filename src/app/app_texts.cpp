#include "app/app_texts.h"

namespace kestrova::app {

const AppTexts& Texts() {
  static const AppTexts kTexts{
      .statsMenu = QStringLiteral("统计…"),
      .settingsMenu = QStringLiteral("设置…"),
      .settingsIntro = QStringLiteral("这些设置保存在 %1，下次启动时生效（“关闭到托盘”立即生效）；"
                                      "命令行给出的选项优先。"),
      .chimeFails = QStringLiteral("提示音无法播放（%1），稍后再试"),
      .goesOnInTray = QStringLiteral("Kestrova 仍在托盘中运行；要退出请用托盘菜单的“退出”"),
      .groups =
          {
              .connection = QStringLiteral("连接与监控"),
              .alerts = QStringLiteral("提醒"),
              .filters = QStringLiteral("过滤"),
              .push = QStringLiteral("推送"),
              .hub = QStringLiteral("转发与汇集"),
              .history = QStringLiteral("历史记录"),
              .window = QStringLiteral("窗口"),
              .other = QStringLiteral("其他"),
          },
      .settings =
          {
              .fileUnusable = QStringLiteral("设置文件无法使用（%1），本次使用默认设置：%2"),
              .fileUnusableInDialog = QStringLiteral(
                  "设置文件无法使用（%1），下面是默认设置；保存时原文件将另存为 %2.broken"),
              .notTaken = QStringLiteral("设置 %1 未采用：%2"),
              .conflicting = QStringLiteral("设置文件中的选项互相冲突，本次都未采用："),
              .moreProblems = QStringLiteral("（共 %1 个问题，见标准错误输出）"),
              .cannotSave = QStringLiteral("无法保存（%1）"),
              .notSaved = QStringLiteral("设置无法保存（%1）"),
              .setAside = QStringLiteral("原设置文件有误，已另存为 "),
          },
  };
  return kTexts;
}

}  // namespace kestrova::app
