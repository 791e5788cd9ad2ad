// SPDX-License-Identifier: Apache-2.0
#pragma once

// Statistics of the UDP session protocol and of UDP business packets.
//
// Events are counted under named statistic keys. In "realTime" mode (the
// default of "sendInfoType") every count is sent at once as one record; in
// "daily" mode counts are added up per day and server in an INI file below the
// user data folder ("temp/pushMsgUdp.ini") and sent as one record per key once
// the day is over. Every record is drawn against "infoSampleLink" (per mille,
// read once per process) before it is built: with the default rate 0 nothing
// is ever sent, though daily counts still accumulate.
//
// Day groups are reported when a collector starts and at every tick of the
// 10-minute report timer: each group of one of the last four days before
// today is sent and removed; groups dated five or more days back are removed
// unsent. A day's counts are thus sent at the first tick after it has ended.
//
// Message ids are taken as signed numbers; a negative id means "none" and is
// written as "-1".

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QtGlobal>

class QNetworkAccessManager;
class QNetworkReply;

namespace cloud_notify {

class KUdpInfoCollectorTestAccess;

class KUdpInfoCollector : public QObject
{
    Q_OBJECT
public:
    static constexpr int ReportIntervalMs = 600000;
    static constexpr int MonitorIntervalMs = 600000;
    // Timing records older than this are dropped by the monitor.
    static constexpr qint64 TimingLifetimeMs = 300000;

    // The process-wide collector, created on first use and kept until the
    // process ends.
    static KUdpInfoCollector* instance();

    // A collector of its own (the mode is read here); instance() is the one the
    // library uses.
    explicit KUdpInfoCollector(QObject* parent = nullptr);
    ~KUdpInfoCollector() override;

    // All statistic keys, in their fixed order.
    static QStringList statisticKeys();
    // The keys sent per day group, in the order they are sent.
    static QStringList dailyReportKeys();

    QString iniPath() const { return m_iniPath; }
    QString sendInfoType() const { return m_sendInfoType; }

    void setUserInfo(const QString& userId, const QString& sessionId);
    void setServer(const QString& address);

    // --- session protocol events ---------------------------------------------
    void connecting(qint64 nowMs);
    void sendClientInit(qint64 msgId, qint64 nowMs, const QString& startReason);
    void initSessionSendFail(qint64 msgId, const QString& text);
    void initSessionFail(qint64 msgId);
    void removeTiming(qint64 msgId);
    void initSessionRsp(qint64 msgId, qint64 nowMs);
    void upSessionRspInvalid(const QString& text);
    void invalidUpSessionRsp(qint64 msgId);
    void upDetectFail(qint64 msgId);
    void sessionClosed();
    void startSessionFail();
    void initSocketFail();
    void activeCloseSession();
    void downCloseSession(qint64 msgId);
    void downDataLinkDetect(qint64 msgId);
    void sendClientCloseReq(qint64 msgId, const QString& reason);
    // Raises "sessionDuration" by the whole seconds since the session started.
    void sessionDuration(qint64 nowMs);
    // A failure report sent at once whatever the mode: `result` ("fail") as
    // the key, `reason` as the value.
    void realtimeFail(const QString& result, const QString& reason);
    // An upstream business packet was resent (kind 5) or failed (kind 6).
    void bizPacketEvent(const QString& msgTypeText, qint64 msgId, int kind, int tryCount,
                        const QString& text);

private slots:
    void onMessageMonitorTimeout();
    void onReportTimeout();
    void onRequestFinished(QNetworkReply* reply);

private:
    friend class KUdpInfoCollectorTestAccess;

    struct Timing
    {
        qint64 sendTime = 0;
        QString startReason;
    };

    void _judgeSendRealtimeOrDaily(const QString& key, qint64 value, qint64 msgId,
                                   const QString& text);
    void _addDaily(const QString& key, qint64 value);
    // Reports the past days' groups and drops the expired ones.
    void _walkDayGroups();
    // Sends and removes every group of the day `day` (ISO date).
    void _reportDay(const QString& day);
    bool _draw() const;
    QStringList _identification(const QString& timeFormat, const QString& userId,
                                const QString& userType, const QString& server) const;
    void _sendRealtime(const QString& key, const QString& value, qint64 msgId, const QString& text);
    void _send(const QStringList& record);
    QNetworkAccessManager* _networkManager();

    QString m_iniPath;
    qint64 m_connectingTime = 0;
    qint64 m_sessionStartTime = 0;
    qint64 m_sessionEndTime = 0;
    QMap<quint64, Timing> m_timings;
    QTimer m_reportTimer;
    QTimer m_monitorTimer;
    // Null until the first record is sent.
    QNetworkAccessManager* m_networkManager;
    QString m_version;
    QString m_appName;
    QString m_distSrc;
    QString m_deviceId;
    QString m_userId;
    QString m_userType;
    QString m_server;
    QString m_sessionId; // kept only as a digest, see setUserInfo()
    QString m_sendInfoType;
    // m_sendInfoType, decoded once: the per-event checks stay cheap.
    enum class Mode
    {
        Other,
        RealTime,
        Daily,
    };
    Mode m_mode = Mode::Other;
    int m_sampleRate;
};

} // namespace cloud_notify
