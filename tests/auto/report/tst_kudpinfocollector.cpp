// SPDX-License-Identifier: Apache-2.0
#include "report/kudpinfocollector.h"

#include "common/datapaths.h"
#include "common/identity.h"

#include "fakehttpserver.h"
#include "logcapture.h"
#include "reportsettings.h"
#include "statisticsrequest.h"
#include "testmain.h"

#include "host/klumcloudsettings.h"

#include <QCryptographicHash>
#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QTimer>
#include <QtTest>

namespace cloud_notify {

// What tests reach inside a KUdpInfoCollector: its two timers, to check how
// they are armed, and the slots they fire, to run them without waiting.
class KUdpInfoCollectorTestAccess
{
public:
    // Repeating, always armed: drops stale timing records.
    static QTimer* monitorTimer(KUdpInfoCollector& collector) { return &collector.m_monitorTimer; }
    // Repeating, armed in "daily" mode only: reports the ended days.
    static QTimer* reportTimer(KUdpInfoCollector& collector) { return &collector.m_reportTimer; }

    // What the timers do when they fire.
    static void onMessageMonitorTimeout(KUdpInfoCollector& collector)
    {
        // Runs the slot at once; the tests need not wait out the ten-minute interval.
        collector.onMessageMonitorTimeout();
    }
    static void onReportTimeout(KUdpInfoCollector& collector) { collector.onReportTimeout(); }
};

} // namespace cloud_notify

using cloud_notify::KUdpInfoCollector;
using cloud_notify::KUdpInfoCollectorTestAccess;
using cloud_notify::test::FakeHttpServer;
using cloud_notify::test::LogCapture;
using cloud_notify::test::StatisticsRequest;

namespace {

// The first and last entries are the bounds of the loop in rejectedSendNothing(). A new operation
// belongs between them and needs a case in runOperation(), where an unlisted value does nothing.
enum Operation
{
    OpConnecting,
    OpSendClientInit,
    OpInitSessionSendFail,
    OpInitSessionFail,
    OpUpSessionRspInvalid,
    OpInvalidUpSessionRsp,
    OpUpDetectFail,
    OpSessionClosed,
    OpStartSessionFail,
    OpInitSocketFail,
    OpActiveCloseSession,
    OpDownCloseSession,
    OpDownDataLinkDetect,
    OpSendClientCloseReq,
    OpRealtimeFail,
};

// Gives the operations that take a message id a different one, 7 to 14, so that a record with the
// wrong id is noticed. The rows of realtimeEvents_data() repeat these literals and must change
// together with them.
void runOperation(KUdpInfoCollector& collector, int operation)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    switch (operation) {
    case OpConnecting:
        collector.connecting(now);
        break;
    case OpSendClientInit:
        collector.sendClientInit(7, now, QStringLiteral("first"));
        break;
    case OpInitSessionSendFail:
        collector.initSessionSendFail(8, QStringLiteral("write failed"));
        break;
    case OpInitSessionFail:
        collector.initSessionFail(9);
        break;
    case OpUpSessionRspInvalid:
        collector.upSessionRspInvalid(QStringLiteral("token"));
        break;
    case OpInvalidUpSessionRsp:
        collector.invalidUpSessionRsp(10);
        break;
    case OpUpDetectFail:
        collector.upDetectFail(11);
        break;
    case OpSessionClosed:
        collector.sessionClosed();
        break;
    case OpStartSessionFail:
        collector.startSessionFail();
        break;
    case OpInitSocketFail:
        collector.initSocketFail();
        break;
    case OpActiveCloseSession:
        collector.activeCloseSession();
        break;
    case OpDownCloseSession:
        collector.downCloseSession(12);
        break;
    case OpDownDataLinkDetect:
        collector.downDataLinkDetect(13);
        break;
    case OpSendClientCloseReq:
        collector.sendClientCloseReq(14, QStringLiteral("close"));
        break;
    case OpRealtimeFail:
        collector.realtimeFail(QStringLiteral("fail"), QStringLiteral("detect_reach_limit"));
        break;
    }
}

// Lower-case hex over the UTF-8 bytes, the form in which the collector stores and sends a session
// id.
QString sha256Hex(const QString& text)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Builds the name of a state file group: the ISO date, a dollar sign, the server. dayName(1, "s1")
// is yesterday's date followed by $s1; an empty server leaves the dollar sign at the end.
QString dayName(int daysAgo, const QString& server)
{
    return QDate::currentDate().addDays(-daysAgo).toString(Qt::ISODate) + QLatin1Char('$') + server;
}

const QString kServer = QStringLiteral("10.1.2.3:8000");

} // namespace

