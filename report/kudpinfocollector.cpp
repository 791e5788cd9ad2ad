// SPDX-License-Identifier: Apache-2.0
#include "report/kudpinfocollector.h"

#include "common/config.h"
#include "common/datapaths.h"
#include "common/identity.h"
#include "common/log.h"
#include "protocol/channelkind.h"
#include "protocol/kudpmessage.h"
#include "report/infocollector.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>
#include <QSettings>

#include <algorithm>

namespace cloud_notify {
namespace {

// Day groups of the last four days are reported; older ones are dropped.
constexpr qint64 kExpiredAfterDays = 5;

// Both texts select the mode by exact comparison in the constructor. "daily" is also written into
// the daily records, while the real-time records carry "realtime" in lower case.
const QString kDaily = QStringLiteral("daily");
const QString kRealTime = QStringLiteral("realTime");

const QString kConnecting = QStringLiteral("connecting");
const QString kSendClientInit = QStringLiteral("sendClientInit");
const QString kInitSessionSFail = QStringLiteral("initSessionSFail");
const QString kInitSessionFail = QStringLiteral("initSessionFail");
const QString kReceiveClientInitRsp = QStringLiteral("receiveClientInitRsp");
const QString kStartSession = QStringLiteral("startSession");
const QString kTryStartSessionDuration = QStringLiteral("tryStartSessionDuration");
// A duration key holds a sum and its "Num" partner the number of values added, from which
// _reportDay() forms the average.
const QString kClientInitDuration = QStringLiteral("clientInitDuration");
const QString kClientInitDurationNum = QStringLiteral("clientInitDurationNum");
// This key and the next differ only in word order but are separate counters: the first is recorded
// with a text and no message id, the second with a message id and no text.
const QString kUpSessionRspInvalid = QStringLiteral("UpSessionRspInvalid");
const QString kInvalidUpSessionRsp = QStringLiteral("invalidUpSessionRsp");
const QString kUpDetectFail = QStringLiteral("upDetectFail");
const QString kSessionClosed = QStringLiteral("sessionClosed");
const QString kStartSessionFail = QStringLiteral("startSessionFail");
const QString kInitSocketFail = QStringLiteral("initSocketFail");
const QString kActiveCloseSession = QStringLiteral("activeCloseSession");
const QString kDownCloseSession = QStringLiteral("downCloseSession");
const QString kDownDataLinkDetect = QStringLiteral("downDataLinkDetect");
const QString kSendClientCloseReq = QStringLiteral("sendClientCloseReq");
const QString kSessionDuration = QStringLiteral("sessionDuration");
const QString kSessionDurationNum = QStringLiteral("sessionDurationNum");

// These four are stored in the same day group as the counters and tell whom the counts belong to.
const QString kUserType = QStringLiteral("userType");
const QString kServer = QStringLiteral("server");
const QString kUserId = QStringLiteral("userId");
const QString kLumSessionId = QStringLiteral("lumSessionId");

const QString kRealtimeTime = QStringLiteral("yyyy.MM.dd.hh.mm.ss.zzz");
const QString kDailyTime = QStringLiteral("yyyy.MM.dd.hh.mm.ss");

// Any negative id means that there is no message and is written as "-1".
QString msgIdText(qint64 msgId)
{
    return msgId < 0 ? QStringLiteral("-1") : QString::number(msgId);
}

// Splits "<yyyy-MM-dd>$<server>"; false for any other name.
bool parseGroupName(const QString& name, QDate* date)
{
    // Exactly one '$' is accepted, so a server text with a '$' of its own makes the name invalid.
    // An empty server still gives two parts and passes.
    const QStringList parts = name.split(QLatin1Char('$'));
    if (parts.size() != 2) {
        return false;
    }
    *date = QDate::fromString(parts.at(0), Qt::ISODate);
    return date->isValid();
}

} // namespace

KUdpInfoCollector* KUdpInfoCollector::instance()
{
    // Created once and kept until the process ends (no parent, never deleted).
    static KUdpInfoCollector* const collector = new KUdpInfoCollector;
    return collector;
}

QStringList KUdpInfoCollector::statisticKeys()
{
    return QStringList{QStringLiteral("udpBiz"),
                       QStringLiteral("activeCloseSession"),
                       QStringLiteral("allUpBiz"),
                       QStringLiteral("allUpDetectRsp"),
                       QStringLiteral("clientDetectDuration"),
                       QStringLiteral("clientDetectDurationNum"),
                       QStringLiteral("clientInitDuration"),
                       QStringLiteral("clientInitDurationNum"),
                       QStringLiteral("downBizRspDuration"),
                       QStringLiteral("downBizRspDurationNum"),
                       QStringLiteral("downCloseSession"),
                       QStringLiteral("downDataDetect"),
                       QStringLiteral("downDataDetectRsp"),
                       QStringLiteral("downDataLinkDetect"),
                       QStringLiteral("downDataLinkDetectRsp"),
                       QStringLiteral("downLDetectRspSFail"),
                       QStringLiteral("downDetectRspDuration"),
                       QStringLiteral("downDetectRspDurationNum"),
                       QStringLiteral("downODetectRspSFail"),
                       QStringLiteral("heartBeat"),
                       QStringLiteral("daily"),
                       QStringLiteral("realTime"),
                       QStringLiteral("initSessionFail"),
                       QStringLiteral("initSessionSFail"),
                       QStringLiteral("initSocketFail"),
                       QStringLiteral("invalidUpSessionRsp"),
                       QStringLiteral("receiveClientDetectRsp"),
                       QStringLiteral("receiveClientInitRsp"),
                       QStringLiteral("UpSessionRspInvalid"),
                       QStringLiteral("UpSessionRspTimeout"),
                       QStringLiteral("receiveServerData"),
                       QStringLiteral("receiveServerDetect"),
                       QStringLiteral("sendClientCloseReq"),
                       QStringLiteral("sendClientDetect"),
                       QStringLiteral("sendClientInit"),
                       QStringLiteral("sendServerDataRsp"),
                       QStringLiteral("sendServerDetectRsp"),
                       QStringLiteral("sessionClosed"),
                       QStringLiteral("sessionDuration"),
                       QStringLiteral("sessionDurationNum"),
                       QStringLiteral("sessionNotClose"),
                       QStringLiteral("startSession"),
                       QStringLiteral("startSessionFail"),
                       QStringLiteral("connecting"),
                       QStringLiteral("tryStartSessionDuration"),
                       QStringLiteral("upBiz"),
                       QStringLiteral("upBizDuration"),
                       QStringLiteral("upBizDurationNum"),
                       QStringLiteral("upBizFail"),
                       QStringLiteral("upBizRsp"),
                       QStringLiteral("upDetectFail"),
                       QStringLiteral("upOnlineDetectFail")};
}

// Fixes which counters of a day are sent, and in which order. The "Num" partners are left out
// because they are only used up in the averages.
QStringList KUdpInfoCollector::dailyReportKeys()
{
    return QStringList{
        QStringLiteral("sessionClosed"),        QStringLiteral("startSessionFail"),
        QStringLiteral("startSession"),         QStringLiteral("sessionDuration"),
        QStringLiteral("sendClientInit"),       QStringLiteral("receiveClientInitRsp"),
        QStringLiteral("clientInitDuration"),   QStringLiteral("heartBeat"),
        QStringLiteral("sendClientDetect"),     QStringLiteral("receiveClientDetectRsp"),
        QStringLiteral("clientDetectDuration"), QStringLiteral("receiveServerDetect"),
        QStringLiteral("sendServerDetectRsp"),  QStringLiteral("receiveServerData"),
        QStringLiteral("sendServerDataRsp"),    QStringLiteral("sendClientCloseReq")};
}

// Reads the mode and the sampling rate once, so a later change of either takes effect only in the
// next process. In daily mode it also reports the finished days that earlier runs left in the
// state file, without waiting for the first timer tick.
KUdpInfoCollector::KUdpInfoCollector(QObject* parent)
    : QObject(parent), m_reportTimer(this), m_monitorTimer(this), m_networkManager(nullptr),
      m_sampleRate(infoSampleLink())
{
    CN_DEBUG(QStringLiteral("entrance."));
    m_sendInfoType = cloud_notify::sendInfoType();
    // In the mode Other the counters and durations are neither sent nor stored; only
    // realtimeFail() and bizPacketEvent(), which do not look at the mode, still send.
    m_mode = m_sendInfoType == kDaily      ? Mode::Daily
             : m_sendInfoType == kRealTime ? Mode::RealTime
                                           : Mode::Other;

    m_iniPath = userDataDir() + QStringLiteral("/temp/pushMsgUdp.ini");
    QDir().mkpath(QFileInfo(m_iniPath).absolutePath());
    connect(&m_monitorTimer, &QTimer::timeout, this, &KUdpInfoCollector::onMessageMonitorTimeout);
    // Runs in every mode, because sendClientInit() keeps its timings in every mode.
    m_monitorTimer.start(MonitorIntervalMs);

    // These four must be set before the walk below, which already builds records from them through
    // _identification().
    m_version = productVersion();
    m_appName = QCoreApplication::applicationName();
    m_distSrc = distributionSource();
    m_deviceId = localDeviceId();

    if (m_mode == Mode::Daily) {
        connect(&m_reportTimer, &QTimer::timeout, this, &KUdpInfoCollector::onReportTimeout);
        m_reportTimer.start(ReportIntervalMs);
        _walkDayGroups();
    }
    CN_DEBUG(CN_ITEM(m_sendInfoType) % QStringLiteral(", ") % CN_ITEM(m_sampleRate));
}

KUdpInfoCollector::~KUdpInfoCollector() = default;

// Sets the identity for later records. An empty session id stays empty instead of becoming the
// digest of an empty text, so the absence of a session remains visible. Day groups that already
// exist keep the user they were opened with.
void KUdpInfoCollector::setUserInfo(const QString& userId, const QString& sessionId)
{
    m_userId = userId;
    // The user's session id is a sign-in credential: only a digest of it goes
    // into the state file and the records, enough to tell sessions apart.
    m_sessionId =
        sessionId.isEmpty()
            ? QString()
            : QString::fromLatin1(
                  QCryptographicHash::hash(sessionId.toUtf8(), QCryptographicHash::Sha256).toHex());
    m_userType = cloudUserType();
    CN_DEBUG(CN_ITEM(m_userId) % QStringLiteral(", ") % CN_ITEM(m_userType));
}

// The address is part of the day group's name, so after a change the counts of the same day go to
// another group.
void KUdpInfoCollector::setServer(const QString& address)
{
    m_server = address;
    CN_DEBUG(CN_ITEM(m_server));
}

void KUdpInfoCollector::connecting(qint64 nowMs)
{
    _judgeSendRealtimeOrDaily(kConnecting, 1, -1, QString());
    // The start mark for tryStartSessionDuration. A further call moves it, so the duration runs
    // from the latest call; 0 means that no mark is set.
    m_connectingTime = nowMs;
}

// Notes the send time under the message id, whether or not a record is sent. The entry waits for
// initSessionRsp() and goes away there, in removeTiming() or, when no answer comes, in the monitor
// timer.
void KUdpInfoCollector::sendClientInit(qint64 msgId, qint64 nowMs, const QString& startReason)
{
    _judgeSendRealtimeOrDaily(kSendClientInit, 1, msgId, startReason);
    m_timings.insert(quint64(msgId), Timing{nowMs, startReason});
}

void KUdpInfoCollector::initSessionSendFail(qint64 msgId, const QString& text)
{
    _judgeSendRealtimeOrDaily(kInitSessionSFail, 1, msgId, text);
}

void KUdpInfoCollector::initSessionFail(qint64 msgId)
{
    _judgeSendRealtimeOrDaily(kInitSessionFail, 1, msgId, QString());
}

void KUdpInfoCollector::removeTiming(qint64 msgId)
{
    m_timings.remove(quint64(msgId));
}

// Records the answer and the started session, then up to two durations. With connecting() at 1000
// ms, the request sent at 1400 ms and the answer at 1650 ms, tryStartSessionDuration is 650 and
// clientInitDuration is 250. The start time kept here is what sessionDuration() later counts from.
void KUdpInfoCollector::initSessionRsp(qint64 msgId, qint64 nowMs)
{
    _judgeSendRealtimeOrDaily(kReceiveClientInitRsp, 1, msgId, QString());
    _judgeSendRealtimeOrDaily(kStartSession, 1, msgId, QString());
    m_sessionStartTime = nowMs;
    // The mark is used once: a further answer without a new connecting() adds no second duration.
    if (m_connectingTime != 0) {
        _judgeSendRealtimeOrDaily(kTryStartSessionDuration, nowMs - m_connectingTime, msgId,
                                  QString());
        m_connectingTime = 0;
    }
    // An entry already removed or expired gives no duration and no count, which keeps the sum and
    // its number in step.
    const auto it = m_timings.find(quint64(msgId));
    if (it != m_timings.end()) {
        // Copied first, because erasing the entry makes the iterator invalid.
        const qint64 sendTime = it->sendTime;
        m_timings.erase(it);
        _judgeSendRealtimeOrDaily(kClientInitDuration, nowMs - sendTime, msgId, QString());
        _judgeSendRealtimeOrDaily(kClientInitDurationNum, 1, msgId, QString());
    }
}

void KUdpInfoCollector::upSessionRspInvalid(const QString& text)
{
    _judgeSendRealtimeOrDaily(kUpSessionRspInvalid, 1, -1, text);
}

void KUdpInfoCollector::invalidUpSessionRsp(qint64 msgId)
{
    _judgeSendRealtimeOrDaily(kInvalidUpSessionRsp, 1, msgId, QString());
}

void KUdpInfoCollector::upDetectFail(qint64 msgId)
{
    _judgeSendRealtimeOrDaily(kUpDetectFail, 1, msgId, QString());
}

void KUdpInfoCollector::sessionClosed()
{
    _judgeSendRealtimeOrDaily(kSessionClosed, 1, -1, QString());
}

void KUdpInfoCollector::startSessionFail()
{
    _judgeSendRealtimeOrDaily(kStartSessionFail, 1, -1, QString());
}

void KUdpInfoCollector::initSocketFail()
{
    _judgeSendRealtimeOrDaily(kInitSocketFail, 1, -1, QString());
}

void KUdpInfoCollector::activeCloseSession()
{
    _judgeSendRealtimeOrDaily(kActiveCloseSession, 1, -1, QString());
}

void KUdpInfoCollector::downCloseSession(qint64 msgId)
{
    _judgeSendRealtimeOrDaily(kDownCloseSession, 1, msgId, QString());
}

void KUdpInfoCollector::downDataLinkDetect(qint64 msgId)
{
    _judgeSendRealtimeOrDaily(kDownDataLinkDetect, 1, msgId, QString());
}

void KUdpInfoCollector::sendClientCloseReq(qint64 msgId, const QString& reason)
{
    _judgeSendRealtimeOrDaily(kSendClientCloseReq, 1, msgId, reason);
}

// Needs the start time set by initSessionRsp(). Unlike the other durations, which stay in
// milliseconds, this one is recorded in whole seconds: 90500 ms gives 90.
void KUdpInfoCollector::sessionDuration(qint64 nowMs)
{
    m_sessionEndTime = nowMs;
    _judgeSendRealtimeOrDaily(kSessionDuration, (nowMs - m_sessionStartTime) / 1000, -1, QString());
    // The number of sessions serves only the daily average; a real-time record already carries its
    // own duration.
    if (m_mode == Mode::Daily) {
        _judgeSendRealtimeOrDaily(kSessionDurationNum, 1, -1, QString());
    }
}

// Sent in any mode, subject only to the sampling draw. The result takes the place of the key in
// the record and the reason that of the value.
void KUdpInfoCollector::realtimeFail(const QString& result, const QString& reason)
{
    CN_DEBUG(CN_ITEM(result) % QStringLiteral(", ") % CN_ITEM(reason));
    if (_draw()) {
        _sendRealtime(result, reason, -1, QString());
    }
}

void KUdpInfoCollector::bizPacketEvent(const QString& msgTypeText, qint64 msgId, int kind,
                                       int tryCount, const QString& text)
{
    CN_DEBUG(CN_ITEM(msgTypeText) % QStringLiteral(", ") % CN_ITEM(msgId) % QStringLiteral(", ") %
             CN_ITEM(kind) % QStringLiteral(", ") % CN_ITEM(tryCount));
    // Drawn before the record is built, so a packet that is not sampled costs almost nothing.
    if (!_draw()) {
        return;
    }
    // Uses the leading columns of the real-time records but no "realtime" column after them: the
    // session digest follows directly, then the packet's own fields.
    QStringList record = _identification(kRealtimeTime, m_userId, m_userType, m_server);
    record << m_sessionId << msgTypeText << msgIdText(msgId) << QString::number(kind)
           << QString::number(tryCount) << text;
    _send(record);
}

// The single switch between the two ways of reporting. In real-time mode each event is drawn and
// sent by itself. In daily mode each event is added to its counter without a draw, and the message
// id and text are dropped; the draw follows when the day is reported.
void KUdpInfoCollector::_judgeSendRealtimeOrDaily(const QString& key, qint64 value, qint64 msgId,
                                                  const QString& text)
{
    if (m_mode == Mode::RealTime) {
        CN_DEBUG(CN_ITEM(key) % QStringLiteral(", ") % CN_ITEM(value) % QStringLiteral(", ") %
                 CN_ITEM(msgId));
        if (_draw()) {
            _sendRealtime(key, QString::number(value), msgId, text);
        }
    } else if (m_mode == Mode::Daily) {
        _addDaily(key, value);
    }
}

// Adds to the counter of today's group for the current server. The local date at the moment of the
// call decides, so a session that runs past midnight has its duration counted on the day it ends.
void KUdpInfoCollector::_addDaily(const QString& key, qint64 value)
{
    QSettings settings(m_iniPath, QSettings::IniFormat);
    settings.beginGroup(QDate::currentDate().toString(Qt::ISODate) % QLatin1Char('$') % m_server);
    // A missing counter starts at 0. Durations of 250 and 350 add up to 600, and with a "Num" of 2
    // the day's average becomes 300.
    settings.setValue(key, settings.value(key, 0).toLongLong() + value);
    // This and the three entries below are written only when missing, so a group keeps the
    // identity of its first event even if another user signs in on the same day.
    if (!settings.contains(kUserType)) {
        settings.setValue(kUserType, m_userType);
    }
    if (!settings.contains(kServer)) {
        settings.setValue(kServer, m_server);
    }
    if (!settings.contains(kUserId)) {
        settings.setValue(kUserId, m_userId);
    }
    if (!settings.contains(kLumSessionId)) {
        settings.setValue(kLumSessionId, m_sessionId);
    }
    settings.endGroup();
}

// Sorts the stored groups by age in days. Today's group stays because it is still being counted,
// ages 1 to 4 are reported, and older ones are deleted unreported. A group dated in the future, as
// after the clock was set back, has a negative age and is left alone.
void KUdpInfoCollector::_walkDayGroups()
{
    const QDate today = QDate::currentDate();
    QStringList daysToReport;
    {
        // Lives in its own block so that it is closed, with its removals written, before
        // _reportDay() opens the same file.
        QSettings settings(m_iniPath, QSettings::IniFormat);
        const QStringList groups = settings.childGroups();
        for (const QString& group : groups) {
            QDate date;
            if (!parseGroupName(group, &date)) {
                continue;
            }
            const qint64 age = date.daysTo(today);
            if (age >= kExpiredAfterDays) {
                CN_DEBUG(QStringLiteral("remove expired group ") % group);
                settings.remove(group);
            } else if (age >= 1) {
                const QString day = date.toString(Qt::ISODate);
                // A day has one group for each server, but _reportDay() handles all groups of a
                // day at once, so the day is listed only once.
                if (!daysToReport.contains(day)) {
                    daysToReport.append(day);
                }
            }
        }
    }
    // ISO dates sort by time when sorted as text, so the oldest day is reported first.
    std::sort(daysToReport.begin(), daysToReport.end());
    for (const QString& day : qAsConst(daysToReport)) {
        _reportDay(day);
    }
}

// Works in two steps: it first takes all groups of the day out of the file, then sends their
// records from memory. Since a group is removed before anything is sent, no later walk reports it
// again, whatever becomes of the requests.
void KUdpInfoCollector::_reportDay(const QString& day)
{
    CN_DEBUG(CN_ITEM(day));
    struct DayGroup
    {
        QMap<QString, qint64> counts;
        QString userId;
        QString userType;
        QString server;
        QString sessionId;
    };
    QList<DayGroup> dayGroups;
    {
        QSettings settings(m_iniPath, QSettings::IniFormat);
        QStringList groups = settings.childGroups();
        std::sort(groups.begin(), groups.end());
        for (const QString& group : qAsConst(groups)) {
            QDate date;
            if (!parseGroupName(group, &date) || date.toString(Qt::ISODate) != day) {
                continue;
            }
            DayGroup entry;
            settings.beginGroup(group);
            const QStringList keys = settings.childKeys();
            for (const QString& key : keys) {
                // The identity entries pass through here too and give meaningless numbers, but no
                // report key names them; their texts are read separately below.
                entry.counts.insert(key, settings.value(key).toLongLong());
            }
            entry.userId = settings.value(kUserId).toString();
            entry.userType = settings.value(kUserType).toString();
            entry.server = settings.value(kServer).toString();
            entry.sessionId = settings.value(kLumSessionId).toString();
            settings.endGroup();
            // Must follow endGroup(): QSettings takes the name relative to the open group, so
            // inside it the removal would miss.
            settings.remove(group);
            dayGroups.append(entry);
        }
    }

    const auto average = [](const QMap<QString, qint64>& counts, const QString& total,
                            const QString& number) {
        const qint64 n = counts.value(number);
        // A sum without a count gives 0 instead of a division by zero. The division drops the
        // fraction: 605 over 2 gives 302.
        return n == 0 ? qint64(0) : counts.value(total) / n;
    };
    const QStringList keys = dailyReportKeys();
    for (const DayGroup& entry : qAsConst(dayGroups)) {
        for (const QString& key : keys) {
            // Drawn for each key, so a sampled day may arrive with only some of its counters.
            if (!_draw()) {
                continue;
            }
            // A counter that was never stored reads as 0 and is still sent.
            qint64 value = entry.counts.value(key);
            // For the three durations the stored value is a sum, so it is replaced by the average
            // before sending.
            if (key == kSessionDuration) {
                value = average(entry.counts, kSessionDuration, kSessionDurationNum);
            } else if (key == kClientInitDuration) {
                value = average(entry.counts, kClientInitDuration, kClientInitDurationNum);
            } else if (key == QLatin1String("clientDetectDuration")) {
                value = average(entry.counts, key, QStringLiteral("clientDetectDurationNum"));
            }
            // User, user type and server are the ones stored with the group, not the current ones.
            // The two time columns give the moment of sending.
            QStringList record =
                _identification(kDailyTime, entry.userId, entry.userType, entry.server);
            record << kDaily << key << QString::number(value) << entry.sessionId;
            _send(record);
        }
    }
}

// Catches the days that end while the process keeps running; the walk in the constructor covers
// only those finished before the start.
void KUdpInfoCollector::onReportTimeout()
{
    CN_DEBUG(QStringLiteral("entrance"));
    _walkDayGroups();
}

void KUdpInfoCollector::onMessageMonitorTimeout()
{
    CN_DEBUG(QStringLiteral("enter"));
    // The send times are compared with this wall clock, so the nowMs given to sendClientInit()
    // must be milliseconds since the epoch as well.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (auto it = m_timings.begin(); it != m_timings.end();) {
        if (now - it->sendTime > TimingLifetimeMs) {
            // erase() returns the next entry, so the iterator is advanced only in the other
            // branch; doing both would skip an entry.
            it = m_timings.erase(it);
        } else {
            ++it;
        }
    }
}

