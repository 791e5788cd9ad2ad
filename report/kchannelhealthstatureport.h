// SPDX-License-Identifier: Apache-2.0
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
// to onConnectError(int), then calls init() and updateChannelType(), hands
// the report the status the new channel is in with channelAttached() and
// calls channelReleased() when it lets the channel go.
//
// Every connection attempt (status 2) is closed exactly once, when it ends:
// authenticated (status 5), failed to connect (a connect error), or left
// before authentication without one (an authentication that was refused or
// timed out). What happens to a connection after its attempt ended, such as
// the drop of an established connection, does not change the attempt.

#include "protocol/channelkind.h"
#include "report/connectioninfo.h"

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QString>
#include <QTimer>
#include <QtGlobal>

#include <limits>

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
    // The channel just created is in `status`: a first attempt that it began
    // inside its init() is counted from here.
    void channelAttached(protocol::ChannelStatus status);
    // The channel is let go (sign-out of the channel): its connected time ends
    // here. An attempt still running then never ends and is not posted.
    void channelReleased();

    // "tcp", "udp" or "unknown".
    static QString channelTypeText(int channelType);
    // A per-mille rate as a fraction with two decimals ("0.01" for 10).
    static QString probabilityText(int ratePerMille);

public slots:
    void onConnectError(int errorCode);

private slots:
    void onLoginStatusChanged();
    // The manager's status signal, by its public signature: the number is
    // taken back to the channel status here.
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
    // A change of the channel status.
    void _onChannelStatus(protocol::ChannelStatus status);
    // Ends the current attempt unless it has ended already.
    void _closeAttempt(int status, int errorCode);
    // Ends the running connected period, if any.
    void _closeConnectedPeriod();
    static qint64 _nextConnectionId();
    // The monotonic clock, in ms.
    static qint64 _now();
    // Time since `since` (a point of _now()), 0 for kNotStarted.
    static qint64 _elapsed(qint64 since);

    static constexpr qint64 kNotStarted = std::numeric_limits<qint64>::min();

    QPointer<QObject> m_manager;
    QSharedPointer<KCloudPushReportSettings> m_settings;
    QSharedPointer<KChannelNativeEventFilter> m_eventFilter;
    bool m_isLoggedIn = false;
    qint64 m_connectionTotalTime = 0;
    // Authenticated while a connected period runs, else not connected.
    protocol::ChannelStatus m_lastStatus = protocol::StatusNotConnected;
    int m_channelType = protocol::ChannelNone;
    QTimer m_reportTimer;
    // Points of the monotonic clock (_now()), kNotStarted while not running.
    qint64 m_loginTime = kNotStarted;        // sign-in
    qint64 m_connectStartTime = kNotStarted; // start of the current attempt
    qint64 m_connectedTime = kNotStarted;    // start of the authenticated period
    QMap<qint64, ConnectionInfo> m_channelConnectionInfos;
    qint64 m_connectionId = 0;
    bool m_reconnected = false;
    bool m_started = false;
};

} // namespace cloud_notify
