#include "udp/kudpconnection.h"

#include "channel/encrypterrorinfo.h"
#include "common/config.h"
#include "common/identity.h"
#include "common/log.h"
#include "crypto/kcloudchannelencrypt.h"
#include "discovery/kudpconnectionhosthandler.h"
#include "protocol/kudplinkpacket.h"
#include "protocol/messagetypes.h"
#include "report/kudpinfocollector.h"
#include "udp/kudpbatchreader.h"
#include "udp/kudprestartpolicy.h"
#include "udp/kudpuponlinedetecthandler.h"
#include "udp/udplimits.h"

#include <QDateTime>
#include <QUdpSocket>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace cloud_notify {

namespace {

using protocol::UdpServerLink;
using udplimits::saturatingAdd;
using udplimits::saturatingMul;
using udplimits::timerIntervalMs;

KUdpInfoCollector* collector()
{
    return KUdpInfoCollector::instance();
}

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

quint32 nowSeconds()
{
    return quint32(QDateTime::currentSecsSinceEpoch());
}

// The longest restart wait, in milliseconds within what a QTimer takes.
qint64 maxRestartWaitMs()
{
    return timerIntervalMs(saturatingMul(
        getDefaultReconnectMaxInterval(QStringLiteral("udpReconnectMaxInterval")), 1000));
}

template <typename T> void saturatingIncrement(T& value)
{
    if (value < std::numeric_limits<T>::max()) {
        ++value;
    }
}

} // namespace

// The socket address collected acknowledgements are written to.
struct KUdpConnection::AckDestination
{
    sockaddr_storage address{};
    socklen_t length = 0;
};

KUdpConnection::BizPkg::~BizPkg()
{
    if (!timer) {
        return;
    }
    timer->stop();
    timer->disconnect();
    if (inTimeout) {
        // Destroyed from inside its own timeout handling.
        timer->deleteLater();
    } else {
        delete timer;
    }
}

void KUdpConnection::registerMetaTypes()
{
    qRegisterMetaType<ConnectionState>("KUdpConnection::ConnectionState");
    qRegisterMetaType<ErrorType>("KUdpConnection::ErrorType");
    qRegisterMetaType<KUdpMessage>();
}

KUdpConnection::KUdpConnection(protocol::FrameFormat format, QObject* parent)
    : QObject(parent), m_format(format),
      m_hostHandler(std::make_unique<KUdpConnectionHostHandler>()), m_keepAliveTimer(this),
      m_initSessionTimer(this), m_sessionFailTimer(this), m_bizPkgInterval(udpBizPkgIntervalMs()),
      m_bizPkgMaxTryTimes(udpBizPkgMaxTryTimes()), m_bizPkgMaxCache(udpBizPkgMaxCache()),
      m_readTimer(this), m_ackDestination(std::make_unique<AckDestination>())
{
    registerMetaTypes();
    CN_DEBUG(CN_ITEM(m_initSessionPkgInterval) % QStringLiteral(", ") %
             CN_ITEM(m_initSessionPkgMaxTryNum) % QStringLiteral(", ") % CN_ITEM(m_bizPkgInterval) %
             QStringLiteral(", ") % CN_ITEM(m_bizPkgMaxTryTimes) % QStringLiteral(", ") %
             CN_ITEM(m_bizPkgMaxCache));
    m_keepAliveTimer.setSingleShot(true);
    m_initSessionTimer.setSingleShot(true);
    m_sessionFailTimer.setSingleShot(true);
    m_readTimer.setSingleShot(true);
    m_readTimer.setInterval(0);
    connect(&m_sessionFailTimer, SIGNAL(timeout()), this, SLOT(onSessionFailTimeout()));
    connect(&m_initSessionTimer, SIGNAL(timeout()), this, SLOT(onInitSessionTimeout()));
    connect(&m_keepAliveTimer, &QTimer::timeout, this, &KUdpConnection::_onKeepAliveTimer);
    m_clock.start();
    connect(&m_readTimer, &QTimer::timeout, this, &KUdpConnection::_readBatch);
    m_reader = new KUdpBatchReader(this);
    connect(m_reader, &KUdpBatchReader::readyRead, this, &KUdpConnection::onReadyRead);
    m_onlineDetect = new KUdpUpOnlineDetectHandler(this);
    connect(m_onlineDetect, SIGNAL(finished()), this, SLOT(onOnlineDetectFinished()));
}

KUdpConnection::~KUdpConnection()
{
    CN_DEBUG(QStringLiteral("entrance"));
    m_closeReason = QStringLiteral("processQuit");
    _sendUpCloseReq();
    _clearSession(true);
    _closeSocket();
    delete m_onlineDetect;
    m_onlineDetect = nullptr;
    m_bizPkgs.clear();
    m_hostHandler.reset();
}

void KUdpConnection::setConnectionInfo(const QString& userId, const QString& userSessionId,
                                       const KUdpConnectionHostHandler& hosts)
{
    CN_INFO(QStringLiteral("init user info ") % CN_ITEM(userId));
    m_userId = userId;
    m_userSessionId = userSessionId;
    m_deviceId = localDeviceId();
    *m_hostHandler = hosts;
    collector()->setUserInfo(userId, userSessionId);
}

void KUdpConnection::setEncryptEnabled(bool enabled)
{
    CN_DEBUG(CN_ITEM(enabled));
    m_encryptEnabled = enabled;
}

