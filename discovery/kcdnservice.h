#pragma once

#include "discovery/publickeyitem.h"
#include "discovery/reportdcitem.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class QNetworkAccessManager;
class QNetworkReply;

namespace cloud_notify {

class KCdnServiceTestAccess;

// The two CDN documents of the login service: the login parameters, whose
// "login_retry_rate" decides with what chance a retrying client may ask the
// login service now (otherwise it checks again after a Fibonacci wait), and
// the list of RSA public keys for the login cookie.
class KCdnService : public QObject
{
    Q_OBJECT
public:
    explicit KCdnService(QObject* parent = nullptr);
    ~KCdnService() override;

    // The login service's manager. The replies become children of this
    // service, which must therefore go before the manager; each carries the
    // property "token" = "cdn" for whoever watches the manager's replies.
    void setNetworkAccessManager(QNetworkAccessManager* networkManager);
    void setTcp(bool isTcp);

    // Downloads the login parameters; cdnFinished() once the login request may go.
    void check();
    // Downloads the public keys; after three downloads asks for secure mode
    // (requestDemote()) instead.
    void getPubKeys();

    int baseInterval() const { return m_baseInterval; }
    int recheckCount() const { return m_recheckCount; }
    int pubKeyAttempts() const { return m_pubKeyAttempts; }
    int checkCount() const { return m_checkCount; }

signals:
    void requestLookupUrlHost(const QString& host);
    void cdnFinished();
    void loadPubKeyFinished(const QList<cloud_notify::PublicKeyItem>& keys);
    void requestReportData(const cloud_notify::ReportDCItem& item);
    void requestDemote();

private slots:
    void slotReplyFinished();
    void onTimeout();

private:
    friend class KCdnServiceTestAccess;

    void _registerReply(QNetworkReply* reply, const QString& function);
    void _releaseLogin();
    void reCheckLogin();
    static QList<PublicKeyItem> _parseKeys(const QByteArray& body);

    QPointer<QNetworkAccessManager> m_networkManager;
    QHash<QString, QNetworkReply*> m_replies;
    int m_recheckCount = 0;
    int m_baseInterval;
    int m_pubKeyAttempts = 0;
    int m_maxPubKeyAttempts = 3;
    int m_checkCount = 0;
    QTimer m_timer;
    bool m_isTcp = false;
    QString m_loginParamsUrl; // resolved on the first check()
    QString m_pubKeyUrl;      // resolved on the first getPubKeys()
};

} // namespace cloud_notify
