// SPDX-License-Identifier: Apache-2.0
#pragma once

// The login service of the reference server: answers the connectors request
// with the push server's address, the validity, a session token and the
// channel cipher parameters; replays a scripted sequence of failures; checks
// the authentication cookie when asked to.

#include "tools/refserver/cipherspec.h"
#include "tools/refserver/httprequest.h"
#include "tools/refserver/httpresponse.h"
#include "tools/refserver/loginreply.h"
#include "tools/refserver/loginrequestrecord.h"

#include <QList>
#include <QObject>
#include <QStringList>

#include <memory>

namespace cloud_notify::refserver {

class KCookieKeyPair;

class KLoginEndpoint : public QObject
{
    Q_OBJECT
public:
    enum CookiePolicy
    {
        // The cookie is recorded (readable or not) and never refused.
        CookieIgnored,
        // Over plain HTTP a request must carry a cookie whose two values decrypt
        // with the server's key (and whose session id is the expected one, when
        // set); otherwise it gets 403. Requests over HTTPS are not checked.
        CookieRequired,
    };

    static const QString kLoginPath;        // "/api/v1/connectors"
    static const QString kMergedPathPrefix; // "/office/v5/message/link_connect"

    explicit KLoginEndpoint(QObject* parent = nullptr);
    ~KLoginEndpoint() override;

    static bool isLoginPath(const QString& path);
    HttpResponse handle(const HttpRequest& request);

    // Replies for the next requests, one each; later requests get answers.
    void setReplySequence(const QList<LoginReply>& replies);
    QList<LoginReply> remainingReplies() const { return m_sequence; }

    // "Addr" values of "Connectors" for requests with "protocol" tcp (and for
    // udp, which has none until a UDP server exists).
    void setConnectors(const QStringList& addresses) { m_connectors = addresses; }
    QStringList connectors() const { return m_connectors; }
    void setUdpConnectors(const QStringList& addresses) { m_udpConnectors = addresses; }

    // "Timeout" of the answers, seconds (default 3600).
    void setAnswerTimeout(int seconds) { m_answerTimeout = seconds; }
    int answerTimeout() const { return m_answerTimeout; }

    // "EncryptInfo" for requests with use_encrypt=1; an unset spec gives none.
    void setCipher(const CipherSpec& spec) { m_cipher = spec; }
    CipherSpec cipher() const { return m_cipher; }

    // Every answer carries this token; empty (the default) draws a fresh one
    // per answer.
    void setFixedToken(const QString& token) { m_fixedToken = token; }

    void setCookiePolicy(CookiePolicy policy, const QString& expectedSid = QString());
    void setCookieKey(std::shared_ptr<const KCookieKeyPair> key) { m_cookieKey = std::move(key); }

    QList<LoginRequestRecord> requests() const { return m_requests; }
    int requestCount() const { return m_requests.size(); }
    void clearRequests() { m_requests.clear(); }

signals:
    // After each request: its number from 0 and what it got ("200", "500",
    // "timeout", ...).
    void loginRequestReceived(int index, const QString& reply);
    // A token was handed out; `encrypted` when the same answer carried
    // "EncryptInfo" (the client then encrypts its bodies).
    void tokenIssued(const QString& token, bool encrypted);

private:
    bool _readCookie(const QByteArray& header, LoginRequestRecord& record) const;
    QByteArray _answerBody(const HttpRequest& request, const LoginReply& reply,
                           LoginRequestRecord& record);

    QList<LoginReply> m_sequence;
    QStringList m_connectors;
    QStringList m_udpConnectors;
    int m_answerTimeout = 3600;
    CipherSpec m_cipher;
    QString m_fixedToken;
    CookiePolicy m_cookiePolicy = CookieIgnored;
    QString m_expectedSid;
    std::shared_ptr<const KCookieKeyPair> m_cookieKey;
    QList<LoginRequestRecord> m_requests;
};

} // namespace cloud_notify::refserver