void KUdpConnection::connectToServer()
{
    if (m_connectionState != Closed) {
        CN_DEBUG(CN_ITEM(int(m_connectionState)));
        return;
    }
    CN_INFO(QStringLiteral("connectToServer"));
    _resetRestart();
    if (!_initSocket()) {
        return;
    }
    if (!m_hostHandler->isValid()) {
        collector()->initSocketFail();
        _setNoValidHost();
        return;
    }
    m_connectionState = ConnectRequested;
    m_startReason = QStringLiteral("first");
    _startSession();
}

void KUdpConnection::startSessionRightNow()
{
    if (!m_hostHandler) {
        CN_INFO(QStringLiteral("Invalid host handler"));
        return;
    }
    CN_INFO(QStringLiteral("entrance"));
    m_hostHandler->nextHost();
    if (!m_hostHandler->isValid()) {
        _setNoValidHost();
        return;
    }
    // A connection that was closed has no socket to start on.
    if (!m_socket && !_initSocket()) {
        return;
    }
    m_startReason = QStringLiteral("manual");
    if (m_initSessionTimer.isActive()) {
        m_initTryCount = 0;
        m_initSessionTimer.stop();
    }
    _startSession();
}

void KUdpConnection::close()
{
    // A socket that could not be bound leaves the restart timer running.
    m_sessionFailTimer.stop();
    if (m_connectionState == Closed) {
        return;
    }
    CN_INFO(QStringLiteral("close connection"));
    collector()->activeCloseSession();
    m_closeReason = QStringLiteral("close");
    _sendUpCloseReq();
    _clearSession(true);
    _closeSocket();
    _resetRestart();
    m_connectionState = Closed;
}

QString KUdpConnection::currentHostIp() const
{
    QString ip;
    quint16 port = 0;
    if (!m_hostHandler || !m_hostHandler->currentHost(ip, port)) {
        return QString();
    }
    return ip;
}

quint16 KUdpConnection::currentHostPort() const
{
    QString ip;
    quint16 port = 0;
    if (!m_hostHandler || !m_hostHandler->currentHost(ip, port)) {
        return 0;
    }
    return port;
}

quint16 KUdpConnection::localPort() const
{
    return m_socket ? m_socket->localPort() : 0;
}

// --- business packets ---------------------------------------------------------------

bool KUdpConnection::sendBizData(quint32 msgType, quint64 msgId, const QByteArray& body,
                                 QString& error, bool needAck)
{
    if (m_connectionState != SessionConnected || m_clearingSession) {
        CN_INFO(QStringLiteral("closed--") % CN_ITEM(msgId) % QStringLiteral(", "));
        emit sigError(Unconnected, msgId, msgType);
        error = QStringLiteral("unconnected");
        return false;
    }
    KUdpMessage message(m_format, msgType, msgId, m_sessionId);
    message.setBody(body);
    const QByteArray datagram = message.serialize();

    if (!needAck) {
        if (m_batchDepth > 0 && msgType == protocol::MSGTYPE_SYS_ACK) {
            bool failed = false;
            if (_queueAck(msgId, msgType, datagram, error, failed)) {
                return true;
            }
            if (failed) {
                emit sigError(SendFailed, msgId, msgType);
                return false;
            }
        }
        const bool written = _sendData(datagram, error);
        if (!written) {
            emit sigError(SendFailed, msgId, msgType);
        }
        return written;
    }
    if (qint64(m_bizPkgs.size()) > qint64(m_bizPkgMaxCache)) {
        CN_INFO(QStringLiteral("cacheLimit--") % CN_ITEM(msgId) % QStringLiteral(", "));
        emit sigError(CacheLimit, msgId, msgType);
        error = QStringLiteral("cacheLimit");
        return false;
    }
    auto pkg = std::make_shared<BizPkg>();
    pkg->msgId = msgId;
    pkg->msgType = msgType;
    pkg->datagram = datagram;
    pkg->tryCount = 1;
    pkg->timer = new QTimer(this);
    pkg->timer->setSingleShot(true);
    pkg->timer->setProperty("msgId", QVariant::fromValue<quint64>(msgId));
    connect(pkg->timer, SIGNAL(timeout()), this, SLOT(onBizPkgTimeout()), Qt::UniqueConnection);
    pkg->timer->start(m_bizPkgInterval);
    // A record of the same id is replaced, its timer with it.
    m_bizPkgs[msgId] = pkg;

    CN_INFO(QStringLiteral("send clientDataReq ") % CN_ITEM(msgId) % QStringLiteral(", ") %
            CN_ITEM(msgType));
    return _sendData(datagram, error);
}

void KUdpConnection::onBizPkgTimeout()
{
    auto* timer = qobject_cast<QTimer*>(sender());
    if (!timer) {
        return;
    }
    _bizPkgTimeout(timer->property("msgId").toULongLong());
}

void KUdpConnection::_bizPkgTimeout(quint64 msgId)
{
    const auto it = m_bizPkgs.find(msgId);
    if (it == m_bizPkgs.end()) {
        return;
    }
    const std::shared_ptr<BizPkg> pkg = it->second;
    pkg->inTimeout = true;
    const QString typeText = QString::number(pkg->msgType);
    if (m_connectionState == SessionConnected) {
        if (qint64(pkg->tryCount) < qint64(m_bizPkgMaxTryTimes)) {
            ++pkg->tryCount;
            pkg->timer->start(m_bizPkgInterval);
            QString error;
            const bool written = _sendData(pkg->datagram, error);
            CN_INFO(QStringLiteral("resend--") % CN_ITEM(msgId) % QStringLiteral(", "));
            if (written) {
                collector()->bizPacketEvent(typeText, qint64(msgId), 5, int(pkg->tryCount),
                                            QString());
            } else {
                collector()->bizPacketEvent(typeText, qint64(msgId), 6, 0, error);
            }
            pkg->inTimeout = false;
            return;
        }
        CN_INFO(QStringLiteral("timesLimit--") % CN_ITEM(msgId) % QStringLiteral(", "));
        collector()->bizPacketEvent(typeText, qint64(msgId), 6, int(pkg->tryCount),
                                    QStringLiteral("timesLimit"));
        m_bizPkgs.erase(it);
        emit sigError(TimesLimit, msgId, pkg->msgType);
        return;
    }
    CN_INFO(QStringLiteral("closed--") % CN_ITEM(msgId) % QStringLiteral(", "));
    collector()->bizPacketEvent(typeText, qint64(msgId), 6, int(pkg->tryCount),
                                QStringLiteral("unconnected"));
    m_bizPkgs.erase(it);
    emit sigError(Unconnected, msgId, pkg->msgType);
}

