// SPDX-License-Identifier: Apache-2.0
#include "tcp/kcloudnotify.h"

#include "common/config.h"
#include "common/log.h"
#include "common/qtcompat.h"
#include "discovery/connectionhost.h"
#include "discovery/kloginservice.h"
#include "protocol/messagetypes.h"
#include "protocol/payloadcodec.h"
#include "report/infocollector.h"
#include "tcp/kconnection.h"

#include <QDateTime>
#include <QTime>

#include <algorithm>
#include <limits>

namespace cloud_notify {

using protocol::ErrorInfo;
using protocol::Message;
using protocol::MessageItem;

namespace {

// The text up to its first zero character, as the server reads the C string.
QString untilZero(const QString& text)
{
    // A text without a zero character is returned whole; one that starts with it becomes empty.
    const int zero = text.indexOf(QChar(0));
    return zero < 0 ? text : text.left(zero);
}

// Used on the authentication answer, so that zero bytes after "OK" do not spoil the comparison.
QByteArray untilZero(const QByteArray& bytes)
{
    const int zero = bytes.indexOf('\0');
    return zero < 0 ? bytes : bytes.left(zero);
}

// QTimer takes an int, so the 64-bit product is brought into the range from 1 to the largest int.
// Zero or less becomes 1, and 3000000 seconds, or 3000000000 ms, become 2147483647.
int clampedMs(qint64 ms)
{
    return int(std::clamp<qint64>(ms, 1, std::numeric_limits<int>::max()));
}

} // namespace

KCloudNotify::KCloudNotify(const ChannelSettings& settings)
    : KCloudNotifyBase(settings, nullptr), m_receiveBuffer(settings.frameFormat), m_authTimer(this)
{
    CN_DEBUG(QStringLiteral("entrance."));

    m_authTimer.setSingleShot(true);
    m_authTimer.setInterval(AuthTimeoutMs);
    connect(&m_authTimer, &QTimer::timeout, this, &KCloudNotify::onAuthTimeout);

    m_receiveBuffer.setFrameHandler(
        [this](Message& frame, int frameNumber) { _dispatchFrame(frame, frameNumber); });
    // The channel reads a frame's body and keeps copies of what it needs: the
    // body need not be a copy of the read.
    m_receiveBuffer.setBodiesBorrowed(true);
    const auto report = [this](const ErrorInfo& error) {
        InfoCollector::instance()->sendErrorInfo(error, m_loginInfo.userId, m_loginInfo.userType,
                                                 _linkType());
    };
    m_receiveBuffer.setSplitFrameHandler(report);
    m_receiveBuffer.setMultipleFramesHandler(report);
    m_receiveBuffer.setSplitTooOftenHandler(
        [this](const ErrorInfo& error) { emit sigError(error); });
    m_receiveBuffer.setOutOfStepHandler(
        [this](const ErrorInfo& error, quint32 msgType, quint64 msgId) {
            _onOutOfStep(error, msgType, msgId);
        });

    if (settings.tcp.useLoginService) {
        m_loginService = std::make_unique<KLoginService>(nullptr, true,
                                                         protocol::isSecure(settings.frameFormat));
        connect(m_loginService.get(), &KLoginService::finished, this,
                &KCloudNotify::onLoginServiceFinished);
        connect(m_loginService.get(), &KLoginService::answerUnusable, this,
                [this](int fault) { emit sigError(ErrorInfo(protocol::ErrorLoginAnswer, fault)); });
        connect(m_loginService.get(), &KLoginService::reportDcData, this,
                &KCloudNotifyBase::sigReportDcData, Qt::QueuedConnection);
    }
}

KCloudNotify::~KCloudNotify()
{
    CN_DEBUG(QStringLiteral("entrance."));
    // The qualified name fixes the call to this class, which is also where a virtual call from
    // this destructor would end.
    KCloudNotify::uninit();
}

void KCloudNotify::init(const LoginInfo& info)
{
    CN_DEBUG(CN_ITEM(m_initFlag));
    if (m_initFlag) {
        return;
    }
    m_loginInfo = info;
    if (!m_connection) {
        if (m_loginService) {
            m_loginService->setUserType(m_loginInfo.userType);
            m_loginService->setSid(m_loginInfo.sid);
            m_loginService->setSids(m_loginInfo.sids);
            m_loginService->setRelateOtherCompany(m_loginInfo.relateOtherCompany);
            m_loginService->request();
        } else {
            QString host;
            quint16 port = 80;
            _getServer(host, port);
            if (host.isEmpty()) {
                emit sigError(ErrorInfo(protocol::ErrorNoServer, 0));
                return;
            }
            m_initFlag = true;
            _createConnection(host, port);
        }
    }
    if (m_connection) {
        m_connection->connectToServer();
    }

    // init() may run inside the heartbeat's own tick (a heartbeat sent without
    // a connection), so the old timer is only scheduled for deletion.
    if (m_heartbeatTimer) {
        m_heartbeatTimer->stop();
        m_heartbeatTimer->deleteLater();
        m_heartbeatTimer = nullptr;
    }
    if (settings().heartbeatSwitch != 0) {
        CN_DEBUG(QStringLiteral("[vevavivodova]heartbeat start"));
        m_heartbeatInterval = clampedMs(qint64(settings().heartbeatCheckElapseSeconds) * 1000);
        m_nMaxTryHeartbeat = unsigned(settings().heartbeatMaxCheckCount);
        m_heartbeatTimer = new QTimer(this);
        m_heartbeatTimer->setSingleShot(false);
        m_heartbeatTimer->setInterval(m_heartbeatInterval);
        connect(m_heartbeatTimer, &QTimer::timeout, this, &KCloudNotify::onSendHeartbeat);
    }
    m_authTimer.setSingleShot(true);
    m_authTimer.setInterval(AuthTimeoutMs);
    _announceNotConnected();
}

void KCloudNotify::uninit()
{
    CN_INFO(QStringLiteral("entrance."));
    m_initFlag = false;
    // The connection is forgotten at once, so that a following init() builds
    // a new one instead of starting the one that is about to go.
    _dropConnection(m_connection);
    if (m_heartbeatTimer) {
        m_heartbeatTimer->stop();
    }
}

// False means that the message was not sent by this call; a business message may still go out
// later from the cache. System frames pass in any status, or the authentication frame itself could
// never leave. needAck matters for the cache alone.
bool KCloudNotify::sendData(quint32 msgType, quint64 msgId, const QByteArray& data, bool needAck)
{
    if (m_connectionStatus != protocol::StatusAuthenticated && _isBusinessType(msgType)) {
        _cacheUntilAuthenticated(msgType, msgId, data, needAck);
        _checkConnection();
        return false;
    }
    Message frame(frameFormat(), msgType, msgId, data);
    return _sendMessage(frame);
}

// The second function lets _flushCache() ask whether the channel is still authenticated, because a
// failed send can drop the connection in the middle of the flush.
void KCloudNotify::sendCacheBufferList()
{
    CN_DEBUG(CN_ITEM(m_connectionStatus));
    if (m_connectionStatus != protocol::StatusAuthenticated) {
        return;
    }
    _flushCache(
        [this](const CachedPacket& packet) {
            // Packets are cached unencrypted and go through _sendMessage() now, so they are
            // encrypted with the parameters of the current session and not those in force when
            // they were cached.
            Message frame(frameFormat(), packet.msgType, packet.msgId, packet.body);
            return _sendMessage(frame);
        },
        [this] { return m_connectionStatus == protocol::StatusAuthenticated; });
}

QString KCloudNotify::_linkType() const
{
    return protocol::linkTypeName(protocol::ChannelTcp);
}

// Takes the full reset and not _reconnect(), which can keep the connection and the login answer
// that the failed encryption worked with.
void KCloudNotify::_restartAfterEncryptFailure()
{
    _resetConnection();
}

void KCloudNotify::onDataRecieved(const QByteArray& data)
{
    // The records of this read describe the connection as the read found it;
    // without sampling there are no records, so nothing is noted.
    m_inRead = InfoCollector::instance()->isSampling();
    if (m_inRead) {
        m_readSnapshot = _snapshot();
    }
    // Any received data proves that the peer is alive, not just a heartbeat answer. The count
    // starts over, and the next heartbeat is due a full interval after the last read.
    m_nTryHeartbeatCount = 0;
    if (m_heartbeatTimer) {
        CN_DEBUG(QStringLiteral("[vevavivodova]heartbeat datarecv start"));
        m_heartbeatTimer->start(m_heartbeatInterval);
    }
    // A receiver of a pushed message may destroy the channel.
    const QPointer<KCloudNotify> self(this);
    m_receiveBuffer.receive(data);
    if (self) {
        m_inRead = false;
    }
}

void KCloudNotify::onConnectResult(bool success, int code)
{
    CN_DEBUG(QStringLiteral("succ=") % logValue(success) % QStringLiteral(", err=") %
             logValue(code));
    m_receiveBuffer.clear();
    m_outOfStepCount = 0;
    if (success) {
        if (m_connection) {
            _setDeliveredServer(m_connection->host() % QLatin1Char(':') %
                                QString::number(m_connection->port()));
        }
        _sendEvent(QStringLiteral("connSucc"));
        if (m_loginService && !m_loginService->isValid()) {
            _resetConnection();
        } else {
            _sendAuth();
        }
        m_nTryHeartbeatCount = 0;
        if (m_heartbeatTimer) {
            CN_INFO(QStringLiteral("[vevavivodova]heartbeat connect start"));
            m_heartbeatTimer->start(m_heartbeatInterval);
        }
        return;
    }
    _sendEvent(_failureEventName(m_connectionStatus), code);
    emit sigConnectError(code);
    _reconnect(code);
    m_connectionReport.recordConnectResult(false, KConnectionReport::ErrorConnection, code);
}

void KCloudNotify::onBeginConnect()
{
    CN_INFO(QStringLiteral("entrance."));
    // Sent before the status changes, so the record shows the status from which the attempt
    // started.
    _sendEvent(QStringLiteral("conn"));
    _setStatus(protocol::StatusConnecting);
    m_lastConnectTime = QDateTime::currentMSecsSinceEpoch();
}

// Counts the ticks since data last came in. With a limit of 3, the first three ticks send a
// heartbeat, and the fourth reports the failure, closes the connection and reconnects.
void KCloudNotify::onSendHeartbeat()
{
    CN_DEBUG(CN_ITEM(m_nMaxTryHeartbeat) % QStringLiteral(", ") % CN_ITEM(m_nTryHeartbeatCount));
    ++m_nTryHeartbeatCount;
    if (m_nTryHeartbeatCount <= m_nMaxTryHeartbeat) {
        CN_DEBUG(QStringLiteral("[vevavivodova]send heartbeat"));
        // A heartbeat is not a business type, so it is neither cached nor encrypted and goes out
        // before authentication too.
        sendData(protocol::MSGTYPE_SYS_HEARTBEAT, 0, QByteArray(), false);
        return;
    }
    CN_INFO(QStringLiteral("[vevavivodova]heartbeat fail"));
    InfoCollector::instance()->sendErrorInfo(ErrorInfo(protocol::ErrorHeartbeatFailed, 0),
                                             m_loginInfo.userId, m_loginInfo.userType, _linkType());
    if (m_connection) {
        m_connection->close();
    }
    _reconnect(0);
    m_nTryHeartbeatCount = 0;
    // The pointer is tested again and the timer stays quiet until the next successful connect
    // starts it.
    if (m_heartbeatTimer) {
        m_heartbeatTimer->stop();
    }
}

void KCloudNotify::onAuthTimeout()
{
    CN_INFO(QStringLiteral("entrance"));
    // Keeps an expiry from tearing down a session that has authenticated after all.
    if (m_connectionStatus != protocol::StatusAuthenticated) {
        m_connectionReport.recordConnectResult(false, KConnectionReport::ErrorAuth,
                                               KConnectionReport::AuthTimeout);
        _reconnect(0);
    }
}

// Ends in one of three ways: an error is passed on, an existing connection gets the new servers,
// or the first connection is created and started.
void KCloudNotify::onLoginServiceFinished(bool ok, int code)
{
    CN_INFO(CN_ITEM(ok) % QStringLiteral(", ") % CN_ITEM(code));
    if (!ok) {
        emit sigError(ErrorInfo(protocol::ErrorLoginService, code));
        return;
    }
    if (!m_loginService) {
        return;
    }
    ConnectionHost host;
    if (m_connection) {
        // A newer answer while the connection exists (a request forced by
        // cached data, say): the connection walks its servers from now on,
        // and the next authentication takes its token and cipher parameters.
        // The running session keeps the parameters it authenticated with.
        if (m_loginService->getHost(host)) {
            m_connection->setHostHandler(host);
            m_renewCipherOnAuth = true;
        }
        return;
    }
    if (!m_loginService->getHost(host)) {
        emit sigError(ErrorInfo(protocol::ErrorNoServer, 0));
        return;
    }
    // Created without an address, because setHostHandler() below supplies the servers. That is why
    // connectToServer() comes after it.
    _createConnection(QString(), 0);
    // The parameters are adopted on the next line, so the coming authentication has nothing to
    // renew.
    m_renewCipherOnAuth = false;
    if (!_adoptCipherParameters(host)) {
        CN_INFO(QStringLiteral("initCloudChannelEncrypt failed."));
        emit sigError(ErrorInfo(protocol::ErrorCipherInit, code));
        return;
    }
    if (m_connection) {
        m_connection->setHostHandler(host);
        m_connection->connectToServer();
    }
}

// Business types are defined by exclusion: anything but authentication, the two acknowledgement
// types and the heartbeat. A new system type must be added here, or it would be held back until
// authentication and encrypted.
bool KCloudNotify::_isBusinessType(quint32 msgType) const
{
    return msgType != protocol::authMessageType(frameFormat()) &&
           msgType != protocol::MSGTYPE_SYS_ACK && msgType != protocol::MSGTYPE_SYS_ACKONLY &&
           msgType != protocol::MSGTYPE_SYS_HEARTBEAT;
}

void KCloudNotify::_getServer(QString& host, quint16& port)
{
    if (m_serverList.isEmpty()) {
        const QString servers = settings().tcpServerList;
        const QStringList entries = servers.split(QLatin1Char('|'), Qt::SkipEmptyParts);
        for (const QString& entry : entries) {
            const QStringList parts = entry.split(QLatin1Char(':'), Qt::SkipEmptyParts);
            if (parts.isEmpty()) {
                continue;
            }
            quint16 entryPort = 80;
            if (parts.size() > 1) {
                bool ok = false;
                entryPort = parts.at(1).toUShort(&ok);
                if (!ok) {
                    entryPort = 0;
                }
            }
            m_serverList.append(qMakePair(parts.at(0), entryPort));
        }
    }
    if (m_serverList.isEmpty()) {
        host = defaultPushHost();
        port = defaultPushPort();
    } else if (m_serverList.size() == 1) {
        host = m_serverList.first().first;
        port = m_serverList.first().second;
    } else {
        if (!m_randomSeeded) {
            const QTime now = QTime::currentTime();
            m_serverRandom.seed(std::mt19937::result_type(now.second() * 1000 + now.msec()));
            m_randomSeeded = true;
        }
        const auto& server = m_serverList.at(int(m_serverRandom() % unsigned(m_serverList.size())));
        host = server.first;
        port = server.second;
    }
    CN_INFO(CN_ITEM(host) % QStringLiteral(", ") % CN_ITEM(port));
}

void KCloudNotify::_createConnection(const QString& host, quint16 port)
{
    m_connection = new KConnection(host, port, settings().tcp, this);
    connect(m_connection, &KConnection::dataRecieved, this, &KCloudNotify::onDataRecieved);
    connect(m_connection, &KConnection::sigConnectResult, this, &KCloudNotify::onConnectResult);
    connect(m_connection, &KConnection::sigBeginConnect, this, &KCloudNotify::onBeginConnect);
}

// The status drops first, so business messages sent by a receiver of sigStatusChanged are held
// back. The code is used for the log only.
void KCloudNotify::_reconnect(int code)
{
    CN_DEBUG(CN_ITEM(code));
    _setStatus(protocol::StatusNotConnected);
    if (m_loginService && !m_loginService->isValid()) {
        CN_INFO(QStringLiteral("entrance if"));
        _resetConnection();
    } else if (m_connection) {
        CN_INFO(QStringLiteral("entrance else if"));
        m_connection->reconnect();
    }
}

void KCloudNotify::_resetConnection()
{
    CN_INFO(QStringLiteral("entrance."));
    _dropConnection(m_connection);
    // Without a connection the channel is not connected: data sent now is
    // cached (or refused) rather than handed to a connection that is gone.
    _setStatus(protocol::StatusNotConnected);
    m_authTimer.stop();
    if (m_loginService) {
        m_loginService->refresh();
    }
}

void KCloudNotify::_onStatusEntered(protocol::ChannelStatus status)
{
    if (status == protocol::StatusAuthenticating) {
        m_authTimer.start();
    } else {
        // The answer wait belongs to one authentication: once the channel has
        // left status 4 a late expiry must not fail a later attempt.
        m_authTimer.stop();
    }
    if (status == protocol::StatusAuthenticated) {
        if (m_connection) {
            m_connection->resetRetryInterval();
        }
        sendCacheBufferList();
    }
}

void KCloudNotify::_sendAuth()
{
    if (m_connectionStatus == protocol::StatusAuthenticated) {
        return;
    }
    if (m_renewCipherOnAuth && m_loginService) {
        // A newer login answer came in while the last session ran.
        m_renewCipherOnAuth = false;
        ConnectionHost host;
        // If the service has no host to offer, the present parameters stay in use; only a failed
        // adoption ends the attempt.
        if (m_loginService->getHost(host) && !_adoptCipherParameters(host)) {
            CN_INFO(QStringLiteral("initCloudChannelEncrypt failed."));
            emit sigError(ErrorInfo(protocol::ErrorCipherInit, 0));
            _resetConnection();
            return;
        }
    }
    protocol::AuthFields auth;
    // Secure formats identify the user by the login service's token, the others by the session id.
    if (protocol::isSecure(frameFormat())) {
        if (m_loginService) {
            auth.authToken = untilZero(m_loginService->token());
        }
    } else {
        auth.sid = untilZero(m_loginInfo.sid);
    }
    auth.deviceid = untilZero(m_loginInfo.deviceId);
    auth.appid =
        m_loginInfo.appId.isEmpty() ? QStringLiteral("lum-office") : untilZero(m_loginInfo.appId);
    auth.clientType = QStringLiteral("pc");
    auth.clientVersion = untilZero(m_loginInfo.clientVersion);
    auth.clientChannel = untilZero(m_loginInfo.clientChannel);
    auth.accountDeviceId = untilZero(m_loginInfo.accountDeviceId);
    auth.accountDeviceName = untilZero(m_loginInfo.accountDeviceName);
    auth.roamingDeviceId = untilZero(m_loginInfo.roamingDeviceId);

    // Starts the answer timer. The message id is stored before the frame is sent, because
    // _dispatchFrame() recognises the answer by it.
    _setStatus(protocol::StatusAuthenticating);
    m_authMsgId = protocol::nextMsgId();
    CN_INFO(CN_ITEM(m_authMsgId));
    // Checked again because a receiver of the status signal may have closed the connection. If
    // nothing is sent, the answer timer runs out and onAuthTimeout() reconnects.
    if (m_connection && m_connection->isConnected()) {
        sendData(protocol::authMessageType(frameFormat()), m_authMsgId,
                 protocol::serializeAuth(auth), false);
    }
}

void KCloudNotify::_onAuthAnswer(const Message& frame)
{
    QString text = QString::fromUtf8(untilZero(frame.m_body));
    if (protocol::isSecure(frameFormat())) {
        MessageItem answer;
        if (protocol::parseEventPayload(frame.m_body, answer)) {
            text = QString::fromUtf8(untilZero(answer.data));
            m_channelName = utf8Text(answer.header.value(QByteArrayLiteral("channel_name")));
        }
    }
    CN_INFO(CN_ITEM(text) % QStringLiteral(", ") % CN_ITEM(m_channelName));
    if (text == QLatin1String("OK")) {
        _sendEvent(QStringLiteral("authSucc"), 0, frame.m_header.m_type,
                   QString::number(frame.m_header.m_msgId));
        _setStatus(protocol::StatusAuthenticated);
        m_connectionReport.recordConnectResult(true, 0, 0);
    } else {
        m_connectionReport.recordConnectResult(false, KConnectionReport::ErrorAuth,
                                               KConnectionReport::AuthRejected);
        // A receiver may destroy the channel.
        const QPointer<KCloudNotify> self(this);
        emit sigError(ErrorInfo(protocol::ErrorAuthRefused, 0,
                                QString::number(frame.m_header.m_msgId),
                                int(protocol::authMessageType(frameFormat()))));
        if (!self) {
            return;
        }
        _reconnect(0);
    }
}

void KCloudNotify::_dispatchFrame(Message& frame, int frameNumber)
{
    const quint32 type = frame.m_header.m_type;
    const quint64 msgId = frame.m_header.m_msgId;
    // The stream is in step again.
    m_outOfStepCount = 0;
    if (type == protocol::MSGTYPE_SYS_ACK && msgId == m_authMsgId) {
        _onAuthAnswer(frame);
        return;
    }
    if (type == protocol::MSGTYPE_SYS_HEARTBEAT_RSP) {
        return;
    }
    InfoCollector* const collector = InfoCollector::instance();
    // The id's text only for a record that is sent.
    if (collector->isSampling()) {
        _sendEvent(QStringLiteral("msgPush"), 0, type, QString::number(msgId));
    }
    if (type != protocol::MSGTYPE_SYS_ACK) {
        _sendAck(msgId);
        if (collector->ackHasEffect()) {
            collector->sendAck(msgId, type, m_loginInfo.userId, m_loginInfo.userType, frameNumber,
                               _linkType());
        }
    }
    if (type != protocol::MSGTYPE_SYS_ACKONLY && !_emitMessage(frame)) {
        CN_DEBUG(QStringLiteral("emit fail:msg.m_header.m_msgId=") % QString::number(msgId));
    }
}

bool KCloudNotify::_emitMessage(Message& frame)
{
    const quint32 type = frame.m_header.m_type;
    const quint64 msgId = frame.m_header.m_msgId;
    if (isEncryptChannel() && !frame.m_body.isEmpty()) {
        QByteArray plain;
        if (_decryptBody(type, frame.m_body, plain) != KEncrypt::CipherError::None) {
            emit sigError(ErrorInfo(protocol::ErrorDecrypt, 0));
            return false;
        }
        frame.m_body = plain;
        frame.m_header.m_bodyLen = quint32(plain.size());
    }
    // A push the host had already (the server did not hear the
    // acknowledgement, or sent it again on a new connection) was
    // acknowledged again; it is counted and not delivered.
    if (type != protocol::MSGTYPE_SYS_ACK && _isRepeatedPush(msgId, frame.m_body)) {
        _sendEvent(QStringLiteral("msgRepeat"), 0, type, QString::number(msgId));
        return true;
    }
    MessageItem item;
    if (!protocol::parseEventPayload(frame.m_body, item)) {
        CN_DEBUG(QStringLiteral("parse body fail."));
        emit sigError(ErrorInfo(protocol::ErrorBadPayload, 0));
        return false;
    }
    item.msgId = msgId;
    // The channel's signal, then the manager's routing.
    _deliverMessage(msgId, type, item);
    return true;
}

bool KCloudNotify::_sendMessage(Message& frame)
{
    if (!m_connection) {
        init(m_loginInfo);
        if (!m_connection) {
            return false;
        }
    }
    const quint32 type = frame.m_header.m_type;
    if (isEncryptChannel() && !frame.m_body.isEmpty() && _isBusinessType(type)) {
        QByteArray encrypted;
        if (_encryptBody(type, frame.m_body, encrypted) != KEncrypt::CipherError::None) {
            return false;
        }
        frame.m_body = encrypted;
        frame.m_header.m_bodyLen = quint32(encrypted.size());
    }
    // The result handler may have given up the connection.
    if (!m_connection) {
        return false;
    }
    QByteArray bytes;
    frame.serialize(bytes);
    return m_connection->send(bytes);
}

bool KCloudNotify::_sendAck(quint64 msgId)
{
    // What sendData(MSGTYPE_SYS_ACK, msgId, empty, false) sends, without a
    // Message: a system frame, never cached or encrypted.
    if (!m_connection) {
        init(m_loginInfo);
        if (!m_connection) {
            return false;
        }
    }
    // The frame's room is reused: a connection that writes the frame at once
    // keeps no share of it, so the next acknowledgement allocates nothing.
    if (m_ackFrame.capacity() < AckFrameRoom) {
        m_ackFrame.reserve(AckFrameRoom);
    }
    m_ackFrame.resize(0);
    Message::serializeEmpty(frameFormat(), protocol::MSGTYPE_SYS_ACK, msgId, m_ackFrame);
    return m_connection->send(m_ackFrame);
}

void KCloudNotify::_checkConnection()
{
    CN_INFO(QStringLiteral("entrance"));
    if (m_loginService) {
        m_loginService->requestRightNow();
        return;
    }
    if (!m_connection || m_connection->isConnected()) {
        return;
    }
    if (_reconnectSpacingPassed(settings().tcpReconnectExpiredIntervalSeconds)) {
        m_connection->reconnectRightNow();
    }
}

void KCloudNotify::_onOutOfStep(const ErrorInfo& error, quint32 msgType, quint64 msgId)
{
    // One bad frame costs the rest of its read and the stream goes on. Bad
    // headers in a row, with no valid frame between them, are one burst: it
    // is reported once, at its start, and once it reaches the limit the
    // connection is given up like one whose heartbeats go unanswered.
    ++m_outOfStepCount;
    if (m_outOfStepCount == 1) {
        _sendEvent(QStringLiteral("unknown"), 0, msgType, QString::number(msgId));
        // A receiver of the error may destroy the channel.
        const QPointer<KCloudNotify> self(this);
        emit sigError(error);
        if (!self) {
            return;
        }
    }
    const int limit = settings().tcp.maxOutOfStepErrors;
    if (m_outOfStepCount < limit) {
        return;
    }
    CN_INFO(QStringLiteral("stream out of step, connection given up, ") % CN_ITEM(limit));
    m_outOfStepCount = 0;
    m_receiveBuffer.clear();
    if (m_connection) {
        m_connection->close();
    }
    _reconnect(error.code);
}

// Without a connection the snapshot keeps its default values.
KCloudNotify::ConnectionSnapshot KCloudNotify::_snapshot() const
{
    ConnectionSnapshot snapshot;
    if (m_connection) {
        snapshot.socketState = m_connection->socketState();
        snapshot.host = m_connection->host();
        snapshot.reconnectLeft = m_connection->reconnectLeft();
    }
    return snapshot;
}

// Returns before a snapshot is taken when sampling is off, so unsampled events cost little.
void KCloudNotify::_sendEvent(const QString& event, int code, quint32 msgType, const QString& text)
{
    InfoCollector* collector = InfoCollector::instance();
    if (!collector->isSampling()) {
        return;
    }
    // During a read, the state noted at its start is used, because a handler may since have closed
    // or dropped the connection.
    const ConnectionSnapshot snapshot = m_inRead ? m_readSnapshot : _snapshot();
    collector->sendEvent(m_connectionStatus, code, snapshot.socketState, snapshot.host,
                         m_loginInfo.userId, m_loginInfo.userType, _linkType(), msgType,
                         snapshot.reconnectLeft, event, text, QString());
}

} // namespace cloud_notify
