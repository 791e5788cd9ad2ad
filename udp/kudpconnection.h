#pragma once

// The client side of the UDP session protocol, over one UDP socket.
//
// Opens a session with init requests, keeps it alive with heartbeats and up
// detections, answers the server's detections, applies the parameters the
// server sends (heartbeat interval, detection distance and tries, restart
// strategy and factor), closes it, and restarts it with back-off on the next
// host when it breaks or cannot be started. After a session is set up a short
// online detection (KUdpUpOnlineDetectHandler) runs before the connection
// reports itself connected.
//
// Acknowledgements (type 7168, written without one of their own) that arise
// while a batch of received datagrams is handled are collected and written
// together with one sendmmsg when the batch ends; any other write during the
// batch writes the collected ones first, so the order of all writes is kept.
// A failed write is reported as a failed write of that packet.
//
// Business packets go through it too: received bodies are decrypted with the
// process-wide channel cipher when encryption is on and handed up as
// dataRecieved; upstream packets sent with an acknowledgement stay pending
// until a business packet of the server with the same message id arrives, and
// are resent on a timer until a try limit.
//
// A peer cannot hold the event loop or make the connection misbehave with what
// it sends:
// - at most ReadBatchDatagrams datagrams are handled per turn of the event
//   loop, however many a read took (the kernel may coalesce a burst into one
//   slot); the rest follow on the next turns;
// - datagrams from any endpoint but the current host are dropped;
// - the server's session parameters are saturated: every interval armed on a
//   timer lies in [1, INT_MAX] ms, and the detection arithmetic saturates.

#include "protocol/frameformat.h"
#include "protocol/kudpmessage.h"
#include "udp/kudpbatchwriter.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtGlobal>

#include <map>
#include <memory>
#include <vector>

class QUdpSocket;
struct EncryptErrorInfo;

namespace cloud_notify {

namespace protocol {
struct UdpServerLink;
}

class KUdpBatchReader;
class KUdpConnectionHostHandler;
class KUdpConnectionTestAccess;
class KUdpUpOnlineDetectHandler;

class KUdpConnection : public QObject
{
    Q_OBJECT
public:
    enum ConnectionState
    {
        Closed = 1,
        SocketBound = 2,
        NoValidHost = 3,
        ConnectRequested = 5,
        SessionConnecting = 6,
        SessionConnected = 7,
        SessionLost = 9,
    };
    Q_ENUM(ConnectionState)

    // Carried by sigError with the message id and type of the business packet.
    enum ErrorType
    {
        CacheLimit = 1,  // too many packets pending
        TimesLimit = 2,  // no acknowledgement after the last try
        Unconnected = 3, // not connected, or dropped when the session was cleared
        SendFailed = 4,  // writing a packet without acknowledgement failed
    };
    Q_ENUM(ErrorType)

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
    // The restart wait when the strategy gives nothing usable.
    static constexpr int DefaultRestartWaitMs = 60000;
    // Seconds of server silence beyond the detection window after which the
    // session is given up without a further detection.
    static constexpr qint64 SilenceMarginSeconds = 10;
    // The most datagrams handled per turn of the event loop.
    static constexpr int ReadBatchDatagrams = 256;
    // The largest UDP datagram: every read has room for it.
    static constexpr int MaxDatagramBytes = 65536;

    // Registers ConnectionState, ErrorType and KUdpMessage under the names the
    // signal signatures use. The constructor calls it.
    static void registerMetaTypes();

    KUdpConnection(protocol::FrameFormat format, QObject* parent = nullptr);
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
    // Sends one business packet. With needAck the packet stays pending until
    // acknowledged and is resent by its timer. False when it was not written,
    // with the reason in `error` ("unconnected", "cacheLimit", "socketNull",
    // "dataEmpty", "hostErr", "writeFail").
    bool sendBizData(quint32 msgType, quint64 msgId, const QByteArray& body, QString& error,
                     bool needAck);