// Drives a collector against a local HTTP server and the real state file. In "realTime" mode an
// operation becomes a record at once; in "daily" mode it is counted in a group per day and server,
// and a group is reported after its day has ended. The mode comes from the settings, so a test
// sets it before constructing its collector. Checks of sent records need the run with sample rate
// 1000; the default run checks that nothing is sent.
class tst_KUdpInfoCollector : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void stateFileAndTimers_data();
    void stateFileAndTimers();

    void realtimeEvents_data();
    void realtimeEvents();
    void realtimeSessionFlow();
    void bizPacketEvent();
    void sessionIdStaysPrivate();

    void dailyCountsAccumulate();
    void dailySessionDuration();
    void dailyStartupReportsPastDays();
    void dailyReportTimerSendsEndedDay();
    void monitorDropsStaleTimings();
    void unknownModeCountsNothing();

    void rejectedSendNothing();

private:
    // Tells the two runs of this test program apart. Tests that are only about sent records skip
    // without it; the daily ones still check the state file.
    bool sampled() const { return cloud_notify::test::testLinkSampleRate() == 1000; }
    void setMode(const QString& mode);
    QString iniPath() const;
    QVariant stored(const QString& group, const QString& key) const;
    QList<StatisticsRequest> records() const;
    void checkIdentification(const StatisticsRequest& record, const QString& timePattern) const;

    // One server serves the whole test case, so its recorded requests have to be cleared between
    // tests.
    FakeHttpServer m_server;
};

void tst_KUdpInfoCollector::initTestCase()
{
    // Must come before the settings, because the port written into the report host is known only
    // once the server listens.
    QVERIFY(m_server.listen());
    KLUMCloudSettings settings;
    settings.setValue(QStringLiteral("vevavivodova/key_/reportHost"),
                      QStringLiteral("127.0.0.1:%1/lumv6internet/v2").arg(m_server.port()));
    // Shows up again as the user type "3" in the records and in the stored groups.
    settings.setValue(QStringLiteral("usertype"), QStringLiteral("3"));
    settings.sync();
}

// Runs before every test function and data row. Old requests, the state file and the mode would
// otherwise carry over and upset the exact counts that the tests compare.
void tst_KUdpInfoCollector::init()
{
    m_server.clearRequests();
    QFile::remove(iniPath());
    setMode(QStringLiteral("realTime"));
}

void tst_KUdpInfoCollector::setMode(const QString& mode)
{
    KLUMCloudSettings settings;
    settings.setValue(QStringLiteral("vevavivodova/key_/sendInfoType"), mode);
    // Writes the value out now, so that it is in place for the collector constructed next.
    settings.sync();
}

// Spelled out here independently of the collector; stateFileAndTimers() compares it with the path
// the collector reports.
QString tst_KUdpInfoCollector::iniPath() const
{
    return cloud_notify::userDataDir() + QStringLiteral("/temp/pushMsgUdp.ini");
}

QVariant tst_KUdpInfoCollector::stored(const QString& group, const QString& key) const
{
    // A new QSettings for each read, so no group or state is kept between calls. An absent key
    // gives an invalid QVariant, which some tests use to prove that nothing was counted.
    QSettings settings(iniPath(), QSettings::IniFormat);
    settings.beginGroup(group);
    return settings.value(key);
}

// The order is that of arrival, which need not be the order of sending. Tests with several records
// therefore pick them out by content.
QList<StatisticsRequest> tst_KUdpInfoCollector::records() const
{
    QList<StatisticsRequest> result;
    const auto requests = m_server.requests();
    for (const auto& request : requests) {
        result.append(cloud_notify::test::parseStatisticsRequest(request));
    }
    return result;
}

// Checks the leading fields that real-time, packet and daily records have in common. Fields 5 and
// 6, the user and its type, are left to the callers because they differ. A failed check returns
// from this helper only: the test is marked as failed, but its caller carries on.
void tst_KUdpInfoCollector::checkIdentification(const StatisticsRequest& record,
                                                const QString& timePattern) const
{
    QVERIFY2(record.valid, qPrintable(record.text));
    QCOMPARE(record.path, QStringLiteral("/lumv6internet/v2"));
    QCOMPARE(record.version, QStringLiteral("D1S1E2"));
    QVERIFY(record.text.startsWith(
        QStringLiteral("dm=/lum/client/plugin&action=cloudnotifytest&pnum=")));
    QVERIFY(record.text.endsWith(QStringLiteral("&sr=100.0")));
    // value() yields an empty string for a missing field, so a short record fails the comparison
    // instead of stopping the program at an index out of range.
    QCOMPARE(record.fields.value(0), cloud_notify::localDeviceId());
    QCOMPARE(record.fields.value(1), QStringLiteral("8.1.0.X_10"));
    QCOMPARE(record.fields.value(2), QStringLiteral("0.0"));
    QCOMPARE(record.fields.value(3), QStringLiteral("tst_kudpinfocollector"));
    QCOMPARE(record.fields.value(4), QStringLiteral("pc"));
    QCOMPARE(record.fields.value(7), QStringLiteral("udp"));
    // The pattern depends on the kind of record: real-time and packet events end in milliseconds,
    // daily ones stop at the seconds.
    QVERIFY(QRegularExpression(timePattern).match(record.fields.value(8)).hasMatch());
    const qint64 ms = record.fields.value(9).toLongLong();
    // A window of one minute allows for slow runs, while text that is no number converts to 0 and
    // falls far outside it.
    QVERIFY(qAbs(QDateTime::currentMSecsSinceEpoch() - ms) < 60000);
}

