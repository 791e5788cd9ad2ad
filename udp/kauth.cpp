// SPDX-License-Identifier: Apache-2.0
#include "udp/kauth.h"

#include "common/config.h"
#include "common/log.h"
#include "common/qtcompat.h"
#include "discovery/kloginservice.h"
#include "protocol/channelkind.h"
#include "protocol/errorinfo.h"
#include "protocol/messageitem.h"
#include "protocol/messagetypes.h"
#include "protocol/payloadcodec.h"
#include "udp/kudpnotify.h"
#include "udp/kudprestartpolicy.h"

#include <QPointer>

#include <limits>

namespace cloud_notify {

// Drives authentication of one UDP session as a small state machine on two timers. sendAuth sends
// a request and starts the answer timer; onTimeout either sends again or ends the series, and
// _retryLater then waits out a pause before onResendTimeout opens a new series. An incoming
// message id is checked with isAuthAck, and receiveAuthAck evaluates an answer to the request in
// flight. At most one request is in flight, held in m_authMsgId, where 0 means none.
KAuth::KAuth(KUdpNotify* notify)
    : QObject(nullptr), m_authTimer(this), m_retryTimer(this), m_notify(notify)
{
    qRegisterMetaType<KAuth::AuthState>("KAuth::AuthState");
    qRegisterMetaType<KAuth::ErrorCode>("KAuth::ErrorCode");
    m_authTimer.setSingleShot(true);
    m_retryTimer.setSingleShot(true);
    connect(&m_authTimer, &QTimer::timeout, this, &KAuth::onTimeout);
    connect(&m_retryTimer, &QTimer::timeout, this, &KAuth::onResendTimeout);
}

KAuth::~KAuth() = default;

quint32 KAuth::_authType() const
{
    return m_notify ? protocol::authMessageType(m_notify->frameFormat())
                    : protocol::authMessageType(protocol::FrameFormat::Plain);
}

// Clears what belongs to one series. m_retryIndex is left alone on purpose, so that pauses keep
// growing from series to series; m_retryTimer is the caller's business as well.
void KAuth::_resetSeries()
{
    m_oldAuthMsgIds.clear();
    m_authMsgId = 0;
    m_authTimer.stop();
    m_tryCount = 0;
}

void KAuth::_retryLater()
{
    // Counted before the wait is computed, so the first pause asks for index 1, which is one
    // minute.
    ++m_retryIndex;
    _resetSeries();
    const int interval = KUdpRestartPolicy::authPauseWait(m_retryIndex);
    CN_DEBUG(CN_ITEM(m_retryIndex) % QStringLiteral(", ") % CN_ITEM(interval));
    m_retryTimer.start(interval);
}

void KAuth::stop()
{
    CN_DEBUG(QStringLiteral("entrance"));
    m_retryIndex = 0;
    _resetSeries();
    m_retryTimer.stop();
}

void KAuth::sendAuth()
{
    // Without a login service nothing is sent and no error is raised; a later call has to start
    // again.
    if (!m_notify || !m_notify->loginService() ||
        m_notify->connectionStatus() == protocol::StatusAuthenticated) {
        return;
    }
    KLoginService* loginService = m_notify->loginService();
    if (!loginService->isValid()) {
        CN_DEBUG(QStringLiteral("login service not valid"));
        m_retryIndex = 0;
        _resetSeries();
        m_retryTimer.stop();
        // The reset above has already cleared m_authMsgId, so receivers get id 0 with this error.
        // No pause is started: authentication rests until sendAuth is called again.
        emit authError(NoValidLogin, m_authMsgId);
        return;
    }

    const LoginInfo& info = m_notify->loginInfo();
    protocol::AuthFields auth;
    // The secure format identifies the user by the login service's token, the plain one by the
    // session id; the other field stays unset.
    if (protocol::isSecure(m_notify->frameFormat())) {
        auth.authToken = loginService->token();
    } else {
        auth.sid = info.sid;
    }
    auth.deviceid = info.deviceId;
    auth.clientType = QStringLiteral("pc");
    auth.clientVersion = info.clientVersion;
    auth.clientChannel = info.clientChannel;
    auth.accountDeviceId = info.accountDeviceId;
    auth.accountDeviceName = info.accountDeviceName;
    auth.roamingDeviceId = info.roamingDeviceId;
    const QByteArray body = protocol::serializeUdpAuth(auth);

    m_authMsgId = protocol::nextMsgId();
    const quint32 type = _authType();
    // The channel sends the auth type unencrypted and without acknowledgement.
    m_sendError = m_notify->sendBizData(type, m_authMsgId, body, false);
    const bool bSusscess = m_sendError == protocol::SendError::None;
    if (bSusscess) {
        // Only a request that went out counts as a try and starts the answer timer; a failed send
        // goes straight to the pause below.
        m_notify->reportRequest(m_authMsgId, type);
        ++m_tryCount;
        m_authTimer.start(AuthTimeoutMs);
        CN_DEBUG(CN_ITEM(bSusscess) % QStringLiteral(", ") % CN_ITEM(m_authMsgId));
        emit authState(AuthSent);
        return;
    }
    CN_DEBUG(CN_ITEM(bSusscess) % QStringLiteral(", ") % CN_ITEM(m_authMsgId) %
             QStringLiteral(", m_sendError=") % protocol::reportText(m_sendError));
    const quint64 failedId = m_authMsgId;
    // A receiver may destroy the channel, and with it this object.
    const QPointer<KAuth> self(this);
    emit authError(SendFailed, failedId);
    if (self) {
        _retryLater();
    }
}

void KAuth::onTimeout()
{
    const quint64 timedOut = m_authMsgId;
    // From here on a late answer no longer counts as the current one: receiveAuthAck ignores it,
    // while isAuthAck still recognizes it through the list filled below.
    m_authMsgId = 0;
    CN_DEBUG(CN_ITEM(timedOut) % QStringLiteral(", ") % CN_ITEM(m_tryCount));
    if (m_oldAuthMsgIds.size() >= MaxOldAuthMsgIds) {
        if (m_notify) {
            m_notify->reportError(protocol::ErrorInfo(protocol::ErrorUdpAuth, TooManyUnanswered,
                                                      QString::number(m_oldAuthMsgIds.first()),
                                                      int(_authType())));
        }
        // Dropping the oldest id before appending keeps the list at MaxOldAuthMsgIds entries.
        m_oldAuthMsgIds.removeFirst();
    }
    m_oldAuthMsgIds.append(timedOut);

    ErrorCode code = TimeoutResend;
    const QPointer<KAuth> self(this);
    // With three tries, the timeouts of the first and second request (m_tryCount 1 and 2) send
    // again and the third ends the series, 450 s after its first request.
    if (m_tryCount >= m_maxTryCount) {
        code = TimeoutSeriesEnd;
        _retryLater();
    } else {
        // This may raise authError itself, and a receiver may then destroy this object, hence the
        // check of self before the last signal.
        sendAuth();
    }
    if (self) {
        emit authError(code, timedOut);
    }
}

void KAuth::onResendTimeout()
{
    CN_DEBUG(QStringLiteral("entrance"));
    // A direct sendAuth call during the pause may have left a request in flight; the new series
    // forgets it and counts from zero.
    _resetSeries();
    sendAuth();
}

bool KAuth::isAuthAck(quint64 msgId)
{
    if (msgId == 0) {
        return false;
    }
    if (msgId == m_authMsgId) {
        return true;
    }
    // removeOne makes a timed-out id match once; the id in flight matches until its series is
    // reset.
    return m_oldAuthMsgIds.removeOne(msgId);
}

void KAuth::receiveAuthAck(const KUdpMessage& msg)
{
    if (m_authMsgId == 0 || msg.msgType() != protocol::MSGTYPE_SYS_ACK ||
        msg.msgId() != m_authMsgId || !m_notify) {
        return;
    }
    CN_DEBUG(QStringLiteral("MSGTYPE_SYS_AUTH"));
    QString result;
    QString channelName;
    if (protocol::isSecure(m_notify->frameFormat())) {
        // With channel security the answer text travels in an EventPayload;
        // a bare text, even "OK", is no answer of the server's.
        protocol::MessageItem answer;
        if (protocol::parseEventPayload(msg.body(), answer)) {
            result = utf8Text(answer.data);
            channelName = utf8Text(answer.header.value(QByteArrayLiteral("channel_name")));
        }
    } else {
        result = utf8Text(msg.body());
    }
    const QString msgIdText = QString::number(msg.msgId());
    CN_DEBUG(CN_ITEM(result) % QStringLiteral(", ") % CN_ITEM(channelName));
    if (result == QLatin1String("OK")) {
        m_notify->setChannelName(channelName);
        m_notify->reportEvent(QStringLiteral("authSucc"), msg.msgType(), msgIdText, result);
        _resetSeries();
        // sendAuth does not end a running pause, so one may still be pending when the answer to a
        // direct call arrives.
        m_retryTimer.stop();
        emit authState(AuthSucceeded);
        return;
    }
    m_notify->setChannelName(QString());
    m_notify->reportEvent(QStringLiteral("authFail"), msg.msgType(), msgIdText, result);
    // The pause is running before the signal goes out, so a receiver that calls stop() cancels it.
    // Nothing of the object is used after the signal.
    _retryLater();
    emit authError(Refused, msg.msgId());
}

} // namespace cloud_notify
