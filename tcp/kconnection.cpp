// SPDX-License-Identifier: Apache-2.0
#include "tcp/kconnection.h"

#include "common/knetworkwatcher.h"
#include "common/log.h"
#include "discovery/connectionhost.h"
#include "discovery/kconnectionhosthandler.h"
#include "tcp/ktcpbackoffpolicy.h"

#include <QTcpSocket>

#include <algorithm>
#include <limits>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace cloud_notify {

namespace {

// The longest reconnect wait in milliseconds, within what a QTimer takes.
quint32 maxReconnectIntervalMs(const TcpLimits& limits)
{
    const qint64 ms = qint64(limits.reconnectMaxIntervalSeconds) * 1000;
    return quint32(std::clamp<qint64>(ms, 1, std::numeric_limits<int>::max()));
}

// The smallest reconnect wait in milliseconds ("CldntfyRetryWaitSeconds").
quint32 retryBaseIntervalMs(const TcpLimits& limits)
{
    return quint32(std::max(limits.retryWaitMs, KTcpBackoffPolicy::SmallestBaseMs));
}

} // namespace

KConnection::KConnection(const QString& host, quint16 port, const TcpLimits& limits,
                         QObject* parent)
    : QObject(parent), m_host(host), m_port(port), m_random(std::random_device{}()),
      m_reconnectTimer(this), m_readTimer(this), m_unsentStallTimer(this), m_limits(limits),
      m_maxUnsentBytes(limits.maxUnsentBytes),
      m_readChunkBytes(std::min(ReadChunkBytes, limits.readBufferSize))
{
    CN_DEBUG(QStringLiteral("entrance."));
    _retryReset();
    m_reconnectTimer.setSingleShot(true);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &KConnection::onReconnectTimeout);
    m_readTimer.setSingleShot(true);
    m_readTimer.setInterval(0);
    connect(&m_readTimer, &QTimer::timeout, this, &KConnection::_readChunk);
    m_unsentStallTimer.setSingleShot(true);
    m_unsentStallTimer.setInterval(limits.unsentStallTimeoutMs);
    connect(&m_unsentStallTimer, &QTimer::timeout, this, &KConnection::onUnsentStallTimeout);
    if (limits.useLoginService) {
        m_hostHandler = std::make_unique<KConnectionHostHandler>();
    }
    m_networkWatcher = new KNetworkWatcher(this);
    connect(m_networkWatcher, &KNetworkWatcher::sigNetworkReturned, this,
            &KConnection::onNetworkReturned);
}

void KConnection::onNetworkReturned()
{
    CN_INFO(CN_ITEM(m_reconnectTimer.isActive()) % QStringLiteral(", ") %
            CN_ITEM(m_retryIntervalMin));
    if (m_socket && !m_connectFlag &&
        (m_state == QAbstractSocket::HostLookupState ||
         m_state == QAbstractSocket::ConnectingState) &&
        m_attemptClock.isValid() && m_attemptClock.elapsed() >= AttemptRestartMs) {
        // An attempt begun while the network was away may be resending its
        // SYN into it, with growing pauses until the kernel gives it up: a
        // new one gets through at once.
        CN_INFO(QStringLiteral("connect attempt started over"));
        _closeSocket();
        _retryReset();
        connectToServer();
        return;
    }
    if (!m_reconnectTimer.isActive()) {
        return;
    }
    // The wait starts over within the first step; a failure after it draws
    // from the first window again.
    m_reconnectTimer.stop();
    _retryReset();
    const quint32 retryInterval =
        KTcpBackoffPolicy::networkReturnWait(retryBaseIntervalMs(m_limits), m_random);
    CN_INFO(CN_ITEM(retryInterval));
    m_reconnectTimer.setInterval(int(retryInterval));
    m_reconnectTimer.start();
}

KConnection::~KConnection()
{
    CN_DEBUG(QStringLiteral("entrance."));
    m_sendBufferList.clear();
    _closeSocket();
}

