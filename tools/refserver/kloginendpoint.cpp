// SPDX-License-Identifier: Apache-2.0
#include "tools/refserver/kloginendpoint.h"

#include "common/log.h"
#include "protocol/channelkind.h"
#include "tools/refserver/kcookiekeypair.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

namespace cloud_notify::refserver {

namespace {
// Records kept; older ones are dropped, so a long-running server stays bounded.
constexpr int kMaxRecords = 10000;
} // namespace

const QString KLoginEndpoint::kLoginPath = QStringLiteral("/api/v1/connectors");
const QString KLoginEndpoint::kMergedPathPrefix = QStringLiteral("/office/v5/message/link_connect");

KLoginEndpoint::KLoginEndpoint(QObject* parent) : QObject(parent) {}

KLoginEndpoint::~KLoginEndpoint() = default;

bool KLoginEndpoint::isLoginPath(const QString& path)
{
    // The path is served bare or behind the prefix, as
    // "/office/v5/message/link_connect/api/v1/connectors". The match is exact, so a trailing slash
    // fails.
    return path == kLoginPath || path == kMergedPathPrefix + kLoginPath;
}

void KLoginEndpoint::setReplySequence(const QList<LoginReply>& replies)
{
    // Replaces what was left of an earlier sequence.
    m_sequence = replies;
}

void KLoginEndpoint::setCookiePolicy(CookiePolicy policy, const QString& expectedSid)
{
    m_cookiePolicy = policy;
    // An empty expectedSid accepts any session id that can be decrypted.
    m_expectedSid = expectedSid;
}

// Succeeds only when both cookies decrypt, and writes to record only then, so a half-readable
// header leaves no session id behind. Without a cookie key nothing is readable.
bool KLoginEndpoint::_readCookie(const QByteArray& header, LoginRequestRecord& record) const
{
    if (!m_cookieKey) {
        return false;
    }
    QString sidValue;
    QString sidsValue;
    const QList<QByteArray> parts = header.split(';');
    for (const QByteArray& part : parts) {
        // Cuts at the first "=", so Base64 padding stays in the value: "lum_sid_auth=QUI=" gives
        // "QUI=". If a name is repeated, the last one counts.
        const int equals = part.indexOf('=');
        if (equals <= 0) {
            continue;
        }
        const QByteArray name = part.left(equals).trimmed();
        const QString value = QString::fromLatin1(part.mid(equals + 1).trimmed());
        if (name == "lum_sid_auth") {
            sidValue = value;
        } else if (name == "lum_sids_auth") {
            sidsValue = value;
        }
    }
    QByteArray sid;
    QByteArray sids;
    // A missing cookie leaves its value empty, which fails to decrypt like a damaged one.
    if (!m_cookieKey->decryptCookieValue(sidValue, sid) ||
        !m_cookieKey->decryptCookieValue(sidsValue, sids)) {
        return false;
    }
    record.sid = sid;
    record.sids = sids;
    return true;
}

HttpResponse KLoginEndpoint::handle(const HttpRequest& request)
{
    LoginRequestRecord record;
    record.method = request.method;
    record.path = request.path;
    record.query = request.query;
    record.headers = request.headers;
    record.overTls = request.overTls;
    const QByteArray cookie = request.header("cookie");
    record.cookiePresent = request.headers.contains("cookie");
    record.cookieReadable = record.cookiePresent && _readCookie(cookie, record);

    LoginReply reply;
    HttpResponse response;
    const bool methodOk = request.method == "GET" || request.method == "POST";
    // The policy applies to plain connections; a request over TLS is not refused for its cookie. A
    // refusal follows from an unreadable cookie, or from a session id that differs from the
    // expected one.
    const bool cookieRefused = m_cookiePolicy == CookieRequired && !request.overTls &&
                               (!record.cookieReadable ||
                                (!m_expectedSid.isEmpty() && record.sid != m_expectedSid.toUtf8()));
    if (!methodOk) {
        reply = LoginReply::httpStatus(405);
        response = HttpResponse::json(R"({"error":"method not allowed"})", 405);
    } else if (cookieRefused) {
        reply = LoginReply::httpStatus(403);
        response = HttpResponse::json(R"({"error":"authentication cookie refused"})", 403);
    } else {
        // Requests refused above do not use up a scripted reply. Once the sequence is empty, a
        // default LoginReply decides.
        if (!m_sequence.isEmpty()) {
            reply = m_sequence.takeFirst();
        }
        switch (reply.kind) {
        case LoginReply::TimeOut:
            response = HttpResponse::held();
            break;
        case LoginReply::Status:
            // The text is closed by hand around the number: 503 gives {"error":"scripted status
            // 503"}.
            response = HttpResponse::json(QByteArray(R"({"error":"scripted status )") +
                                              QByteArray::number(reply.status) + "\"}",
                                          reply.status);
            break;
        case LoginReply::Malformed:
            // Sent with status 200, so the client meets the fault only when it parses the body.
            response = HttpResponse::json("{\"Connectors\": [ this is not JSON");
            break;
        case LoginReply::Answer:
        case LoginReply::NoConnectors:
        case LoginReply::ZeroTimeout:
            response = HttpResponse::json(_answerBody(request, reply, record));
            break;
        }
    }
    // Refusals are recorded with their 405 or 403 as well; a held request leaves the recorded body
    // empty.
    record.reply = reply;
    record.answerBody = response.body;

    CN_INFO(QStringLiteral("login request") % QStringLiteral(", ") % CN_ITEM(request.path) %
            QStringLiteral(", ") % CN_ITEM(reply.text()));
    const int index = m_requests.size();
    // Stored before the signal, so the record is already in the list when slots run.
    m_requests.append(record);
    if (m_requests.size() > kMaxRecords) {
        m_requests.removeFirst();
    }
    emit loginRequestReceived(index, reply.text());
    return response;
}

QByteArray KLoginEndpoint::_answerBody(const HttpRequest& request, const LoginReply& reply,
                                       LoginRequestRecord& record)
{
    const QString requested = request.query.queryItemValue(QStringLiteral("protocol"));
    // Anything but the UDP name, a missing parameter included, gets the TCP list.
    const bool udp = requested == protocol::linkTypeName(protocol::ChannelUdp);
    QJsonArray connectors;
    // NoConnectors still sends the "Connectors" field as an empty array, along with a timeout and
    // a token.
    if (reply.kind != LoginReply::NoConnectors) {
        const QStringList& addresses = udp ? m_udpConnectors : m_connectors;
        for (const QString& address : addresses) {
            QJsonObject connector;
            connector.insert(QStringLiteral("Addr"), address);
            connector.insert(
                QStringLiteral("Protocol"),
                protocol::linkTypeName(udp ? protocol::ChannelUdp : protocol::ChannelTcp));
            connector.insert(QStringLiteral("Weight"), 100);
            connectors.append(connector);
        }
    }
    QJsonObject answer;
    answer.insert(QStringLiteral("Connectors"), connectors);
    answer.insert(QStringLiteral("Timeout"),
                  reply.kind == LoginReply::ZeroTimeout ? 0 : m_answerTimeout);

    // Id128 writes the UUID as 32 hex digits without braces or hyphens. A fixed token is repeated
    // in every answer.
    const QString token =
        m_fixedToken.isEmpty() ? QUuid::createUuid().toString(QUuid::Id128) : m_fixedToken;
    answer.insert(QStringLiteral("Token"), token);
    record.tokenGiven = true;

    const bool wantsEncryption =
        request.query.queryItemValue(QStringLiteral("use_encrypt")) == QLatin1String("1");
    // Both sides must agree: the client asks with use_encrypt=1 and a cipher is set. Otherwise the
    // field is left out and encryptInfoGiven is not set here.
    if (wantsEncryption && m_cipher.isSet()) {
        QJsonObject encryptInfo;
        encryptInfo.insert(QStringLiteral("AlgorithmType"), m_cipher.type);
        encryptInfo.insert(QStringLiteral("Key"), QString::fromUtf8(m_cipher.key));
        encryptInfo.insert(QStringLiteral("Iv"), QString::fromUtf8(m_cipher.iv));
        answer.insert(QStringLiteral("EncryptInfo"), encryptInfo);
        record.encryptInfoGiven = true;
    }
    // Emitted before handle() returns the answer, so a slot connected directly knows the token
    // before the client does.
    emit tokenIssued(token, record.encryptInfoGiven);
    return QJsonDocument(answer).toJson(QJsonDocument::Compact);
}

} // namespace cloud_notify::refserver
