#include "transport/live_gateway.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslError>
#include <QUrl>
#include <algorithm>
#include <utility>

#include "barrage/barrage_link.h"
#include "transport/barrage_endpoint.h"
#include "transport/websocket_client.h"

namespace kestrova::transport {
namespace {

int PortOf(const QJsonValue& value) {
  if (value.isDouble()) {
    const double number = value.toDouble();
    if (number >= 1 && number <= 65535 && number == static_cast<double>(static_cast<int>(number)))
      return static_cast<int>(number);
    return 0;
  }
  if (value.isString()) {
    const QString text = value.toString();
    bool ok = false;
    const int number = text.toInt(&ok, 10);
    const bool digitsOnly = !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) {
      return c >= QLatin1Char('0') && c <= QLatin1Char('9');
    });
    return ok && digitsOnly && number >= 1 && number <= 65535 ? number : 0;
  }
  return 0;
}

}  // namespace

QString LiveGatewayUrl(const std::string& prefix, const AnsiText& room) {
  return QString::fromStdString(prefix) +
         QString::fromLatin1(QUrl::toPercentEncoding(
             QString::fromLatin1(room.data(), static_cast<qsizetype>(room.size())))) +
         QStringLiteral("?isH5=1");
}

std::vector<barrage::ServerAddress> ParseLiveGatewayAnswer(const QByteArray& body) {
  std::vector<barrage::ServerAddress> servers;
  const QJsonDocument document = QJsonDocument::fromJson(body);
  const QJsonArray entries = document.object()
                                 .value(QStringLiteral("data"))
                                 .toObject()
                                 .value(QStringLiteral("wss"))
                                 .toArray();
  for (const auto& entry : entries) {
    if (servers.size() >= kMaxBarrageAddresses) break;
    const QJsonObject server = entry.toObject();
    const std::string host = server.value(QStringLiteral("domain")).toString().toStdString();
    const int port = PortOf(server.value(QStringLiteral("port")));
    if (port == 0 || !IsValidServerHost(host)) continue;
    servers.push_back({host, static_cast<std::uint16_t>(port)});
  }
  return servers;
}

LiveGateway::LiveGateway(std::string urlPrefix, int timeoutMs, QObject* parent)
    : QObject(parent), m_urlPrefix(std::move(urlPrefix)), m_timeoutMs(timeoutMs) {
  m_deadline.setSingleShot(true);
  QObject::connect(&m_deadline, &QTimer::timeout, this, [this] {
    Finish({{}, "no answer within " + std::to_string(m_timeoutMs) + " ms"});
  });
}

LiveGateway::~LiveGateway() {
  DropReply();
}

void LiveGateway::Ask(const AnsiText& room, Done done) {
  DropReply();
  if (!m_network) m_network = std::make_unique<QNetworkAccessManager>();
  m_done = std::move(done);
  m_body.clear();
  m_certificateFailure.clear();

  const QString address = LiveGatewayUrl(m_urlPrefix, room);
  QNetworkRequest request{QUrl(address)};
  // As the platform's own page sends it; the gateway expects a form post from a browser.
  request.setHeader(QNetworkRequest::ContentTypeHeader,
                    QByteArrayLiteral("application/x-www-form-urlencoded"));
  request.setRawHeader(QByteArrayLiteral("User-Agent"), QByteArray(kBrowserUserAgent));
  request.setRawHeader(QByteArrayLiteral("Origin"), QByteArray(kDouyuOrigin));
  request.setRawHeader(QByteArrayLiteral("Referer"),
                       QByteArray(kDouyuOrigin) + '/' + QByteArray::fromStdString(room));
  request.setRawHeader(QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json"));
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::NoLessSafeRedirectPolicy);
  request.setTransferTimeout(m_timeoutMs);

  QNetworkReply* reply = m_network->post(request, QByteArray());
  m_reply = reply;
  QObject::connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
    if (reply != m_reply) return;
    m_body += reply->readAll();
    if (m_body.size() > kMaxGatewayAnswerBytes) {
      Finish(
          {{}, "the answer is larger than " + std::to_string(kMaxGatewayAnswerBytes) + " bytes"});
    }
  });
  QObject::connect(
      reply, &QNetworkReply::sslErrors, this, [this, reply](const QList<QSslError>& errors) {
        if (reply != m_reply) return;
        m_certificateFailure = barrage::ConnectFailureName(CertificateFailureOf(errors));
      });
  QObject::connect(reply, &QNetworkReply::finished, this, [this, reply] {
    if (reply == m_reply) OnFinished();
  });
  m_deadline.start(m_timeoutMs);
}

void LiveGateway::Cancel() {
  DropReply();
  m_done = {};
}

void LiveGateway::OnFinished() {
  QNetworkReply& reply = *m_reply;
  m_body += reply.readAll();
  if (reply.error() != QNetworkReply::NoError) {
    Finish(
        {{},
         m_certificateFailure.empty() ? reply.errorString().toStdString() : m_certificateFailure});
    return;
  }
  const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (status < 200 || status > 299) {
    Finish({{}, "HTTP status " + std::to_string(status)});
    return;
  }
  std::vector<barrage::ServerAddress> servers = ParseLiveGatewayAnswer(m_body);
  if (servers.empty()) {
    Finish({{}, "the answer names no server"});
    return;
  }
  Finish({std::move(servers), {}});
}

void LiveGateway::Finish(const LiveGatewayResult& result) {
  DropReply();
  Done done = std::move(m_done);
  m_done = {};
  if (done) done(result);
}

void LiveGateway::DropReply() {
  m_deadline.stop();
  QNetworkReply* reply = m_reply;
  m_reply = nullptr;
  if (reply == nullptr) return;
  // Nothing of it may reach us any more; abort() would otherwise finish it from inside.
  QObject::disconnect(reply, nullptr, this, nullptr);
  reply->abort();
  reply->deleteLater();
}

}  // namespace kestrova::transport