void KConnection::connectToServer()
{
    CN_DEBUG(CN_ITEM(m_connectFlag));
    if (m_connectFlag) {
        return;
    }
    if (m_failurePending) {
        // A new attempt: what the old connection still held goes with it.
        _closeSocket();
    }
    if (!m_socket) {
        m_socket = new QTcpSocket(this);
        // What the network delivers waits in the kernel, not here, once this
        // much is unread.
        m_socket->setReadBufferSize(m_limits.readBufferSize);
        connect(m_socket, &QTcpSocket::connected, this, &KConnection::onConnected);
        connect(m_socket, &QTcpSocket::disconnected, this, &KConnection::onDisconnected);
        connect(m_socket, &QTcpSocket::readyRead, this, &KConnection::onReadyRead);
        connect(m_socket, &QTcpSocket::bytesWritten, this, &KConnection::onBytesWritten);
        connect(m_socket, &QTcpSocket::errorOccurred, this, &KConnection::onError);
        connect(m_socket, &QTcpSocket::stateChanged, this, &KConnection::onStateChanged);
    }
    if (m_hostHandler) {
        m_hostHandler->nextHost();
        if (!m_hostHandler->isValid()) {
            onError(QAbstractSocket::HostNotFoundError);
            return;
        }
        m_hostHandler->currentHost(m_host, m_port);
    }
    CN_INFO(CN_ITEM(m_host) % QStringLiteral(", ") % CN_ITEM(m_port));
    m_attemptClock.start();
    emit sigBeginConnect();
    // A receiver of sigBeginConnect may have closed the connection.
    if (m_socket) {
        m_socket->connectToHost(m_host, m_port, QIODevice::ReadWrite,
                                QAbstractSocket::AnyIPProtocol);
    }
}

void KConnection::reconnect()
{
    if (m_reconnectTimer.isActive()) {
        CN_INFO(QStringLiteral("Last reconnect task is active, waiting for timeout"));
        return;
    }
    CN_DEBUG(QStringLiteral("entrance"));
    _closeSocket();

    KTcpBackoffPolicy::Window window{m_retryIntervalMin, m_retryIntervalMax};
    const quint32 retryInterval =
        KTcpBackoffPolicy::nextWait(window, maxReconnectIntervalMs(m_limits), m_random);
    m_retryIntervalMin = window.min;
    m_retryIntervalMax = window.max;
    CN_INFO(CN_ITEM(retryInterval));
    m_reconnectTimer.setInterval(int(retryInterval));
    m_reconnectTimer.start();
}

void KConnection::reconnectRightNow()
{
    // Skips the back-off, but only when no attempt or connection is under way.
    if (m_state != QAbstractSocket::UnconnectedState) {
        CN_INFO(CN_ITEM(m_state));
        return;
    }
    _closeSocket();
    connectToServer();
}

bool KConnection::send(const QByteArray& frame)
{
    if (frame.isEmpty()) {
        return false;
    }
    if (m_connectFlag && m_socket && m_sendBufferList.isEmpty()) {
        if (m_batchingWrites) {
            // A chunk is being handed up: what answers it goes out in one
            // write when the chunk is done.
            if (m_writeBatch.capacity() < WriteBatchRoom) {
                m_writeBatch.reserve(WriteBatchRoom);
            }
            m_writeBatch.append(frame.constData(), frame.size());
            return true;
        }
        // Nothing waits before it: written at once, without a turn in the list.
        _writeNow(frame);
        return true;
    }
    m_sendBufferList.append(frame);
    if (m_connectFlag) {
        _send();
    }
    return true;
}

void KConnection::close()
{
    CN_INFO(QStringLiteral("entrance."));
    _closeSocket();
}

void KConnection::resetRetryInterval()
{
    _retryReset();
}

void KConnection::setHostHandler(const ConnectionHost& host)
{
    if (m_hostHandler) {
        m_hostHandler->setHost(host);
    }
}

void KConnection::onConnected()
{
    CN_INFO(QStringLiteral("entrance."));
    // Set before the signal below, so that a frame sent by its receiver is written at once, after
    // those already queued.
    m_connectFlag = true;
    if (!_setKeepAlive()) {
        CN_INFO(QStringLiteral("set keepalive failed."));
    }
    _send();
    // The reconnect wait starts over only once the channel has authenticated
    // (resetRetryInterval): a server that accepts and then closes or refuses
    // keeps getting longer waits.
    emit sigConnectResult(true, m_errorCode);
}

void KConnection::onDisconnected()
{
    CN_INFO(QStringLiteral("entrance."));
    m_connectFlag = false;
    m_sendBufferList.clear();
    _fail(m_errorCode);
}

void KConnection::onReadyRead()
{
    // A chunk is due on the next turn anyway; it takes these bytes too.
    if (m_readTimer.isActive()) {
        return;
    }
    _readChunk();
}