// --- socket -------------------------------------------------------------------------

bool KUdpConnection::_initSocket()
{
    if (m_socket) {
        return true;
    }
    CN_INFO(QStringLiteral("init socket"));
    m_socket = new QUdpSocket(this);
    connect(m_socket, SIGNAL(error(QAbstractSocket::SocketError)), this,
            SLOT(onError(QAbstractSocket::SocketError)));
    // The datagrams are read by the batch reader, not through the socket.
    const bool bound = m_socket->bind(QHostAddress(QHostAddress::Any), 0);
    if (!bound || !m_reader->open(m_socket->socketDescriptor())) {
        const QString error =
            bound ? QStringLiteral("no descriptor for the reader") : m_socket->errorString();
        CN_INFO(QStringLiteral("bind failed ") % CN_ITEM(error));
        _closeSocket();
        m_connectionState = Closed;
        collector()->initSocketFail();
        // Tried again after a restart wait, as after a lost session.
        _armRestart();
        emit sigConnectResult(Closed, false, ResultBindFailed);
        return false;
    }
    sockaddr_storage local{};
    socklen_t localLength = sizeof(local);
    m_socketFamily = ::getsockname(int(m_socket->socketDescriptor()),
                                   reinterpret_cast<sockaddr*>(&local), &localLength) == 0
                         ? local.ss_family
                         : 0;
    m_ackWriter.startSocket(int(m_socket->socketDescriptor()));
    m_connectionState = SocketBound;
    return true;
}

void KUdpConnection::_closeSocket()
{
    // Written before the socket goes, as they would have been at once.
    if (!m_queuedAcks.empty() && !_flushAcks()) {
        return;
    }
    m_readTimer.stop();
    m_reader->close();
    m_readLeft = ReadLeft();
    ++m_socketGeneration;
    if (!m_socket) {
        return;
    }
    QUdpSocket* socket = m_socket;
    m_socket = nullptr;
    socket->disconnect(this);
    socket->close();
    socket->deleteLater();
}

void KUdpConnection::onReadyRead()
{
    // A batch is due on the next turn anyway; it takes these datagrams too.
    if (m_readTimer.isActive()) {
        return;
    }
    _readBatch();
}

void KUdpConnection::_readBatch()
{
    // A receiver of a signal raised by a datagram may delete the connection
    // or close its socket.
    const QPointer<KUdpConnection> self(this);
    // The acknowledgements of the batch go out when it ends, however it ends;
    // those a batch left waiting when a receiver ran an event loop of its own
    // go when a batch begins inside it.
    struct BatchScope
    {
        const QPointer<KUdpConnection>& connection;
        explicit BatchScope(const QPointer<KUdpConnection>& c) : connection(c)
        {
            if (++connection->m_batchDepth > 1 && !connection->m_queuedAcks.empty()) {
                connection->_flushAcks();
            }
        }
        ~BatchScope()
        {
            if (!connection) {
                return;
            }
            --connection->m_batchDepth;
            if (!connection->m_queuedAcks.empty()) {
                connection->_flushAcks();
            }
        }
        BatchScope(const BatchScope&) = delete;
        BatchScope& operator=(const BatchScope&) = delete;
    } scope(self);
    if (!self) {
        // A receiver of a failure the scope's flush reported deleted it.
        return;
    }
    const quint64 generation = m_socketGeneration;
    // A receiver that runs an event loop of its own hears of the datagrams
    // that arrive meanwhile, whatever started this batch (the batch's end
    // decides how the next one starts). The batch that begins inside that
    // loop goes on where this one was, and this one ends when it sees it.
    const quint64 serial = ++m_batchSerial;
    m_reader->setNotificationEnabled(true);
    int handled = 0;
    // What the last batch left of its read goes first.
    if (!_dispatchRead(handled, self, generation, serial)) {
        return;
    }
    while (m_readLeft.slotCount == 0 && handled < ReadBatchDatagrams) {
        if (!m_socket || !m_reader->isOpen()) {
            return;
        }
        const int wanted = qMin(ReadBatchDatagrams - handled, int(KUdpBatchReader::SlotCount));
        const int read = m_reader->read(wanted);
        if (read < 0) {
            // The read took the socket's error away; it counts as a datagram.
            ++handled;
            continue;
        }
        m_readLeft = ReadLeft{read, 0, 0};
        if (!_dispatchRead(handled, self, generation, serial)) {
            return;
        }
        if (m_readLeft.slotCount == 0 && read < wanted) {
            // The queue is empty: the reader's notification tells of more.
            m_reader->setNotificationEnabled(true);
            return;
        }
    }
    // More may wait: the next batch on the next turn, no notification until then.
    m_reader->setNotificationEnabled(false);
    m_readTimer.start();
}

