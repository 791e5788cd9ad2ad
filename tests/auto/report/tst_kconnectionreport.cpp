// SPDX-License-Identifier: Apache-2.0
#include "report/kconnectionreport.h"

#include "common/qtcompat.h"
#include "report/nativewindowmessage.h"

#include "eventcapture.h"
#include "testmain.h"

#include "host/kcoreapplication.h"

#include <QAbstractEventDispatcher>
#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace cloud_notify {

// What tests reach inside a KConnectionReport: the slot that the
// application's aboutToQuit() and the end-session message call.
class KConnectionReportTestAccess
{
public:
    // Works because the report grants this class access to its private slot; the call runs
    // directly, without an event loop or a real quit.
    static void onAboutToQuit(KConnectionReport& report) { report.onAboutToQuit(); }
};

} // namespace cloud_notify

using cloud_notify::KConnectionReport;
using cloud_notify::KConnectionReportTestAccess;
using cloud_notify::test::EventCapture;

namespace {

const QString kFirstConnect = QStringLiteral("cloud_push_firstconnect");
const QString kConnectFail = QStringLiteral("cloud_push_connectfail");
const QString kAppExit = QStringLiteral("cloud_push_appexit");

// Hands a native event to the application's filters, as the event dispatcher
// does for a system message.
bool deliverNativeEvent(const QByteArray& eventType, void* message)
{
    cloud_notify::NativeEventResult result = 0;
    return QAbstractEventDispatcher::instance()->filterNativeEvent(eventType, message, &result);
}

bool deliverWindowsMessage(quint32 number)
{
    // A local message is enough, since the filters run before the dispatcher call returns.
    cloud_notify::NativeWindowMessage message{nullptr, number};
    return deliverNativeEvent(QByteArrayLiteral("windows_generic_MSG"), &message);
}

} // namespace

// Each test sets up an EventCapture before the report it observes, except the pure ratio checks,
// and then compares the posted events by name and field. The exit event can be triggered by
// quitting, by the end-session message or by destruction, and the tests share the rule that one
// report posts it at most once.
class tst_KConnectionReport : public QObject
{
    Q_OBJECT
private slots:
    void cleanup();

    void failuresThenFirstConnect();
    void failureKinds_data();
    void failureKinds();
    void exitEventTotals();
    void connectRatioText_data();
    void connectRatioText();
    void destructionPostsExitOnce();
    void withoutDcInfoExitIsNeverPosted();
    void endSessionMessage();
    void applicationQuit();
};

void tst_KConnectionReport::cleanup()
{
    // Qt Test runs this after each test function and data row, also after a failed one, so a
    // service that a test took away is back before the next test.
    KCoreApplication::current()->restoreDefaultServices();
}

