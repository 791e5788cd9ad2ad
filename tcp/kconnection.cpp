#include "tcp/kconnection.h"

#include "common/config.h"
#include "common/log.h"
#include "discovery/connectionhost.h"
#include "discovery/kconnectionhosthandler.h"

#include <QTcpSocket>

#include <algorithm>
#include <limits>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace cloud_notify {

namespace {

// The longest reconnect wait in milliseconds, within what a QTimer takes.
quint32 maxReconnectIntervalMs()
{
    const qint64 ms =
        qint64(getDefaultReconnectMaxInterval(QStringLiteral("tcpReconnectMaxInterval"))) * 1000;
    return quint32(std::clamp<qint64>(ms, 1, std::numeric_limits<int>::max()));
}

// The smallest reconnect wait in milliseconds ("CldntfyRetryWaitSeconds").
quint32 retryBaseIntervalMs()
{
    return quint32(std::max(tcpRetryWaitMs(), 3000));
}

} // namespace

KConnection::KConnection(const QString& host, quint16 port, QObject* parent)
    : QObject(parent), m_host(host), m_port(port), m_random(std::random_device{}()),
      m_reconnectTimer(this)
{
    CN_DEBUG(QStringLiteral("entrance."));
    _retryReset();
    m_reconnectTimer.setSingleShot(true);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &KConnection::onReconnectTimeout);
    if (enableTcpLoginService()) {
        m_hostHandler = std::make_unique<KConnectionHostHandler>();
    }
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
    if (!m_socket) {
        m_socket = new QTcpSocket(this);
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

    const quint32 maxInterval = maxReconnectIntervalMs();
    quint32 retryInterval = maxInterval;
    if (m_retryIntervalMin <= m_retryIntervalMax) {
        std::uniform_int_distribution<quint32> window(m_retryIntervalMin, m_retryIntervalMax);
        retryInterval = window(m_random);
        if (m_retryIntervalMax < maxInterval) {
            m_retryIntervalMin = m_retryIntervalMax;
            m_retryIntervalMax =
                quint32(std::min<quint64>(2 * quint64(m_retryIntervalMax), maxInterval));
        }
    }
    retryInterval = std::min<quint32>(retryInterval, std::numeric_limits<int>::max());
    CN_INFO(CN_ITEM(retryInterval));
    m_reconnectTimer.setInterval(int(retryInterval));
    m_reconnectTimer.start();
}

void KConnection::reconnectRightNow()
{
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
    _closeSocket();
    emit sigConnectResult(false, m_errorCode);
}

void KConnection::onReadyRead()
{
    if (!m_socket) {
        return;
    }
    const QByteArray data = m_socket->readAll();
    CN_DEBUG(CN_ITEM(data.size()));
    if (!data.isEmpty()) {
        emit dataRecieved(data);
    }
}

void KConnection::onBytesWritten(qint64 bytes)
{
    Q_UNUSED(bytes)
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
    m_errorCode = error;
    m_sendBufferList.clear();
    _closeSocket();
    emit sigConnectResult(false, m_errorCode);
}

void KConnection::onStateChanged(QAbstractSocket::SocketState stat)
{
    CN_DEBUG(CN_ITEM(m_state) % QStringLiteral(", ") % CN_ITEM(stat));
    m_state = stat;
}

void KConnection::_retryReset()
{
    m_retryIntervalMin = retryBaseIntervalMs();
    m_retryIntervalMax = quint32(
        std::min<quint64>(2 * quint64(m_retryIntervalMin), std::numeric_limits<int>::max()));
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
        m_sendBufferList.removeFirst();
    }
}

void KConnection::_closeSocket()
{
    m_connectFlag = false;
    m_state = QAbstractSocket::UnconnectedState;
    m_sendBufferList.clear();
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
    const int idle = KeepAliveIdleSeconds;
    const int interval = KeepAliveIntervalSeconds;
    const bool idleSet = ::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) == 0;
    const bool intervalSet =
        ::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) == 0;
    return idleSet && intervalSet;
}

} // namespace cloud_notify