bool KUdpConnection::_dispatchRead(int& handled, const QPointer<KUdpConnection>& self,
                                   quint64 generation, quint64 serial)
{
    ReadLeft& left = m_readLeft;
    while (left.slot < left.slotCount) {
        if (left.index >= m_reader->datagrams(left.slot)) {
            ++left.slot;
            left.index = 0;
            continue;
        }
        if (handled >= ReadBatchDatagrams) {
            // The rest of the read waits for the next batch.
            return true;
        }
        const int slot = left.slot;
        const int index = left.index++;
        ++handled;
        _dispatchReadDatagram(slot, index);
        if (!self || m_socketGeneration != generation || m_batchSerial != serial) {
            return false;
        }
    }
    left = ReadLeft();
    return true;
}

void KUdpConnection::onError(QAbstractSocket::SocketError error)
{
    // Socket errors are not acted on: the session's timers cover lost packets.
    CN_DEBUG(CN_ITEM(int(error)));
}

bool KUdpConnection::_checkWrite(const QByteArray& datagram, QString& error, QString& ip,
                                 quint16& port)
{
    if (!m_socket) {
        error = QStringLiteral("socketNull");
        return false;
    }
    if (datagram.isEmpty()) {
        error = QStringLiteral("dataEmpty");
        return false;
    }
    if (!m_hostHandler->currentHost(ip, port)) {
        error = QStringLiteral("hostErr");
        return false;
    }
    return true;
}

bool KUdpConnection::_sendData(const QByteArray& datagram, QString& error)
{
    // Whatever the batch collected goes first.
    if (!m_queuedAcks.empty() && !_flushAcks()) {
        return false;
    }
    QString ip;
    quint16 port = 0;
    if (!_checkWrite(datagram, error, ip, port)) {
        return false;
    }
    const qint64 writeLen = m_socket->writeDatagram(datagram, _hostAddress(ip), port);
    const int size = datagram.size();
    CN_DEBUG(QStringLiteral("buffer.size()=") % QString::number(size) % QStringLiteral(", ") %
             CN_ITEM(writeLen));
    if (writeLen < size) {
        CN_INFO(QStringLiteral("send error ") % CN_ITEM(writeLen));
        error = QStringLiteral("writeFail");
        return false;
    }
    return true;
}

bool KUdpConnection::_queueAck(quint64 msgId, quint32 msgType, const QByteArray& datagram,
                               QString& error, bool& failed)
{
    QString ip;
    quint16 port = 0;
    if (!_checkWrite(datagram, error, ip, port)) {
        failed = true;
        return false;
    }
    if (!m_queuedAcks.empty() && (port != m_queuedAckPort || ip != m_queuedAckIp)) {
        if (!_flushAcks()) {
            failed = true;
            return false;
        }
        if (!m_socket) {
            // A receiver of a failure closed the socket.
            error = QStringLiteral("socketNull");
            failed = true;
            return false;
        }
    }
    if (m_queuedAcks.empty()) {
        const QHostAddress& host = _hostAddress(ip);
        AckDestination& to = *m_ackDestination;
        to = AckDestination();
        if (!m_hostMappedValid || !host.scopeId().isEmpty()) {
            return false;
        }
        if (m_socketFamily == AF_INET6) {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(to.address);
            in6.sin6_family = AF_INET6;
            in6.sin6_port = htons(port);
            std::memcpy(&in6.sin6_addr, m_hostMapped, 16);
            to.length = sizeof(sockaddr_in6);
        } else if (m_socketFamily == AF_INET && host.protocol() == QAbstractSocket::IPv4Protocol) {
            auto& in4 = reinterpret_cast<sockaddr_in&>(to.address);
            in4.sin_family = AF_INET;
            in4.sin_port = htons(port);
            std::memcpy(&in4.sin_addr, m_hostMapped + 12, 4);
            to.length = sizeof(sockaddr_in);
        } else {
            return false;
        }
        m_queuedAckIp = ip;
        m_queuedAckPort = port;
    }
    m_queuedAcks.push_back(QueuedAck{msgId, msgType});
    m_queuedAckDatagrams.push_back(datagram);
    return true;
}

bool KUdpConnection::_flushAcks()
{
    // Taken out first: a receiver of a failure may write again.
    std::vector<QueuedAck> acks;
    acks.swap(m_queuedAcks);
    std::vector<QByteArray> datagrams;
    datagrams.swap(m_queuedAckDatagrams);
    std::vector<qint64> written;
    m_ackWriter.write(m_socket ? int(m_socket->socketDescriptor()) : -1,
                      reinterpret_cast<const sockaddr*>(&m_ackDestination->address),
                      m_ackDestination->length, datagrams, written);
    const QPointer<KUdpConnection> self(this);
    for (size_t i = 0; i < acks.size(); ++i) {
        const qint64 writeLen = written[i];
        const int size = datagrams[i].size();
        CN_DEBUG(QStringLiteral("buffer.size()=") % QString::number(size) % QStringLiteral(", ") %
                 CN_ITEM(writeLen));
        if (writeLen < size) {
            CN_INFO(QStringLiteral("send error ") % CN_ITEM(writeLen));
            emit sigError(SendFailed, acks[i].msgId, acks[i].msgType);
            if (!self) {
                return false;
            }
        }
    }
    // The room goes back for the next batch unless a receiver queued anew.
    if (m_queuedAcks.empty()) {
        acks.clear();
        datagrams.clear();
        m_queuedAcks.swap(acks);
        m_queuedAckDatagrams.swap(datagrams);
    }
    return true;
}

