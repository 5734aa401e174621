#include "hub/hub_texts.h"

#include "text/code_page.h"

namespace kestrova::hub {

const HubTexts& Texts() {
  using text::Utf8ToGbk;
  static const HubTexts kTexts{
      .serving = Utf8ToGbk("网页和事件流："),
      .followReady = Utf8ToGbk("跟随 "),
      .following = Utf8ToGbk("监控中..... 跟随 "),
      .connecting = Utf8ToGbk("正在连接 "),
      .connectFailed = Utf8ToGbk("连接 hub 失败，正在重试"),
      .connectionLost = Utf8ToGbk("与 hub 的连接断开，正在重连"),
      .tokenRefused = Utf8ToGbk("hub 拒绝了令牌（--hub-token），正在重试"),
      .notAHub = Utf8ToGbk("这不是 Kestrova 的 hub：HTTP "),
      .retrying = Utf8ToGbk("，正在重试"),
      .watchersOnline = Utf8ToGbk("（在线监控端 "),
      .watchersAfter = Utf8ToGbk(" 个）"),
      .brokerAway = Utf8ToGbk("MQTT 代理："),
  };
  return kTexts;
}

}  // namespace kestrova::hub
