// SPDX-License-Identifier: Apache-2.0
#include "udp/kudpsession.h"

#include "common/log.h"
#include "discovery/kudpconnectionhosthandler.h"
#include "protocol/kudplinkpacket.h"
#include "protocol/kudpmessage.h"
#include "protocol/messagetypes.h"
#include "report/kudpinfocollector.h"
#include "udp/kudpreliablesender.h"
#include "udp/kudprestartpolicy.h"
#include "udp/kudpuponlinedetecthandler.h"
#include "udp/udplimits.h"

#include <QDateTime>
#include <QPointer>

#include <limits>
#include <utility>
#include <vector>

namespace cloud_notify {

namespace {

using protocol::UdpServerLink;
using udplimits::saturatingAdd;
using udplimits::saturatingMul;
using udplimits::timerIntervalMs;

// Runs the UDP session with the server: it starts one, keeps it alive, probes a silent server, and
// starts again after a wait when the session is lost. A start sends an init request and repeats it
// on a timer; the accepted answer brings the session id and timing values and moves m_state to
// SessionConnected. From then on server packets push the keep-alive back, and its timeout chooses
// between heartbeat, detection and restart. Failures meet in _clearAndRestartSession(), which
// empties the reliable sender and arms the restart timer. m_state decides what is accepted, so it
// is settled before signals whose receivers may call back in.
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

// Stops at the type's maximum, because overflowing a signed counter would be undefined and a
// wrapped one would restart the try limits.
template <typename T> void saturatingIncrement(T& value)
{
    if (value < std::numeric_limits<T>::max()) {
        ++value;
    }
}

} // namespace

KUdpSession::KUdpSession(protocol::FrameFormat format, KUdpConnectionHostHandler& hosts,
                         KUdpReliableSender& sender, Wire wire, int reconnectMaxIntervalSeconds,
                         QObject* parent)
    : QObject(parent), m_format(format),
      m_maxRestartWaitMs(timerIntervalMs(saturatingMul(reconnectMaxIntervalSeconds, 1000))),
      m_hosts(hosts), m_sender(sender), m_wire(std::move(wire)), m_keepAliveTimer(this),
      m_initSessionTimer(this), m_sessionFailTimer(this)
{
    m_keepAliveTimer.setSingleShot(true);
    m_initSessionTimer.setSingleShot(true);
    m_sessionFailTimer.setSingleShot(true);
    connect(&m_sessionFailTimer, &QTimer::timeout, this, &KUdpSession::onSessionFailTimeout);
    connect(&m_initSessionTimer, &QTimer::timeout, this, &KUdpSession::onInitSessionTimeout);
    connect(&m_keepAliveTimer, &QTimer::timeout, this, &KUdpSession::_onKeepAliveTimer);
    // Has to run before the first keep-alive is armed: refresh and arming times are both readings
    // of this clock and are compared with each other.
    m_clock.start();
}

KUdpSession::~KUdpSession() = default;

void KUdpSession::setUser(const QString& userSessionId, const QString& deviceId)
{
    m_userSessionId = userSessionId;
    m_deviceId = deviceId;
}

// The reason is set first because _sendUpCloseReq() reports it. Unlike close(), this leaves
// m_state and the socket as they are.
void KUdpSession::shutDown()
{
    m_closeReason = QStringLiteral("processQuit");
    _sendUpCloseReq();
    _clearSession(true);
}

// --- start and close ----------------------------------------------------------------

void KUdpSession::connectToServer()
{
    if (m_state != Closed) {
        CN_DEBUG(CN_ITEM(int(m_state)));
        return;
    }
    CN_INFO(QStringLiteral("connectToServer"));
    // Puts the count at 0 before anything can fail, so a failed bind or an empty host list below
    // waits the first step of the default strategy.
    _resetRestart();
    if (!_initSocket()) {
        return;
    }
    if (!m_hosts.isValid()) {
        collector()->initSocketFail();
        _setNoValidHost();
        return;
    }
    m_state = ConnectRequested;
    m_startReason = QStringLiteral("first");
    _startSession();
}

// Works from any state, unlike connectToServer(). A restart timer that is still running is not
// stopped; its timeout returns early while an init request is pending or the session is up.
void KUdpSession::startSessionRightNow()
{
    CN_INFO(QStringLiteral("entrance"));
    m_hosts.nextHost();
    if (!m_hosts.isValid()) {
        _setNoValidHost();
        return;
    }
    // A connection that was closed has no socket to start on.
    if (!m_wire.isOpen() && !_initSocket()) {
        return;
    }
    m_startReason = QStringLiteral("manual");
    // A request of the earlier start is still waiting. Its timer and count are dropped so that the
    // new start gets its full number of tries.
    if (m_initSessionTimer.isActive()) {
        m_initTryCount = 0;
        m_initSessionTimer.stop();
    }
    _startSession();
}

void KUdpSession::close()
{
    // A socket that could not be bound leaves the restart timer running.
    m_sessionFailTimer.stop();
    if (m_state == Closed) {
        return;
    }
    CN_INFO(QStringLiteral("close connection"));
    collector()->activeCloseSession();
    m_closeReason = QStringLiteral("close");
    // Must come before _clearSession() and the closing of the wire: the packet carries the session
    // id, which the clearing sets to 0, and needs the socket open.
    _sendUpCloseReq();
    _clearSession(true);
    m_wire.close();
    _resetRestart();
    m_state = Closed;
}

// True leaves a wire ready to write; one that was already open keeps m_state untouched. On failure
// the state and the restart timer are set before the signal, and callers return at once on false,
// since a receiver may have changed the state by then.
bool KUdpSession::_initSocket()
{
    if (m_wire.isOpen()) {
        return true;
    }
    if (!m_wire.open()) {
        m_state = Closed;
        collector()->initSocketFail();
        // Tried again after a restart wait, as after a lost session.
        _armRestart();
        emit sigConnectResult(Closed, false, ResultBindFailed);
        return false;
    }
    m_state = SocketBound;
    return true;
}

// Reads the session id, the encryption flag and the user at the moment of the call, so these must
// be set before a packet is sent, not after.
protocol::SendError KUdpSession::sendLinkPacket(quint64 msgId, qint64 linkType)
{
    return m_wire.write(protocol::buildUdpLinkPacket(
        m_format, m_sessionId, protocol::udpClientSid(m_encryptEnabled, m_userSessionId),
        m_deviceId, msgId, linkType));
}

// --- session start ------------------------------------------------------------------

void KUdpSession::_startSession()
{
    CN_INFO(QStringLiteral("_startSession ") % CN_ITEM(m_startReason));
    // Every session starts in plain text, as the first one did: its
    // authentication is answered in plain text by a server that knows
    // nothing of the client's earlier sessions (one restarted since, or
    // another host), and the notify channel switches encryption on again
    // once this session is authenticated.
    m_encryptEnabled = false;
    // Set before the signal and the request: _trySendInitSession() sends in this state alone. A
    // receiver of sigBeginConnect that closes the session thereby also stops the request.
    m_state = SessionConnecting;
    emit sigBeginConnect();
    collector()->connecting(nowMs());
    _trySendInitSession();
}

bool KUdpSession::_trySendInitSession()
{
    CN_DEBUG(QStringLiteral("m_state=") % QString::number(int(m_state)));
    if (!m_hosts.isValid()) {
        _setNoValidHost();
        return false;
    }
    if (m_state != SessionConnecting) {
        collector()->initSessionSendFail(-1, QStringLiteral("SessionNotConnecting"));
        return false;
    }
    // Started before the write, so that a failed write is repeated by onInitSessionTimeout() like
    // a request that got no answer.
    m_initSessionTimer.start(m_initSessionPkgInterval);
    const quint64 msgId = protocol::nextMsgId();
    const protocol::SendError error = sendLinkPacket(msgId, protocol::LinkInitSessionReq);
    if (error != protocol::SendError::None) {
        collector()->initSessionSendFail(qint64(msgId), protocol::reportText(error));
        return false;
    }
    // Kept for the timeout, which reports this id as failed. A write that failed returns above and
    // leaves the earlier id in place.
    m_lastInitMsgId = qint64(msgId);
    collector()->sendClientInit(qint64(msgId), nowMs(), m_startReason);
    return true;
}

void KUdpSession::onInitSessionTimeout()
{
    saturatingIncrement(m_initTryCount);
    collector()->initSessionFail(m_lastInitMsgId);
    collector()->removeTiming(m_lastInitMsgId);
    // The count includes the request that just timed out. With a maximum of 3, the first two
    // timeouts send again and the third gives up, so three requests go out in all.
    if (m_initTryCount < m_initSessionPkgMaxTryNum) {
        CN_INFO(QStringLiteral("StartSessionTimeout ") % CN_ITEM(m_initTryCount));
        m_startReason = QStringLiteral("timer");
        _trySendInitSession();
        return;
    }
    CN_INFO(QStringLiteral("start session failed ") % CN_ITEM(m_initTryCount));
    collector()->realtimeFail(QStringLiteral("fail"), QStringLiteral("init_session_not_rsp"));
    collector()->startSessionFail();
    // The state is still SessionConnecting on this path after a normal start, so the restart is
    // armed without a sigConnectResult.
    _clearAndRestartSession();
}

// Takes over the session the server opened. All five timing values are overwritten here, whereas
// _doHandleDownPkgWithParams() replaces just those that are positive.
void KUdpSession::_handleInitSessionRsp(const KUdpMessage& message, const UdpServerLink& link)
{
    const quint64 msgId = message.msgId();
    CN_INFO(QStringLiteral("handle client init rsp ") % CN_ITEM(msgId));
    if (m_state != SessionConnecting) {
        collector()->invalidUpSessionRsp(qint64(msgId));
        CN_INFO(QStringLiteral("session is not  connecting, datagram discard."));
        return;
    }
    // An id of 0 is what _clearSession() leaves when there is no session. The init timer keeps
    // running, so the request is repeated after this return.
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
    // Without this stop the timer would later count the answered request as failed and could tear
    // the new session down.
    m_initSessionTimer.stop();
    // Moves the state to SessionConnected and arms the keep-alive. It must precede the detection,
    // because onOnlineDetectFinished() reports success in that state alone.
    _refreshServerRspTime();
    if (m_onlineDetect) {
        m_onlineDetect->startDetect();
    } else {
        // Without a detection the session is up at once.
        onOnlineDetectFinished();
    }
}

void KUdpSession::onOnlineDetectFinished()
{
    // A session that broke before its detection ended is not reported as up.
    if (m_state != SessionConnected) {
        CN_INFO(QStringLiteral("session is closed"));
        return;
    }
    emit sigConnectResult(SessionConnected, true, ResultConnected);
}

// --- keep-alive and detections -----------------------------------------------------

void KUdpSession::_refreshServerRspTime(quint64 readSerial)
{
    // In the other states a late packet must not bring a lost or closed session back to
    // SessionConnected below.
    if (m_state != SessionConnecting && m_state != SessionConnected) {
        return;
    }
    // Packets with the same non-zero serial share one reading of the clocks: three packets with
    // serial 7 read them once. Serial 0 reads them each time.
    if (readSerial == 0 || readSerial != m_refreshReadSerial) {
        m_readRspTime = nowSeconds();
        m_readRefreshMs = m_clock.elapsed();
        m_refreshReadSerial = readSerial;
    }
    m_lastServerRspTime = m_readRspTime;
    // A packet from the server proves it alive, so the detections sent so far no longer count
    // toward the limit in _sendUpDetect().
    m_upDetectCount = 0;
    // The keep-alive is due one interval after this packet; a timer already
    // running with that interval is left alone (see _onKeepAliveTimer).
    const int interval = timerIntervalMs(m_clientHeartbeatInterval);
    m_lastRefreshMs = m_readRefreshMs;
    if (!m_keepAliveTimer.isActive() || m_keepAliveTimer.interval() != interval) {
        _armKeepAlive(interval);
    }
    // Also the step from SessionConnecting to connected, so a caller in that state declares the
    // session up. handleLink() lets no link packet but the init answer through then.
    m_state = SessionConnected;
}

// Notes when the timer was armed, so that _onKeepAliveTimer() can tell whether a packet arrived
// after that.
void KUdpSession::_armKeepAlive(int intervalMs)
{
    m_keepAliveTimer.start(intervalMs);
    m_keepAliveArmedMs = m_clock.elapsed();
}

// Postpones the keep-alive instead of restarting the timer on each packet. With an interval of
// 30000 ms, armed at 0 and a packet at 20000, it fires at 30000, finds 10000 ms passed and runs
// 20000 more, to 50000. The armed time is then set to 20000, so without a newer packet the next
// firing goes on to onKeepAliveTimeout(). The shortened run also changes the timer's interval, so
// the next refresh arms it in full.
void KUdpSession::_onKeepAliveTimer()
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

// Applies the values a server packet carries. Zero or a negative number means no change, so a
// packet without them keeps the values in force.
void KUdpSession::_doHandleDownPkgWithParams(const UdpServerLink& link)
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
    // Comes last so that a changed heartbeat interval is already in place when the refresh
    // compares it with the running timer and arms it anew.
    _refreshServerRspTime();
}