QByteArray KUdpConnection::_linkPacket(quint64 msgId, qint64 linkType) const
{
    return protocol::buildUdpLinkPacket(m_format, m_sessionId,
                                        protocol::udpClientSid(m_encryptEnabled, m_userSessionId),
                                        m_deviceId, msgId, linkType);
}

bool KUdpConnection::_sendLinkPacket(quint64 msgId, qint64 linkType, QString& error)
{
    return _sendData(_linkPacket(msgId, linkType), error);
}

// --- session start ------------------------------------------------------------------

void KUdpConnection::_startSession()
{
    CN_INFO(QStringLiteral("_startSession ") % CN_ITEM(m_startReason));
    m_connectionState = SessionConnecting;
    emit sigBeginConnect();
    collector()->connecting(nowMs());
    _trySendInitSession();
}

bool KUdpConnection::_trySendInitSession()
{
    CN_DEBUG(QStringLiteral("m_connectionState=") % QString::number(int(m_connectionState)));
    if (!m_hostHandler->isValid()) {
        _setNoValidHost();
        return false;
    }
    if (m_connectionState != SessionConnecting) {
        collector()->initSessionSendFail(-1, QStringLiteral("SessionNotConnecting"));
        return false;
    }
    m_initSessionTimer.start(m_initSessionPkgInterval);
    const quint64 msgId = protocol::nextMsgId();
    QString error;
    if (!_sendLinkPacket(msgId, protocol::LinkInitSessionReq, error)) {
        collector()->initSessionSendFail(qint64(msgId), error);
        return false;
    }
    m_lastInitMsgId = qint64(msgId);
    collector()->sendClientInit(qint64(msgId), nowMs(), m_startReason);
    return true;
}

void KUdpConnection::onInitSessionTimeout()
{
    saturatingIncrement(m_initTryCount);
    collector()->initSessionFail(m_lastInitMsgId);
    collector()->removeTiming(m_lastInitMsgId);
    if (m_initTryCount < m_initSessionPkgMaxTryNum) {
        CN_INFO(QStringLiteral("StartSessionTimeout ") % CN_ITEM(m_initTryCount));
        m_startReason = QStringLiteral("timer");
        _trySendInitSession();
        return;
    }
    CN_INFO(QStringLiteral("start session failed ") % CN_ITEM(m_initTryCount));
    collector()->realtimeFail(QStringLiteral("fail"), QStringLiteral("init_session_not_rsp"));
    collector()->startSessionFail();
    _clearAndRestartSession();
}

void KUdpConnection::_handleInitSessionRsp(const KUdpMessage& message, const UdpServerLink& link)
{
    const quint64 msgId = message.msgId();
    CN_INFO(QStringLiteral("handle client init rsp ") % CN_ITEM(msgId));
    if (m_connectionState != SessionConnecting) {
        collector()->invalidUpSessionRsp(qint64(msgId));
        CN_INFO(QStringLiteral("session is not  connecting, datagram discard."));
        return;
    }
    if (message.sessionId() == 0) {
        collector()->upSessionRspInvalid(QStringLiteral("token"));
        return;
    }
    collector()->initSessionRsp(qint64(msgId), nowMs());
    m_sessionId = message.sessionId();
    m_clientHeartbeatInterval =
        udplimits::secondsToIntervalMs(link.clientHeartbeatInterval, DefaultHeartbeatIntervalMs);
    // KEPT: the detection values are taken as sent, 0 and negative included;
    // the arithmetic that reads them saturates.
    m_clientDetectDistance = link.clientDetectDistance;
    m_clientDetectMaxTryNum = link.clientDetectTryNum;
    m_restartStrategy = link.restartStrategy;
    m_restartFactor = udplimits::secondsToIntervalMs(link.restartFactor, DefaultRestartFactorMs);
    CN_INFO(CN_ITEM(m_clientDetectDistance) % QStringLiteral(", ") %
            CN_ITEM(m_clientDetectMaxTryNum) % QStringLiteral(", ") %
            CN_ITEM(m_clientHeartbeatInterval));
    m_initSessionTimer.stop();
    _refreshServerRspTime();
    m_onlineDetect->startDetect();
}

void KUdpConnection::onOnlineDetectFinished()
{
    // A session that broke before its detection ended is not reported as up.
    if (m_connectionState != SessionConnected) {
        CN_INFO(QStringLiteral("session is closed"));
        return;
    }
    emit sigConnectResult(SessionConnected, true, ResultConnected);
}

// --- keep-alive ---------------------------------------------------------------------

void KUdpConnection::_refreshServerRspTime()
{
    if (m_connectionState != SessionConnecting && m_connectionState != SessionConnected) {
        return;
    }
    m_lastServerRspTime = nowSeconds();
    m_upDetectCount = 0;
    // The keep-alive is due one interval after this packet; a timer already
    // running with that interval is left alone (see _onKeepAliveTimer).
    const int interval = timerIntervalMs(m_clientHeartbeatInterval);
    m_lastRefreshMs = m_clock.elapsed();
    if (!m_keepAliveTimer.isActive() || m_keepAliveTimer.interval() != interval) {
        _armKeepAlive(interval);
    }
    m_connectionState = SessionConnected;
}

void KUdpConnection::_armKeepAlive(int intervalMs)
{
    m_keepAliveTimer.start(intervalMs);
    m_keepAliveArmedMs = m_clock.elapsed();
}

