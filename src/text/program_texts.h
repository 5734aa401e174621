#pragma once

#include "ports/types.h"

// The program's own Chinese texts, converted once from the UTF-8 sources to code page 936 so
// that the core compares and shows exactly the bytes the window holds.
namespace kestrova::text {

struct ProgramTexts {
  AnsiText startCaption;   // 开启监控
  AnsiText stopCaption;    // 停止监控
  AnsiText monitoring;     // 监控中.....
  AnsiText connectFailed;  // shown while a connect fails and the link retries
  // connectFailed when wss:// cannot work at all: the system has no CA certificates to check
  // the server's with.
  AnsiText connectFailedNoCaStore;
  // connectFailed with the reason a wss:// server's certificate was refused.
  AnsiText connectFailedUntrusted;    // 证书不受信任: no trusted CA signed it
  AnsiText connectFailedExpired;      // 证书已过期
  AnsiText connectFailedNotYetValid;  // 证书尚未生效: mostly a system clock set wrong
  AnsiText connectFailedWrongName;    // 证书与服务器名称不符
  AnsiText connectFailedCertificate;  // 证书无效: any other fault of the certificate
  AnsiText connectionLost;  // shown when the server closed or went silent; the link retries
  // The server took the connection but did not answer the login in time; the link retries,
  // at the next address when there is one.
  AnsiText noAnswer;
  AnsiText linksReconnecting;  // 条连接在重连: "监控中..... 1/2 条连接在重连" with several links
  // Why a link is down, beyond the described texts above. The long forms fill status pane 1
  // while every link is down; the short ones name each link that is down beside "监控中.....":
  // "监控中..... 1/2 条连接在重连（连接2：连接被拒绝）".
  struct LinkDownTexts {
    AnsiText lookupFailed;  // 连接服务器失败（域名解析失败），正在重试…
    AnsiText refused;       // 连接服务器失败（连接被拒绝），正在重试…
    AnsiText timedOut;      // 连接服务器失败（连接超时），正在重试…
    AnsiText tlsRefused;    // 服务器拒绝了 TLS 握手（可能被屏蔽），正在重试…
    AnsiText kickedHead;    // 服务器断开了连接（   then the message's type and code
    AnsiText kickedTail;    // ），正在重连…
    AnsiText silent;        // 服务器长时间无消息，正在重连…
    AnsiText openLink;      // （连接    then the link's number
    AnsiText colon;         // ：
    AnsiText close;         // ）
    AnsiText shortConnectFailed;  // 连接失败
    AnsiText shortLookupFailed;   // 域名解析失败
    AnsiText shortRefused;        // 连接被拒绝
    AnsiText shortTimedOut;       // 连接超时
    AnsiText shortTlsRefused;     // TLS 握手被拒（可能被屏蔽）
    AnsiText shortCertificate;    // 证书无效
    AnsiText shortNoAnswer;       // 登录无回应
    AnsiText shortKicked;         // 被服务器断开
    AnsiText shortSilent;         // 长时间无消息
    AnsiText shortLost;           // 连接已断开
  } linkDown;
  // The computer's clock against the server's, beside the status when they differ by more than
  // ten seconds: "电脑时间比服务器快 23 秒".
  AnsiText clockAhead;       // 电脑时间比服务器快
  AnsiText clockBehind;      // 电脑时间比服务器慢
  AnsiText seconds;          //  秒
  AnsiText giftBoxMark;      // [有礼包]
  AnsiText downloading;      // 正在下载配置文件.... 有问题联系 + contact
  AnsiText initialised;      // 初始化成功
  AnsiText updateAvailable;  // 有可用更新，可加群 + contact
  AnsiText infoCaption;      // 信息：
  AnsiText quoteToken;       // #引号
  // "未自动打开 <N> 个（限流）": rows whose room the open limit kept from the browser.
  AnsiText heldBack;       // 未自动打开
  AnsiText heldBackCount;  //  个（限流）

  // The desk's own notes: "下一个：宇宙飞船 ×2 · 房间 288016 · 23 秒后开抢", and what keeps alerts
  // back, "只提醒 ≥2000 鱼翅 · 免打扰至 08:00".
  struct DeskTexts {
    AnsiText next;            // 下一个：
    AnsiText times;           //  ×   between a gift and its count
    AnsiText room;            //  · 房间
    AnsiText opensIn;         //  秒后开抢   after the seconds
    AnsiText separator;       //  ·   between the parts of a note
    AnsiText listed;          // 、   between the names of a list
    AnsiText atLeast;         // 只提醒 ≥
    AnsiText fishFins;        //  鱼翅
    AnsiText onlyGifts;       // 只提醒
    AnsiText onlyCategories;  // 只提醒分区
    AnsiText onlyRooms;       // 只提醒房间
    AnsiText ignoredRooms;    // 不提醒房间
    AnsiText quietUntil;      // 免打扰至   inside the quiet hours, before their end
    AnsiText quietHours;      // 免打扰   outside them, before the hours
  } desk;

  // A configuration that could not be used: "<head>（<reason>），<N> 秒后重试".
  struct ConfigFailureTexts {
    AnsiText downloadFailed;  // 配置下载失败（   the transfer or the server failed
    AnsiText unusable;        // 配置文件无效（   a body came, but not a usable configuration
    AnsiText retryIn;         // ），
    AnsiText secondsToRetry;  //  秒后重试
    AnsiText refused;         // 连接被拒绝
    AnsiText noSuchHost;      // 找不到服务器
    AnsiText timedOut;        // 连接超时
    AnsiText tooManyRedirects;  // 重定向次数过多
    AnsiText tooLarge;          // 文件超过 8 MiB
    AnsiText networkError;      // 网络错误
    AnsiText httpStatus;        // 服务器返回 HTTP , then the status code
    AnsiText emptyBody;         // 服务器返回空内容
    AnsiText tagMismatch;       // 校验失败
    AnsiText noVersion;         // 缺少版本号
    AnsiText roomNotDigits;     // 房间号不是数字
  } configFailure;
};

const ProgramTexts& Texts();

}  // namespace kestrova::text