void tst_KUdpInfoCollector::stateFileAndTimers_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("reportTimer");
    QTest::newRow("realTime") << QStringLiteral("realTime") << false;
    QTest::newRow("daily") << QStringLiteral("daily") << true;
}

void tst_KUdpInfoCollector::stateFileAndTimers()
{
    QFETCH(QString, mode);
    QFETCH(bool, reportTimer);
    setMode(mode);
    KUdpInfoCollector collector;
    // The mode was written before the construction above; this confirms that the collector has
    // picked it up.
    QCOMPARE(collector.sendInfoType(), mode);
    QCOMPARE(collector.iniPath(), iniPath());
    QVERIFY(iniPath().startsWith(cloud_notify::userDataDir() + QLatin1Char('/')));

    QTimer* monitor = KUdpInfoCollectorTestAccess::monitorTimer(collector);
    QVERIFY(monitor);
    QVERIFY(monitor->isActive());
    QVERIFY(!monitor->isSingleShot());
    // In milliseconds, so ten minutes; the report timer uses the same interval.
    QCOMPARE(monitor->interval(), 600000);

    QTimer* report = KUdpInfoCollectorTestAccess::reportTimer(collector);
    // Outside "daily" mode the timer object exists but stays idle, so the pointer can be used in
    // both rows.
    QCOMPARE(report->isActive(), reportTimer);
    if (reportTimer) {
        QVERIFY(!report->isSingleShot());
        QCOMPARE(report->interval(), 600000);
    }
    QVERIFY(KUdpInfoCollector::instance());
    // Two calls must give the same object, although collectors can also be constructed separately,
    // as above.
    QCOMPARE(KUdpInfoCollector::instance(), KUdpInfoCollector::instance());
}

void tst_KUdpInfoCollector::realtimeEvents_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("msgId");
    QTest::addColumn<QString>("extra");
    // Nearly all operations report the value 1, and those without a message id send -1 in its
    // place. An operation without additional text leaves the last field empty.
    const QString one = QStringLiteral("1");
    const QString none = QStringLiteral("-1");
    QTest::newRow("connecting") << int(OpConnecting) << "connecting" << one << none << QString();
    QTest::newRow("sendClientInit") << int(OpSendClientInit) << "sendClientInit" << one << "7"
                                    << "first";
    // The key is shorter than the method's name. Keys are compared literally, so they cannot be
    // derived from the names.
    QTest::newRow("initSessionSendFail")
        << int(OpInitSessionSendFail) << "initSessionSFail" << one << "8"
        << "write failed";
    QTest::newRow("initSessionFail")
        << int(OpInitSessionFail) << "initSessionFail" << one << "9" << QString();
    // This key starts with a capital letter, unlike the others and unlike the method.
    QTest::newRow("upSessionRspInvalid")
        << int(OpUpSessionRspInvalid) << "UpSessionRspInvalid" << one << none << "token";
    QTest::newRow("invalidUpSessionRsp")
        << int(OpInvalidUpSessionRsp) << "invalidUpSessionRsp" << one << "10" << QString();
    QTest::newRow("upDetectFail") << int(OpUpDetectFail) << "upDetectFail" << one << "11"
                                  << QString();
    QTest::newRow("sessionClosed")
        << int(OpSessionClosed) << "sessionClosed" << one << none << QString();
    QTest::newRow("startSessionFail")
        << int(OpStartSessionFail) << "startSessionFail" << one << none << QString();
    QTest::newRow("initSocketFail")
        << int(OpInitSocketFail) << "initSocketFail" << one << none << QString();
    QTest::newRow("activeCloseSession")
        << int(OpActiveCloseSession) << "activeCloseSession" << one << none << QString();
    QTest::newRow("downCloseSession")
        << int(OpDownCloseSession) << "downCloseSession" << one << "12" << QString();
    QTest::newRow("downDataLinkDetect")
        << int(OpDownDataLinkDetect) << "downDataLinkDetect" << one << "13" << QString();
    QTest::newRow("sendClientCloseReq")
        << int(OpSendClientCloseReq) << "sendClientCloseReq" << one << "14"
        << "close";
    // The caller supplies both key and value here: the first argument becomes the key "fail", the
    // second the value in place of the usual 1.
    QTest::newRow("realtimeFail") << int(OpRealtimeFail) << "fail"
                                  << "detect_reach_limit" << none << QString();
}

