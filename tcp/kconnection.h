// SPDX-License-Identifier: Apache-2.0
#pragma once

// The one TCP socket of the TCP notify channel.
//
// Connects to a push server, switches on TCP keep-alive, queues outgoing
// frames until the socket is connected and writes them in order, hands every
// received chunk upward unchanged, and reconnects after a failure with a
// randomised, doubling back-off. It knows nothing of frames or message types.
// When the machine's own network comes back (KNetworkWatcher) while it waits
// to reconnect, the wait starts over within the first step (half the base
// wait to the base wait) and the window at its smallest; an attempt that has
// been connecting for AttemptRestartMs by then is started over at once.
//
// The server is the one given to the constructor or, when the TCP channel
// works with the login service ("vevavivodova/enableTcpLoginService"), the
// entries of the host handler: every attempt moves on to the handler's next
// entry.
//
// Every failure (an error, a lost connection, no valid host) is reported by
// exactly one sigConnectResult(false, code), with a
// QAbstractSocket::SocketError code. Frames queued at that moment are dropped.
//
// A peer cannot make the connection hold without bound what it sends or what
// it does not take:
// - the socket takes at most "readBufferSize" bytes from the network before
//   they are read, and at most ReadChunkBytes are read and handed up per turn
//   of the event loop; the rest follows on the next turns, in order, so
//   timers and the host's own events keep their turns during a flood. Bytes
//   that came before a failure are handed up before the failure is reported;
// - while more than "maxUnsentBytes" written bytes wait for the peer to take
//   them, nothing is read (TCP flow control then holds the peer back);
//   reading resumes once they are down to half of that. When the peer takes
//   nothing for "unsentStallTimeout" seconds meanwhile, the connection is
//   given up (sigConnectResult(false, SocketTimeoutError)).
// (tcp/tcplimits.h has the settings, and those of the keep-alive probes that
// find a silent peer.)

#include "channel/channelsettings.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QElapsedTimer>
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
class KNetworkWatcher;
class KConnectionTestAccess;

class KConnection : public QObject
{
    Q_OBJECT
public:
    // The most bytes handed up per turn of the event loop (never more than
    // the socket's read buffer holds).
    static constexpr qint64 ReadChunkBytes = 64 * 1024;
    // An attempt this old when the network returns may be resending its SYN
    // into the link that was gone; a younger one began with the network as
    // it is.
    static constexpr qint64 AttemptRestartMs = 2000;

    // Connects to host:port, or with limits.useLoginService to the hosts the
    // login service names.
    KConnection(const QString& host, quint16 port, const TcpLimits& limits = TcpLimits(),
                QObject* parent = nullptr);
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
    // Bytes written that the peer has not taken yet.
    qint64 unsentBytes() const;
    // Whether reading waits for the peer to take what was written.
    bool isReadingPaused() const { return m_readingPaused; }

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
    void onUnsentStallTimeout();
    // The machine's network may be back: a reconnect wait that is running
    // starts over from the smallest window, however long it had grown.
    void onNetworkReturned();

private:
    friend class KConnectionTestAccess;

    void _retryReset();
    void _send();
    // Writes what was sent while a chunk was handed up, in one write.
    // Writes bytes while nothing waits in the list; what the socket does not
    // take is kept at the list's head.
    void _writeNow(const QByteArray& bytes);
    void _flushWriteBatch();
    void _closeSocket();
    bool _setKeepAlive();
    // Hands up one chunk of what the socket holds and schedules the next.
    void _readChunk();
    void _pauseReading();
    // Reports a failure, after the bytes still to be read when there are any.
    void _fail(int code);
    void _reportFailure(int code);

    QString m_host;
    quint16 m_port;
    KNetworkWatcher* m_networkWatcher = nullptr;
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
    // Since the current attempt began (connectToServer).
    QElapsedTimer m_attemptClock;
    // Single-shot, 0 ms: the next chunk on the next turn of the event loop.
    QTimer m_readTimer;
    // Single-shot, armed while reading is paused and restarted whenever the
    // peer takes bytes; when it fires the connection is given up.
    QTimer m_unsentStallTimer;
    const TcpLimits m_limits;
    const qint64 m_maxUnsentBytes;
    const qint64 m_readChunkBytes;
    bool m_readingPaused = false;
    // A failure waits to be reported until the bytes before it are handed up.
    bool m_failurePending = false;
    // While a chunk is handed up, frames sent meanwhile (its acknowledgements)
    // are collected here and written together when it is done.
    static constexpr int WriteBatchRoom = 4096;
    static constexpr int WriteBatchKeptRoom = 65536;
    bool m_batchingWrites = false;
    QByteArray m_writeBatch;
    std::unique_ptr<KConnectionHostHandler> m_hostHandler;
};

} // namespace cloud_notify
