// SPDX-License-Identifier: Apache-2.0
#pragma once

// The TCP push channel.
//
// Finds a push server (from the login service, or from the configured server
// list when "vevavivodova/enableTcpLoginService" is off), connects through its
// KConnection, authenticates with an Auth frame, keeps the connection alive
// with optional heartbeats and reconnects after every failure. Status moves
// through 1 (not connected), 2 (connecting), 4 (authenticating) and 5
// (authenticated).
//
// Receiving: every chunk from the connection is cut into frames; each pushed
// frame is acknowledged, decrypted when the channel runs encrypted, decoded as
// an EventPayload and emitted as sigMessageReceived. A header that puts the
// stream out of step costs the rest of its read (sigError type 10); when such
// headers follow each other with no valid frame between them
// ("maxOutOfStepErrors", TcpLimits), the burst is reported once and the
// connection is given up and made again after the back-off.
//
// Sending: business data waits in the base's cache until the channel is
// authenticated (only data that needs an acknowledgement; other business data
// is refused meanwhile) and is encrypted when the channel runs encrypted;
// system frames (authentication, acknowledgement, heartbeat) go out in every
// status, never encrypted.

#include "channel/kcloudnotifybase.h"
#include "protocol/errorinfo.h"
#include "protocol/kframereceivebuffer.h"
#include "protocol/logininfo.h"
#include "protocol/message.h"
#include "protocol/messageitem.h"
#include "report/kconnectionreport.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtGlobal>

#include <memory>
#include <random>

namespace cloud_notify {

class KConnection;
class KLoginService;
class KCloudNotifyTestAccess;

class KCloudNotify : public KCloudNotifyBase
{
    Q_OBJECT
public:
    // Authentication answer wait, heartbeat defaults.
    static constexpr int AuthTimeoutMs = 60000;
    static constexpr int DefaultHeartbeatIntervalMs = 60000;
    static constexpr unsigned int DefaultMaxTryHeartbeat = 5;

    explicit KCloudNotify(const ChannelSettings& settings);
    ~KCloudNotify() override;

    void init(const LoginInfo& info) override;
    void uninit() override;
    bool sendData(quint32 msgType, quint64 msgId, const QByteArray& data, bool needAck) override;
    QString channelName() override { return m_channelName; }

    // Sends the cached business data, in order, while authenticated.
    void sendCacheBufferList();

    // The servers parsed from "CldntfyServerList" (without the login service).
    QList<QPair<QString, quint16>> serverList() const { return m_serverList; }

private slots:
    void onDataRecieved(const QByteArray& data);
    void onConnectResult(bool success, int code);
    void onBeginConnect();
    void onSendHeartbeat();
    void onAuthTimeout();
    void onLoginServiceFinished(bool ok, int code);

protected:
    QString _linkType() const override;
    void _restartAfterEncryptFailure() override;
    KLoginService* _loginService() const override { return m_loginService.get(); }
    // 4 arms the authentication answer wait, any other status stops it; 5
    // resets the connection's back-off and sends the cached business data.
    void _onStatusEntered(protocol::ChannelStatus status) override;

private:
    friend class KCloudNotifyTestAccess;

    // What the info-collector records say about the connection.
    struct ConnectionSnapshot
    {
        int socketState = 0;
        QString host;
        int reconnectLeft = 0;
    };

    bool _isBusinessType(quint32 msgType) const;
    void _getServer(QString& host, quint16& port);
    void _createConnection(const QString& host, quint16 port);
    void _reconnect(int code);
    void _resetConnection();
    void _sendAuth();
    void _onAuthAnswer(const protocol::Message& frame);
    void _dispatchFrame(protocol::Message& frame, int frameNumber);
    bool _emitMessage(protocol::Message& frame);
    bool _sendMessage(protocol::Message& frame);
    // The acknowledgement of a received frame.
    bool _sendAck(quint64 msgId);
    void _checkConnection();
    void _onOutOfStep(const protocol::ErrorInfo& error, quint32 msgType, quint64 msgId);
    ConnectionSnapshot _snapshot() const;
    void _sendEvent(const QString& event, int code = 0, quint32 msgType = 0,
                    const QString& text = QString());

    QPointer<KConnection> m_connection;
    quint64 m_authMsgId = 0;
    QList<QPair<QString, quint16>> m_serverList;
    bool m_randomSeeded = false;
    std::mt19937 m_serverRandom;
    bool m_initFlag = false;
    // Holds the receive stream (m_pushDataCache, m_splitCount).
    protocol::KFrameReceiveBuffer m_receiveBuffer;
    // Out-of-step headers since the last valid frame or connection result.
    int m_outOfStepCount = 0;
    // Set while a read is dispatched: the connection as it was at its start.
    bool m_inRead = false;
    ConnectionSnapshot m_readSnapshot;
    // Room for the acknowledgement frame of each push, kept between pushes.
    static constexpr int AckFrameRoom = 32;
    QByteArray m_ackFrame;
    // Repeating; a child while heartbeats are on.
    QPointer<QTimer> m_heartbeatTimer;
    unsigned int m_nTryHeartbeatCount = 0;
    unsigned int m_nMaxTryHeartbeat = DefaultMaxTryHeartbeat;
    int m_heartbeatInterval = DefaultHeartbeatIntervalMs;
    // Single-shot, AuthTimeoutMs.
    QTimer m_authTimer;
    std::unique_ptr<KLoginService> m_loginService;
    QString m_channelName;
    // A newer login answer arrived while a connection existed: the next
    // authentication takes its cipher parameters.
    bool m_renewCipherOnAuth = false;
    KConnectionReport m_connectionReport;
};

} // namespace cloud_notify
