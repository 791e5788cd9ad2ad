#pragma once

// The one TCP socket of the TCP notify channel.
//
// Connects to a push server, switches on TCP keep-alive, queues outgoing
// frames until the socket is connected and writes them in order, hands every
// received chunk upward unchanged, and reconnects after a failure with a
// randomised, doubling back-off. It knows nothing of frames or message types.
//
// The server is the one given to the constructor or, when the TCP channel
// works with the login service ("vevavivodova/enableTcpLoginService"), the
// entries of the host handler: every attempt moves on to the handler's next
// entry.
//
// Every failure (an error, a lost connection, no valid host) is reported by
// exactly one sigConnectResult(false, code), with a
// QAbstractSocket::SocketError code. Frames queued at that moment are dropped.

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtGlobal>

#include <memory>
#include <random>

class QTcpSocket;

namespace cloud_notify {

class ConnectionHost;
class KConnectionHostHandler;
class KConnectionTestAccess;

class KConnection : public QObject
{
    Q_OBJECT
public:
    // Keep-alive timing of the socket, in seconds.
    static constexpr int KeepAliveIdleSeconds = 120;
    static constexpr int KeepAliveIntervalSeconds = 120;

    KConnection(const QString& host, quint16 port, QObject* parent = nullptr);
    ~KConnection() override;

    // Starts a connection attempt unless connected.
    void connectToServer();
    // Closes and schedules the next attempt after the back-off interval; a
    // pending attempt is never rescheduled.
    void reconnect();
    // When no attempt is under way: closes and starts an attempt at once.
    void reconnectRightNow();
    // Queues a frame, writing the queue at once when connected. False for an
    // empty frame. True means queued, not delivered.
    bool send(const QByteArray& frame);
    // Closes the socket and drops the queue, without a report; a scheduled
    // attempt stays scheduled.
    void close();
    // Back to the smallest back-off window.
    void resetRetryInterval();
    // Gives the login service's record to the host handler (its position is
    // kept). Ignored when this connection has no host handler.
    void setHostHandler(const ConnectionHost& host);

    QString host() const { return m_host; }
    quint16 port() const { return m_port; }
    bool isConnected() const { return m_connectFlag; }
    int socketState() const { return m_state; }
    int reconnectLeft() const { return m_maxReconnectCount - m_reconnectCount; }

signals:
    void dataRecieved(const QByteArray& data);
    void sigConnectResult(bool success, int errorCode);
    void sigBeginConnect();

private slots:
    void onConnected();
    void onDisconnected();
    void onReadyRead();
    void onBytesWritten(qint64 bytes);
    void onReconnectTimeout();
    void onError(QAbstractSocket::SocketError error);
    void onStateChanged(QAbstractSocket::SocketState stat);

private:
    friend class KConnectionTestAccess;

    void _retryReset();
    void _send();
    void _closeSocket();
    bool _setKeepAlive();

    QString m_host;
    quint16 m_port;
    QPointer<QTcpSocket> m_socket;
    bool m_connectFlag = false;
    quint32 m_retryIntervalMax = 0;
    quint32 m_retryIntervalMin = 0;
    std::mt19937 m_random;
    QList<QByteArray> m_sendBufferList;
    int m_state = QAbstractSocket::UnconnectedState;
    int m_errorCode = 0;
    int m_reconnectCount = 0;
    int m_maxReconnectCount = 10;
    // Single-shot; the back-off wait before the next attempt.
    QTimer m_reconnectTimer;
    std::unique_ptr<KConnectionHostHandler> m_hostHandler;
};

} // namespace cloud_notify
