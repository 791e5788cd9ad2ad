// SPDX-License-Identifier: Apache-2.0
#include "channel/kcloudnotifybase.h"

#include "common/config.h"
#include "common/log.h"
#include "crypto/kcloudchannelencrypt.h"
#include "discovery/connectionhost.h"
#include "discovery/kloginservice.h"

#include <QDateTime>
#include <QMetaMethod>
#include <QPointer>
#include <QTimer>

namespace cloud_notify {

using KEncrypt::CipherError;

// Holds the state and policies both transports share: status changes, cipher results, the cache of
// unsent data and the delivery of pushes. A transport takes cipher parameters from a login answer,
// passes bodies through the cipher helpers, and each result runs through handleEncryptResult(),
// which reports it or restarts the channel through a new login. Status changes go through
// _setStatus(), whose hook runs before the signal. Signals and hooks may destroy the channel or
// re-enter it, so code that goes on afterwards checks a QPointer or uses locals only.
KCloudNotifyBase::KCloudNotifyBase(const ChannelSettings& settings, QObject* parent)
    : QObject(parent), m_settings(settings),
      m_delivered(settings.deliveredWindowIds, qint64(settings.deliveredWindowSeconds) * 1000)
{
    // For queued connections and QSignalSpy under Qt 5, which look the
    // signal's argument type up by name.
    qRegisterMetaType<protocol::ChannelStatus>();
    // Connected in the constructor, ahead of outside receivers, so the count has already risen
    // when a directly connected one runs. _announceNotConnected() compares it to see whether a
    // report went out meanwhile.
    connect(this, &KCloudNotifyBase::sigStatusChanged, this, [this] { ++m_statusReports; });
}

void KCloudNotifyBase::_announceNotConnected()
{
    const quint64 reportsBefore = m_statusReports;
    // With the channel as context object, the call is dropped if the channel is destroyed before
    // the event loop turns.
    QTimer::singleShot(0, this, [this, reportsBefore] {
        const protocol::ChannelStatus status = connectionStatus();
        CN_INFO(CN_ITEM(status));
        // The count is needed beside the status: a channel that went to connecting and back to not
        // connected has the same status again, yet its owner has been told.
        if (m_statusReports != reportsBefore || status != protocol::StatusNotConnected) {
            return;
        }
        emit sigStatusChanged(status);
    });
}

void KCloudNotifyBase::_setStatus(protocol::ChannelStatus status)
{
    if (logEnabled(LogInfo) && logCategoryEnabled(logcategory::channel(), LogInfo)) {
        // Under the transport's name (cloud_notify::KCloudNotify::_setStatus,
        // cloud_notify::KUdpNotify::_setStatus): log readers tell the two
        // channels' status lines apart by it.
        const QByteArray function = QByteArray(metaObject()->className()) + "::_setStatus";
        // Written before the assignment, so the line shows the new status and the old one, and
        // also requests that change nothing.
        detail::writeLogMessage(
            LogInfo, CN_ITEM(status) % QStringLiteral(", ") % CN_ITEM(m_connectionStatus), __LINE__,
            function);
    }
    if (status == m_connectionStatus) {
        return;
    }
    m_connectionStatus = status;
    const QPointer<KCloudNotifyBase> self(this);
    _onStatusEntered(status);
    // If entering authenticated sends cached data and a cipher failure restarts the channel, the
    // nested call has already announced the newer status; emitting here would report the stale one
    // last.
    if (!self || m_connectionStatus != status) {
        return;
    }
    emit sigStatusChanged(status);
}

KCloudNotifyBase::~KCloudNotifyBase() = default;

void KCloudNotifyBase::handleEncryptResult(EncryptErrorInfo& info)
{
    // The order of the test matters: doForEncryptFail() counts, so it must run for failures only.
    // A failure that triggers a new login is not reported through reportEncryptInfo().
    if (info.errorcode != 0 && !doForEncryptFail()) {
        if (KLoginService* loginService = _loginService()) {
            // Set before the restart below, so that the new login is made with the current choice.
            loginService->setNoEncrypt(m_unencryptFallback);
        }
        if (m_fallbackNotice >= 0) {
            const int code = m_fallbackNotice;
            // Cleared before the signal, so a receiver that re-enters this function does not raise
            // the same notice twice.
            m_fallbackNotice = -1;
            // A receiver may destroy the channel.
            const QPointer<KCloudNotifyBase> self(this);
            emit sigError(protocol::ErrorInfo(protocol::ErrorPlainFallback, code, _linkType()));
            if (!self) {
                return;
            }
        }
        _restartAfterEncryptFailure();
        return;
    }
    info.encrypttype = m_encryptType;
    info.linktype = _linkType();
    info.userid = m_loginInfo.userId;
    info.usertype = m_loginInfo.userType;
    reportEncryptInfo(info);
}

bool KCloudNotifyBase::isEncryptChannel()
{
    return m_cipherInForce && _loginService() && protocol::isSecure(m_settings.frameFormat);
}

bool KCloudNotifyBase::initCloudChannelEncrypt()
{
    const CipherError code = KEncrypt::KCloudChannelEncrypt::instance().init(
        m_encryptType, m_encryptKey.toUtf8(), m_encryptIv.toUtf8());
    CN_DEBUG(CN_ITEM(m_encryptType) % QStringLiteral(", ") % CN_ITEM(code));
    const bool ok = code == CipherError::None;
    EncryptErrorInfo info(ok ? EncryptErrorInfo::Success : EncryptErrorInfo::InitFailed, 0,
                          int(code));
    // May restart or destroy the channel, so the return value is taken from a local and no member
    // is read afterwards.
    handleEncryptResult(info);
    return ok;
}

void KCloudNotifyBase::reportEncryptInfo(const EncryptErrorInfo& info)
{
    if (!m_settings.reportEncryptInfo) {
        return;
    }
    // Successes and failures are sampled at separate ratios; the one applied is sent as
    // samplerate, so that counts can be scaled back.
    const int ratio =
        info.errorcode == 0 ? m_settings.encryptInfoOkRatio : m_settings.encryptInfoFailRatio;
    if (!hitChance(ratio, 1000)) {
        return;
    }
    QMap<QString, QString> fields;
    fields.insert(QStringLiteral("errortype"), QString::number(info.errortype));
    fields.insert(QStringLiteral("encrypttype"), QString::number(info.encrypttype));
    fields.insert(QStringLiteral("linktype"), info.linktype);
    fields.insert(QStringLiteral("userid"), info.userid);
    fields.insert(QStringLiteral("usertype"), info.usertype);
    fields.insert(QStringLiteral("samplerate"), QString::number(ratio));
    fields.insert(QStringLiteral("msgtype"), QString::number(info.msgtype));
    fields.insert(QStringLiteral("errorcode"), QString::number(info.errorcode));
    emit sigReportDcData(QStringLiteral("cloud_push_encrypt"), fields);
}

bool KCloudNotifyBase::doForEncryptFail()
{
    // With 3 report times and 2 relogin times, failures 1 and 2 return true, failures 3 and 6 each
    // force a new login, and failure 9 reaches the fallback decision. A success in between does
    // not reset the count here.
    ++m_encryptFailTimes;
    if (m_encryptFailTimes < m_settings.maxReportTimesForEncryptFail) {
        return true;
    }
    CN_DEBUG(QStringLiteral("over maxreporttimes, current relogintimes:%1").arg(m_reloginTimes));
    m_encryptFailTimes = 0;
    if (m_reloginTimes < m_settings.maxReloginTimesForEncryptFail) {
        ++m_reloginTimes;
        return false;
    }
    if (!m_settings.allowPlainFallback) {
        CN_WARNING(QStringLiteral("the channel cipher keeps failing; the clear-text fallback is "
                                  "switched off, logging in again with encryption"));
        m_fallbackNotice = 0;
        return false;
    }
    CN_DEBUG(QStringLiteral("switch to unencrypt channel."));
    // Clear text is announced on the first switch only; later rounds still return false and log in
    // again, without a notice.
    if (!m_unencryptFallback) {
        CN_WARNING(QStringLiteral("the channel cipher keeps failing; the channel falls back to "
                                  "clear text"));
        m_fallbackNotice = 1;
    }
    m_unencryptFallback = true;
    return false;
}

bool KCloudNotifyBase::_adoptCipherParameters(const ConnectionHost& host)
{
    const KLoginService* loginService = _loginService();
    // Recorded once per adopted answer, so isEncryptChannel() stays stable while a later login
    // request is under way.
    m_cipherInForce = loginService && protocol::isSecure(m_settings.frameFormat) &&
                      loginService->isEncryptInfoValid();
    if (!m_cipherInForce) {
        // Running unencrypted counts as success; the old parameters stay in place but are not used
        // to initialise the cipher.
        return true;
    }
    m_encryptType = host.algorithmType;
    m_encryptKey = host.key;
    m_encryptIv = host.iv;
    return initCloudChannelEncrypt();
}

CipherError KCloudNotifyBase::_encryptBody(quint32 msgType, const QByteArray& plain,
                                           QByteArray& out)
{
    const CipherError code = KEncrypt::KCloudChannelEncrypt::instance().encrypt(plain, out);
    EncryptErrorInfo info(code != CipherError::None ? EncryptErrorInfo::EncryptFailed
                                                    : EncryptErrorInfo::Success,
                          int(msgType), int(code));
    // On failure this may already have restarted or destroyed the channel, so a caller has to stop
    // on any code but None before touching it.
    handleEncryptResult(info);
    return code;
}

CipherError KCloudNotifyBase::_decryptBody(quint32 msgType, const QByteArray& encrypted,
                                           QByteArray& out)
{
    const CipherError code = KEncrypt::KCloudChannelEncrypt::instance().decrypt(encrypted, out);
    if (code != CipherError::None) {
        // Logged before the result is handled, while m_encryptType can still be read.
        CN_DEBUG(QStringLiteral("decrypt error,encryptType:%1, errorCode:%2")
                     .arg(m_encryptType)
                     .arg(KEncrypt::reportText(code)));
    }
    EncryptErrorInfo info(code != CipherError::None ? EncryptErrorInfo::DecryptFailed
                                                    : EncryptErrorInfo::Success,
                          int(msgType), int(code));
    handleEncryptResult(info);
    return code;
}

// Expects the status in which the connection failed, so it has to be taken before the channel
// moves on; StatusNotConnected would give only "fail".
QString KCloudNotifyBase::_failureEventName(protocol::ChannelStatus status)
{
    switch (status) {
    case protocol::StatusConnecting:
        return QStringLiteral("connFail");
    case protocol::StatusAuthenticating:
        return QStringLiteral("authFail");
    case protocol::StatusAuthenticated:
        return QStringLiteral("closed");
    default:
        return QStringLiteral("fail");
    }
}

bool KCloudNotifyBase::_cacheUntilAuthenticated(quint32 msgType, quint64 msgId,
                                                const QByteArray& body, bool needAck)
{
    if (!needAck) {
        // Data without an acknowledgement is not kept, and false leaves its fate to the caller.
        return false;
    }
    // KEPT: the spelling of this line; log readers match it.
    CN_DEBUG(QStringLiteral("cache bussiness buffer, send later."));
    m_cacheBufferList.push_back(CachedPacket{msgType, msgId, body});
    // Every removal subtracts the same body size, which keeps m_cachedBytes equal to the sum over
    // the queue.
    m_cachedBytes += body.size();
    return true;
}

bool KCloudNotifyBase::_takeOldestCached(CachedPacket& packet)
{
    if (m_cacheBufferList.empty()) {
        return false;
    }
    packet = m_cacheBufferList.front();
    m_cacheBufferList.pop_front();
    m_cachedBytes -= packet.body.size();
    return true;
}

void KCloudNotifyBase::_flushCache(const std::function<bool(const CachedPacket&)>& send,
                                   const std::function<bool()>& keepGoing)
{
    while (!m_cacheBufferList.empty() && keepGoing()) {
        // A copy: sending may run handlers that touch the cache.
        const CachedPacket packet = m_cacheBufferList.front();
        // The packet stays queued during the call, so a failed send loses nothing and keeps the
        // order.
        if (!send(packet)) {
            break;
        }
        // A handler may have dropped it meanwhile.
        if (!m_cacheBufferList.empty() && m_cacheBufferList.front().msgId == packet.msgId) {
            m_cachedBytes -= m_cacheBufferList.front().body.size();
            m_cacheBufferList.pop_front();
        }
    }
}

bool KCloudNotifyBase::_isRepeatedPush(quint64 msgId, const QByteArray& body)
{
    // The look-up also records the push, so call this once per received push: a second call would
    // find the first one's entry and report a repeat.
    if (!m_delivered.isRepeat(msgId, body)) {
        return false;
    }
    CN_DEBUG(QStringLiteral("repeated push, not delivered ") % CN_ITEM(msgId));
    return true;
}

bool KCloudNotifyBase::_reconnectSpacingPassed(int seconds)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 spacing = qint64(seconds) * 1000;
    // With 5 seconds, an attempt 4999 ms after the last is refused and one at 5000 ms passes. A
    // refusal leaves the time untouched, so repeated calls do not postpone the next attempt.
    if (now - m_lastConnectTime < spacing) {
        return false;
    }
    m_lastConnectTime = now;
    return true;
}