void tst_KConnectionReport::failuresThenFirstConnect()
{
    EventCapture capture;
    KConnectionReport report;
    report.recordConnectResult(false, KConnectionReport::ErrorConnection, 5);
    report.recordConnectResult(false, KConnectionReport::ErrorConnection, 6);
    // The success is attempt number three: two failures plus itself, which is where the expected
    // "trytimes" of 3 comes from.
    report.recordConnectResult(true, 0, 0);
    // A later success is no first connection.
    report.recordConnectResult(true, 0, 0);

    const auto events = capture.events();
    // Four results give three events, because the second success posts nothing.
    QCOMPARE(events.size(), 3);
    QCOMPARE(events.at(0).name, kConnectFail);
    QCOMPARE(events.at(1).name, kConnectFail);
    QCOMPARE(events.at(2).name, kFirstConnect);

    const QMap<QString, QString> firstFail{{QStringLiteral("reportver"), QStringLiteral("1.0")},
                                           {QStringLiteral("errortype"), QStringLiteral("1")},
                                           {QStringLiteral("errorcode"), QStringLiteral("5")},
                                           {QStringLiteral("times"), QStringLiteral("1")},
                                           {QStringLiteral("pb"), QStringLiteral("100")}};
    // The whole map is compared, so an added field fails the test as surely as a missing or
    // changed one. "pb" repeats the probability the event is posted with, here 100.
    QCOMPARE(events.at(0).fields, firstFail);
    QCOMPARE(events.at(0).probability, 100);
    // "times" is a running count of failures, while the error code belongs to the single failure:
    // 5 with 1, then 6 with 2.
    QCOMPARE(events.at(1).fields.value(QStringLiteral("errorcode")), QStringLiteral("6"));
    QCOMPARE(events.at(1).fields.value(QStringLiteral("times")), QStringLiteral("2"));

    const auto& first = events.at(2);
    QCOMPARE(first.probability, 1);
    // QMap returns its keys sorted, so the expected list must stay in alphabetical order.
    QCOMPARE(first.fields.keys(),
             (QStringList{QStringLiteral("duration"), QStringLiteral("reportver"),
                          QStringLiteral("trytimes")}));
    QCOMPARE(first.fields.value(QStringLiteral("reportver")), QStringLiteral("1.0"));
    QCOMPARE(first.fields.value(QStringLiteral("trytimes")), QStringLiteral("3"));
    bool ok = false;
    // Zero is a legal duration, since the calls follow each other at once. Text that is no number
    // would also convert to 0 and pass this line, which is why ok is checked next.
    QVERIFY(first.fields.value(QStringLiteral("duration")).toLongLong(&ok) >= 0);
    QVERIFY(ok);
}

void tst_KConnectionReport::failureKinds_data()
{
    QTest::addColumn<int>("errorType");
    QTest::addColumn<int>("errorCode");
    // The rows take their numbers from the enumerators, so the test checks that the values are
    // passed on and does not fix what they are.
    QTest::newRow("authentication timed out")
        << int(KConnectionReport::ErrorAuth) << int(KConnectionReport::AuthTimeout);
    QTest::newRow("authentication rejected")
        << int(KConnectionReport::ErrorAuth) << int(KConnectionReport::AuthRejected);
    QTest::newRow("connection refused") << int(KConnectionReport::ErrorConnection) << 1;
}

void tst_KConnectionReport::failureKinds()
{
    QFETCH(int, errorType);
    QFETCH(int, errorCode);
    EventCapture capture;
    // A new report for each row starts its count afresh, which makes "times" 1 in every row.
    KConnectionReport report;
    report.recordConnectResult(false, errorType, errorCode);
    const auto events = capture.named(kConnectFail);
    QCOMPARE(events.size(), 1);
    QCOMPARE(events.at(0).fields.value(QStringLiteral("errortype")), QString::number(errorType));
    QCOMPARE(events.at(0).fields.value(QStringLiteral("errorcode")), QString::number(errorCode));
    QCOMPARE(events.at(0).fields.value(QStringLiteral("times")), QStringLiteral("1"));
}

