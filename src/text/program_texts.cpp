#include "text/program_texts.h"

#include "text/text.h"

namespace kestrova::text {

const ProgramTexts& Texts() {
  static const ProgramTexts texts{
      .startCaption = Utf8ToGbk("开启监控"),
      .stopCaption = Utf8ToGbk("停止监控"),
      .monitoring = Utf8ToGbk("监控中....."),
      .connectFailed = Utf8ToGbk("连接服务器失败，正在重试…"),
      .connectFailedNoCaStore =
          Utf8ToGbk("连接服务器失败（系统没有根证书，请安装 ca-certificates），正在重试…"),
      .connectFailedUntrusted = Utf8ToGbk("连接服务器失败（证书不受信任），正在重试…"),
      .connectFailedExpired = Utf8ToGbk("连接服务器失败（证书已过期），正在重试…"),
      .connectFailedNotYetValid =
          Utf8ToGbk("连接服务器失败（证书尚未生效，请检查系统时间），正在重试…"),
      .connectFailedWrongName = Utf8ToGbk("连接服务器失败（证书与服务器名称不符），正在重试…"),
      .connectFailedCertificate = Utf8ToGbk("连接服务器失败（证书无效），正在重试…"),
      .connectionLost = Utf8ToGbk("与服务器的连接已断开，正在重连…"),
      .noAnswer = Utf8ToGbk("服务器未回应登录，正在重试…"),
      .linksReconnecting = Utf8ToGbk("条连接在重连"),
      .linkDown =
          {
              .lookupFailed = Utf8ToGbk("连接服务器失败（域名解析失败），正在重试…"),
              .refused = Utf8ToGbk("连接服务器失败（连接被拒绝），正在重试…"),
              .timedOut = Utf8ToGbk("连接服务器失败（连接超时），正在重试…"),
              .tlsRefused = Utf8ToGbk("服务器拒绝了 TLS 握手（可能被屏蔽），正在重试…"),
              .kickedHead = Utf8ToGbk("服务器断开了连接（"),
              .kickedTail = Utf8ToGbk("），正在重连…"),
              .silent = Utf8ToGbk("服务器长时间无消息，正在重连…"),
              .openLink = Utf8ToGbk("（连接"),
              .colon = Utf8ToGbk("："),
              .close = Utf8ToGbk("）"),
              .shortConnectFailed = Utf8ToGbk("连接失败"),
              .shortLookupFailed = Utf8ToGbk("域名解析失败"),
              .shortRefused = Utf8ToGbk("连接被拒绝"),
              .shortTimedOut = Utf8ToGbk("连接超时"),
              .shortTlsRefused = Utf8ToGbk("TLS 握手被拒（可能被屏蔽）"),
              .shortCertificate = Utf8ToGbk("证书无效"),
              .shortNoAnswer = Utf8ToGbk("登录无回应"),
              .shortKicked = Utf8ToGbk("被服务器断开"),
              .shortSilent = Utf8ToGbk("长时间无消息"),
              .shortLost = Utf8ToGbk("连接已断开"),
          },
      .clockAhead = Utf8ToGbk("电脑时间比服务器快 "),
      .clockBehind = Utf8ToGbk("电脑时间比服务器慢 "),
      .seconds = Utf8ToGbk(" 秒"),
      .giftBoxMark = Utf8ToGbk("[有礼包]"),
      .downloading = Utf8ToGbk("正在下载配置文件.... 有问题联系Kestrova项目组"),
      .initialised = Utf8ToGbk("初始化成功"),
      .updateAvailable = Utf8ToGbk("有可用更新，可加群Kestrova用户群"),
      .infoCaption = Utf8ToGbk("信息："),
      .quoteToken = Utf8ToGbk("#引号"),
      .heldBack = Utf8ToGbk("未自动打开 "),
      .heldBackCount = Utf8ToGbk(" 个（限流）"),
      .desk =
          {
              .next = Utf8ToGbk("下一个："),
              .times = Utf8ToGbk(" ×"),
              .room = Utf8ToGbk(" · 房间 "),
              .opensIn = Utf8ToGbk(" 秒后开抢"),
              .separator = Utf8ToGbk(" · "),
              .listed = Utf8ToGbk("、"),
              .atLeast = Utf8ToGbk("只提醒 ≥"),
              .fishFins = Utf8ToGbk(" 鱼翅"),
              .onlyGifts = Utf8ToGbk("只提醒 "),
              .onlyCategories = Utf8ToGbk("只提醒分区 "),
              .onlyRooms = Utf8ToGbk("只提醒房间 "),
              .ignoredRooms = Utf8ToGbk("不提醒房间 "),
              .quietUntil = Utf8ToGbk("免打扰至 "),
              .quietHours = Utf8ToGbk("免打扰 "),
          },
      .configFailure =
          {
              .downloadFailed = Utf8ToGbk("配置下载失败（"),
              .unusable = Utf8ToGbk("配置文件无效（"),
              .retryIn = Utf8ToGbk("），"),
              .secondsToRetry = Utf8ToGbk(" 秒后重试"),
              .refused = Utf8ToGbk("连接被拒绝"),
              .noSuchHost = Utf8ToGbk("找不到服务器"),
              .timedOut = Utf8ToGbk("连接超时"),
              .tooManyRedirects = Utf8ToGbk("重定向次数过多"),
              .tooLarge = Utf8ToGbk("文件超过 8 MiB"),
              .networkError = Utf8ToGbk("网络错误"),
              .httpStatus = Utf8ToGbk("服务器返回 HTTP "),
              .emptyBody = Utf8ToGbk("服务器返回空内容"),
              .tagMismatch = Utf8ToGbk("校验失败"),
              .noVersion = Utf8ToGbk("缺少版本号"),
              .roomNotDigits = Utf8ToGbk("房间号不是数字"),
          },
  };
  return texts;
}

}  // namespace kestrova::text