void KCloudNotifyBase::_deliverMessage(quint64 msgId, quint32 msgType,
                                       const protocol::MessageItem& item)
{
    if (m_messageSignalReceivers.loadRelaxed() > 0) {
        const QPointer<KCloudNotifyBase> self(this);
        emit sigMessageReceived(msgId, msgType, item);
        if (!self) {
            return;
        }
    }
    // Tested after the signal, so a handler set or removed by a receiver takes effect for this
    // very message.
    if (!m_messageHandler) {
        return;
    }
    // Copied first, since the handler may destroy the channel; no member is read once it has been
    // entered.
    const MessageHandler handler = m_messageHandler;
    handler(m_messageReceiver, msgId, msgType, item);
}

void KCloudNotifyBase::connectNotify(const QMetaMethod& signal)
{
    if (signal == QMetaMethod::fromSignal(&KCloudNotifyBase::sigMessageReceived)) {
        m_messageSignalReceivers.ref();
    }
    QObject::connectNotify(signal);
}

void KCloudNotifyBase::disconnectNotify(const QMetaMethod& signal)
{
    if (signal == QMetaMethod::fromSignal(&KCloudNotifyBase::sigMessageReceived)) {
        // Never below zero, whichever thread disconnects.
        int count = m_messageSignalReceivers.loadRelaxed();
        // A failed exchange reloads count. When two threads both see 1, one stores 0 and the other
        // then reads 0 and leaves the loop.
        while (count > 0 && !m_messageSignalReceivers.testAndSetRelaxed(count, count - 1, count)) {
        }
    }
    QObject::disconnectNotify(signal);
}

} // namespace cloud_notify
