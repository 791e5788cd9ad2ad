// SPDX-License-Identifier: Apache-2.0
#include "udp/kudpnotify.h"

#include "common/knetworkwatcher.h"
#include "common/log.h"
#include "discovery/connectionhost.h"
#include "discovery/kloginservice.h"
#include "discovery/kudpconnectionhosthandler.h"
#include "protocol/channelkind.h"
#include "protocol/messagetypes.h"
#include "protocol/payloadcodec.h"
#include "report/infocollector.h"

#include <QDateTime>

namespace cloud_notify {

using protocol::ErrorInfo;
using protocol::LinkError;
using protocol::MessageItem;
using protocol::SendError;

// Creates the helpers as children of the channel and connects them, but starts no session: init()
// makes the login request, and onLoginServiceFinished() goes on from the answer.
KUdpNotify::KUdpNotify(const ChannelSettings& settings)
    : KCloudNotifyBase(settings, nullptr), m_sendAuthTimer(this)
{
    CN_DEBUG(QStringLiteral("entrance."));

    m_auth = new KAuth(this);
    connect(m_auth, &KAuth::authState, this, &KUdpNotify::onAuthState);
    connect(m_auth, &KAuth::authError, this, &KUdpNotify::onAuthError);

    m_loginService = new KLoginService(this, false, protocol::isSecure(settings.frameFormat));
    connect(m_loginService, &KLoginService::finished, this, &KUdpNotify::onLoginServiceFinished);
    connect(m_loginService, &KLoginService::answerUnusable, this,
            [this](int fault) { emit sigError(ErrorInfo(protocol::ErrorLoginAnswer, fault)); });
    // Queued, so receivers of sigReportDcData run from the event loop and not inside the login
    // service's own call.
    connect(m_loginService, &KLoginService::reportDcData, this, &KCloudNotifyBase::sigReportDcData,
            Qt::QueuedConnection);

    m_sendAuthTimer.setSingleShot(true);
    m_sendAuthTimer.setInterval(SendAuthDelayMs);
    connect(&m_sendAuthTimer, &QTimer::timeout, this, &KUdpNotify::onSendAuthTimeout);

    _watchNetwork(new KNetworkWatcher(this));
}

void KUdpNotify::_watchNetwork(KNetworkWatcher* watcher)
{
    // Null on the first call, from the constructor, where the delete does nothing. Later, deleting
    // the old watcher also ends its connection, so one return of the network is not handled twice.
    delete m_networkWatcher;
    m_networkWatcher = watcher;
    connect(m_networkWatcher, &KNetworkWatcher::sigNetworkReturned, this,
            &KUdpNotify::onNetworkReturned);
}

void KUdpNotify::onNetworkReturned()
{
    CN_INFO(CN_ITEM(m_connectionStatus));
    // Without a session there is no wait to shorten.
    if (m_connection) {
        m_connection->restartWaitFromFirstStep();
    }
}

// Takes the session down first, then the authentication, then the login service, because the
// handlers of a live connection use both of the others. The explicit deletes matter: left to
// QObject, the children would go only after this class's members are destroyed.
KUdpNotify::~KUdpNotify()
{
    CN_DEBUG(QStringLiteral("entrance."));
    m_initialized = false;
    m_started = false;
    m_sendAuthTimer.stop();
    if (m_connection) {
        KUdpConnection* connection = m_connection;
        // Cleared before close(): the message receiver compares its connection with m_connection,
        // so a packet handed up while closing is ignored. The disconnect below does the same for
        // the signals.
        m_connection = nullptr;
        disconnect(connection, nullptr, this, nullptr);
        connection->close();
        delete connection;
    }
    delete m_auth;
    m_auth = nullptr;
    delete m_loginService;
    m_loginService = nullptr;
}

// A second call is ignored until uninit() clears m_initialized. The flag is set before the
// switches are checked, so a channel that is switched off also ignores repeated calls.
void KUdpNotify::init(const LoginInfo& info)
{
    CN_DEBUG(CN_ITEM(m_initialized));
    if (m_initialized) {
        return;
    }
    m_initialized = true;
    m_loginInfo = info;
    _setStatus(protocol::StatusNotConnected);
    if (!settings().udpConnectionEnabled) {
        CN_INFO(QStringLiteral("udp connection switched off"));
        return;
    }
    const int versionSwitch = settings().udpVersionSwitch;
    CN_DEBUG(CN_ITEM(versionSwitch));
    // Zero turns the channel off, and so does a version newer than kUdpProtocolVersion. No login
    // is requested then, and the status stays at not connected.
    if (versionSwitch == 0 || versionSwitch > protocol::kUdpProtocolVersion) {
        return;
    }
    // The login service needs the user's identity before request(), which asks on that user's
    // behalf.
    m_loginService->setUserType(m_loginInfo.userType);
    m_loginService->setSid(m_loginInfo.sid);
    m_loginService->setSids(m_loginInfo.sids);
    m_loginService->setUserId(m_loginInfo.userId);
    m_loginService->request();
    _announceNotConnected();
}

// Clearing m_started is what lets a later login answer build a new connection in _startUdp().
void KUdpNotify::uninit()
{
    CN_INFO(QStringLiteral("entrance."));
    m_initialized = false;
    m_started = false;
    m_sendAuthTimer.stop();
    _dropConnection(m_connection);
    _setStatus(protocol::StatusNotConnected);
}

// True means the packet, and all that was cached before it, was passed on without error. False
// does not always mean lost: the packet may be waiting in the cache for authentication or for a
// pending slot.
bool KUdpNotify::sendData(quint32 msgType, quint64 msgId, const QByteArray& data, bool needAck)
{
    // Only data that asks for an acknowledgement queues behind the cache. Other data skips this
    // branch and is sent at once, even ahead of cached packets.
    if (m_connectionStatus == protocol::StatusAuthenticated && needAck && cachedCount() > 0 &&
        !isSystemType(msgType)) {
        // Behind what the cache still holds, so as not to overtake it.
        _cacheUntilAuthenticated(msgType, msgId, data, needAck);
        _boundCache();
        _sendCacheBufferList();
        // With three packets cached, this one makes four; if the connection has room for two, two
        // remain and the result is false. During a flush already under way the packet is only
        // added, and that flush goes on to it.
        return cachedCount() == 0;
    }
    if (m_connectionStatus == protocol::StatusAuthenticated || isSystemType(msgType)) {
        // Nothing of the channel is touched afterwards: a receiver of an
        // error may have destroyed it.
        return sendBizData(msgType, msgId, data, needAck) == SendError::None;
    }
    const protocol::ChannelStatus status = m_connectionStatus;
    InfoCollector::instance()->sendRecordWith(m_loginInfo.userId, m_loginInfo.userType, [&] {
        return QStringList{QStringLiteral("notify"), QStringLiteral("cacheBizPkg"),
                           QString::number(msgType), QString::number(msgId),
                           QString::number(int(status))};
    });
    if (_cacheUntilAuthenticated(msgType, msgId, data, needAck)) {
        _boundCache();
    }
    // Runs for data that was not cached too, so any business data sent before authentication can
    // prompt a session.
    _checkSession();
    return false;
}

// Drops from the oldest end until both limits hold. With small bodies, the 1025th packet pushes
// out one. A single 5 MiB body exceeds the 4194304 bytes by itself, so everything older goes first
// and then that packet too.
void KUdpNotify::_boundCache()
{
    CachedPacket dropped;
    while ((cachedCount() > CacheMaxPackets || cachedBytes() > CacheMaxBytes) &&
           _takeOldestCached(dropped)) {
        CN_INFO(QStringLiteral("cacheLimit--") % CN_ITEM(dropped.msgId) % QStringLiteral(", "));
        // The error below reaches receivers through sigError, and one of them may delete the
        // channel. The loop condition reads members, so the check comes before the next round.
        const QPointer<KUdpNotify> self(this);
        _doForBizMsgError(LinkError::CacheLimit, dropped.msgId, dropped.msgType);
        if (!self) {
            return;
        }
    }
}

SendError KUdpNotify::sendBizData(quint32 msgType, quint64 msgId, const QByteArray& body,
                                  bool needAck)
{
    if (!m_connection) {
        return SendError::NullConnection;
    }
    QByteArray wire = body;
    // Empty bodies and system types go out as they are. The connection is therefore given a body
    // that is already encrypted where that applies.
    if (isEncryptChannel() && !body.isEmpty() && !isSystemType(msgType)) {
        QByteArray encrypted;
        // A body that cannot be encrypted is refused and never falls back to plain text.
        if (_encryptBody(msgType, body, encrypted) != KEncrypt::CipherError::None) {
            return SendError::EncryptFailed;
        }
        wire = encrypted;
    }
    // The result handler may have restarted the channel.
    if (!m_connection) {
        return SendError::NullConnection;
    }
    return m_connection->sendBizData(msgType, msgId, wire, needAck);
}

void KUdpNotify::reportError(const ErrorInfo& info) const
{
    InfoCollector::instance()->sendErrorInfo(info, m_loginInfo.userId, m_loginInfo.userType,
                                             _linkType());
}

void KUdpNotify::reportEvent(const QString& event, quint32 msgType, const QString& text,
                             const QString& extra, int code) const
{
    InfoCollector* collector = InfoCollector::instance();
    // Leaves before the connection is asked for its details, so an event costs little while
    // sampling is off.
    if (!collector->isSampling()) {
        return;
    }
    // These defaults, with an empty host, are what the record holds when there is no connection.
    int state = 0;
    int restarts = 0;
    QString host;
    if (m_connection) {
        state = int(m_connection->connectionState());
        restarts = m_connection->restartCount();
        host = m_connection->currentHostIp();
    }
    collector->sendEvent(m_connectionStatus, code, state, host, m_loginInfo.userId,
                         m_loginInfo.userType, _linkType(), msgType, restarts, event, text, extra);
}

void KUdpNotify::reportRequest(quint64 msgId, quint32 msgType) const
{
    InfoCollector::instance()->sendRequest(msgId, msgType, m_loginInfo.userId, m_loginInfo.userType,
                                           _linkType());
}

// Decides more than a label: these types skip the cache, the encryption and the wait for
// authentication. The authentication request must be among them, since it has to go out before the
// status can reach authenticated.
bool KUdpNotify::isSystemType(quint32 msgType) const
{
    return msgType == protocol::authMessageType(frameFormat()) ||
           msgType == protocol::MSGTYPE_SYS_ACK || msgType == protocol::MSGTYPE_SYS_ACKONLY;
}

QString KUdpNotify::_linkType() const
{
    return protocol::linkTypeName(protocol::ChannelUdp);
}

void KUdpNotify::_restartAfterEncryptFailure()
{
    _restart(QStringLiteral("udp_encryptFail"));
}

void KUdpNotify::onLoginServiceFinished(bool ok, int code)
{
    CN_INFO(CN_ITEM(ok) % QStringLiteral(", ") % CN_ITEM(code));
    // A failed login request is only told to the host; a session that is already running is left
    // alone.
    if (!ok) {
        emit sigError(ErrorInfo(protocol::ErrorLoginService, code));
        return;
    }
    if (!m_loginService || !m_loginService->isValid()) {
        return;
    }
    if (m_connection) {
        // A newer answer while the session exists (a request forced by cached
        // data, say): the running session keeps the cipher parameters it
        // authenticated with; the next authentication takes the new ones.
        CN_DEBUG(QStringLiteral("session is connected!"));
        // onSendAuthTimeout() reads this flag before the next authentication on the running
        // connection.
        m_renewCipherOnAuth = true;
        return;
    }
    ConnectionHost host;
    m_loginService->getHost(host);
    // The parameters adopted next come from the newest answer, so nothing is left to renew.
    m_renewCipherOnAuth = false;
    // The cipher must be ready before the session starts; if it is not, no connection is made and
    // m_started stays false.
    if (!_adoptCipherParameters(host)) {
        CN_INFO(QStringLiteral("initCloudChannelEncrypt failed."));
        emit sigError(ErrorInfo(protocol::ErrorCipherInit, code));
        return;
    }
    _startUdp();
}

void KUdpNotify::_startUdp()
{
    if (m_started) {
        return;
    }
    if (m_connection) {
        CN_DEBUG(QStringLiteral("session is connected!"));
        return;
    }
    ConnectionHost host;
    // m_started is still false here, so a later answer that does hold connectors can start the
    // session.
    if (!m_loginService || !m_loginService->getHost(host) || host.connectors.isEmpty()) {
        CN_INFO(QStringLiteral("no udp connector"));
        emit sigError(ErrorInfo(protocol::ErrorNoServer, 0));
        return;
    }
    KUdpConnectionHostHandler hosts;
    // The session starts at the first connector of the answer.
    hosts.setHost(host);
    // Set before connecting because _restart() calls uninit() only when it is true. A restart
    // caused from within connectToServer() then still drops the connection.
    m_started = true;
    m_connection = new KUdpConnection(frameFormat(), settings().udp, this);
    // Called directly; a dropped connection's packets are not this
    // channel's any more.
    m_connection->setMessageReceiver(
        [this, connection = m_connection.data()](const KUdpMessage& msg) {
            if (m_connection == connection) {
                onDataRecieved(msg);
            }
        });
    // All signals are connected before connectToServer(), so a result reported during that call is
    // not missed.
    connect(m_connection, &KUdpConnection::sigConnectResult, this, &KUdpNotify::onConnectResult);
    connect(m_connection, &KUdpConnection::sigBeginConnect, this, &KUdpNotify::onBeginConnect);
    connect(m_connection, &KUdpConnection::sigError, this, &KUdpNotify::onLinkError);
    connect(m_connection, &KUdpConnection::sigDataReport, this, &KUdpNotify::onDataReport);
    m_connection->setConnectionInfo(m_loginInfo.userId, m_loginInfo.sid, hosts);
    m_connection->connectToServer();
}

void KUdpNotify::onBeginConnect()
{
    CN_INFO(QStringLiteral("entrance."));
    // Reported before the status changes, so the record carries the status the attempt began from.
    reportEvent(QStringLiteral("conn"));
    _setStatus(protocol::StatusConnecting);
    m_lastConnectTime = QDateTime::currentMSecsSinceEpoch();
}

void KUdpNotify::onConnectResult(KUdpConnection::ConnectionState state, bool ok, int code)
{
    const bool succ = ok;
    const int connectionState = int(state);
    CN_INFO(CN_ITEM(succ) % QStringLiteral(", ") % CN_ITEM(connectionState) % QStringLiteral(", ") %
            CN_ITEM(code));
    // Read once, before anything is emitted; both the success and the failure path decide by it.
    const bool loginValid = m_loginService && m_loginService->isValid();
    if (ok) {
        if (m_connection) {
            _setDeliveredServer(m_connection->currentHostIp() % QLatin1Char(':') %
                                QString::number(m_connection->currentHostPort()));
        }
        reportEvent(QStringLiteral("connSucc"));
        _setStatus(protocol::StatusConnected);
        if (loginValid) {
            // Starting a running timer begins its wait again, so two successes within 1000 ms lead
            // to one authentication request.
            m_sendAuthTimer.start(SendAuthDelayMs);
        } else {
            // The session is up, but without a valid login there is nothing to authenticate with,
            // so a new login is requested instead.
            _restart(QStringLiteral("tokenExpired"));
        }
        return;
    }
    // The event name depends on the status at the time of failure, so it is taken before
    // _setStatus() below changes it.
    reportEvent(_failureEventName(m_connectionStatus), 0, QString(), QString(), code);
    // The authentication of the session that failed is over.
    m_sendAuthTimer.stop();
    // A receiver may destroy the channel.
    const QPointer<KUdpNotify> self(this);
    emit sigConnectError(code);
    if (!self) {
        return;
    }
    if (loginValid) {
        // Only the authentication ends here. The connection object and m_started are kept, so the
        // connection can bring its session up again without a new login.
        m_auth->stop();
        _setStatus(protocol::StatusNotConnected);
    } else {
        _restart(QStringLiteral("connFail_tokenExpired"));
    }
}

// Runs 1000 ms after the session came up. The login may have expired in that time, so it is
// checked again before anything is sent.
void KUdpNotify::onSendAuthTimeout()
{
    CN_DEBUG(QStringLiteral("entrance"));
    if (!m_loginService || !m_loginService->isValid()) {
        _restart(QStringLiteral("auth_tokenExpired"));
        return;
    }
    // A login answer that came during the session is applied here, between sessions'
    // authentications, so the cipher does not change under a running one. If the service yields no
    // host, the earlier parameters stay and the authentication goes on.
    if (m_renewCipherOnAuth) {
        m_renewCipherOnAuth = false;
        ConnectionHost host;
        if (m_loginService->getHost(host) && !_adoptCipherParameters(host)) {
            CN_INFO(QStringLiteral("initCloudChannelEncrypt failed."));
            emit sigError(ErrorInfo(protocol::ErrorCipherInit, 0));
            return;
        }
    }
    m_auth->sendAuth();
}

void KUdpNotify::onAuthState(KAuth::AuthState state)
{
    CN_DEBUG(CN_ITEM(int(state)));
    switch (state) {
    case KAuth::AuthSent:
        _setStatus(protocol::StatusAuthenticating);
        break;
    case KAuth::AuthSucceeded:
        if (m_connection) {
            // Must come before the status change below: entering authenticated flushes the cache,
            // and those packets should find the connection already set for encryption.
            m_connection->setEncryptEnabled(isEncryptChannel());
        }
        _setStatus(protocol::StatusAuthenticated);
        break;
    }
}

void KUdpNotify::onAuthError(KAuth::ErrorCode code, quint64 msgId)
{
    CN_DEBUG(CN_ITEM(int(code)) % QStringLiteral(", ") % CN_ITEM(msgId));
    const ErrorInfo info(protocol::ErrorUdpAuth, int(code), QString::number(msgId),
                         int(protocol::authMessageType(frameFormat())));
    switch (code) {
    case KAuth::SendFailed:
    case KAuth::TimeoutSeriesEnd:
        reportError(info);
        emit sigError(info);
        break;
    // Another attempt is under way, so this is recorded but not told to the host.
    case KAuth::TimeoutResend:
        reportError(info);
        break;
    case KAuth::NoValidLogin:
        _restart(QStringLiteral("auth_tokenExpired"));
        break;
    // No restart and no reportError() here: the session stays, and the status falls back from
    // authenticating to connected.
    case KAuth::Refused: {
        // The session is up but not authenticated while the next series
        // waits; the host hears of the refusal as on TCP.
        const QPointer<KUdpNotify> self(this);
        _setStatus(protocol::StatusConnected);
        if (self) {
            emit sigError(ErrorInfo(protocol::ErrorAuthRefused, 0, QString::number(msgId),
                                    int(protocol::authMessageType(frameFormat()))));
        }
        break;
    }
    default:
        break;
    }
}

void KUdpNotify::_onStatusEntered(protocol::ChannelStatus status)
{
    if (status == protocol::StatusAuthenticated) {
        _sendCacheBufferList();
    }
}

void KUdpNotify::_sendCacheBufferList()
{
    // Handlers run while sending may come here again; the outer flush goes on.
    if (m_flushingCache) {
        return;
    }
    m_flushingCache = true;
    const QPointer<KUdpNotify> self(this);
    // The first callable tells whether a packet may leave the cache, the second whether to carry
    // on. The status is asked again each time because a handler run by a send may have ended the
    // session.
    _flushCache(
        [this](const CachedPacket& packet) {
            // With the pending store full the rest waits, in order, for a
            // slot: an acknowledgement or a given-up packet flushes again.
            if (!m_connection || !m_connection->hasPendingRoom()) {
                return false;
            }
            // The flag is true because only data that asks for an acknowledgement is cached.
            if (sendBizData(packet.msgType, packet.msgId, packet.body, true) == SendError::None) {
                return true;
            }
            // Taken although its first write failed: its timer writes it
            // again, so it leaves the cache.
            return m_connection && m_connection->isPending(packet.msgId);
        },
        [this] { return m_connectionStatus == protocol::StatusAuthenticated; });
    // The flag is a member, so it is reset only if no handler deleted the channel during the
    // flush.
    if (self) {
        m_flushingCache = false;
    }
}

// Called after a packet arrives and after one is given up, the two moments when a pending slot may
// have become free.
void KUdpNotify::_resumeCacheFlush()
{
    if (m_connectionStatus == protocol::StatusAuthenticated && cachedCount() > 0) {
        _sendCacheBufferList();
    }
}

void KUdpNotify::_checkSession()
{
    CN_DEBUG(QStringLiteral("Message received, check session is valid"));
    // An expired login comes first: no session is forced with it, and the new answer decides what
    // follows.
    if (m_loginService && !m_loginService->isValid()) {
        m_loginService->requestRightNow();
        return;
    }
    // Without a connection the login answer will create one; with a connected one only the
    // authentication is awaited.
    if (!m_connection || m_connection->isConnected()) {
        return;
    }
    // Keeps a burst of unsent data from starting the session over with each packet.
    if (_reconnectSpacingPassed(settings().udpReconnectExpiredIntervalSeconds)) {
        m_connection->startSessionRightNow();
    }
}

void KUdpNotify::onDataRecieved(const KUdpMessage& msg)
{
    const quint32 type = msg.msgType();
    const quint64 msgId = msg.msgId();
    // Answers to the authentication end here: they are not acknowledged, not counted as pushes and
    // not emitted.
    if (m_auth->isAuthAck(msgId)) {
        m_auth->receiveAuthAck(msg);
        return;
    }
    InfoCollector* const collector = InfoCollector::instance();
    // The id's text only for a record that is sent.
    if (collector->isSampling()) {
        reportEvent(QStringLiteral("msgPush"), type, QString::number(msgId));
    }
    // Acknowledging an acknowledgement would have both ends answering each other without end.
    if (type != protocol::MSGTYPE_SYS_ACK) {
        if (collector->ackHasEffect()) {
            collector->sendAck(msgId, type, m_loginInfo.userId, m_loginInfo.userType, 0,
                               _linkType());
        }
        _ack(msgId);
    }
    // A receiver may destroy the channel.
    const QPointer<KUdpNotify> self(this);
    // By type: 8193 is acknowledged and goes no further; 7168 is not acknowledged and skips the
    // repeat check, but is still decoded; any other type is acknowledged, checked for a repeat and
    // then decoded.
    if (type != protocol::MSGTYPE_SYS_ACKONLY) {
        // A push the host had already (the server did not hear the
        // acknowledgement) is acknowledged again above, and counted.
        if (type != protocol::MSGTYPE_SYS_ACK && _isRepeatedPush(msgId, msg.body())) {
            reportEvent(QStringLiteral("msgRepeat"), type, QString::number(msgId));
        } else {
            _emitMessage(msg);
        }
    }
    // The packet may have freed a pending slot.
    if (self) {
        _resumeCacheFlush();
    }
}

// Goes straight to the connection, empty and without asking for an answer. The result is ignored:
// if the acknowledgement is lost, the server's repeated push is acknowledged again.
void KUdpNotify::_ack(quint64 msgId)
{
    CN_VERBOSE(CN_ITEM(msgId));
    if (!m_connection) {
        return;
    }
    m_connection->sendBizData(protocol::MSGTYPE_SYS_ACK, msgId, QByteArray(), false);
}

void KUdpNotify::_emitMessage(const KUdpMessage& msg)
{
    MessageItem item;
    // The packet was acknowledged before this point, so a body that cannot be decoded is reported
    // as an error and not asked for again.
    if (!protocol::parseEventPayload(msg.body(), item)) {
        CN_DEBUG(QStringLiteral("parse body fail."));
        const ErrorInfo info(protocol::ErrorBadPayload, 0, QString::number(msg.msgId()),
                             int(msg.msgType()));
        reportError(info);
        emit sigError(info);
        return;
    }
    CN_VERBOSE(QStringLiteral("msg.m_header.m_type=") % QString::number(msg.msgType()));
    // Set after parsing, so the id is the one from the packet and not one the payload might carry.
    item.msgId = msg.msgId();
    // The channel's signal, then the manager's routing.
    _deliverMessage(msg.msgId(), msg.msgType(), item);
}

void KUdpNotify::onLinkError(KUdpConnection::ErrorType type, quint64 msgId, quint32 msgType)
{
    const QPointer<KUdpNotify> self(this);
    if (isSystemType(msgType)) {
        _doForSystemMsgError(type, msgId, msgType);
    } else {
        _doForBizMsgError(type, msgId, msgType);
    }
    // A packet given up frees its pending slot.
    if (self && type == LinkError::TimesLimit) {
        _resumeCacheFlush();
    }
}

void KUdpNotify::_doForBizMsgError(KUdpConnection::ErrorType type, quint64 msgId, quint32 msgType)
{
    // Other kinds are dropped silently for business packets. CacheLimit comes from _boundCache();
    // the other two reach this through onLinkError().
    if (type != LinkError::CacheLimit && type != LinkError::TimesLimit &&
        type != LinkError::Unconnected) {
        return;
    }
    const int error = int(type);
    CN_DEBUG(CN_ITEM(error) % QStringLiteral(", ") % CN_ITEM(msgId) % QStringLiteral(", ") %
             CN_ITEM(msgType));
    const ErrorInfo info(protocol::ErrorUdpPacket, error, QString::number(msgId), int(msgType));
    reportError(info);
    // The last step, since a receiver may destroy the channel; callers that go on afterwards hold
    // a QPointer to notice it.
    emit sigError(info);
}

// Recorded only, without sigError: the host did not send these packets, and authentication
// failures reach it through onAuthError().
void KUdpNotify::_doForSystemMsgError(KUdpConnection::ErrorType type, quint64 msgId,
                                      quint32 msgType)
{
    CN_DEBUG(CN_ITEM(msgType) % QStringLiteral(", ") % CN_ITEM(msgId));
    reportError(
        ErrorInfo(protocol::ErrorUdpPacket, int(type), QString::number(msgId), int(msgType)));
}

// Cipher results of received packets join the base's handling here, which can end in
// _restartAfterEncryptFailure().
void KUdpNotify::onDataReport(EncryptErrorInfo& info)
{
    handleEncryptResult(info);
}

// Goes back to the login: the session is dropped, a new answer is requested, and
// onLoginServiceFinished() then starts a fresh connection. That works only because uninit()
// cleared m_connection and m_started; otherwise the answer would merely mark the cipher for
// renewal.
void KUdpNotify::_restart(const QString& reason)
{
    CN_INFO(CN_ITEM(reason));
    const protocol::ChannelStatus status = m_connectionStatus;
    InfoCollector::instance()->sendRecordWith(m_loginInfo.userId, m_loginInfo.userType, [&] {
        return QStringList{QStringLiteral("notify"), QStringLiteral("restart"),
                           QString::number(int(status)), reason};
    });
    m_auth->stop();
    if (m_started) {
        uninit();
    }
    // Needed when m_started was false and uninit() did not run; otherwise the timer is stopped
    // already.
    m_sendAuthTimer.stop();
    m_loginService->request();
    _setStatus(protocol::StatusNotConnected);
}

} // namespace cloud_notify