void tst_KConnectionReport::exitEventTotals()
{
    EventCapture capture;
    auto report = std::make_unique<KConnectionReport>();
    // Started before the authenticated period and read after it closes: the
    // period the report measures lies within this time.
    QElapsedTimer connected;
    connected.start();
    report->recordConnectResult(true, 0, 0);
    // Sets the lower bound for the connected time: the period opened by the success above stays
    // open for at least these 120 ms.
    QTest::qWait(120);
    // A failure closes the authenticated period.
    report->recordConnectResult(false, KConnectionReport::ErrorAuth,
                                KConnectionReport::AuthTimeout);
    const qint64 connectedMs = connected.elapsed();
    // Time after the failure counts towards the total duration but no longer towards the connected
    // part.
    QTest::qWait(60);
    KConnectionReportTestAccess::onAboutToQuit(*report);

    const auto exits = capture.named(kAppExit);
    QCOMPARE(exits.size(), 1);
    const auto& fields = exits.at(0).fields;
    QCOMPARE(exits.at(0).probability, 1);
    QCOMPARE(fields.keys(),
             (QStringList{QStringLiteral("connectratio"), QStringLiteral("duration"),
                          QStringLiteral("failtimes"), QStringLiteral("reportver"),
                          QStringLiteral("succduration"), QStringLiteral("succtimes")}));
    QCOMPARE(fields.value(QStringLiteral("reportver")), QStringLiteral("1.0"));
    QCOMPARE(fields.value(QStringLiteral("succtimes")), QStringLiteral("1"));
    QCOMPARE(fields.value(QStringLiteral("failtimes")), QStringLiteral("1"));
    const qint64 duration = fields.value(QStringLiteral("duration")).toLongLong();
    const qint64 succDuration = fields.value(QStringLiteral("succduration")).toLongLong();
    // With a connected time of 121 ms and a total of 183 ms, for example, the checks hold as 121
    // >= 120 and 183 >= 181, and the ratio text would be 0.661202.
    QVERIFY(succDuration >= 120);
    QVERIFY(succDuration <= connectedMs);
    QVERIFY(duration >= succDuration + 60);
    // Computed again from the two posted durations, so the ratio must have been built from exactly
    // the values sent beside it.
    QCOMPARE(fields.value(QStringLiteral("connectratio")),
             KConnectionReport::connectRatioText(succDuration, duration));
    const double ratio = fields.value(QStringLiteral("connectratio")).toDouble();
    // Both bounds are strict: there was connected time, and there was also time without a
    // connection.
    QVERIFY(ratio > 0.0 && ratio < 1.0);

    // Reported once: neither a second quit nor the destruction posts again.
    KConnectionReportTestAccess::onAboutToQuit(*report);
    // Destruction is a trigger of its own, as destructionPostsExitOnce() shows, so this step
    // proves that it respects an exit already reported.
    report.reset();
    QCOMPARE(capture.named(kAppExit).size(), 1);
}

void tst_KConnectionReport::connectRatioText_data()
{
    QTest::addColumn<qint64>("succ");
    QTest::addColumn<qint64>("duration");
    QTest::addColumn<QString>("text");
    QTest::newRow("60 of 100 s") << qint64(60000) << qint64(100000) << QStringLiteral("0.6");
    QTest::newRow("half") << qint64(50) << qint64(100) << QStringLiteral("0.5");
    // Six significant digits survive unrounded; a shorter format would turn this value into 1.
    QTest::newRow("six digits") << qint64(999998) << qint64(1000000) << QStringLiteral("0.999998");
    QTest::newRow("rounded") << qint64(1) << qint64(3) << QStringLiteral("0.333333");
    // Whole results carry no decimal point or trailing zeros, as the next row shows for 0 too.
    QTest::newRow("all") << qint64(100) << qint64(100) << QStringLiteral("1");
    QTest::newRow("none") << qint64(0) << qint64(100) << QStringLiteral("0");
    // Very small ratios switch to exponent notation: 1 / 30000000 is written as 3.33333e-08.
    QTest::newRow("tiny") << qint64(1) << qint64(30000000) << QStringLiteral("3.33333e-08");
    // Zero divided by zero must not reach the text as "nan"; an empty duration counts as a ratio
    // of 0.
    QTest::newRow("no time at all") << qint64(0) << qint64(0) << QStringLiteral("0");
}

void tst_KConnectionReport::connectRatioText()
{
    QFETCH(qint64, succ);
    QFETCH(qint64, duration);
    QFETCH(QString, text);
    QCOMPARE(KConnectionReport::connectRatioText(succ, duration), text);
}

