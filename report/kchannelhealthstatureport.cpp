// SPDX-License-Identifier: Apache-2.0
#include "report/kchannelhealthstatureport.h"

#include "common/config.h"
#include "common/log.h"
#include "report/kchannelnativeeventfilter.h"
#include "report/kcloudpushreportsettings.h"

#include "host/iaccount.h"
#include "host/kaccountsdkproxy.h"
#include "host/khostservices.h"

#include "host/kdcinfoc.h"
#include <QCoreApplication>

#include <QDateTime>

#include <algorithm>
#include <chrono>
#include <limits>

namespace cloud_notify {
namespace {

// Identifies this library to the account proxy, both when subscribing to login changes and when
// asking for the account.
const QString kCaller = QStringLiteral("vevavivodova");
// Attempts kept for the health events; beyond this the oldest are forgotten so
// that a long-running process with a flapping network does not grow without
// bound.
constexpr int kMaxConnectionInfos = 1000;

// Asked again for each post instead of being cached. A null result means the event is dropped, not
// queued.
KDcInfoC* dcInfo()
{
    KHostServices* services = KHostServices::instance();
    return services ? services->getDcInfo() : nullptr;
}

} // namespace

// Nothing is observed or timed yet: the event filter exists but is installed by _start(), which
// only runs when init() finds the report enabled.
KChannelHealthStatuReport::KChannelHealthStatuReport(QObject* manager)
    : m_manager(manager),
      m_settings(QSharedPointer<KCloudPushReportSettings>::create(QSettings::UserScope)),
      m_eventFilter(QSharedPointer<KChannelNativeEventFilter>::create()), m_reportTimer(this)
{
    CN_DEBUG(QStringLiteral("entrance."));
}

// Posts the last events of a report that was started. The event filter comes out first so that the
// application cannot call it once this object has let go of it; the application itself may already
// be gone.
KChannelHealthStatuReport::~KChannelHealthStatuReport()
{
    CN_DEBUG(QStringLiteral("entrance."));
    if (!m_started) {
        return;
    }
    if (QCoreApplication* app = QCoreApplication::instance()) {
        app->removeNativeEventFilter(m_eventFilter.data());
    }
    cloudPushHealthHandle();
    if (m_isLoggedIn) {
        cloudPushAliveHandle();
    }
}

// No channel and unknown values both give "unknown"; linkTypeName() is asked only for the two real
// types.
QString KChannelHealthStatuReport::channelTypeText(int channelType)
{
    switch (channelType) {
    case protocol::ChannelTcp:
    case protocol::ChannelUdp:
        return protocol::linkTypeName(channelType);
    default:
        return QStringLiteral("unknown");
    }
}

// Per mille to a fraction with two decimals, so 250 becomes "0.25".
QString KChannelHealthStatuReport::probabilityText(int ratePerMille)
{
    return QString::number(ratePerMille / 1000.0, 'f', 2);
}

// Milliseconds of a steady clock, which setting the system time does not disturb. The start point
// is arbitrary, so a value only has meaning as a difference and must not be posted as a timestamp.
qint64 KChannelHealthStatuReport::_now()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A start that was never set counts as no time at all, so callers need not check for kNotStarted
// themselves.
qint64 KChannelHealthStatuReport::_elapsed(qint64 since)
{
    return since == kNotStarted ? 0 : std::max<qint64>(0, _now() - since);
}

// The counter is shared by all report objects of the process and has no lock, so they must run in
// one thread. Counting starts at 1, while an m_connectionId of 0 stands for no current attempt.
qint64 KChannelHealthStatuReport::_nextConnectionId()
{
    static qint64 lastId = 0;
    lastId = lastId >= qint64(std::numeric_limits<quint32>::max()) ? 0 : lastId + 1;
    return lastId;
}

// May be called again for another channel: the per-channel state is reset each time, but _start()
// does its wiring once. When the report is disabled on the first call, m_started stays false and
// the attach, release and destructor paths do nothing.
void KChannelHealthStatuReport::init()
{
    CN_INFO(QStringLiteral("KChannelHealthStatuReport init"));
    m_settings->ensureFpcInit();
    if (!KCloudPushReportSettings::isChannelHealthStatuReportEnable()) {
        CN_INFO(QStringLiteral("isChannelHealthStatuReportEnable is false"));
        return;
    }
    // KEPT: every new channel starts the connected time from 0 (and its
    // first attempt counts as a first connection) while the signed-in time
    // runs on from the sign-in.
    m_connectionTotalTime = 0;
    // A connected period still open is dropped, not added to the total. Clearing the id as well
    // keeps late results of the previous channel away from its recorded attempts, which stay in
    // the map.
    m_lastStatus = protocol::StatusNotConnected;
    m_connectionId = 0;
    m_reconnected = false;
    _start();
}

void KChannelHealthStatuReport::_start()
{
    if (m_started) {
        return;
    }
    // Set before the wiring. Without this guard a second init() would connect the signals again,
    // and each status change would then be handled twice.
    m_started = true;

    KHostServices* services = KHostServices::instance();
    acctgate::KAccountSdkProxy* accountSdk = services ? services->getAccountSDK() : nullptr;
    if (accountSdk) {
        // The account service of the host takes its receiver's slot by
        // signature.
        accountSdk->connectToLoginInfoChanged(kCaller, this, SLOT(onLoginStatusChanged()));
        // A user who is already signed in causes no login change, so the state is read once here.
        // The total time of such a user starts now, not at the real sign-in.
        const acctgate::IAccount* account = accountSdk->getAccount(kCaller);
        m_isLoggedIn = account && account->isLogined();
        if (m_isLoggedIn) {
            m_loginTime = _now();
        }
    }
    if (m_manager) {
        // By signature: the report sits below the manager and knows it as a
        // QObject, so it listens to the manager's status signal the way a host
        // does, through the signature of the host interface.
        connect(m_manager.data(), SIGNAL(sigStatusChanged(int)), this,
                SLOT(onChannelStatusChanged(int)));
    }
    if (QCoreApplication* application = QCoreApplication::instance()) {
        application->installNativeEventFilter(m_eventFilter.data());
        connect(m_eventFilter.data(), &KChannelNativeEventFilter::sigEndSectionReport, this,
                &KChannelHealthStatuReport::onEndSectionReport);
    }

    connect(&m_reportTimer, &QTimer::timeout, this, &KChannelHealthStatuReport::onTimeoutReport);
    const qint64 reportCycle = KCloudPushReportSettings::reportCycle();
    if (reportCycle <= 0) {
        // A cycle of 0 would post without pause; a negative one cannot be timed.
        CN_WARNING(QStringLiteral("report cycle unusable, no periodic report: ") %
                   CN_ITEM(reportCycle));
        // Only the timer is left out. The signals are connected and m_started is true, so events
        // are still posted on sign-out, on a change of channel type, at session end and on
        // destruction.
        return;
    }
    // Seconds to milliseconds, at most the longest interval a timer takes.
    constexpr qint64 longestMs = std::numeric_limits<int>::max();
    // The comparison comes before the multiplication so that a huge cycle cannot overflow. 2147483
    // seconds still gives 2147483000 ms; from 2147484 on the interval is 2147483647 ms.
    const qint64 intervalMs = reportCycle > longestMs / 1000 ? longestMs : reportCycle * 1000;
    m_reportTimer.setInterval(int(intervalMs));
    m_reportTimer.start();
}

// Feeds the current status of the channel through the normal slot, as its earlier signals were not
// seen. If it is authenticated already, the connected period starts now and no attempt is
// recorded.
void KChannelHealthStatuReport::channelAttached(protocol::ChannelStatus status)
{
    CN_INFO(CN_ITEM(status) % QStringLiteral(", ") % CN_ITEM(m_started));
    if (m_started) {
        onChannelStatusChanged(int(status));
    }
}

// Closes the connected period but not a running attempt: that one stays pending, and
// cloudPushHealthHandle() passes over pending attempts.
void KChannelHealthStatuReport::channelReleased()
{
    CN_INFO(CN_ITEM(m_lastStatus) % QStringLiteral(", ") % CN_ITEM(m_started));
    if (!m_started) {
        return;
    }
    _closeConnectedPeriod();
    // Nothing of the released channel reaches the report any more.
    m_connectionId = 0;
    m_connectStartTime = kNotStarted;
}

// Safe to call repeatedly, because changing m_lastStatus turns the next call into a no-op.
// m_reconnected is set only here, after a period that was authenticated, so attempts that fail
// before the first success all count as first connections.
void KChannelHealthStatuReport::_closeConnectedPeriod()
{
    if (m_lastStatus != protocol::StatusAuthenticated) {
        return;
    }
    // Must come before m_connectedTime is cleared, or the elapsed time would be 0.
    m_connectionTotalTime += _elapsed(m_connectedTime);
    m_connectedTime = kNotStarted;
    m_lastStatus = protocol::StatusNotConnected;
    m_reconnected = true;
}

// The first result wins. After onConnectError(1) the attempt is Closed with code 1, and the Failed
// that a following StatusNotConnected asks for is ignored. The error therefore has to arrive
// before the status change, or its code is lost.
void KChannelHealthStatuReport::_closeAttempt(int status, int errorCode)
{
    const auto it = m_channelConnectionInfos.find(m_connectionId);
    if (it == m_channelConnectionInfos.end() || it->status != ConnectionInfo::Pending) {
        return;
    }
    it->status = status;
    it->connectionTime = _elapsed(m_connectStartTime);
    it->errorCode = errorCode;
}

void KChannelHealthStatuReport::onChannelStatusChanged(int status)
{
    CN_INFO(QStringLiteral("status: %1").arg(status));
    _onChannelStatus(protocol::ChannelStatus(status));
}

// Two things are tracked side by side: the single attempt, through m_connectionId, and the
// connected period, through m_lastStatus. StatusConnecting is not stored in m_lastStatus, which
// only tells whether a connected period is open.
void KChannelHealthStatuReport::_onChannelStatus(protocol::ChannelStatus status)
{
    switch (status) {
    case protocol::StatusNotConnected:
        // Back to not connected before authentication and without a connect
        // error: the authentication was refused or timed out.
        _closeAttempt(ConnectionInfo::Failed, 0);
        _closeConnectedPeriod();
        break;
    case protocol::StatusConnecting: {
        // A new attempt ends one that is still running.
        _closeAttempt(ConnectionInfo::Failed, 0);
        // The start time and the id may be replaced only now, since closing the previous attempt
        // needed both.
        m_connectStartTime = _now();
        m_connectionId = _nextConnectionId();
        ConnectionInfo info;
        info.connectionType =
            m_reconnected ? ConnectionInfo::Reconnection : ConnectionInfo::FirstConnection;
        // Copied into the attempt, so updateChannelType() has to be called before connecting
        // starts; a later change does not touch attempts already recorded.
        info.channelType = m_channelType;
        info.status = ConnectionInfo::Pending;
        m_channelConnectionInfos.insert(m_connectionId, info);
        while (m_channelConnectionInfos.size() > kMaxConnectionInfos) {
            m_channelConnectionInfos.erase(m_channelConnectionInfos.begin());
        }
        break;
    }
    case protocol::StatusAuthenticated:
        // A repeated authenticated status must not restart the period, as the time since the first
        // one would be lost.
        if (m_lastStatus != protocol::StatusAuthenticated) {
            m_lastStatus = protocol::StatusAuthenticated;
            m_connectedTime = _now();
        }
        _closeAttempt(ConnectionInfo::Authenticated, 0);
        break;
    default:
        break;
    }
}

void KChannelHealthStatuReport::onConnectError(int errorCode)
{
    CN_INFO(QStringLiteral("errorCode: %1").arg(errorCode));
    // A connect error after the attempt ended is the loss of an established
    // connection: the attempt keeps its result and its setup time.
    int status = ConnectionInfo::Failed;
    switch (errorCode) {
    case 0: // QAbstractSocket::ConnectionRefusedError
    case 7: // QAbstractSocket::NetworkError
        status = ConnectionInfo::Refused;
        break;
    case 1: // QAbstractSocket::RemoteHostClosedError
        status = ConnectionInfo::Closed;
        break;
    default:
        break;
    }
    _closeAttempt(status, errorCode);
}

// The signal carries no state, so the account is asked and compared with the last known state.
// Repeated notices end there; otherwise a second notice for a signed-in user would restart the
// total time.
void KChannelHealthStatuReport::onLoginStatusChanged()
{
    KHostServices* services = KHostServices::instance();
    acctgate::KAccountSdkProxy* accountSdk = services ? services->getAccountSDK() : nullptr;
    if (!accountSdk) {
        return;
    }
    // The account service answers no account once the user has signed out.
    const acctgate::IAccount* account = accountSdk->getAccount(kCaller);
    const bool isLoggedIn = account && account->isLogined();
    CN_INFO(QStringLiteral("m_isLoggedIn: %1 isLoggedIn: %2")
                .arg(m_isLoggedIn ? 1 : 0)
                .arg(isLoggedIn ? 1 : 0));
    if (isLoggedIn == m_isLoggedIn) {
        return;
    }
    if (isLoggedIn) {
        m_loginTime = _now();
        m_isLoggedIn = true;
        return;
    }
    // Has to precede the resets: the event reads the total, the last status and m_isLoggedIn, and
    // would report no connected time after them.
    cloudPushAliveHandle();
    m_connectionTotalTime = 0;
    m_lastStatus = protocol::StatusNotConnected;
    m_connectionId = 0;
    m_reconnected = false;
    m_isLoggedIn = false;
    m_connectedTime = kNotStarted;
}

// Only the alive event is periodic. Connection attempts are collected in the map and posted at
// session end or on destruction.
void KChannelHealthStatuReport::onTimeoutReport()
{
    CN_INFO(QStringLiteral("m_isLoggedIn: %1").arg(m_isLoggedIn ? 1 : 0));
    if (m_isLoggedIn) {
        cloudPushAliveHandle();
    }
}

// Attempts are posted with or without a signed-in user. The alive event needs one, because its
// total time is counted from the sign-in.
void KChannelHealthStatuReport::onEndSectionReport()
{
    cloudPushHealthHandle();
    if (m_isLoggedIn) {
        cloudPushAliveHandle();
    }
}

void KChannelHealthStatuReport::updateChannelType(int channelType)
{
    CN_INFO(QStringLiteral("m_isLoggedIn: %1 m_channelType: %2 channelType: %3")
                .arg(m_isLoggedIn ? 1 : 0)
                .arg(m_channelType)
                .arg(channelType));
    // Posted before the new type is stored, so a change from TCP to UDP reports the time so far
    // under TCP. The first type after ChannelNone posts nothing. The totals are not reset, so the
    // next event includes this time again.
    if (m_channelType != protocol::ChannelNone && m_channelType != channelType && m_isLoggedIn) {
        cloudPushAliveHandle();
    }
    m_channelType = channelType;
}

// Changes no state and can run at any time. With 5000 ms in finished periods and 2000 ms in the
// running one, keep_alive_time is 7000. Both durations are cumulative, so successive events
// overlap and must not be added up.
QMap<QString, QString> KChannelHealthStatuReport::_buildAliveEvent() const
{
    // The running connected period counts only while the channel is
    // authenticated; finished periods are in m_connectionTotalTime already.
    qint64 keepAliveTime = m_connectionTotalTime;
    if (m_isLoggedIn && m_lastStatus == protocol::StatusAuthenticated) {
        keepAliveTime += _elapsed(m_connectedTime);
    }
    QMap<QString, QString> fields;
    fields.insert(QStringLiteral("report_ver"), QStringLiteral("1.0.0"));
    fields.insert(QStringLiteral("report_timestamp"),
                  QString::number(QDateTime::currentMSecsSinceEpoch()));
    fields.insert(QStringLiteral("keep_alive_time"), QString::number(keepAliveTime));
    fields.insert(QStringLiteral("total_time"), QString::number(_elapsed(m_loginTime)));
    fields.insert(QStringLiteral("channel_type"), channelTypeText(m_channelType));
    return fields;
}

// `rate` is the one the caller drew with, so the posted probability matches the draw that let this
// event through.
QMap<QString, QString> KChannelHealthStatuReport::_buildHealthEvent(const ConnectionInfo& info,
                                                                    int rate) const
{
    QMap<QString, QString> fields;
    fields.insert(QStringLiteral("report_ver"), QStringLiteral("1.0.0"));
    fields.insert(QStringLiteral("report_timestamp"),
                  QString::number(QDateTime::currentMSecsSinceEpoch()));
    fields.insert(QStringLiteral("type"), QString::number(info.connectionType));
    // KEPT: a reconnection posts a setup time of 0; only first connections
    // carry theirs.
    fields.insert(QStringLiteral("establish_duration"),
                  info.connectionType == ConnectionInfo::FirstConnection
                      ? QString::number(info.connectionTime)
                      : QStringLiteral("0"));
    fields.insert(QStringLiteral("channel_type"), channelTypeText(info.channelType));
    fields.insert(QStringLiteral("status"), QString::number(info.status));
    fields.insert(QStringLiteral("error_code"), QString::number(info.errorCode));
    fields.insert(QStringLiteral("report_probability"), probabilityText(rate));
    return fields;
}

// Does not check the sign-in itself; each caller makes sure that a user is signed in, or was until
// this moment.
void KChannelHealthStatuReport::cloudPushAliveHandle()
{
    CN_INFO(QStringLiteral("m_connectionTotalTime: %1").arg(m_connectionTotalTime));
    if (KDcInfoC* dc = dcInfo()) {
        dc->postGeneralEvent(QStringLiteral("cloud_push_alive"), _buildAliveEvent(), 0, 0, 1);
    }
}

void KChannelHealthStatuReport::cloudPushHealthHandle()
{
    CN_INFO(
        QStringLiteral("m_channelConnectionInfos size: %1").arg(m_channelConnectionInfos.size()));
    for (auto it = m_channelConnectionInfos.constBegin(); it != m_channelConnectionInfos.constEnd();
         ++it) {
        const ConnectionInfo& info = it.value();
        CN_INFO(QStringLiteral("channelType: %1, connectionTime: %2, connectionType: %3, "
                               "status: %4")
                    .arg(info.channelType)
                    .arg(info.connectionTime)
                    .arg(info.connectionType)
                    .arg(info.status));
        // An unfinished attempt has no result or duration yet.
        if (info.status == ConnectionInfo::Pending) {
            continue;
        }
        KDcInfoC* dc = dcInfo();
        if (!dc) {
            return;
        }
        // Failures and successes have separate rates, so one kind can be sampled more densely than
        // the other. Refused and Closed count as failures here.
        const int rate = info.status != ConnectionInfo::Authenticated
                             ? KCloudPushReportSettings::connectionFailedProbability()
                             : KCloudPushReportSettings::connectionSuccessProbability();
        // Drawn for each attempt separately, so one call may post some attempts and leave out
        // others.
        if (!hitChance(rate, 1000)) {
            continue;
        }
        dc->postGeneralEvent(QStringLiteral("cloud_push_health"), _buildHealthEvent(info, rate), 0,
                             0, 1);
    }
}

} // namespace cloud_notify