void KConnection::onBytesWritten(qint64 bytes)
{
    Q_UNUSED(bytes)
    if (!m_readingPaused) {
        return;
    }
    // The peer takes bytes again: its wait starts over.
    m_unsentStallTimer.start();
    const qint64 unsent = unsentBytes();
    // Reading stops above the limit but resumes only at half of it, so it does not flip at every
    // write. With a limit of 1000 bytes it pauses at 1001 and resumes at 500.
    if (unsent > m_maxUnsentBytes / 2) {
        return;
    }
    CN_INFO(QStringLiteral("reading resumed, ") % CN_ITEM(unsent));
    m_readingPaused = false;
    m_unsentStallTimer.stop();
    // The socket does not announce again what arrived during the pause, so the read has to be
    // started here.
    if (m_socket && m_socket->bytesAvailable() > 0) {
        m_readTimer.start();
    }
}

void KConnection::onReconnectTimeout()
{
    CN_INFO(QStringLiteral("entrance."));
    ++m_reconnectCount;
    connectToServer();
}

void KConnection::onError(QAbstractSocket::SocketError error)
{
    CN_INFO(CN_ITEM(m_errorCode) % QStringLiteral(", ") % CN_ITEM(error));
    // Stored first, because a failure that waits for unread bytes is reported later from
    // m_errorCode. Qt signals an error before the disconnect that follows it; _fail() detaches the
    // socket, so one loss gives one report.
    m_errorCode = error;
    m_sendBufferList.clear();
    _fail(m_errorCode);
}

void KConnection::onStateChanged(QAbstractSocket::SocketState stat)
{
    CN_DEBUG(CN_ITEM(m_state) % QStringLiteral(", ") % CN_ITEM(stat));
    m_state = stat;
}

void KConnection::onUnsentStallTimeout()
{
    const qint64 unsent = unsentBytes();
    CN_INFO(QStringLiteral("the peer took nothing, connection given up, ") % CN_ITEM(unsent));
    // What waits to be read is dropped with the connection: it was not
    // acknowledged, so the server still holds it.
    if (m_socket) {
        // Abort reports the loss at once; this is its only report.
        disconnect(m_socket, nullptr, this, nullptr);
        m_socket->abort();
    }
    m_errorCode = QAbstractSocket::SocketTimeoutError;
    // Bypasses _fail(), which would first hand up bytes still unread.
    _reportFailure(m_errorCode);
}

qint64 KConnection::unsentBytes() const
{
    return m_socket ? m_socket->bytesToWrite() + m_writeBatch.size() : 0;
}

void KConnection::_readChunk()
{
    if (!m_socket) {
        return;
    }
    // While a failure waits, the rest is handed up whatever the peer takes:
    // nothing more comes.
    if (!m_failurePending && (m_readingPaused || unsentBytes() > m_maxUnsentBytes)) {
        _pauseReading();
        return;
    }
    const qint64 available = m_socket->bytesAvailable();
    if (available <= 0) {
        if (m_failurePending) {
            _reportFailure(m_errorCode);
        }
        return;
    }
    const QByteArray data = m_socket->read(std::min(available, m_readChunkBytes));
    CN_DEBUG(CN_ITEM(data.size()));
    if (data.isEmpty()) {
        return;
    }
    // A receiver may close the connection or start another attempt.
    const QPointer<QTcpSocket> socket = m_socket;
    const bool outerBatch = m_batchingWrites;
    m_batchingWrites = true;
    emit dataRecieved(data);
    if (!socket || socket != m_socket) {
        // Closed meanwhile: the batch went out before the socket did.
        return;
    }
    m_batchingWrites = outerBatch;
    if (!outerBatch) {
        _flushWriteBatch();
    }
    if (!m_failurePending && unsentBytes() > m_maxUnsentBytes) {
        _pauseReading();
    } else if (m_failurePending || m_socket->bytesAvailable() > 0) {
        m_readTimer.start();
    }
}

void KConnection::_pauseReading()
{
    // New data arriving during a pause leads here again; returning early keeps it from restarting
    // the stall timer. Only written bytes do that.
    if (m_readingPaused) {
        return;
    }
    const qint64 unsent = unsentBytes();
    CN_INFO(QStringLiteral("the peer takes nothing, reading paused, ") % CN_ITEM(unsent));
    m_readingPaused = true;
    m_readTimer.stop();
    m_unsentStallTimer.start();
}