void KUdpInfoCollector::onRequestFinished(QNetworkReply* reply)
{
    if (reply) {
        // Deleted later and not here, because the reply may still be in use by the code that
        // emitted the signal. The answer itself is not examined, and nothing is sent again.
        reply->deleteLater();
    }
}

// Draws anew on each call with the rate out of 1000. _send() passes the same rate on with the
// record.
bool KUdpInfoCollector::_draw() const
{
    return hitChance(m_sampleRate, 1000);
}

// Builds the eleven leading columns shared by all records. The columns have no names, so their
// order is the format, and callers append their own after them. User and server are parameters
// because daily records use stored values and the others the current ones.
QStringList KUdpInfoCollector::_identification(const QString& timeFormat, const QString& userId,
                                               const QString& userType, const QString& server) const
{
    // Taken once, so that the formatted time and the milliseconds in the same record describe the
    // same moment.
    const QDateTime now = QDateTime::currentDateTime();
    return QStringList{m_deviceId,
                       m_version % QLatin1Char('_') %
                           QString::number(protocol::kUdpProtocolVersion),
                       m_distSrc,
                       m_appName,
                       QStringLiteral("pc"),
                       userId,
                       userType,
                       protocol::linkTypeName(protocol::ChannelUdp),
                       now.toString(timeFormat),
                       QString::number(now.toMSecsSinceEpoch()),
                       server};
}