void KUdpSession::onKeepAliveTimeout()
{
    if (m_state != SessionConnected) {
        return;
    }
    // Armed again before anything is sent, so the checks go on even when the write fails. A
    // restart below stops it through _clearSession().
    _armKeepAlive(timerIntervalMs(m_clientHeartbeatInterval));
    bool needUpDetect = false;
    {
        // Widened before subtracting: were the system clock set back, the unsigned difference
        // would wrap to a huge silence and force a restart.
        const qint64 serverLastRspInterval = qint64(nowSeconds()) - qint64(m_lastServerRspTime);
        const qint64 heartbeatSeconds = m_clientHeartbeatInterval / 1000;
        const qint64 durationHeart = saturatingMul(heartbeatSeconds, m_clientDetectDistance);
        // With a heartbeat of 30 s, a distance of 2 and 3 tries, durationHeart is 60 and
        // durationDetect 150. Below 60 s of silence a heartbeat goes out, from 60 s a detection,
        // and from 150 s plus the margin the session restarts.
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
        // The previous detection got no answer within a whole interval. It is reported now, before
        // the next one overwrites its id.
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

void KUdpSession::_sendUpHeartBeat()
{
    CN_DEBUG(QStringLiteral("send heart beat"));
    sendLinkPacket(protocol::nextMsgId(), protocol::LinkHeartbeat);
}

// Counts the attempt before sending, so failed writes use up tries as well. With a maximum of 3,
// calls that find 0, 1 and 2 send and the one that finds 3 ends the session; a maximum of 0 or
// less ends it on the first call.
void KUdpSession::_sendUpDetect()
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
    if (m_state != SessionConnected) {
        CN_INFO(QStringLiteral("session is closed"));
        return;
    }
    const quint64 msgId = protocol::nextMsgId();
    CN_INFO(QStringLiteral("send client detect ") % CN_ITEM(msgId));
    // Without a successful write there is no answer to wait for, so the flag stays clear and the
    // next keep-alive reports no failure for this id.
    if (sendLinkPacket(msgId, protocol::LinkUpDetect) == protocol::SendError::None) {
        m_lastUpDetectMsgId = qint64(msgId);
        m_waitingUpDetectRsp = true;
    }
}

// The online detection is asked first, since its answers share this packet type; what it does not
// claim belongs to the keep-alive.
void KUdpSession::_handleUpDetectRsp(const KUdpMessage& message, const UdpServerLink& link)
{
    if (!m_onlineDetect || !m_onlineDetect->handleDetectRsp(message, link)) {
        CN_INFO(QStringLiteral("handle client detect rsp"));
        if (m_state != SessionConnected) {
            return;
        }
        // An answer to an older detection leaves the flag set, but it still refreshes the session
        // below.
        if (qint64(message.msgId()) == m_lastUpDetectMsgId) {
            m_waitingUpDetectRsp = false;
        }
    }
    _doHandleDownPkgWithParams(link);
}

void KUdpSession::_handleDownDetect(const KUdpMessage& message, const UdpServerLink& link)
{
    if (m_state != SessionConnected) {
        CN_INFO(QStringLiteral("session is closed"));
        return;
    }
    // Done before the answer, so the server's packet counts as a sign of life even if writing the
    // answer fails.
    _doHandleDownPkgWithParams(link);
    const quint64 msgId = message.msgId();
    CN_INFO(QStringLiteral("handle ") % CN_ITEM(link.type) % QStringLiteral(", ") % CN_ITEM(msgId));
    // Starts as the answer to an offline detection, which is why the first branch below just logs.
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
    // The answer's id is derived from the request's id rather than drawn from nextMsgId(), which
    // ties the two together.
    sendLinkPacket(protocol::udpLinkResponseMsgId(msgId), answerType);
}

// A close by the server is treated as a lost session: a new start follows after the restart wait,
// and the state does not become Closed.
void KUdpSession::_handleDownCloseSession(const KUdpMessage& message)
{
    CN_INFO(QStringLiteral("handle DownCloseSession**"));
    if (m_state != SessionConnected) {
        CN_INFO(QStringLiteral("session is closed"));
        return;
    }
    collector()->downCloseSession(qint64(message.msgId()));
    _clearAndRestartSession();
}

// --- clear and restart ------------------------------------------------------------

bool KUdpSession::_sendUpCloseReq()
{
    // Without an established session there is nothing to close on the server, so closing while
    // connecting sends no packet.
    if (m_state != SessionConnected) {
        CN_DEBUG(QStringLiteral("session is closed"));
        return false;
    }
    CN_INFO(QStringLiteral("send ClientCloseReq"));
    const quint64 msgId = protocol::nextMsgId();
    if (sendLinkPacket(msgId, protocol::LinkCloseReq) != protocol::SendError::None) {
        return false;
    }
    // The reason goes to the statistics alone; the packet does not carry it. Callers set
    // m_closeReason beforehand.
    collector()->sendClientCloseReq(qint64(msgId), m_closeReason);
    return true;
}

// Resets what belongs to one session but leaves m_state to the caller. Returns false when a
// receiver of sigPendingDropped deleted this object; the caller must then return without touching
// a member. With `final` the pending packets are dropped without a signal and the restart timer is
// stopped too.
bool KUdpSession::_clearSession(bool final)
{
    CN_INFO(QStringLiteral("server is close ") % CN_ITEM(final));
    if (m_state == SessionConnected) {
        collector()->sessionDuration(nowMs());
    }
    m_upDetectCount = 0;
    m_initTryCount = 0;
    m_lastServerRspTime = 0;
    m_refreshReadSerial = 0;
    m_sessionId = 0;
    m_lastInitMsgId = -1;
    m_waitingUpDetectRsp = false;
    m_keepAliveTimer.stop();
    m_initSessionTimer.stop();
    if (final) {
        m_sessionFailTimer.stop();
    }
    // Taken out of the store first: a receiver of a dropped packet may send
    // again.
    const std::vector<std::pair<quint64, quint32>> pkgs = m_sender.takeAll();
    if (!final) {
        // Until the state changes, what a receiver sends is refused.
        const QPointer<KUdpSession> self(this);
        m_clearing = true;
        for (const auto& entry : pkgs) {
            emit sigPendingDropped(entry.first, entry.second);
            if (!self) {
                return false;
            }
        }
        m_clearing = false;
    }
    return true;
}

void KUdpSession::_clearAndRestartSession()
{
    CN_INFO(QStringLiteral("close and restart session"));
    // Read before the clearing, whose signals can run code that changes m_state; it decides
    // whether a loss is announced.
    const State previous = m_state;
    if (!_clearSession(false)) {
        return;
    }
    if (!m_hosts.isValid()) {
        _setNoValidHost();
        return;
    }
    // A session that was up is reported as lost. A start that never succeeded goes back to
    // SessionConnecting silently and is tried again by the timer.
    if (previous == SessionConnected) {
        m_state = SessionLost;
        const QPointer<KUdpSession> self(this);
        emit sigConnectResult(SessionLost, false, ResultSessionLost);
        if (!self || m_state != SessionLost) {
            // The receiver closed the connection or started a session.
            return;
        }
    } else {
        m_state = SessionConnecting;
    }
    _armRestart();
}

// The count goes up first because the policy expects it to include this restart; at 0 a growing
// strategy would give its default wait. Starting a running timer replaces its wait, so one restart
// at most is pending.
void KUdpSession::_armRestart()
{
    saturatingIncrement(m_restartCount);
    const int restartInterval = _getSessionFailWaitInterval();
    CN_INFO(CN_ITEM(restartInterval));
    m_sessionFailTimer.start(restartInterval);
}

// Passes m_restartCount by reference, and the policy may set it back to 1. With strategy 3, a
// factor of 60000 and a maximum of 240000 ms, counts 1 to 4 wait 1, 1, 2 and 3 minutes; count 5
// would wait 5, so it starts over at 1 with a 1-minute wait.
int KUdpSession::_getSessionFailWaitInterval()
{
    const int interval = KUdpRestartPolicy::sessionRestartWait(m_restartStrategy, m_restartFactor,
                                                               m_restartCount, m_maxRestartWaitMs);
    if (m_restartStrategy == 1 || m_restartStrategy == 2) {
        CN_INFO(CN_ITEM(interval));
    }
    return interval;
}

void KUdpSession::onSessionFailTimeout()
{
    // After a failed start the state stays SessionConnecting with no init
    // request under way: the next start is made here as after a lost session.
    if (m_state == SessionConnected ||
        (m_state == SessionConnecting && m_initSessionTimer.isActive())) {
        return;
    }
    CN_INFO(QStringLiteral("m_sessionFailTimer.interval()=") %
            QString::number(m_sessionFailTimer.interval()));
    // Moves on before the check, so a restart does not simply repeat the host that was current
    // when the session failed.
    m_hosts.nextHost();
    if (!m_hosts.isValid()) {
        _setNoValidHost();
        return;
    }
    // A socket that could not be bound is bound now (or the timer runs
    // again).
    if (!m_wire.isOpen() && !_initSocket()) {
        return;
    }
    m_startReason = QStringLiteral("restartTimer");
    _startSession();
}

// Called when connecting from Closed and when closing. A session that comes up does not call it,
// so the next loss continues from the count reached.
void KUdpSession::_resetRestart()
{
    m_restartCount = 0;
    m_restartStrategy = DefaultRestartStrategy;
    m_restartFactor = DefaultRestartFactorMs;
}

void KUdpSession::_setNoValidHost()
{
    // connectToServer() returns early in this state; the way out is the restart timer armed below,
    // startSessionRightNow() or close().
    m_state = NoValidHost;
    // The host list is looked at again after a restart wait, as after a lost
    // session.
    _armRestart();
    emit sigConnectResult(NoValidHost, false, ResultNoValidHost);
}

// --- the server's link packets ------------------------------------------------------

void KUdpSession::handleLink(const KUdpMessage& message)
{
    protocol::UdpServerLink link;
    if (protocol::readServerLinkDown(message, link) != protocol::UdpLinkReadResult::Ok) {
        return;
    }
    // Until the session is up, just the init answer passes, so a leftover detection or close
    // packet cannot refresh or restart anything.
    if (m_state != SessionConnected && link.type != protocol::LinkInitSessionRsp) {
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
    // Unknown types are dropped without refreshing the keep-alive.
    default:
        break;
    }
}

// --- network return ----------------------------------------------------------------

void KUdpSession::restartWaitFromFirstStep()
{
    // The init timer must be checked as well, because SessionConnecting also covers the wait after
    // a failed start, when no request is out.
    const bool initPending = m_state == SessionConnecting && m_initSessionTimer.isActive();
    CN_INFO(CN_ITEM(m_sessionFailTimer.isActive()) % QStringLiteral(", ") % CN_ITEM(initPending) %
            QStringLiteral(", ") % CN_ITEM(m_restartCount));
    // Nothing is being waited for: the session is up, closed or was never started, so no restart
    // may be armed.
    if (!m_sessionFailTimer.isActive() && !initPending) {
        return;
    }
    if (initPending) {
        // The request went out on the link that was down; a late answer is
        // still taken in this state.
        m_initSessionTimer.stop();
        m_initTryCount = 0;
    }
    // Becomes 1 in _armRestart(). With strategy 3 and a factor of 60000, a wait that had grown to
    // 5 minutes at count 5 is replaced by 1 minute from now, provided the maximum is above that.
    // If a late init answer brings the session up first, the timeout finds it connected and does
    // nothing.
    m_restartCount = 0;
    _armRestart();
}

} // namespace cloud_notify