    bool isConnected() const { return m_connectionState == SessionConnected; }
    ConnectionState connectionState() const { return m_connectionState; }
    int restartCount() const { return m_restartCount; }
    // The address of the current host, empty if none.
    QString currentHostIp() const;
    quint16 currentHostPort() const;
    bool isEncryptEnabled() const { return m_encryptEnabled; }
    quint64 sessionId() const { return m_sessionId; }
    protocol::FrameFormat frameFormat() const { return m_format; }
    // The local port of the socket, 0 without one.
    quint16 localPort() const;
    // Business packets waiting for their acknowledgement.
    int pendingBizPkgCount() const { return int(m_bizPkgs.size()); }
    // Whether a packet with an acknowledgement would be taken now (the
    // pending store is below its limit), and whether one is pending.
    bool hasPendingRoom() const { return qint64(m_bizPkgs.size()) <= qint64(m_bizPkgMaxCache); }
    bool isPending(quint64 msgId) const { return m_bizPkgs.count(msgId) != 0; }

    // The session parameters in force (intervals in milliseconds).
    qint64 clientHeartbeatInterval() const { return m_clientHeartbeatInterval; }
    qint64 clientDetectDistance() const { return m_clientDetectDistance; }
    qint64 clientDetectMaxTryNum() const { return m_clientDetectMaxTryNum; }
    qint64 restartStrategy() const { return m_restartStrategy; }
    qint64 restartFactor() const { return m_restartFactor; }

signals:
    void dataRecieved(const KUdpMessage& message);
    void sigConnectResult(KUdpConnection::ConnectionState state, bool success, int code);
    void sigBeginConnect();
    void sigError(KUdpConnection::ErrorType error, quint64 msgId, quint32 msgType);
    void sigDataReport(EncryptErrorInfo& info);

public slots:
    void onReadyRead();
    void onError(QAbstractSocket::SocketError error);
    void onInitSessionTimeout();
    void onKeepAliveTimeout();
    void onSessionFailTimeout();
    void onBizPkgTimeout();
    void onOnlineDetectFinished();

private:
    friend class KUdpConnectionTestAccess;
    friend class KUdpUpOnlineDetectHandler;

    // One upstream packet waiting for its acknowledgement.
    struct BizPkg
    {
        quint64 msgId = 0;
        quint32 msgType = 0;
        QByteArray datagram;
        quint32 tryCount = 0;
        // A child of the connection, deleted with the record.
        QTimer* timer = nullptr;
        // Set while the record's own timeout is handled.
        bool inTimeout = false;
        BizPkg() = default;
        BizPkg(const BizPkg&) = delete;
        BizPkg& operator=(const BizPkg&) = delete;
        ~BizPkg();
    };

    bool _initSocket();
    void _closeSocket();
    void _startSession();
    bool _trySendInitSession();
    void _handleInitSessionRsp(const KUdpMessage& message, const protocol::UdpServerLink& link);
    void _refreshServerRspTime();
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
    // Handles one batch of pending datagrams; schedules the next turn while
    // more remain.
    void _readBatch();
    // The host's address, parsed again only when the host text changes.
    const QHostAddress& _hostAddress(const QString& ip);
    // The datagram in a slot of the reader's last read, from its sender.
    // Hands up what is left of the reader's last read, counting each
    // datagram in `handled`, until that reaches ReadBatchDatagrams (the rest
    // stays in m_readLeft). False once a receiver deleted the connection
    // (`self` is then null), replaced its socket or ran another batch.
    bool _dispatchRead(int& handled, const QPointer<KUdpConnection>& self, quint64 generation,
                       quint64 serial);
    // Hands up datagram `index` of the reader's `slot` if it is the current
    // host's.
    void _dispatchReadDatagram(int slot, int index);
    void _dispatchPendingDatagram(const QByteArray& datagram, const QHostAddress& sender,
                                  quint16 senderPort);
    // A datagram of the current host.
    void _handleDatagram(const char* data, int size);
    bool _decryptMsg(KUdpMessage& message);
    bool _sendData(const QByteArray& datagram, QString& error);
    // The checks before a write; the host's address and port when they pass.
    bool _checkWrite(const QByteArray& datagram, QString& error, QString& ip, quint16& port);
    // Collects an acknowledgement of the running batch; false when it has
    // to be written at once (its destination has no socket address form).
    bool _queueAck(quint64 msgId, quint32 msgType, const QByteArray& datagram, QString& error,
                   bool& failed);
    // Writes the collected acknowledgements, in order; false if a receiver
    // of a failure it reported deleted the connection.
    bool _flushAcks();
    // A link packet of this type with this id in the current session.
    QByteArray _linkPacket(quint64 msgId, qint64 linkType) const;
    bool _sendLinkPacket(quint64 msgId, qint64 linkType, QString& error);
    bool _sendUpCloseReq();
    void _clearSession(bool final);
    void _clearAndRestartSession();
    int _getSessionFailWaitInterval();
    void _resetRestart();
    void _setNoValidHost();
    // Arms the restart timer with the next restart wait.
    void _armRestart();
    void _bizPkgTimeout(quint64 msgId);
    void _removeBizPkg(quint64 msgId);