void tst_KUdpInfoCollector::realtimeEvents()
{
    if (!sampled()) {
        QSKIP("sent records are checked in the run with \"infoSampleLink\" 1000");
    }
    QFETCH(int, operation);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QString, msgId);
    QFETCH(QString, extra);

    KUdpInfoCollector collector;
    collector.setServer(kServer);
    collector.setUserInfo(QStringLiteral("u7"), QStringLiteral("sid-1"));
    runOperation(collector, operation);
    // Sending is asynchronous, so the check polls for up to five seconds before it gives up.
    QTRY_COMPARE_WITH_TIMEOUT(m_server.requests().size(), 1, 5000);

    const StatisticsRequest record = records().at(0);
    checkIdentification(record, QStringLiteral("^\\d{4}(\\.\\d\\d){5}\\.\\d{3}$"));
    // Announces the number of fields: the 5 leading ones checked by the helper plus the 12 listed
    // below make 17.
    QCOMPARE(record.params.value(QStringLiteral("pnum")), QStringLiteral("17"));
    // The two time fields are taken from the record itself, since their values cannot be known
    // beforehand; the helper has already checked them.
    const QStringList expected{QStringLiteral("u7"),
                               QStringLiteral("3"),
                               QStringLiteral("udp"),
                               record.fields.value(8),
                               record.fields.value(9),
                               kServer,
                               QStringLiteral("realtime"),
                               key,
                               value,
                               sha256Hex(QStringLiteral("sid-1")),
                               msgId,
                               extra};
    // mid(5) runs to the end of the record, so surplus fields fail as well.
    QCOMPARE(record.fields.mid(5), expected);
    // Real-time mode keeps no state file.
    QVERIFY(!QFile::exists(iniPath()));
}

void tst_KUdpInfoCollector::realtimeSessionFlow()
{
    if (!sampled()) {
        QSKIP("sent records are checked in the run with \"infoSampleLink\" 1000");
    }
    KUdpInfoCollector collector;
    collector.setServer(kServer);
    const qint64 t0 = QDateTime::currentMSecsSinceEpoch();
    // All times are offsets from t0 handed in by the test, so the durations are exact however
    // slowly the test runs.
    collector.connecting(t0);
    collector.sendClientInit(20, t0 + 100, QStringLiteral("first"));
    // Completes the connect and the request together: 350 ms since connecting() and 350 - 100 =
    // 250 ms since sendClientInit().
    collector.initSessionRsp(20, t0 + 350);
    // A second response finds neither a pending connect nor a timing record.
    collector.initSessionRsp(20, t0 + 400);
    // The session ends 90500 ms after the last response and is reported as 90: whole seconds, the
    // rest dropped.
    collector.sessionDuration(t0 + 400 + 90500);

    const QList<QPair<QString, QString>> expected{
        {QStringLiteral("connecting"), QStringLiteral("1")},
        {QStringLiteral("sendClientInit"), QStringLiteral("1")},
        {QStringLiteral("receiveClientInitRsp"), QStringLiteral("1")},
        {QStringLiteral("startSession"), QStringLiteral("1")},
        {QStringLiteral("tryStartSessionDuration"), QStringLiteral("350")},
        {QStringLiteral("clientInitDuration"), QStringLiteral("250")},
        {QStringLiteral("clientInitDurationNum"), QStringLiteral("1")},
        {QStringLiteral("receiveClientInitRsp"), QStringLiteral("1")},
        {QStringLiteral("startSession"), QStringLiteral("1")},
        {QStringLiteral("sessionDuration"), QStringLiteral("90")},
    };
    QTRY_COMPARE_WITH_TIMEOUT(m_server.requests().size(), expected.size(), 5000);
    // All ten records have arrived by now; the short wait gives a surplus one time to appear
    // before the count is checked again.
    QTest::qWait(50);
    QCOMPARE(m_server.requests().size(), expected.size());

    // Requests may arrive over several connections: compare as a multiset.
    QList<QPair<QString, QString>> received;
    const auto all = records();
    for (const StatisticsRequest& record : all) {
        QVERIFY2(record.valid, qPrintable(record.text));
        QCOMPARE(record.fields.size(), 17);
        // Field 12 is the key and field 13 the value, the same positions as in realtimeEvents().
        received.append({record.fields.at(12), record.fields.at(13)});
    }
    // Takes its list by value, so sorting leaves the originals alone. Duplicates are kept on
    // purpose: "receiveClientInitRsp" and "startSession" must each occur twice.
    auto sorted = [](QList<QPair<QString, QString>> list) {
        std::sort(list.begin(), list.end());
        return list;
    };
    QCOMPARE(sorted(received), sorted(expected));
}

