// SPDX-License-Identifier: Apache-2.0
#pragma once

// The client side of the UDP session protocol, over one UDP socket.
//
// A facade over three parts, its children:
// - KUdpSession: init requests, heartbeats, up and down detections, close and
//   restarts with back-off on the next host, and the online detection
//   (KUdpUpOnlineDetectHandler) before the connection reports itself
//   connected;
// - KUdpDatagramPump: the socket, batched reads of at most
//   ReadBatchDatagrams datagrams per turn of the event loop, the drop of
//   datagrams from any endpoint but the current host, and the
//   acknowledgements collected in a batch and written together;
// - KUdpReliableSender: upstream packets sent with an acknowledgement, pending
//   until a business packet of the server with the same message id arrives,
//   and resent on a timer until a try limit.
// Received business bodies are decrypted here with the process-wide channel
// cipher when encryption is on and handed up to the receiver the channel sets
// (as dataRecieved without one).

#include "protocol/channelerrors.h"
#include "protocol/frameformat.h"
#include "protocol/kudpmessage.h"
#include "udp/kudpdatagrampump.h"
#include "udp/kudpreliablesender.h"
#include "udp/kudpsession.h"

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <memory>

struct EncryptErrorInfo;

namespace cloud_notify {

class KUdpConnectionHostHandler;
class KUdpConnectionTestAccess;
class KUdpUpOnlineDetectHandler;

class KUdpConnection : public QObject
{
    Q_OBJECT
public:
    enum ConnectionState
    {
        Closed = KUdpSession::Closed,
        SocketBound = KUdpSession::SocketBound,
        NoValidHost = KUdpSession::NoValidHost,
        ConnectRequested = KUdpSession::ConnectRequested,
        SessionConnecting = KUdpSession::SessionConnecting,
        SessionConnected = KUdpSession::SessionConnected,
        SessionLost = KUdpSession::SessionLost,
    };
    Q_ENUM(ConnectionState)

    // Carried by sigError with the message id and type of the business packet.
    using ErrorType = protocol::LinkError;

    // Codes of sigConnectResult.
    enum ConnectResultCode
    {
        ResultConnected = KUdpSession::ResultConnected,
        ResultSessionLost = KUdpSession::ResultSessionLost,
        ResultNoValidHost = KUdpSession::ResultNoValidHost,
        ResultBindFailed = KUdpSession::ResultBindFailed,
    };

    // Init requests of one session start, and the wait for each answer.
    static constexpr int InitSessionPkgIntervalMs = KUdpSession::InitSessionPkgIntervalMs;
    static constexpr int InitSessionPkgMaxTryNum = KUdpSession::InitSessionPkgMaxTryNum;
    // Defaults of the server's session parameters.
    static constexpr qint64 DefaultHeartbeatIntervalMs = KUdpSession::DefaultHeartbeatIntervalMs;
    static constexpr qint64 DefaultDetectDistance = KUdpSession::DefaultDetectDistance;
    static constexpr qint64 DefaultDetectMaxTryNum = KUdpSession::DefaultDetectMaxTryNum;
    static constexpr qint64 DefaultRestartStrategy = KUdpSession::DefaultRestartStrategy;
    static constexpr qint64 DefaultRestartFactorMs = KUdpSession::DefaultRestartFactorMs;
    // The restart wait when the strategy gives nothing usable.
    static constexpr int DefaultRestartWaitMs = 60000;
    // Seconds of server silence beyond the detection window after which the
    // session is given up without a further detection.
    static constexpr qint64 SilenceMarginSeconds = KUdpSession::SilenceMarginSeconds;
    // The most datagrams handled per turn of the event loop.
    static constexpr int ReadBatchDatagrams = KUdpDatagramPump::ReadBatchDatagrams;
    // The largest UDP datagram: every read has room for it.
    static constexpr int MaxDatagramBytes = 65536;

    // Registers ConnectionState, ErrorType and KUdpMessage under the names the
    // signal signatures use. The constructor calls it.
    static void registerMetaTypes();

    // Speaks `format`; business packets and restarts within `limits`.
    KUdpConnection(protocol::FrameFormat format, const UdpSendLimits& limits = UdpSendLimits(),
                   QObject* parent = nullptr);
    ~KUdpConnection() override;

