// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "discovery/publickeyitem.h"
#include "discovery/reportdcitem.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>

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

    // Where the requests go: one manager, or a source asked for the manager
    // at each request (the login service makes its manager only while it is
    // needed); the source wins when both are set. The replies become children
    // of this service, which must therefore go before the manager; each
    // carries the property "token" = "cdn" for whoever watches the manager's
    // replies.
    void setNetworkAccessManager(QNetworkAccessManager* networkManager);
    void setNetworkAccessManagerSource(std::function<QNetworkAccessManager*()> source);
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
    // A download is running or a re-check is armed.
    bool isBusy() const { return !m_replies.isEmpty() || m_timer.isActive(); }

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

    QNetworkAccessManager* _networkManager() const;
    void _registerReply(QNetworkReply* reply, const QString& function);
    void _releaseLogin();
    void reCheckLogin();
    static QList<PublicKeyItem> _parseKeys(const QByteArray& body);

    QPointer<QNetworkAccessManager> m_networkManager;
    std::function<QNetworkAccessManager*()> m_networkManagerSource;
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
