// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "discovery/connectionhost.h"
#include "discovery/publickeyitem.h"
#include "discovery/reportdcitem.h"

#include <QHash>
#include <QHostInfo>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

class KDomainMgr;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QUrl;

namespace cloud_notify {

class KCdnService;
class KLoginServiceFuzzAccess;
class KLoginServiceTestAccess;
class KPublicKeyControlObj;
namespace KRetryStrategy {
class KRetryController;
}

// Asks the login service over HTTP or HTTPS for the push servers, the session
// token and the channel cipher parameters, and keeps the answer until its
// validity ends. Every failure but HTTP 400 and 401 is retried, paced by the
// retry controller and gated by the CDN login parameters.
//
// The owning channel hands over the user's values before its first request():
// the session ids and the user type, the company flag (TCP), and the user id
// (UDP, for its statistics records). A UDP owner passes itself as parent and
// the TCP flag off; a TCP owner passes no parent and the TCP flag on. Either
// passes the channel security switch, which it reads once for the channel.
//
// Plain mode (channel security off, not demoted) authenticates with a cookie
// of the RSA-encrypted session ids; secure mode (HTTPS) with the account's
// authorization provider. With channel security on, the request asks for an
// encrypted channel and the answer's token and cipher parameters are kept.
// Certificate errors fail a request like any network error. Secure mode sends
// nothing to a login URL that is not https, unless its host is a loopback
// address (the request then never leaves the machine): that attempt fails
// with finished(false, kInsecureLoginUrl) and is retried like any other.
// Tokens, cookies, keys and IVs are never logged.
//
// The network manager both services send through exists only while it is
// needed: it is made for the first request and let go a short grace after
// the last request of either service has ended with no retry or re-check
// armed, so that an idle client runs nothing of it (a live manager keeps the
// network configuration polled).
class KLoginService : public QObject
{
    Q_OBJECT
public:
    // The code of finished(false, code) when secure mode refuses a login URL
    // that is not https. The other failures signalled carry their HTTP status
    // (400, 401); this code is above every three-digit status and every
    // QNetworkReply error.
    static constexpr int kInsecureLoginUrl = 1000;

    // Why a 200 answer was unusable, as answerUnusable() carries it.
    enum AnswerFault : int
    {
        AnswerNotJson = 1,     // not a JSON object (an empty body included)
        AnswerNoConnector = 2, // no usable connector
        AnswerNoTimeout = 3,   // "Timeout" missing or not above 0
    };

    KLoginService(QObject* parent, bool isTcp, bool channelSecurity);
    ~KLoginService() override;

    // Starts a login cycle: at once, or after the back-off when the last
    // attempts failed.
    void request();
    // Starts a cycle at once unless one was sent within the least spacing
    // ("udpReconnectExpiredInterval").
    void requestRightNow();
    // A CDN check, whose completion sends the request.
    void refresh();

    void setUserType(const QString& userType);
    void setSid(const QString& sid);
    void setSids(const QString& sids);
    void setRelateOtherCompany(bool relateOtherCompany);
    void setUserId(const QString& userId);
    void setNoEncrypt(bool noEncrypt);

    bool isValid() const;
    bool getHost(ConnectionHost& out) const;
    bool getEncryptInfo(int& algorithmType, QString& key, QString& iv) const;
    bool isEncryptInfoValid() const;
    QString token() const;

    int requestCount() const { return m_requestCount; }
    int failTimes() const { return m_failTimes; }
    bool isDemoted() const { return m_demoted; }
    // Null until the first retry or answer.
    KRetryStrategy::KRetryController* retryController() const { return m_retryController; }
    KCdnService* cdnService() const { return m_cdnService; }
    KPublicKeyControlObj* keyStore() const { return m_keyStore; }

signals:
    void finished(bool success, int code);
    // A 200 answer that cannot be used (AnswerFault); a retry follows as for
    // any failed exchange.
    void answerUnusable(int fault);
    void reportDcData(const QString& eventName, const QMap<QString, QString>& fields);

private slots:
    // The end of one of the service's own login requests.
    void onRequestFinished(QNetworkReply* reply);
    void onRequestTimeout();
    void onReRequestTimeout();
    void onCdnFinished();
    void onLoadPubKeysFinished(const QList<cloud_notify::PublicKeyItem>& keys);
    void onLookupUrlHost(const QString& host);
    void onLookupHost(QHostInfo info);
    void onReportDcData(const cloud_notify::ReportDCItem& item);
    void onRequestDemote();

private:
    friend class KLoginServiceFuzzAccess;
    friend class KLoginServiceTestAccess;

    bool _isSecureMode() const;
    void _refuseInsecureUrl(const QUrl& url);
    bool _signRequest(KDomainMgr* domainMgr, const QUrl& url, QNetworkRequest& request,
                      QByteArray& body) const;
    QString _cookie(QString& keyName);
    void _request();
    void _send(const QNetworkRequest& request, const QByteArray& body);
    void _reRequest();
    void _doForSuc(const QByteArray& body);
    void _nextKey();
    void _abandonReply();
    // The manager, made when there is none.
    QNetworkAccessManager* _networkManager();
    // Whether no request of either service runs and no retry is armed.
    bool _isNetworkIdle() const;
    // After a reply ended: the release timer starts when all is idle.
    void _releaseWhenIdle();
    // The release timer: the manager goes if all is still idle.
    void _releaseNetworkManager();
    KRetryStrategy::KRetryController* _retryController();
    // A statistics record after "loginService", "udp" (UDP owner only).
    void _record(const QStringList& items) const;

    // Children, deleted in the order they are created: the CDN service, and
    // with it its replies, before the network manager they came from (which
    // is made later, on the first request).
    KCdnService* const m_cdnService;
    // Null while no request needs it.
    QNetworkAccessManager* m_networkManager = nullptr;
    // Single-shot, the grace before an idle manager goes.
    QTimer m_releaseTimer;
    int m_releaseGrace = 2000;
    QTimer m_requestTimer;
    int m_timeout = 30000;
    int m_timeoutTimes = 0;
    int m_failTimes = 0;
    QPointer<QNetworkReply> m_reply;
    ConnectionHost m_host;
    qint64 m_lastRequestTime = 0;
    QString m_userType = QStringLiteral("0");
    QString m_sid;
    QString m_sids;
    bool m_relateOtherCompany = false;
    bool m_isTcp;
    bool m_channelSecurity;
    QString m_cookie;
    KPublicKeyControlObj* m_keyStore;
    QHash<QString, QString> m_hostIps;
    bool m_demoted = false;
    int m_requestCount = 0;
    bool m_responseEncrypted = false;
    bool m_encryptInfoValid = false;
    bool m_noEncrypt = false;
    KRetryStrategy::KRetryController* m_retryController = nullptr;
    QString m_userId;
};

} // namespace cloud_notify
