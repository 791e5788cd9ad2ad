// SPDX-License-Identifier: Apache-2.0
#pragma once

// The session state machine of a UDP connection, without a socket.
//
// Opens a session with init requests, keeps it alive with heartbeats and up
// detections, answers the server's detections, applies the parameters the
// server sends (heartbeat interval, detection distance and tries, restart
// strategy and factor), closes it, and restarts it with back-off on the next
// host when it breaks or cannot be started. After a session is set up a short
// online detection (KUdpUpOnlineDetectHandler) runs before the session
// reports itself connected.
//
// Parsed link packets of the server come in through handleLink, and a
// business packet's arrival through businessReceived; the link packets it
// sends go out through its Wire, and its state changes as sigConnectResult and
// sigBeginConnect. A session that ends drops the pending packets of its
// reliable sender and tells of each (sigPendingDropped) unless it ends for
// good.
//
// The server's session parameters are saturated: every interval armed on a
// timer lies in [1, INT_MAX] ms, and the detection arithmetic saturates.

#include "channel/channelsettings.h"
#include "protocol/channelerrors.h"
#include "protocol/frameformat.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QtGlobal>

#include <functional>

namespace cloud_notify {

namespace protocol {
struct UdpServerLink;
}

class KUdpConnectionHostHandler;
class KUdpMessage;
class KUdpReliableSender;
class KUdpSessionTestAccess;
class KUdpUpOnlineDetectHandler;

class KUdpSession : public QObject
{
    Q_OBJECT
public:
    // The states of ConnectionState.
    enum State
    {
        Closed = 1,
        SocketBound = 2,
        NoValidHost = 3,
        ConnectRequested = 5,
        SessionConnecting = 6,
        SessionConnected = 7,
        SessionLost = 9,
    };
    Q_ENUM(State)
    // Codes of sigConnectResult.
    enum ConnectResultCode
    {
        ResultConnected = -1,
        ResultSessionLost = 1,
        ResultNoValidHost = 2,
        ResultBindFailed = 4,
    };

    // Init requests of one session start, and the wait for each answer.
    static constexpr int InitSessionPkgIntervalMs = 150000;
    static constexpr int InitSessionPkgMaxTryNum = 3;
    // Defaults of the server's session parameters.
    static constexpr qint64 DefaultHeartbeatIntervalMs = 60000;
    static constexpr qint64 DefaultDetectDistance = 5;
    static constexpr qint64 DefaultDetectMaxTryNum = 3;
    static constexpr qint64 DefaultRestartStrategy = 3;
    static constexpr qint64 DefaultRestartFactorMs = 60000;
    // Seconds of server silence beyond the detection window after which the
    // session is given up without a further detection.
    static constexpr qint64 SilenceMarginSeconds = 10;

    // What the session does with the socket it has not got.
    struct Wire
    {
        // Whether a socket is bound.
        std::function<bool()> isOpen;
        // Binds one; false when that failed.
        std::function<bool()> open;
        // Closes it.
        std::function<void()> close;
        // Writes one datagram to the current host: None, or why not.
        std::function<protocol::SendError(const QByteArray& datagram)> write;
    };

    // Walks `hosts` and drops the packets of `sender` when a session ends;
    // both outlive the session. A restart waits at most
    // reconnectMaxIntervalSeconds.
    KUdpSession(protocol::FrameFormat format, KUdpConnectionHostHandler& hosts,
                KUdpReliableSender& sender, Wire wire,
                int reconnectMaxIntervalSeconds = UdpSendLimits().reconnectMaxIntervalSeconds,
                QObject* parent = nullptr);
    ~KUdpSession() override;

    // The detection run after a session is set up (its finished() comes to
    // onOnlineDetectFinished); without one the session is up as soon as the
    // server answers its init request.
    void setOnlineDetect(KUdpUpOnlineDetectHandler* detect) { m_onlineDetect = detect; }
    // The user session id is the link packets' sid until encryption is on;
    // the device id goes into every link packet. Encryption is switched off
    // at every session start, until the notify channel switches it on for
    // the authenticated session.
    void setUser(const QString& userSessionId, const QString& deviceId);
    void setEncryptEnabled(bool enabled) { m_encryptEnabled = enabled; }
    bool isEncryptEnabled() const { return m_encryptEnabled; }

    // Starts the first session (state Closed only).
    void connectToServer();
    // Starts a session on the next host at once.
    void startSessionRightNow();
    // Sends the close request (in a session), clears the session and closes
    // the socket.
    void close();
    // The machine's network came back: a running restart wait, or a session
    // start that still waits for the answer to its init request, starts over
    // with the first step of the restart back-off.
    void restartWaitFromFirstStep();
    // The connection goes: the close request (in a session) with the reason
    // "processQuit", and the session cleared for good.
    void shutDown();

    // A link packet of the server (the datagram's kind is Link).
    void handleLink(const KUdpMessage& message);
    // A business packet of the server came in the session. The packets of
    // one read of the socket (`readSerial`, 0 for none) arrived together:
    // the first takes the time, the others share it.
    void businessReceived(quint64 readSerial = 0) { _refreshServerRspTime(readSerial); }
    // Writes a link packet of this type with this id in the current session:
    // None, or why not.
    protocol::SendError sendLinkPacket(quint64 msgId, qint64 linkType);