// Appends six columns to the shared ones. The caller has already made the draw.
void KUdpInfoCollector::_sendRealtime(const QString& key, const QString& value, qint64 msgId,
                                      const QString& text)
{
    QStringList record = _identification(kRealtimeTime, m_userId, m_userType, m_server);
    record << QStringLiteral("realtime") << key << value << m_sessionId << msgIdText(msgId) << text;
    _send(record);
}

// Does no sampling of its own: each caller must draw first, and a new one that does not would send
// every record.
void KUdpInfoCollector::_send(const QStringList& record)
{
    const QString data =
        InfoCollector::recordData(QStringLiteral("cloudnotifytest"), record, m_sampleRate);
    CN_DEBUG(QStringLiteral("info=") % data);
    InfoCollector::sendRecordData(_networkManager(), data);
}

QNetworkAccessManager* KUdpInfoCollector::_networkManager()
{
    // Made for the first record that is really sent (see InfoCollector).
    if (!m_networkManager) {
        // Owned by the collector and used for all its requests, so the single connection below
        // receives every finished reply.
        m_networkManager = new QNetworkAccessManager(this);
        // A redirect is an answer, not followed (Qt 6 would follow it).
        m_networkManager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        connect(m_networkManager, &QNetworkAccessManager::finished, this,
                &KUdpInfoCollector::onRequestFinished);
    }
    return m_networkManager;
}

} // namespace cloud_notify