void KUdpConnection::_onKeepAliveTimer()
{
    if (m_lastRefreshMs > m_keepAliveArmedMs) {
        const qint64 sinceRefresh = m_clock.elapsed() - m_lastRefreshMs;
        const qint64 remaining = qint64(timerIntervalMs(m_clientHeartbeatInterval)) - sinceRefresh;
        if (remaining >= 1) {
            // Armed as the last packet would have armed it.
            m_keepAliveTimer.start(int(remaining));
            m_keepAliveArmedMs = m_lastRefreshMs;
            return;
        }
    }
    onKeepAliveTimeout();
}

void KUdpConnection::_doHandleDownPkgWithParams(const UdpServerLink& link)
{
    if (link.clientHeartbeatInterval > 0) {
        m_clientHeartbeatInterval =
            udplimits::secondsToIntervalMs(link.clientHeartbeatInterval, m_clientHeartbeatInterval);
    }
    if (link.clientDetectDistance > 0) {
        m_clientDetectDistance = link.clientDetectDistance;
    }
    if (link.clientDetectTryNum > 0) {
        m_clientDetectMaxTryNum = link.clientDetectTryNum;
    }
    if (link.restartStrategy > 0) {
        m_restartStrategy = link.restartStrategy;
    }
    if (link.restartFactor > 0) {
        m_restartFactor = udplimits::secondsToIntervalMs(link.restartFactor, m_restartFactor);
    }
    CN_INFO(CN_ITEM(m_restartFactor) % QStringLiteral(", ") % CN_ITEM(m_restartStrategy) %
            QStringLiteral(", ") % CN_ITEM(m_clientDetectMaxTryNum) % QStringLiteral(", ") %
            CN_ITEM(m_clientDetectDistance) % QStringLiteral(", ") %
            CN_ITEM(m_clientHeartbeatInterval));
    _refreshServerRspTime();
}

void KUdpConnection::onKeepAliveTimeout()
{
    if (m_connectionState != SessionConnected) {
        return;
    }
    _armKeepAlive(timerIntervalMs(m_clientHeartbeatInterval));
    bool needUpDetect = false;
    {
        const qint64 serverLastRspInterval = qint64(nowSeconds()) - qint64(m_lastServerRspTime);
        const qint64 heartbeatSeconds = m_clientHeartbeatInterval / 1000;
        const qint64 durationHeart = saturatingMul(heartbeatSeconds, m_clientDetectDistance);
        const qint64 durationDetect =
            saturatingAdd(saturatingMul(heartbeatSeconds, m_clientDetectMaxTryNum), durationHeart);
        CN_INFO(CN_ITEM(durationDetect) % QStringLiteral(", ") % CN_ITEM(durationHeart) %
                QStringLiteral(", ") % CN_ITEM(serverLastRspInterval));
        if (serverLastRspInterval >= saturatingAdd(durationDetect, SilenceMarginSeconds)) {
            CN_INFO(QStringLiteral("restart"));
            _clearAndRestartSession();
            return;
        }
        needUpDetect = serverLastRspInterval >= durationHeart;
    }
    if (needUpDetect) {
        if (m_waitingUpDetectRsp) {
            m_waitingUpDetectRsp = false;
            collector()->upDetectFail(m_lastUpDetectMsgId);
            collector()->removeTiming(m_lastUpDetectMsgId);
        }
        _sendUpDetect();
        return;
    }
    _sendUpHeartBeat();
}

void KUdpConnection::_sendUpHeartBeat()
{
    CN_DEBUG(QStringLiteral("send heart beat"));
    QString error;
    _sendLinkPacket(protocol::nextMsgId(), protocol::LinkHeartbeat, error);
}

void KUdpConnection::_sendUpDetect()
{
    const qint64 n = m_upDetectCount;
    saturatingIncrement(m_upDetectCount);
    if (n >= m_clientDetectMaxTryNum) {
        collector()->upDetectFail(m_lastUpDetectMsgId);
        collector()->removeTiming(m_lastUpDetectMsgId);
        collector()->realtimeFail(QStringLiteral("fail"), QStringLiteral("detect_reach_limit"));
        collector()->sessionClosed();
        _clearAndRestartSession();
        return;
    }
    if (m_connectionState != SessionConnected) {
        CN_INFO(QStringLiteral("session is closed"));
        return;
    }
    const quint64 msgId = protocol::nextMsgId();
    CN_INFO(QStringLiteral("send client detect ") % CN_ITEM(msgId));
    QString error;
    if (_sendLinkPacket(msgId, protocol::LinkUpDetect, error)) {
        m_lastUpDetectMsgId = qint64(msgId);
        m_waitingUpDetectRsp = true;
    }
}

void KUdpConnection::_handleUpDetectRsp(const KUdpMessage& message, const UdpServerLink& link)
{
    if (!m_onlineDetect->handleDetectRsp(message, link)) {
        CN_INFO(QStringLiteral("handle client detect rsp"));
        if (m_connectionState != SessionConnected) {
            return;
        }
        if (qint64(message.msgId()) == m_lastUpDetectMsgId) {
            m_waitingUpDetectRsp = false;
        }
    }
    _doHandleDownPkgWithParams(link);
}