    const protocol::FrameFormat m_format;
    QPointer<QUdpSocket> m_socket;
    QString m_userId;
    QString m_deviceId;
    QString m_userSessionId;
    std::unique_ptr<KUdpConnectionHostHandler> m_hostHandler;
    quint32 m_lastServerRspTime = 0;
    qint64 m_clientHeartbeatInterval = DefaultHeartbeatIntervalMs;
    qint64 m_clientDetectDistance = DefaultDetectDistance;
    qint64 m_clientDetectMaxTryNum = DefaultDetectMaxTryNum;
    qint32 m_restartCount = 0;
    qint64 m_restartStrategy = DefaultRestartStrategy;
    qint64 m_restartFactor = DefaultRestartFactorMs;
    ConnectionState m_connectionState = Closed;
    quint64 m_sessionId = 0;
    QTimer m_keepAliveTimer;
    // A server packet does not restart a running keep-alive timer of the
    // right interval: its time is kept, and the timer waits the rest of the
    // interval after it when it fires. Milliseconds of m_clock.
    QElapsedTimer m_clock;
    qint64 m_lastRefreshMs = 0;
    qint64 m_keepAliveArmedMs = 0;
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
    bool m_clearingSession = false;
    QTimer m_sessionFailTimer;
    QString m_closeReason;
    // Pending business packets by message id, and their settings.
    std::map<quint64, std::shared_ptr<BizPkg>> m_bizPkgs;
    const int m_bizPkgInterval;
    const int m_bizPkgMaxTryTimes;
    const int m_bizPkgMaxCache;
    KUdpUpOnlineDetectHandler* m_onlineDetect = nullptr;
    bool m_encryptEnabled = false;
    // Single-shot, 0 ms: the next batch of datagrams on the next turn.
    QTimer m_readTimer;
    // Reads the socket's datagrams in batches; a child of the connection.
    KUdpBatchReader* m_reader = nullptr;
    // Counts the sockets closed: a batch stops when its socket goes.
    quint64 m_socketGeneration = 0;
    // The address of the host text last looked up (parsed once per host),
    // and its bytes as the reader compares senders with them.
    QString m_hostAddressText;
    QHostAddress m_hostAddress;
    quint8 m_hostMapped[16] = {};
    bool m_hostMappedValid = false;
    // The address family of the socket's descriptor (AF_INET6 when bound
    // dual-stack), read once when it is bound.
    int m_socketFamily = 0;
    // Handling of received datagrams under way (nested handling counts).
    int m_batchDepth = 0;
    // Counts the batches begun: one that began inside another ends it.
    quint64 m_batchSerial = 0;
    // What the reader's last read holds that is not handed up yet: its
    // slot count, and the slot and datagram in it to go on with.
    struct ReadLeft
    {
        int slotCount = 0;
        int slot = 0;
        int index = 0;
    };
    ReadLeft m_readLeft;
    // Acknowledgements collected in the running batch (the packets they
    // answer, and their datagrams), and where they go.
    struct QueuedAck
    {
        quint64 msgId = 0;
        quint32 msgType = 0;
    };
    std::vector<QueuedAck> m_queuedAcks;
    std::vector<QByteArray> m_queuedAckDatagrams;
    // Writes them, equal ones as segmented runs; its tables are reused.
    KUdpBatchWriter m_ackWriter;
    QString m_queuedAckIp;
    quint16 m_queuedAckPort = 0;
    struct AckDestination;
    std::unique_ptr<AckDestination> m_ackDestination;
};

} // namespace cloud_notify