    State state() const { return m_state; }
    // Connected, and not telling of the packets a clear dropped.
    bool acceptsPackets() const { return m_state == SessionConnected && !m_clearing; }
    quint64 sessionId() const { return m_sessionId; }
    int restartCount() const { return m_restartCount; }
    qint64 clientHeartbeatInterval() const { return m_clientHeartbeatInterval; }
    qint64 clientDetectDistance() const { return m_clientDetectDistance; }
    qint64 clientDetectMaxTryNum() const { return m_clientDetectMaxTryNum; }
    qint64 restartStrategy() const { return m_restartStrategy; }
    qint64 restartFactor() const { return m_restartFactor; }

    void onInitSessionTimeout();
    void onKeepAliveTimeout();
    void onSessionFailTimeout();
    void onOnlineDetectFinished();

signals:
    void sigConnectResult(KUdpSession::State state, bool success, int code);
    void sigBeginConnect();
    // A pending packet dropped when the session was cleared.
    void sigPendingDropped(quint64 msgId, quint32 msgType);

private:
    friend class KUdpSessionTestAccess;

    bool _initSocket();
    void _startSession();
    bool _trySendInitSession();
    void _handleInitSessionRsp(const KUdpMessage& message, const protocol::UdpServerLink& link);
    // A server packet came now, or with those of read `readSerial` (not 0).
    void _refreshServerRspTime(quint64 readSerial = 0);
    // Starts the keep-alive timer with `intervalMs` from now.
    void _armKeepAlive(int intervalMs);
    // The keep-alive timer fired: waits the rest of the interval when a
    // server packet came after it was armed, else the keep-alive tick.
    void _onKeepAliveTimer();
    void _doHandleDownPkgWithParams(const protocol::UdpServerLink& link);
    void _sendUpDetect();
    void _sendUpHeartBeat();
    void _handleUpDetectRsp(const KUdpMessage& message, const protocol::UdpServerLink& link);
    void _handleDownDetect(const KUdpMessage& message, const protocol::UdpServerLink& link);
    void _handleDownCloseSession(const KUdpMessage& message);
    bool _sendUpCloseReq();
    // False when a receiver of a dropped packet deleted the session.
    bool _clearSession(bool final);
    void _clearAndRestartSession();
    int _getSessionFailWaitInterval();
    void _resetRestart();
    void _setNoValidHost();
    // Arms the restart timer with the next restart wait.
    void _armRestart();

    const protocol::FrameFormat m_format;
    // The longest restart wait, in milliseconds within what a QTimer takes.
    const qint64 m_maxRestartWaitMs;
    KUdpConnectionHostHandler& m_hosts;
    KUdpReliableSender& m_sender;
    const Wire m_wire;
    KUdpUpOnlineDetectHandler* m_onlineDetect = nullptr;
    QString m_userSessionId;
    QString m_deviceId;
    bool m_encryptEnabled = false;
    State m_state = Closed;
    quint64 m_sessionId = 0;
    quint32 m_lastServerRspTime = 0;
    qint64 m_clientHeartbeatInterval = DefaultHeartbeatIntervalMs;
    qint64 m_clientDetectDistance = DefaultDetectDistance;
    qint64 m_clientDetectMaxTryNum = DefaultDetectMaxTryNum;
    qint32 m_restartCount = 0;
    qint64 m_restartStrategy = DefaultRestartStrategy;
    qint64 m_restartFactor = DefaultRestartFactorMs;
    QTimer m_keepAliveTimer;
    // A server packet does not restart a running keep-alive timer of the
    // right interval: its time is kept, and the timer waits the rest of the
    // interval after it when it fires. Milliseconds of m_clock.
    QElapsedTimer m_clock;
    qint64 m_lastRefreshMs = 0;
    qint64 m_keepAliveArmedMs = 0;
    // The read whose first business packet took the times below, 0 when
    // none; a refresh of its own time or a cleared session forgets it, so
    // the times never go back.
    quint64 m_refreshReadSerial = 0;
    quint32 m_readRspTime = 0;
    qint64 m_readRefreshMs = 0;
    qint32 m_upDetectCount = 0;
    QTimer m_initSessionTimer;
    qint32 m_initTryCount = 0;
    const qint32 m_initSessionPkgInterval = InitSessionPkgIntervalMs;
    const qint32 m_initSessionPkgMaxTryNum = InitSessionPkgMaxTryNum;
    qint64 m_lastInitMsgId = -1;
    QString m_startReason;
    qint64 m_lastUpDetectMsgId = -1;
    bool m_waitingUpDetectRsp = false;
    // Set while a session clear tells of the packets it dropped: the session
    // is gone although the state still says connected.
    bool m_clearing = false;
    QTimer m_sessionFailTimer;
    QString m_closeReason;
};

} // namespace cloud_notify