void KUdpConnection::_handleDownDetect(const KUdpMessage& message, const UdpServerLink& link)
{
    if (m_connectionState != SessionConnected) {
        CN_INFO(QStringLiteral("session is closed"));
        return;
    }
    _doHandleDownPkgWithParams(link);
    const quint64 msgId = message.msgId();
    CN_INFO(QStringLiteral("handle ") % CN_ITEM(link.type) % QStringLiteral(", ") % CN_ITEM(msgId));
    qint64 answerType = protocol::LinkDownOfflineDetectRsp;
    if (link.type == protocol::LinkDownOfflineDetect) {
        CN_INFO(QStringLiteral("send server detect rsp"));
    } else if (link.type == protocol::LinkDownDataDetect) {
        answerType = protocol::LinkDownDataDetectRsp;
        CN_INFO(QStringLiteral("send DownDataDetectRsp"));
    } else {
        answerType = protocol::LinkDownAliveDetectRsp;
        CN_INFO(QStringLiteral("DownDataLinkDetectRsp"));
        collector()->downDataLinkDetect(qint64(msgId));
    }
    QString error;
    _sendLinkPacket(protocol::udpLinkResponseMsgId(msgId), answerType, error);
}

void KUdpConnection::_handleDownCloseSession(const KUdpMessage& message)
{
    CN_INFO(QStringLiteral("handle DownCloseSession**"));
    if (m_connectionState != SessionConnected) {
        CN_INFO(QStringLiteral("session is closed"));
        return;
    }
    collector()->downCloseSession(qint64(message.msgId()));
    _clearAndRestartSession();
}

// --- receiving ----------------------------------------------------------------------

const QHostAddress& KUdpConnection::_hostAddress(const QString& ip)
{
    if (ip != m_hostAddressText) {
        m_hostAddressText = ip;
        m_hostAddress = QHostAddress(ip);
        m_hostMappedValid = KUdpBatchReader::mappedAddress(m_hostAddress, m_hostMapped);
    }
    return m_hostAddress;
}

void KUdpConnection::_dispatchReadDatagram(int slot, int index)
{
    if (m_connectionState != SessionConnecting && m_connectionState != SessionConnected) {
        return;
    }
    CN_DEBUG(QStringLiteral("dispatch pending datagram"));
    QString hostIp;
    quint16 hostPort = 0;
    if (!m_hostHandler->currentHost(hostIp, hostPort)) {
        const quint16 senderPort = m_reader->senderPort(slot);
        CN_DEBUG(QStringLiteral("datagram from another endpoint ") % CN_ITEM(senderPort));
        return;
    }
    const QHostAddress& host = _hostAddress(hostIp);
    // The sender's bytes first; the address object only for a sender that
    // differs from them (another endpoint, or another form of the host).
    if (!m_hostMappedValid || !m_reader->senderIs(slot, m_hostMapped, hostPort)) {
        const quint16 senderPort = m_reader->senderPort(slot);
        if (senderPort != hostPort ||
            !m_reader->senderAddress(slot).isEqual(host, QHostAddress::TolerantConversion)) {
            CN_DEBUG(QStringLiteral("datagram from another endpoint ") % CN_ITEM(senderPort));
            return;
        }
    }
    // Parsed straight from the reader's slot: the message copies its body.
    _handleDatagram(m_reader->data(slot, index), m_reader->size(slot, index));
}

void KUdpConnection::_dispatchPendingDatagram(const QByteArray& datagram,
                                              const QHostAddress& sender, quint16 senderPort)
{
    if (m_connectionState != SessionConnecting && m_connectionState != SessionConnected) {
        return;
    }
    CN_DEBUG(QStringLiteral("dispatch pending datagram"));
    QString hostIp;
    quint16 hostPort = 0;
    if (!m_hostHandler->currentHost(hostIp, hostPort) || senderPort != hostPort ||
        !sender.isEqual(_hostAddress(hostIp), QHostAddress::TolerantConversion)) {
        CN_DEBUG(QStringLiteral("datagram from another endpoint ") % CN_ITEM(senderPort));
        return;
    }
    _handleDatagram(datagram.constData(), datagram.size());
}

void KUdpConnection::_handleDatagram(const char* data, int size)
{
    KUdpMessage message(m_format);
    if (!message.parse(data, size)) {
        return;
    }
    switch (protocol::checkUdpDatagram(message, m_sessionId)) {
    case protocol::UdpDatagramKind::Rejected:
    case protocol::UdpDatagramKind::OtherLinkRange:
        return;
    case protocol::UdpDatagramKind::Business: {
        if (m_connectionState != SessionConnected) {
            return;
        }
        if (!_decryptMsg(message)) {
            CN_INFO(QStringLiteral("_decryptMsg error"));
            return;
        }
        _removeBizPkg(message.msgId());
        _refreshServerRspTime();
        emit dataRecieved(message);
        return;
    }
    case protocol::UdpDatagramKind::Link:
        break;
    }
    protocol::UdpServerLink link;
    if (protocol::readServerLinkDown(message, link) != protocol::UdpLinkReadResult::Ok) {
        return;
    }
    if (m_connectionState != SessionConnected && link.type != protocol::LinkInitSessionRsp) {
        return;
    }
    switch (link.type) {
    case protocol::LinkInitSessionRsp:
        _handleInitSessionRsp(message, link);
        break;
    case protocol::LinkUpDetectRsp:
        _handleUpDetectRsp(message, link);
        break;
    case protocol::LinkDownOfflineDetect:
    case protocol::LinkDownDataDetect:
    case protocol::LinkDownAliveDetect:
        _handleDownDetect(message, link);
        break;
    case protocol::LinkDownCloseSession:
        _handleDownCloseSession(message);
        break;
    default:
        break;
    }
}

bool KUdpConnection::_decryptMsg(KUdpMessage& message)
{
    if (!m_encryptEnabled || message.body().isEmpty()) {
        return true;
    }
    QByteArray plain;
    const int code = KEncrypt::KCloudChannelEncrypt::instance().decrypt(message.body(), plain);
    if (code != 0) {
        CN_DEBUG(QStringLiteral("encrypt failed, errorCode:%1").arg(code));
        plain.clear();
    }
    message.setBody(plain);
    EncryptErrorInfo info(code != 0 ? EncryptErrorInfo::DecryptFailed : EncryptErrorInfo::Success,
                          int(message.msgType()), code);
    emit sigDataReport(info);
    return code == 0;
}