void KConnection::_fail(int code)
{
    if (m_socket && m_socket->bytesAvailable() > 0) {
        // The socket has nothing more to say; what it holds goes up first,
        // a chunk per turn, and the failure after it.
        disconnect(m_socket, nullptr, this, nullptr);
        m_connectFlag = false;
        m_failurePending = true;
        // The pause must end here: bytesWritten is no longer connected, so nothing else would lift
        // it.
        m_readingPaused = false;
        m_unsentStallTimer.stop();
        m_readTimer.start();
        return;
    }
    _reportFailure(code);
}

void KConnection::_reportFailure(int code)
{
    // Closed before the signal, so a receiver can start a new attempt at once without this cleanup
    // wiping it out.
    _closeSocket();
    emit sigConnectResult(false, code);
}

void KConnection::_retryReset()
{
    const KTcpBackoffPolicy::Window window =
        KTcpBackoffPolicy::initialWindow(retryBaseIntervalMs(m_limits));
    m_retryIntervalMin = window.min;
    m_retryIntervalMax = window.max;
}

void KConnection::_send()
{
    while (!m_sendBufferList.isEmpty() && m_socket) {
        const QByteArray& buffer = m_sendBufferList.constFirst();
        const qint64 writeLen = m_socket->write(buffer);
        CN_DEBUG(CN_ITEM(buffer.size()) % QStringLiteral(", ") % CN_ITEM(writeLen));
        if (writeLen < buffer.size()) {
            break;
        }
        // A frame leaves the list only once the socket has taken all of it; from then on it counts
        // in unsentBytes().
        m_sendBufferList.removeFirst();
    }
}

void KConnection::_writeNow(const QByteArray& bytes)
{
    const QByteArray& buffer = bytes;
    const qint64 writeLen = m_socket->write(buffer);
    CN_DEBUG(CN_ITEM(buffer.size()) % QStringLiteral(", ") % CN_ITEM(writeLen));
    if (writeLen < buffer.size()) {
        // Kept at the head, as a write the list made would keep it; a copy of
        // its own, as the write batch's buffer is used again.
        m_sendBufferList.append(QByteArray(buffer.constData(), buffer.size()));
    }
}

void KConnection::_flushWriteBatch()
{
    if (m_writeBatch.isEmpty()) {
        return;
    }
    // A connection lost while the chunk was handed up takes its writes with
    // it, as it takes what was written at once.
    if (m_connectFlag && m_socket && m_sendBufferList.isEmpty()) {
        _writeNow(m_writeBatch);
    }
    if (m_writeBatch.capacity() > WriteBatchKeptRoom) {
        m_writeBatch = QByteArray();
    } else {
        m_writeBatch.resize(0);
    }
}

void KConnection::_closeSocket()
{
    // Written before the socket goes, as they would have been at once.
    m_batchingWrites = false;
    _flushWriteBatch();
    m_connectFlag = false;
    m_state = QAbstractSocket::UnconnectedState;
    m_sendBufferList.clear();
    m_readTimer.stop();
    m_unsentStallTimer.stop();
    m_readingPaused = false;
    m_failurePending = false;
    if (m_socket) {
        QTcpSocket* socket = m_socket;
        m_socket = nullptr;
        disconnect(socket, nullptr, this, nullptr);
        socket->close();
        socket->deleteLater();
    }
}

bool KConnection::_setKeepAlive()
{
    if (!m_socket) {
        return false;
    }
    const qintptr fd = m_socket->socketDescriptor();
    if (fd < 0) {
        return false;
    }
    const int on = 1;
    if (::setsockopt(int(fd), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) {
        return false;
    }
    const TcpKeepAliveSettings& keepAlive = m_limits.keepAlive;
    auto set = [fd](int option, int value) {
        return ::setsockopt(int(fd), IPPROTO_TCP, option, &value, sizeof(value)) == 0;
    };
    bool ok = set(TCP_KEEPIDLE, keepAlive.idleSeconds);
    ok = set(TCP_KEEPINTVL, keepAlive.intervalSeconds) && ok;
    // 0: the system's own count and time-out stay.
    if (keepAlive.probeCount > 0) {
        ok = set(TCP_KEEPCNT, keepAlive.probeCount) && ok;
    }
    if (keepAlive.userTimeoutMs > 0) {
        ok = set(TCP_USER_TIMEOUT, keepAlive.userTimeoutMs) && ok;
    }
    return ok;
}

} // namespace cloud_notify
