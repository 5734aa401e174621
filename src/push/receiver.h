#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Where the rows are pushed: a webhook receiver (--webhook) or an MQTT broker (--mqtt), read from
// the address the user gave. These addresses carry secrets (tokens, device keys, send keys,
// passwords, secret paths), so each comes with a shown form in which every secret is "***": the
// only form any note, trace or complaint may use. Pure values.
namespace kestrova::push {

// The request a receiver gets: the row's JSON for a plain address, or the push service's own
// request shape for the schemes that name one.
enum class ReceiverKind {
  Json,        // https://… or http://…: the row as a JSON object
  Ntfy,        // ntfy://[TOKEN@]HOST/TOPIC
  Bark,        // bark://KEY[@HOST]
  ServerChan,  // serverchan://SENDKEY
  Telegram,    // telegram://BOTTOKEN@CHATID
  // Group bots: a message in a chat group, for everyone in it to see.
  OneBot,    // onebot://HOST[:PORT]/GROUP[?access_token=TOKEN], onebots:// for HTTPS
  WeCom,     // wecom://KEY
  DingTalk,  // dingtalk://TOKEN[?secret=SECRET]
  Feishu,    // feishu://HOOK[?secret=SECRET]
};

struct Receiver {
  ReceiverKind kind = ReceiverKind::Json;
  // The address as given. It holds the secrets: requests use it, nothing writes it.
  std::string url;
  // The address with every secret replaced by "***".
  std::string shown;
  // For the push services: the origin their requests go to ("https://ntfy.sh"), the secret
  // (ntfy's access token, Bark's device key, the SendKey, the bot token, OneBot's access token,
  // the WeCom robot's key, the DingTalk robot's access token, the Feishu hook) and the target
  // (ntfy's topic, Telegram's chat, OneBot's group).
  std::string origin;
  std::string secret;
  std::string target;
  // What DingTalk's and Feishu's requests are signed with, when the robot wants them signed.
  std::string signingSecret;
};

// Nothing when the address is none of the forms above.
std::optional<Receiver> ParseReceiver(std::string_view url);

// --mqtt mqtt://[USER[:PASSWORD]@]HOST[:PORT]/TOPIC, or mqtts:// for TLS. The user and password
// may be percent-encoded (a password with "@" in it).
struct BrokerAddress {
  bool tls = false;
  std::string host;
  std::uint16_t port = 1883;  // 8883 for mqtts:// when none is given
  std::string user;
  std::string password;
  std::string topic;  // where the rows go; its status is TOPIC/status
  std::string shown;  // the address with the password replaced by "***"
};

// Nothing when the address is not of that form, or the topic holds a wildcard.
std::optional<BrokerAddress> ParseBrokerAddress(std::string_view url);

// What may be shown of any text that was given as an address, whether or not it parses: the
// shown form of a receiver or broker, else its scheme and host at most. For complaints about
// addresses that were refused.
std::string ShownAddress(std::string_view url);

}  // namespace kestrova::push