void KUdpConnection::_removeBizPkg(quint64 msgId)
{
    m_bizPkgs.erase(msgId);
}

// --- close and restart --------------------------------------------------------------

bool KUdpConnection::_sendUpCloseReq()
{
    if (m_connectionState != SessionConnected) {
        CN_DEBUG(QStringLiteral("session is closed"));
        return false;
    }
    CN_INFO(QStringLiteral("send ClientCloseReq"));
    const quint64 msgId = protocol::nextMsgId();
    QString error;
    if (!_sendLinkPacket(msgId, protocol::LinkCloseReq, error)) {
        return false;
    }
    collector()->sendClientCloseReq(qint64(msgId), m_closeReason);
    return true;
}

void KUdpConnection::_clearSession(bool final)
{
    CN_INFO(QStringLiteral("server is close ") % CN_ITEM(final));
    if (m_connectionState == SessionConnected) {
        collector()->sessionDuration(nowMs());
    }
    m_upDetectCount = 0;
    m_initTryCount = 0;
    m_lastServerRspTime = 0;
    m_sessionId = 0;
    m_lastInitMsgId = -1;
    m_waitingUpDetectRsp = false;
    m_keepAliveTimer.stop();
    m_initSessionTimer.stop();
    if (final) {
        m_sessionFailTimer.stop();
    }
    // Taken out of the store first: a receiver of sigError may send again.
    std::map<quint64, std::shared_ptr<BizPkg>> pkgs;
    pkgs.swap(m_bizPkgs);
    for (auto& entry : pkgs) {
        entry.second->timer->stop();
    }
    if (!final) {
        // Until the state changes, what a receiver sends is refused.
        const QPointer<KUdpConnection> self(this);
        m_clearingSession = true;
        for (const auto& entry : pkgs) {
            emit sigError(Unconnected, entry.first, entry.second->msgType);
            if (!self) {
                return;
            }
        }
        m_clearingSession = false;
    }
}

void KUdpConnection::_clearAndRestartSession()
{
    CN_INFO(QStringLiteral("close and restart session"));
    const ConnectionState previous = m_connectionState;
    _clearSession(false);
    if (!m_hostHandler->isValid()) {
        _setNoValidHost();
        return;
    }
    if (previous == SessionConnected) {
        m_connectionState = SessionLost;
        emit sigConnectResult(SessionLost, false, ResultSessionLost);
        if (m_connectionState != SessionLost) {
            // The receiver closed the connection or started a session.
            return;
        }
    } else {
        m_connectionState = SessionConnecting;
    }
    _armRestart();
}

void KUdpConnection::_armRestart()
{
    saturatingIncrement(m_restartCount);
    const int restartInterval = _getSessionFailWaitInterval();
    CN_INFO(CN_ITEM(restartInterval));
    m_sessionFailTimer.start(restartInterval);
}

int KUdpConnection::_getSessionFailWaitInterval()
{
    const int interval = KUdpRestartPolicy::sessionRestartWait(m_restartStrategy, m_restartFactor,
                                                               m_restartCount, maxRestartWaitMs());
    if (m_restartStrategy == 1 || m_restartStrategy == 2) {
        CN_INFO(CN_ITEM(interval));
    }
    return interval;
}

void KUdpConnection::onSessionFailTimeout()
{
    // After a failed start the state stays SessionConnecting with no init
    // request under way: the next start is made here as after a lost session.
    if (m_connectionState == SessionConnected ||
        (m_connectionState == SessionConnecting && m_initSessionTimer.isActive())) {
        return;
    }
    CN_INFO(QStringLiteral("m_sessionFailTimer.interval()=") %
            QString::number(m_sessionFailTimer.interval()));
    m_hostHandler->nextHost();
    if (!m_hostHandler->isValid()) {
        _setNoValidHost();
        return;
    }
    // A socket that could not be bound is bound now (or the timer runs
    // again).
    if (!m_socket && !_initSocket()) {
        return;
    }
    m_startReason = QStringLiteral("restartTimer");
    _startSession();
}

void KUdpConnection::_resetRestart()
{
    m_restartCount = 0;
    m_restartStrategy = DefaultRestartStrategy;
    m_restartFactor = DefaultRestartFactorMs;
}

void KUdpConnection::_setNoValidHost()
{
    m_connectionState = NoValidHost;
    // The host list is looked at again after a restart wait, as after a lost
    // session.
    _armRestart();
    emit sigConnectResult(NoValidHost, false, ResultNoValidHost);
}

// --- network return ----------------------------------------------------------------

void KUdpConnection::restartWaitFromFirstStep()
{
    const bool initPending =
        m_connectionState == SessionConnecting && m_initSessionTimer.isActive();
    CN_INFO(CN_ITEM(m_sessionFailTimer.isActive()) % QStringLiteral(", ") % CN_ITEM(initPending) %
            QStringLiteral(", ") % CN_ITEM(m_restartCount));
    if (!m_sessionFailTimer.isActive() && !initPending) {
        return;
    }
    if (initPending) {
        // The request went out on the link that was down; a late answer is
        // still taken in this state.
        m_initSessionTimer.stop();
        m_initTryCount = 0;
    }
    m_restartCount = 0;
    _armRestart();
}

} // namespace cloud_notify