void tst_KUdpInfoCollector::bizPacketEvent()
{
    if (!sampled()) {
        QSKIP("sent records are checked in the run with \"infoSampleLink\" 1000");
    }
    KUdpInfoCollector collector;
    collector.setServer(kServer);
    collector.setUserInfo(QStringLiteral("u7"), QStringLiteral("sid-2"));
    collector.bizPacketEvent(QStringLiteral("2049"), 33, 5, 2, QString());
    // Waits for the first record before the second is made, so the two counts are checked
    // separately.
    QTRY_COMPARE_WITH_TIMEOUT(m_server.requests().size(), 1, 5000);
    collector.bizPacketEvent(QStringLiteral("2050"), -1, 6, 0, QStringLiteral("timesLimit"));
    QTRY_COMPARE_WITH_TIMEOUT(m_server.requests().size(), 2, 5000);

    for (const StatisticsRequest& record : records()) {
        checkIdentification(record, QStringLiteral("^\\d{4}(\\.\\d\\d){5}\\.\\d{3}$"));
        QCOMPARE(record.fields.size(), 17);
        QCOMPARE(record.fields.mid(5, 3),
                 (QStringList{QStringLiteral("u7"), QStringLiteral("3"), QStringLiteral("udp")}));
        QCOMPARE(record.fields.at(10), kServer);
        // These records have 17 fields too, but in another layout: the hashed session id stands at
        // 11, where the other events name their mode, and five fields of their own follow from 12.
        QCOMPARE(record.fields.at(11), sha256Hex(QStringLiteral("sid-2")));
        const QStringList own = record.fields.mid(12);
        // The packet's first own field identifies it, so the check does not rely on the order of
        // arrival.
        if (own.at(0) == QLatin1String("2049")) {
            QCOMPARE(own, (QStringList{QStringLiteral("2049"), QStringLiteral("33"),
                                       QStringLiteral("5"), QStringLiteral("2"), QString()}));
        } else {
            QCOMPARE(own,
                     (QStringList{QStringLiteral("2050"), QStringLiteral("-1"), QStringLiteral("6"),
                                  QStringLiteral("0"), QStringLiteral("timesLimit")}));
        }
    }
}

