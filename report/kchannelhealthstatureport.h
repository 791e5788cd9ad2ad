#pragma once

// Watches the push channel from the manager's side and posts two
// data-collection events:
//  - "cloud_push_alive": signed-in time and connected time, every report cycle
//    while signed in, at sign-out, when the channel type changes, and when the
//    session or the report ends;
//  - "cloud_push_health": one sampled event per connection attempt, when the
//    user's session ends and when the report is destroyed.
//
// The manager creates one report, passing itself (its sigStatusChanged(int)
// carries the channel status), connects each channel's sigConnectError(int)
// to onConnectError(int), then calls init() and updateChannelType().

#include "protocol/channelkind.h"
#include "report/connectioninfo.h"

#include <QElapsedTimer>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QString>
#include <QTimer>
#include <QtGlobal>

namespace cloud_notify {

class KChannelHealthStatuReportTestAccess;
class KCloudPushReportSettings;
class KChannelNativeEventFilter;

class KChannelHealthStatuReport : public QObject
{
    Q_OBJECT
public:
    explicit KChannelHealthStatuReport(QObject* manager);
    ~KChannelHealthStatuReport() override;

    void init();
    void updateChannelType(int channelType);

    // "tcp", "udp" or "unknown".
    static QString channelTypeText(int channelType);
    // A per-mille rate as a fraction with two decimals ("0.01" for 10).
    static QString probabilityText(int ratePerMille);

public slots:
    void onConnectError(int errorCode);

private slots:
    void onLoginStatusChanged();
    void onChannelStatusChanged(int status);
    void onTimeoutReport();
    void onEndSectionReport();

private:
    friend class KChannelHealthStatuReportTestAccess;

    void cloudPushAliveHandle();
    void cloudPushHealthHandle();
    void _start();
    QMap<QString, QString> _buildAliveEvent() const;
    QMap<QString, QString> _buildHealthEvent(const ConnectionInfo& info, int rate) const;
    static qint64 _nextConnectionId();
    static qint64 _elapsed(const QElapsedTimer& timer);

    QPointer<QObject> m_manager;
    QSharedPointer<KCloudPushReportSettings> m_settings;
    QSharedPointer<KChannelNativeEventFilter> m_eventFilter;
    bool m_isLoggedIn = false;
    qint64 m_connectionTotalTime = 0;
    int m_lastStatus = 0;
    int m_channelType = protocol::ChannelNone;
    QTimer m_reportTimer;
    QElapsedTimer m_loginTime;
    QElapsedTimer m_connectStartTime;
    QElapsedTimer m_connectedTime;
    QMap<qint64, ConnectionInfo> m_channelConnectionInfos;
    qint64 m_connectionId = 0;
    bool m_reconnected = false;
    bool m_started = false;
};

} // namespace cloud_notify