void tst_KConnectionReport::destructionPostsExitOnce()
{
    // Declared outside the inner block so that it is still capturing when the report's destructor
    // posts.
    EventCapture capture;
    {
        KConnectionReport report;
        report.recordConnectResult(true, 0, 0);
        QTest::qWait(50);
    }
    const auto exits = capture.named(kAppExit);
    // No quit and no end-session message took place, so this one event can only come from the
    // destructor.
    QCOMPARE(exits.size(), 1);
    // The period still running at destruction is counted.
    QVERIFY(exits.at(0).fields.value(QStringLiteral("succduration")).toLongLong() >= 50);
    QCOMPARE(exits.at(0).fields.value(QStringLiteral("succtimes")), QStringLiteral("1"));
    QCOMPARE(exits.at(0).fields.value(QStringLiteral("failtimes")), QStringLiteral("0"));
}

void tst_KConnectionReport::withoutDcInfoExitIsNeverPosted()
{
    EventCapture capture;
    KCoreApplication* app = KCoreApplication::current();
    {
        KConnectionReport report;
        // From here the report has no service to post with. The report itself already exists, so
        // its construction is not affected.
        app->setDcInfo(nullptr);
        report.recordConnectResult(false, KConnectionReport::ErrorConnection, 3);
        // This attempt posts nothing, yet it uses up the report's single exit. That is why neither
        // the second call below nor the destructor posts one after the services are restored.
        KConnectionReportTestAccess::onAboutToQuit(report);
        app->restoreDefaultServices();
        // Failures go on being counted while nothing can be posted.
        report.recordConnectResult(false, KConnectionReport::ErrorConnection, 4);
        KConnectionReportTestAccess::onAboutToQuit(report);
    }
    QCOMPARE(capture.named(kAppExit).size(), 0);
    const auto failures = capture.named(kConnectFail);
    // The failure with code 3 was counted but not posted; the one with code 4 is posted and
    // carries "times" 2, which shows that the first was not forgotten.
    QCOMPARE(failures.size(), 1);
    QCOMPARE(failures.at(0).fields.value(QStringLiteral("times")), QStringLiteral("2"));
}

void tst_KConnectionReport::endSessionMessage()
{
    EventCapture capture;
    // The test installs no filter itself; the messages below reach the report through the one it
    // brings along.
    auto report = std::make_unique<KConnectionReport>();

    // Not the end-session message, not a Windows message, or no message.
    QVERIFY(!deliverWindowsMessage(17));
    // Real memory instead of a null pointer, so that the event type has to be the reason for
    // ignoring it.
    QByteArray otherEvent(32, '\x16');
    QVERIFY(!deliverNativeEvent(QByteArrayLiteral("xcb_generic_event_t"), otherEvent.data()));
    QVERIFY(!deliverNativeEvent(QByteArrayLiteral("windows_generic_MSG"), nullptr));
    QCOMPARE(capture.named(kAppExit).size(), 0);

    // The message is seen but never consumed.
    QVERIFY(!deliverWindowsMessage(22));
    QCOMPARE(capture.named(kAppExit).size(), 1);
    // A repeated message is again passed on unconsumed, but the exit event was already posted by
    // the first.
    QVERIFY(!deliverWindowsMessage(22));
    QCOMPARE(capture.named(kAppExit).size(), 1);

    // The filter goes with the report.
    report.reset();
    // Nothing may be reached through the destroyed report, and the count stays at the one event
    // posted while it lived.
    QVERIFY(!deliverWindowsMessage(22));
    QCOMPARE(capture.named(kAppExit).size(), 1);
}

void tst_KConnectionReport::applicationQuit()
{
    EventCapture capture;
    KConnectionReport report;
    report.recordConnectResult(true, 0, 0);
    // A quit() before the loop runs would have no effect, so the zero timer delays it until exec()
    // is processing events.
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();
    // Checked while the report is still alive, so the event has to come from the application's
    // quitting and not from the destructor.
    QCOMPARE(capture.named(kAppExit).size(), 1);
}

CLOUDNOTIFY_TEST_MAIN(tst_KConnectionReport)
#include "tst_kconnectionreport.moc"