void tst_KUdpInfoCollector::sessionIdStaysPrivate()
{
    const QString secret = QStringLiteral("lum-session-3f9a");
    // Starts before the collector is constructed, so that messages logged during construction are
    // searched too.
    LogCapture log;
    setMode(QStringLiteral("daily"));
    KUdpInfoCollector collector;
    collector.setServer(kServer);
    collector.setUserInfo(QStringLiteral("u7"), secret);
    collector.upDetectFail(1);
    // Takes the other way out: in "daily" mode the line above only counts in the state file, while
    // this event is still sent at once, which gives the single request expected below.
    collector.realtimeFail(QStringLiteral("fail"), QStringLiteral("init_session_not_rsp"));
    QFile file(iniPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(!file.readAll().contains(secret.toUtf8()));
    // What is stored is the hash, so the records remain comparable without the id itself.
    QCOMPARE(stored(dayName(0, kServer), QStringLiteral("lumSessionId")).toString(),
             sha256Hex(secret));
    for (const QString& line : log.messages()) {
        QVERIFY2(!line.contains(secret), qPrintable(line));
    }
    if (sampled()) {
        QTRY_COMPARE_WITH_TIMEOUT(m_server.requests().size(), 1, 5000);
        QVERIFY(!records().at(0).text.contains(secret));
    }
}

void tst_KUdpInfoCollector::dailyCountsAccumulate()
{
    setMode(QStringLiteral("daily"));
    const QString group = dayName(0, kServer);
    {
        KUdpInfoCollector collector;
        collector.setServer(kServer);
        collector.setUserInfo(QStringLiteral("u7"), QStringLiteral("sid-a"));
        collector.upDetectFail(1);
        collector.upDetectFail(2);
        // Changes the group for the counts that follow; the two already made stay with the first
        // server.
        collector.setServer(QStringLiteral("10.9.9.9:8000"));
        collector.upDetectFail(3);
    }
    QCOMPARE(stored(group, QStringLiteral("upDetectFail")).toLongLong(), 2);
    QCOMPARE(stored(dayName(0, QStringLiteral("10.9.9.9:8000")), QStringLiteral("upDetectFail"))
                 .toLongLong(),
             1);
    {
        // A later collector (a later process) adds to the same group; the
        // identification of the group is written once.
        KUdpInfoCollector collector;
        collector.setServer(kServer);
        collector.setUserInfo(QStringLiteral("u8"), QStringLiteral("sid-b"));
        collector.upDetectFail(4);
        collector.sessionClosed();
    }
    // Two from the first collector plus one from the second: the counter is read back from the
    // file and continued, not restarted.
    QCOMPARE(stored(group, QStringLiteral("upDetectFail")).toLongLong(), 3);
    QCOMPARE(stored(group, QStringLiteral("sessionClosed")).toLongLong(), 1);
    // The second collector ran as u8 with another session, but the group keeps the identification
    // it got when it was first written.
    QCOMPARE(stored(group, QStringLiteral("userId")).toString(), QStringLiteral("u7"));
    QCOMPARE(stored(group, QStringLiteral("userType")).toString(), QStringLiteral("3"));
    QCOMPARE(stored(group, QStringLiteral("server")).toString(), kServer);
    QCOMPARE(stored(group, QStringLiteral("lumSessionId")).toString(),
             sha256Hex(QStringLiteral("sid-a")));
    // Today's counts are not reported while the day lasts.
    QTest::qWait(100);
    // Holds in both runs; the pause before it gives an unwanted request time to arrive.
    QCOMPARE(m_server.requests().size(), 0);
}

void tst_KUdpInfoCollector::dailySessionDuration()
{
    setMode(QStringLiteral("daily"));
    KUdpInfoCollector collector;
    collector.setServer(kServer);
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    collector.initSessionRsp(5, start);
    // 90500 ms count as 90 s and the 1999 ms of the second session as 1 s, giving 91. Adding first
    // and cutting afterwards would give 92, so each session is cut to whole seconds by itself.
    collector.sessionDuration(start + 90500);
    collector.initSessionRsp(6, start + 100000);
    collector.sessionDuration(start + 100000 + 1999);
    const QString group = dayName(0, kServer);
    QCOMPARE(stored(group, QStringLiteral("sessionDuration")).toLongLong(), 91);
    // The number of sessions is kept beside the sum so that the daily report can send an average.
    QCOMPARE(stored(group, QStringLiteral("sessionDurationNum")).toLongLong(), 2);
    QCOMPARE(stored(group, QStringLiteral("receiveClientInitRsp")).toLongLong(), 2);
    QCOMPARE(stored(group, QStringLiteral("startSession")).toLongLong(), 2);
    // Without a sendClientInit() the responses have no starting time, so no request duration is
    // counted.
    QVERIFY(!stored(group, QStringLiteral("clientInitDurationNum")).isValid());
}

void tst_KUdpInfoCollector::dailyStartupReportsPastDays()
{
    {
        // The block closes the settings object, which writes the groups out before the collector
        // is constructed.
        QSettings ini(iniPath(), QSettings::IniFormat);
        const auto write = [&ini](const QString& group, const QVariantMap& values) {
            ini.beginGroup(group);
            for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
                ini.setValue(it.key(), it.value());
            }
            ini.endGroup();
        };
        // This group and the one 30 days old are removed without being reported, whereas the one 4
        // days old further down is still sent. The age limit therefore lies between 4 and 5 days.
        write(dayName(5, kServer), {{QStringLiteral("upDetectFail"), 4}});
        write(dayName(30, kServer), {{QStringLiteral("upDetectFail"), 4}});
        // Holds sums with their counts, from which averages are sent: 100 / 4 = 25 and 90 / 3 =
        // 30. "activeCloseSession" is no daily report key, so its 6 disappears with the group.
        write(dayName(1, QStringLiteral("s1")),
              {{QStringLiteral("sessionClosed"), 2},
               {QStringLiteral("startSession"), 3},
               {QStringLiteral("sessionDuration"), 100},
               {QStringLiteral("sessionDurationNum"), 4},
               {QStringLiteral("clientInitDuration"), 90},
               {QStringLiteral("clientInitDurationNum"), 3},
               {QStringLiteral("sendClientCloseReq"), 1},
               {QStringLiteral("activeCloseSession"), 6},
               {QStringLiteral("userId"), QStringLiteral("u9")},
               {QStringLiteral("userType"), QStringLiteral("2")},
               {QStringLiteral("server"), QStringLiteral("s1")},
               {QStringLiteral("lumSessionId"), QStringLiteral("abc")}});
        write(dayName(4, QStringLiteral("s4")),
              {{QStringLiteral("heartBeat"), 7}, {QStringLiteral("server"), QStringLiteral("s4")}});
        // The current day is not finished, so its group must survive the start untouched.
        write(dayName(0, kServer), {{QStringLiteral("upDetectFail"), 1}});
        // From here on the names do not have the form of one date, one dollar sign and a server:
        // no date at all, text in place of the date, no server part, one dollar sign too many.
        // Such groups are neither reported nor removed.
        write(QStringLiteral("garbage"), {{QStringLiteral("upDetectFail"), 1}});
        write(QStringLiteral("notadate$x"), {{QStringLiteral("upDetectFail"), 1}});
        write(QStringLiteral("2020-01-01"), {{QStringLiteral("upDetectFail"), 1}});
        write(QStringLiteral("2020-01-01$a$b"), {{QStringLiteral("upDetectFail"), 1}});
    }
    setMode(QStringLiteral("daily"));
    // Construction alone reports and removes the past days; no timer has to fire.
    KUdpInfoCollector collector;

    QSettings ini(iniPath(), QSettings::IniFormat);
    QStringList groups = ini.childGroups();
    std::sort(groups.begin(), groups.end());
    QStringList expectedGroups{dayName(0, kServer), QStringLiteral("2020-01-01"),
                               QStringLiteral("2020-01-01$a$b"), QStringLiteral("garbage"),
                               QStringLiteral("notadate$x")};
    std::sort(expectedGroups.begin(), expectedGroups.end());
    // Checked before the sampling test because removal does not depend on whether anything is
    // sent.
    QCOMPARE(groups, expectedGroups);

    if (!sampled()) {
        return; // rejectedSendNothing checks that nothing goes out
    }
    const QStringList keys = KUdpInfoCollector::dailyReportKeys();
    QCOMPARE(keys.size(), 16);
    QVERIFY(!keys.contains(QStringLiteral("activeCloseSession")));
    // Two groups are reported, and each sends a record for all 16 keys, counted or not: 32
    // requests.
    QTRY_COMPARE_WITH_TIMEOUT(m_server.requests().size(), 2 * keys.size(), 5000);

    QMap<QString, QString> yesterday; // key -> value of the group of s1
    QMap<QString, QString> fourDaysAgo;
    for (const StatisticsRequest& record : records()) {
        checkIdentification(record, QStringLiteral("^\\d{4}(\\.\\d\\d){5}$"));
        // Two fewer than a real-time record: a daily total has no message id and no additional
        // text, so the session field at 14 is the last.
        QCOMPARE(record.fields.size(), 15);
        QCOMPARE(record.fields.at(11), QStringLiteral("daily"));
        if (record.fields.at(10) == QLatin1String("s1")) {
            // User and type come from the stored group, not from the collector, which was given no
            // user here.
            QCOMPARE(record.fields.mid(5, 2),
                     (QStringList{QStringLiteral("u9"), QStringLiteral("2")}));
            // Stored session values are passed on as they stand and are not hashed a second time.
            QCOMPARE(record.fields.at(14), QStringLiteral("abc"));
            yesterday.insert(record.fields.at(12), record.fields.at(13));
        } else {
            // Whatever is not from s1 must be from s4, so a record of one of the outdated or
            // malformed groups fails here.
            QCOMPARE(record.fields.at(10), QStringLiteral("s4"));
            fourDaysAgo.insert(record.fields.at(12), record.fields.at(13));
        }
    }
    // With 32 records in total, 16 different keys on each side mean that no key was sent twice.
    QCOMPARE(yesterday.keys().size(), keys.size());
    QCOMPARE(fourDaysAgo.keys().size(), keys.size());
    QMap<QString, QString> expected;
    // Zero is the value of a key the group lacks; the lines below overwrite those that were stored
    // or averaged.
    for (const QString& key : keys) {
        expected.insert(key, QStringLiteral("0"));
    }
    expected[QStringLiteral("sessionClosed")] = QStringLiteral("2");
    expected[QStringLiteral("startSession")] = QStringLiteral("3");
    expected[QStringLiteral("sessionDuration")] = QStringLiteral("25");
    expected[QStringLiteral("clientInitDuration")] = QStringLiteral("30");
    expected[QStringLiteral("sendClientCloseReq")] = QStringLiteral("1");
    QCOMPARE(yesterday, expected);
    QCOMPARE(fourDaysAgo.value(QStringLiteral("heartBeat")), QStringLiteral("7"));
}

