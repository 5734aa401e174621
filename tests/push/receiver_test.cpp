#include "push/receiver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::push {
namespace {

struct ReceiverCase {
  const char* url;
  ReceiverKind kind;
  const char* origin;
  const char* secret;
  const char* target;
  const char* shown;
};

// Each form, where its request goes, and what of it may be shown.
TEST(ParseReceiver, ReadsEachFormAndHidesItsSecrets) {
  const std::vector<ReceiverCase> cases = {
      {"ntfy://tk_AgQdq7mVBoFD37zQVN29@ntfy.sh/kestrova_4711", ReceiverKind::Ntfy,
       "https://ntfy.sh", "tk_AgQdq7mVBoFD37zQVN29", "kestrova_4711", "ntfy://***@ntfy.sh/***"},
      {"ntfy://push.example.org:8443/alerts", ReceiverKind::Ntfy, "https://push.example.org:8443",
       "", "alerts", "ntfy://push.example.org:8443/***"},
      {"bark://ynJ5Ft4atkMkWeo2PAvFhF@api.day.app", ReceiverKind::Bark, "https://api.day.app",
       "ynJ5Ft4atkMkWeo2PAvFhF", "", "bark://***@api.day.app"},
      {"bark://ynJ5Ft4atkMkWeo2PAvFhF", ReceiverKind::Bark, "https://api.day.app",
       "ynJ5Ft4atkMkWeo2PAvFhF", "", "bark://***@api.day.app"},
      {"serverchan://SCT123456TabcdefGHIJ", ReceiverKind::ServerChan, "https://sctapi.ftqq.com",
       "SCT123456TabcdefGHIJ", "", "serverchan://***"},
      {"serverchan://sctp9876tQwErTy", ReceiverKind::ServerChan, "https://9876.push.ft07.com",
       "sctp9876tQwErTy", "", "serverchan://***"},
      {"telegram://123456:ABC-DEF1234ghIkl@-1001234567890", ReceiverKind::Telegram,
       "https://api.telegram.org", "123456:ABC-DEF1234ghIkl", "-1001234567890",
       "telegram://***@-1001234567890"},
      {"telegram://123456:ABC-DEF1234ghIkl@@my_channel", ReceiverKind::Telegram,
       "https://api.telegram.org", "123456:ABC-DEF1234ghIkl", "@my_channel",
       "telegram://***@@my_channel"},
      {"https://hooks.example.com/services/T000/B000/XXXXSECRET?key=abc", ReceiverKind::Json, "",
       "", "", "https://hooks.example.com/***"},
      {"https://user:password@hooks.example.com", ReceiverKind::Json, "", "", "",
       "https://hooks.example.com"},
      {"http://127.0.0.1:8080/", ReceiverKind::Json, "", "", "", "http://127.0.0.1:8080/"},
  };
  for (const ReceiverCase& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<Receiver> receiver = ParseReceiver(c.url);
    ASSERT_TRUE(receiver);
    EXPECT_EQ(receiver->kind, c.kind);
    EXPECT_EQ(receiver->url, c.url);
    EXPECT_EQ(receiver->origin, c.origin);
    EXPECT_EQ(receiver->secret, c.secret);
    EXPECT_EQ(receiver->target, c.target);
    EXPECT_EQ(receiver->shown, c.shown);
    EXPECT_EQ(ShownAddress(c.url), c.shown);
  }
}

// The group bots: where their requests go, the group, the signing secret, and what may be shown.
TEST(ParseReceiver, ReadsTheGroupBotsAndHidesTheirSecrets) {
  struct BotCase {
    const char* url;
    ReceiverKind kind;
    const char* origin;
    const char* secret;
    const char* target;
    const char* signingSecret;
    const char* shown;
  };
  const std::vector<BotCase> cases = {
      {"onebot://127.0.0.1:3000/123456789", ReceiverKind::OneBot, "http://127.0.0.1:3000", "",
       "123456789", "", "onebot://127.0.0.1:3000/123456789"},
      {"onebot://napcat.lan:3000/42?access_token=Tok%26en_1", ReceiverKind::OneBot,
       "http://napcat.lan:3000", "Tok&en_1", "42", "", "onebot://napcat.lan:3000/42"},
      {"onebots://bot.example.org/42?access_token=t0k", ReceiverKind::OneBot,
       "https://bot.example.org", "t0k", "42", "", "onebots://bot.example.org/42"},
      {"onebot://[::1]:5700/42", ReceiverKind::OneBot, "http://[::1]:5700", "", "42", "",
       "onebot://[::1]:5700/42"},
      {"wecom://693a91f6-7xxx-4bc4-97a0-0ec2sifa5aaa", ReceiverKind::WeCom,
       "https://qyapi.weixin.qq.com", "693a91f6-7xxx-4bc4-97a0-0ec2sifa5aaa", "", "",
       "wecom://***"},
      {"dingtalk://98975521a1b2", ReceiverKind::DingTalk, "https://oapi.dingtalk.com",
       "98975521a1b2", "", "", "dingtalk://***"},
      {"dingtalk://98975521a1b2/?secret=SEC19dd84be8c7f", ReceiverKind::DingTalk,
       "https://oapi.dingtalk.com", "98975521a1b2", "", "SEC19dd84be8c7f", "dingtalk://***"},
      {"feishu://5e3d587e-d78e-4a07-bd07-265f269f86fd?secret=nIMtb7r3N9pk%2B", ReceiverKind::Feishu,
       "https://open.feishu.cn", "5e3d587e-d78e-4a07-bd07-265f269f86fd", "", "nIMtb7r3N9pk+",
       "feishu://***"},
  };
  for (const BotCase& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<Receiver> receiver = ParseReceiver(c.url);
    ASSERT_TRUE(receiver);
    EXPECT_EQ(receiver->kind, c.kind);
    EXPECT_EQ(receiver->origin, c.origin);
    EXPECT_EQ(receiver->secret, c.secret);
    EXPECT_EQ(receiver->target, c.target);
    EXPECT_EQ(receiver->signingSecret, c.signingSecret);
    EXPECT_EQ(receiver->shown, c.shown);
    EXPECT_EQ(ShownAddress(c.url), c.shown);
  }
}

// Refused addresses are complained about with ShownAddress: the secret that made them wrong must
// not be in it either.
TEST(ParseReceiver, RefusesMalformedAddressesWithoutShowingTheirSecrets) {
  struct Bad {
    const char* url;
    const char* secret;
  };
  const std::vector<Bad> cases = {
      {"ntfy://ntfy.sh/", ""},                               // no topic
      {"ntfy://tk:secretpart@ntfy.sh/topic", "secretpart"},  // not a token
      {"ntfy://ntfy.sh/topic/extra", ""},
      {"bark://@api.day.app", ""},
      {"bark://Key!Secret@api.day.app", "Key!Secret"},
      {"serverchan://", ""},
      {"serverchan://SCTsecret/extra", "SCTsecret"},
      {"serverchan://SCT:secret", "secret"},
      {"telegram://123456:SECRETKEY", "SECRETKEY"},  // no chat
      {"telegram://123456:SECRETKEY@", "SECRETKEY"},
      {"telegram://notanumber:SECRETKEY@42", "SECRETKEY"},
      {"telegram://123456:SECRETKEY@chat name", "SECRETKEY"},
      {"https://", ""},
      {"https://host:99999/SECRETPATH", "SECRETPATH"},
      {"https://ho st/SECRETPATH", "SECRETPATH"},
      {"ftp://example.com/SECRETPATH", "SECRETPATH"},
      {"SECRETWITHOUTSCHEME", "SECRETWITHOUTSCHEME"},
      {"onebot://127.0.0.1:3000", ""},  // no group
      {"onebot://127.0.0.1:3000/", ""},
      {"onebot://127.0.0.1:3000/0", ""},
      {"onebot://127.0.0.1:3000/0123", ""},
      {"onebot://127.0.0.1:3000/group", ""},
      {"onebot://127.0.0.1:3000/1234567890123456789", ""},  // past any group number
      {"onebot://127.0.0.1:3000/42/more", ""},
      {"onebot://127.0.0.1:99999/42?access_token=SECRETTOKEN", "SECRETTOKEN"},
      {"onebot://127.0.0.1/42?acess_token=SECRETTOKEN", "SECRETTOKEN"},  // misspelt
      {"onebot://127.0.0.1/42?access_token=", ""},
      {"onebot://127.0.0.1/42?access_token=SECRETTOKEN&x=1", "SECRETTOKEN"},
      {"onebot://127.0.0.1/42?access_token=SECRET%0ATOKEN", "SECRET"},  // a header's line break
      {"onebot://SECRETTOKEN@127.0.0.1/42", "SECRETTOKEN"},
      {"wecom://", ""},
      {"wecom://KEY!SECRET", "SECRET"},
      {"wecom://SECRETKEY/send", "SECRETKEY"},
      {"wecom://SECRETKEY?secret=x", "SECRETKEY"},
      {"dingtalk://SECRETTOKEN?sign=SECRETSIGN", "SECRETTOKEN"},
      {"dingtalk://SECRETTOKEN?secret=", "SECRETTOKEN"},
      {"dingtalk://SECRETTOKEN?secret=SECRETSIGN#x", "SECRETSIGN"},
      {"dingtalk://SECRETTOKEN:99?secret=SECRETSIGN", "SECRETSIGN"},
      {"feishu://SECRETHOOK/extra?secret=SECRETSIGN", "SECRETHOOK"},
      {"feishu://SECRETHOOK?secret=SECRET%zzSIGN", "SECRETHOOK"},
      {"feishu://SECRET@HOOK", "SECRET"},
      {"", ""},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_FALSE(ParseReceiver(c.url));
    if (*c.secret != '\0') {
      EXPECT_EQ(ShownAddress(c.url).find(c.secret), std::string::npos) << ShownAddress(c.url);
    }
  }
}

TEST(ParseBrokerAddress, ReadsHostPortTopicAndCredentials) {
  const std::optional<BrokerAddress> plain = ParseBrokerAddress("mqtt://broker.lan/kestrova/rows");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->tls);
  EXPECT_EQ(plain->host, "broker.lan");
  EXPECT_EQ(plain->port, 1883);
  EXPECT_EQ(plain->topic, "kestrova/rows");
  EXPECT_EQ(plain->user, "");
  EXPECT_EQ(plain->shown, "mqtt://broker.lan/kestrova/rows");

