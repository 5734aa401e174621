#include "push/service_answer.h"

#include <nlohmann/json.hpp>
#include <optional>

namespace kestrova::push {
namespace {

using Outcome = ServiceVerdict::Outcome;
using Json = nlohmann::json;

constexpr std::size_t kLongestText = 200;

// A member as text, whatever JSON type the service chose for it; empty when absent.
std::string TextOf(const Json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return {};
  return found->is_string() ? found->get<std::string>() : found->dump();
}

std::optional<std::int64_t> NumberOf(const Json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  return found->get<std::int64_t>();
}

// The service's words, fit for a note or a trace line: one line, bounded, cut between
// characters, and without the receiver's secrets, which an error may quote.
std::string Sayable(std::string text, const Receiver& receiver) {
  // The longer first: one secret may hold the other.
  const bool signingLonger = receiver.signingSecret.size() > receiver.secret.size();
  for (const std::string* secret : {signingLonger ? &receiver.signingSecret : &receiver.secret,
                                    signingLonger ? &receiver.secret : &receiver.signingSecret}) {
    if (secret->empty()) continue;
    for (std::size_t at = text.find(*secret); at != std::string::npos;
         at = text.find(*secret, at + 3)) {
      text.replace(at, secret->size(), "***");
    }
  }
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  if (text.size() > kLongestText) {
    std::size_t cut = kLongestText;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "…";
  }
  return text;
}

ServiceVerdict Failed(const std::string& code, const std::string& words, const Receiver& receiver) {
  return {Outcome::Failed, Sayable(words.empty() ? code : code + ": " + words, receiver)};
}

// {"status": "ok" | "async" | "failed", "retcode": N, "wording" or "message" or "msg": …}.
// Some implementations leave out the status; a retcode of 0 (or 1, queued) is then delivery.
ServiceVerdict JudgeOneBot(const Json& answer, const Receiver& receiver) {
  const std::string status = TextOf(answer, "status");
  const std::optional<std::int64_t> retcode = NumberOf(answer, "retcode");
  if (status.empty() && !retcode) return {};
  if (status == "ok" || status == "async" || (status.empty() && (*retcode == 0 || *retcode == 1))) {
    return {Outcome::Delivered, {}};
  }
  std::string words = TextOf(answer, "wording");
  if (words.empty()) words = TextOf(answer, "message");
  if (words.empty()) words = TextOf(answer, "msg");
  const std::string code = retcode ? "retcode " + std::to_string(*retcode) : "status " + status;
  return Failed(code, words, receiver);
}

// {"errcode": N, "errmsg": …} (WeCom, DingTalk) or {"code": N, "msg": …} (Feishu; its older
// answers say StatusCode and StatusMessage).
ServiceVerdict JudgeCode(const Json& answer, const Receiver& receiver, const char* codeName,
                         const char* textName) {
  std::optional<std::int64_t> code = NumberOf(answer, codeName);
  std::string words = TextOf(answer, textName);
  if (!code && receiver.kind == ReceiverKind::Feishu) {
    code = NumberOf(answer, "StatusCode");
    words = TextOf(answer, "StatusMessage");
  }
  if (!code) return {};
  if (*code == 0) return {Outcome::Delivered, {}};
  return Failed(std::string(codeName) + " " + std::to_string(*code), words, receiver);
}

}  // namespace

bool AnswerInBody(ReceiverKind kind) {
  return kind == ReceiverKind::OneBot || kind == ReceiverKind::WeCom ||
         kind == ReceiverKind::DingTalk || kind == ReceiverKind::Feishu;
}

ServiceVerdict JudgeServiceAnswer(const Receiver& receiver, std::string_view body) {
  const Json answer = Json::parse(body, nullptr, false);
  if (!answer.is_object()) return {};
  switch (receiver.kind) {
    case ReceiverKind::OneBot:
      return JudgeOneBot(answer, receiver);
    case ReceiverKind::WeCom:
    case ReceiverKind::DingTalk:
      return JudgeCode(answer, receiver, "errcode", "errmsg");
    case ReceiverKind::Feishu:
      return JudgeCode(answer, receiver, "code", "msg");
    default:
      return {};
  }
}

}  // namespace kestrova::push