void tst_KUdpInfoCollector::dailyReportTimerSendsEndedDay()
{
    setMode(QStringLiteral("daily"));
    // Constructed before yesterday's group is written, so the report at startup cannot take it and
    // the timer's slot has to.
    KUdpInfoCollector collector;
    collector.setServer(kServer);
    collector.upDetectFail(1);
    {
        // The day before ends while the collector runs.
        QSettings ini(iniPath(), QSettings::IniFormat);
        // The slash separates group and key, which has the same effect as beginGroup() followed by
        // the plain key.
        ini.setValue(dayName(1, kServer) + QStringLiteral("/sessionClosed"), 5);
        ini.setValue(dayName(1, kServer) + QStringLiteral("/server"), kServer);
    }
    KUdpInfoCollectorTestAccess::onReportTimeout(collector);
    QSettings ini(iniPath(), QSettings::IniFormat);
    // The ended day is gone, while today's group keeps its count.
    QCOMPARE(ini.childGroups(), QStringList{dayName(0, kServer)});
    QCOMPARE(stored(dayName(0, kServer), QStringLiteral("upDetectFail")).toLongLong(), 1);
    if (sampled()) {
        QTRY_COMPARE_WITH_TIMEOUT(m_server.requests().size(),
                                  KUdpInfoCollector::dailyReportKeys().size(), 5000);
        bool found = false;
        for (const StatisticsRequest& record : records()) {
            if (record.fields.value(12) == QLatin1String("sessionClosed")) {
                QCOMPARE(record.fields.value(13), QStringLiteral("5"));
                found = true;
            }
        }
        // Without this flag the loop would pass even if no "sessionClosed" record had been sent.
        QVERIFY(found);
    }
}

