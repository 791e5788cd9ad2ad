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
#include "udp/kudpreliablesender.h"
#include "udp/kudprestartpolicy.h"
#include "udp/kudpuponlinedetecthandler.h"
#include "udp/udplimits.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <limits>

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

void KUdpConnection::registerMetaTypes()
{
    qRegisterMetaType<ConnectionState>("KUdpConnection::ConnectionState");
    qRegisterMetaType<ErrorType>("KUdpConnection::ErrorType");
    qRegisterMetaType<KUdpMessage>();
}

KUdpConnection::KUdpConnection(protocol::FrameFormat format, QObject* parent)
    : QObject(parent), m_format(format),
      m_hostHandler(std::make_unique<KUdpConnectionHostHandler>()), m_keepAliveTimer(this),
      m_initSessionTimer(this), m_sessionFailTimer(this)
{
    registerMetaTypes();
    m_sender = new KUdpReliableSender(
        [this] { return m_connectionState == SessionConnected; },
        [this](const QByteArray& datagram, QString& error) { return _sendData(datagram, error); },
        this);
    connect(m_sender, &KUdpReliableSender::gaveUp, this,
            [this](quint64 msgId, quint32 msgType, KUdpReliableSender::GiveUpReason reason) {
                emit sigError(reason == KUdpReliableSender::TriesExhausted ? TimesLimit
                                                                           : Unconnected,
                              msgId, msgType);
            });
    CN_DEBUG(CN_ITEM(m_initSessionPkgInterval) % QStringLiteral(", ") %
             CN_ITEM(m_initSessionPkgMaxTryNum) % QStringLiteral(", m_bizPkgInterval=") %
             logValue(m_sender->intervalMs()) % QStringLiteral(", m_bizPkgMaxTryTimes=") %
             logValue(m_sender->maxTryTimes()) % QStringLiteral(", m_bizPkgMaxCache=") %
             logValue(m_sender->maxCache()));
    m_keepAliveTimer.setSingleShot(true);
    m_initSessionTimer.setSingleShot(true);
    m_sessionFailTimer.setSingleShot(true);
    connect(&m_sessionFailTimer, SIGNAL(timeout()), this, SLOT(onSessionFailTimeout()));
    connect(&m_initSessionTimer, SIGNAL(timeout()), this, SLOT(onInitSessionTimeout()));
    connect(&m_keepAliveTimer, &QTimer::timeout, this, &KUdpConnection::_onKeepAliveTimer);
    m_clock.start();
    m_pump = new KUdpDatagramPump(
        *m_hostHandler,
        [this] {
            return m_connectionState == SessionConnecting || m_connectionState == SessionConnected;
        },
        this);
    connect(m_pump, &KUdpDatagramPump::datagramReceived, this, &KUdpConnection::_handleDatagram);
    connect(m_pump, &KUdpDatagramPump::ackWriteFailed, this,
            [this](quint64 msgId, quint32 msgType) { emit sigError(SendFailed, msgId, msgType); });
    m_onlineDetect = new KUdpUpOnlineDetectHandler(this);
    connect(m_onlineDetect, SIGNAL(finished()), this, SLOT(onOnlineDetectFinished()));
}

KUdpConnection::~KUdpConnection()
{
    CN_DEBUG(QStringLiteral("entrance"));
    m_closeReason = QStringLiteral("processQuit");
    _sendUpCloseReq();
    _clearSession(true);
    m_pump->close();
    delete m_onlineDetect;
    m_onlineDetect = nullptr;
    m_sender->takeAll();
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
    if (!m_pump->isOpen() && !_initSocket()) {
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
    m_pump->close();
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

int KUdpConnection::pendingBizPkgCount() const
{
    return m_sender->pendingCount();
}

bool KUdpConnection::hasPendingRoom() const
{
    return m_sender->hasRoom();
}

bool KUdpConnection::isPending(quint64 msgId) const
{
    return m_sender->isPending(msgId);
}

quint16 KUdpConnection::localPort() const
{
    return m_pump->localPort();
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
        if (m_pump->inBatch() && msgType == protocol::MSGTYPE_SYS_ACK) {
            bool failed = false;
            if (m_pump->queueAck(msgId, msgType, datagram, error, failed)) {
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
    if (!m_sender->add(msgId, msgType, datagram)) {
        emit sigError(CacheLimit, msgId, msgType);
        error = QStringLiteral("cacheLimit");
        return false;
    }
    CN_INFO(QStringLiteral("send clientDataReq ") % CN_ITEM(msgId) % QStringLiteral(", ") %
            CN_ITEM(msgType));
    return _sendData(datagram, error);
}

// --- socket -------------------------------------------------------------------------

bool KUdpConnection::_initSocket()
{
    if (m_pump->isOpen()) {
        return true;
    }
    QString error;
    if (!m_pump->open(error)) {
        m_connectionState = Closed;
        collector()->initSocketFail();
        // Tried again after a restart wait, as after a lost session.
        _armRestart();
        emit sigConnectResult(Closed, false, ResultBindFailed);
        return false;
    }
    m_connectionState = SocketBound;
    return true;
}

bool KUdpConnection::_sendData(const QByteArray& datagram, QString& error)
{
    return m_pump->write(datagram, error);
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
        m_sender->acknowledge(message.msgId());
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
    const std::vector<std::pair<quint64, quint32>> pkgs = m_sender->takeAll();
    if (!final) {
        // Until the state changes, what a receiver sends is refused.
        const QPointer<KUdpConnection> self(this);
        m_clearingSession = true;
        for (const auto& entry : pkgs) {
            emit sigError(Unconnected, entry.first, entry.second);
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
    if (!m_pump->isOpen() && !_initSocket()) {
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

} // namespace cloud_notify