    // User id and user session id (the session id is the link packets' sid
    // until encryption is on), and the servers to walk.
    void setConnectionInfo(const QString& userId, const QString& userSessionId,
                           const KUdpConnectionHostHandler& hosts);
    // Bodies of business packets are encrypted on this connection; the link
    // packets then carry the process's random client id. Kept across session
    // restarts.
    void setEncryptEnabled(bool enabled);
    // Starts the first session (state Closed only).
    void connectToServer() { m_session->connectToServer(); }
    // Starts a session on the next host at once.
    void startSessionRightNow() { m_session->startSessionRightNow(); }
    // Sends the close request (in a session), clears the session and closes
    // the socket.
    void close() { m_session->close(); }
    // The machine's network came back: a running restart wait, or a session
    // start that still waits for the answer to its init request, starts over
    // with the first step of the restart back-off.
    void restartWaitFromFirstStep() { m_session->restartWaitFromFirstStep(); }
    // Sends one business packet. With needAck the packet stays pending until
    // acknowledged and is resent by its timer. None when it was written (or,
    // an acknowledgement in a batch, collected), else why not (Unconnected,
    // CacheLimit, SocketNull, DataEmpty, HostErr, WriteFail).
    protocol::SendError sendBizData(quint32 msgType, quint64 msgId, const QByteArray& body,
                                    bool needAck);

    bool isConnected() const { return connectionState() == SessionConnected; }
    ConnectionState connectionState() const { return ConnectionState(m_session->state()); }
    int restartCount() const { return m_session->restartCount(); }
    // The address of the current host, empty if none.
    QString currentHostIp() const;
    quint16 currentHostPort() const;
    bool isEncryptEnabled() const { return m_session->isEncryptEnabled(); }
    quint64 sessionId() const { return m_session->sessionId(); }
    protocol::FrameFormat frameFormat() const { return m_format; }
    // The local port of the socket, 0 without one.
    quint16 localPort() const { return m_pump->localPort(); }
    // Business packets waiting for their acknowledgement.
    int pendingBizPkgCount() const { return m_sender->pendingCount(); }
    // Whether a packet with an acknowledgement would be taken now (the
    // pending store is below its limit), and whether one is pending.
    bool hasPendingRoom() const { return m_sender->hasRoom(); }
    bool isPending(quint64 msgId) const { return m_sender->isPending(msgId); }

    // The session parameters in force (intervals in milliseconds).
    qint64 clientHeartbeatInterval() const { return m_session->clientHeartbeatInterval(); }
    qint64 clientDetectDistance() const { return m_session->clientDetectDistance(); }
    qint64 clientDetectMaxTryNum() const { return m_session->clientDetectMaxTryNum(); }
    qint64 restartStrategy() const { return m_session->restartStrategy(); }
    qint64 restartFactor() const { return m_session->restartFactor(); }

    // Called with every business packet handed up in place of dataRecieved
    // (the channel's direct path, without a signal). The message's body may
    // refer to the datagram's bytes in the pump's read buffer: it is read
    // before anything that could run an event loop, and copied to be kept.
    using MessageReceiver = std::function<void(const KUdpMessage& message)>;
    void setMessageReceiver(MessageReceiver receiver) { m_receiver = std::move(receiver); }

signals:
    void dataRecieved(const KUdpMessage& message);
    void sigConnectResult(KUdpConnection::ConnectionState state, bool success, int code);
    void sigBeginConnect();
    void sigError(KUdpConnection::ErrorType error, quint64 msgId, quint32 msgType);
    void sigDataReport(EncryptErrorInfo& info);

public slots:
    void onInitSessionTimeout() { m_session->onInitSessionTimeout(); }
    void onKeepAliveTimeout() { m_session->onKeepAliveTimeout(); }
    void onSessionFailTimeout() { m_session->onSessionFailTimeout(); }
    void onOnlineDetectFinished() { m_session->onOnlineDetectFinished(); }

private:
    friend class KUdpConnectionTestAccess;
    friend class KUdpUpOnlineDetectHandler;

    // A datagram of the current host.
    void _handleDatagram(const char* data, int size);
    // A business packet to the receiver, or through dataRecieved without one.
    void _handUp(const KUdpMessage& message);
    bool _decryptMsg(KUdpMessage& message);
    // For the online detection: a link packet of this type with this id in
    // the current session.
    protocol::SendError _sendLinkPacket(quint64 msgId, qint64 linkType);

    const protocol::FrameFormat m_format;
    // The servers to walk; the session and the pump work on it.
    std::unique_ptr<KUdpConnectionHostHandler> m_hostHandler;
    // The parts, children of the connection.
    KUdpReliableSender* m_sender = nullptr;
    KUdpDatagramPump* m_pump = nullptr;
    KUdpSession* m_session = nullptr;
    KUdpUpOnlineDetectHandler* m_onlineDetect = nullptr;
    MessageReceiver m_receiver;
};

} // namespace cloud_notify