void tst_KUdpInfoCollector::monitorDropsStaleTimings()
{
    setMode(QStringLiteral("daily"));
    KUdpInfoCollector collector;
    collector.setServer(kServer);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Message 40 is 400 s old and the other two 1 s. The monitor slot drops the first as stale,
    // removeTiming() drops 42, and so 41 alone keeps its starting time.
    collector.sendClientInit(40, now - 400000, QStringLiteral("timer"));
    collector.sendClientInit(41, now - 1000, QStringLiteral("first"));
    collector.sendClientInit(42, now - 1000, QStringLiteral("first"));
    KUdpInfoCollectorTestAccess::onMessageMonitorTimeout(collector);
    collector.removeTiming(42);
    collector.initSessionRsp(40, now);
    collector.initSessionRsp(42, now);
    const QString group = dayName(0, kServer);
    // Has to come before the response to 41, which creates this counter.
    QVERIFY(!stored(group, QStringLiteral("clientInitDurationNum")).isValid());
    collector.initSessionRsp(41, now);
    // Kept in milliseconds, unlike the session duration: now - (now - 1000) = 1000.
    QCOMPARE(stored(group, QStringLiteral("clientInitDuration")).toLongLong(), 1000);
    QCOMPARE(stored(group, QStringLiteral("clientInitDurationNum")).toLongLong(), 1);
    // Dropping a timing record does not touch the event counters: all three requests and all three
    // responses are counted.
    QCOMPARE(stored(group, QStringLiteral("sendClientInit")).toLongLong(), 3);
    QCOMPARE(stored(group, QStringLiteral("receiveClientInitRsp")).toLongLong(), 3);
}

void tst_KUdpInfoCollector::unknownModeCountsNothing()
{
    // A mode that is neither "realTime" nor "daily"; the collector must accept it and do nothing.
    setMode(QStringLiteral("weekly"));
    KUdpInfoCollector collector;
    collector.upDetectFail(1);
    collector.sessionClosed();
    QVERIFY(
        !QSettings(iniPath(), QSettings::IniFormat).childGroups().contains(dayName(0, QString())));
    // Stronger than the check above, which names only the group these calls would have used with
    // no server set.
    QVERIFY(QSettings(iniPath(), QSettings::IniFormat).childGroups().isEmpty());
    QVERIFY(!KUdpInfoCollectorTestAccess::reportTimer(collector)->isActive());
}

void tst_KUdpInfoCollector::rejectedSendNothing()
{
    if (sampled()) {
        QSKIP("checked in the run with the default rate");
    }
    {
        // Built in "realTime" mode, which init() has set, so each operation here would send a
        // record at once if sampling let it through.
        KUdpInfoCollector collector;
        // Covers the whole enum; the two calls after the loop add the methods that have no
        // operation of their own.
        for (int operation = OpConnecting; operation <= OpRealtimeFail; ++operation) {
            runOperation(collector, operation);
        }
        collector.initSessionRsp(7, QDateTime::currentMSecsSinceEpoch());
        collector.bizPacketEvent(QStringLiteral("2049"), 1, 6, 0, QStringLiteral("x"));
    }
    {
        QSettings ini(iniPath(), QSettings::IniFormat);
        ini.setValue(dayName(1, kServer) + QStringLiteral("/sessionClosed"), 5);
    }
    // Must stand between the two collectors: the second one needs "daily" mode at construction in
    // order to deal with yesterday's group.
    setMode(QStringLiteral("daily"));
    {
        KUdpInfoCollector collector;
        // No server was set, so the count goes to a group whose name ends in the dollar sign.
        collector.upDetectFail(1);
    }
    // The past day is removed unsent; today's count still accumulates.
    QCOMPARE(QSettings(iniPath(), QSettings::IniFormat).childGroups(),
             QStringList{dayName(0, QString())});
    // The absence of requests cannot be waited for, so a fixed pause gives late ones the chance to
    // show up.
    QTest::qWait(300);
    QCOMPARE(m_server.requests().size(), 0);
}

CLOUDNOTIFY_TEST_MAIN_WITH_SETTINGS(tst_KUdpInfoCollector, cloud_notify::test::reportTestSettings())
#include "tst_kudpinfocollector.moc"