  // A password with "@" and ":" in it, percent-encoded; the default TLS port; IPv6.
  const std::optional<BrokerAddress> secure =
      ParseBrokerAddress("mqtts://alice:p%40ss%3Aword@[::1]/rows");
  ASSERT_TRUE(secure);
  EXPECT_TRUE(secure->tls);
  EXPECT_EQ(secure->host, "::1");
  EXPECT_EQ(secure->port, 8883);
  EXPECT_EQ(secure->user, "alice");
  EXPECT_EQ(secure->password, "p@ss:word");
  EXPECT_EQ(secure->shown, "mqtts://alice:***@[::1]/rows");

  const std::optional<BrokerAddress> withPort = ParseBrokerAddress("MQTT://10.0.0.2:1884/a");
  ASSERT_TRUE(withPort);
  EXPECT_EQ(withPort->port, 1884);

  for (const char* bad :
       {"mqtt://broker.lan", "mqtt://broker.lan/", "mqtt://broker.lan/rows/#",
        "mqtt://broker.lan/+/rows", "mqtt://broker.lan/$SYS/x", "mqtt://:secret@broker.lan/rows",
        "mqtt://u:bad%zzsecret@host/rows", "tcp://broker.lan/rows", "mqtt://broker.lan:0/rows"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseBrokerAddress(bad));
    EXPECT_EQ(ShownAddress(bad).find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrova::push
