// SPDX-License-Identifier: Apache-2.0
#include "report/kchannelhealthstatureport.h"

#include "common/qtcompat.h"
#include "report/kcloudpushreportsettings.h"
#include "report/nativewindowmessage.h"

#include "eventcapture.h"
#include "kchannelhealthstatureporttestaccess.h"
#include "testmain.h"

#include "host/kaccount.h"
#include "host/kaccountsdkproxy.h"
#include "host/kcoreapplication.h"
#include "host/kfpccomb.h"
#include "host/kfpccombdata.h"

#include <QAbstractEventDispatcher>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>

#include <memory>

using cloud_notify::KChannelHealthStatuReport;
using cloud_notify::KChannelHealthStatuReportTestAccess;
using cloud_notify::test::EventCapture;

namespace {

// The two events are picked out of a capture by name, because one trigger can post both: the end
// of a session gives the health events and, for a signed-in user, one alive event.
const QString kAlive = QStringLiteral("cloud_push_alive");
const QString kHealth = QStringLiteral("cloud_push_health");

// Stands in for the manager: the report listens to its status signal.
class FakeManager : public QObject
{
    Q_OBJECT
signals:
    // The tests drive attempts with bare numbers: 2 opens an attempt, 5 closes it as connected and
    // 1 marks the drop after it. The statuses 3 and 4 may come between 2 and 5 and add no entry of
    // their own.
    void sigStatusChanged(int status);
};

// The Windows query-end-session message, as the event dispatcher hands it to
// the application's native filters.
bool deliverQueryEndSession()
{
    // Only the message number matters to these tests, so the window stays null.
    cloud_notify::NativeWindowMessage message{nullptr, 17};
    cloud_notify::NativeEventResult result = 0;
    // The filters run inside this call, so whatever the report posts can be read as soon as it
    // returns. The result is false when no filter swallowed the message.
    return QAbstractEventDispatcher::instance()->filterNativeEvent(
        QByteArrayLiteral("windows_generic_MSG"), &message, &result);
}

// Remote report parameters (item 8809), adopted by the next init().
void setRemote(bool enable, double cycle, double failedRate, double successRate)
{
    // The switch has to be a real boolean and the other three numbers, since the settings reject a
    // value of the wrong type. The cycle is in seconds and the rates are in thousandths: 1000
    // draws every attempt, 0 draws none.
    QVariantMap node{{QStringLiteral("channel_health_status_report"), enable},
                     {QStringLiteral("report_cycle"), cycle},
                     {QStringLiteral("connection_failed_probability"), failedRate},
                     {QStringLiteral("connection_success_probability"), successRate}};
    // Storing the item does not touch a report that has already started, so a test calls this
    // before init() of the report it wants to affect.
    KFpccomb::getInstance()->setData(cloud_notify::KCloudPushReportSettings::FpcItem,
                                     KFpccombData::fromVariantList({node}));
}

// One SDK object serves the whole process, so an account set by one test stays until init() or
// cleanup() clears it.
acctgate::KAccountSdkProxy* accountSdk()
{
    return KCoreApplication::current()->getAccountSDK();
}

} // namespace

// Each test builds its own report on the shared manager, drives it with status signals and account
// changes, and reads what it posted from an EventCapture. Attempts are posted at the end of the
// session or when the report is destroyed, so many tests end the report in an inner scope or with
// reset() before they check.
class tst_KChannelHealthStatuReport : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void firstConnection();
    void connectErrors_data();
    void connectErrors();
    void reconnectionAndPendingAttempt();
    void sampling();
    void probabilityText_data();
    void probabilityText();
    void signOut_data();
    void signOut();
    void channelTypeChange();
    void keepAliveCountsConnectedTimeOnly();
    void reportCycle();
    void extremeCycles_data();
    void extremeCycles();
    void disabled();
    void initAgain();

private:
    void signIn();

    // Outlives the reports, which are locals of the test functions, so a status emitted in one
    // test cannot reach a report of an earlier one.
    FakeManager m_manager;
    // Kept so that signOut() can change the state of the very account object that the SDK was
    // given.
    QSharedPointer<acctgate::KAccount> m_account;
};

void tst_KChannelHealthStatuReport::init()
{
    // Qt Test runs this before every test function and every data row. Tests start signed out, and
    // those that need a user call signIn() themselves.
    accountSdk()->setAccount({});
    m_account.reset();
    // Both rates at 1000 take chance out of the draw, so a finished attempt is certain to be
    // posted. A cycle of 43200 seconds is twelve hours, so the timer cannot fire by itself during
    // a test.
    setRemote(true, 43200, 1000, 1000);
}

void tst_KChannelHealthStatuReport::cleanup()
{
    // Runs after a failed test as well, so an account or a replaced service never leaks into the
    // next one.
    accountSdk()->setAccount({});
    KCoreApplication::current()->restoreDefaultServices();
}

void tst_KChannelHealthStatuReport::signIn()
{
    m_account = QSharedPointer<acctgate::KAccount>::create();
    // The flag is set before the account is handed over, so a listener that looks at the account
    // on the change already finds a signed-in user.
    m_account->setLogined(true);
    accountSdk()->setAccount(m_account);
}

void tst_KChannelHealthStatuReport::firstConnection()
{
    // Signed in before the report starts: init() has to pick up a user who is already there,
    // without a later account change to tell it.
    signIn();
    EventCapture capture;
    KChannelHealthStatuReport report(&m_manager);
    report.init();
    report.updateChannelType(cloud_notify::protocol::ChannelTcp);
    // Started before the attempt and read after it ends: the measured
    // attempt lies within this time, plus the 100 s let pass meanwhile (and
    // a millisecond, as the two clocks count whole milliseconds each).
    QElapsedTimer attempt;
    attempt.start();
    emit m_manager.sigStatusChanged(2);
    emit m_manager.sigStatusChanged(3);
    emit m_manager.sigStatusChanged(4);
    // Moves the time seen by the report forward by 100 s without waiting. It lies between 2 and 5,
    // so it has to show up in the duration of the attempt.
    KChannelHealthStatuReportTestAccess::passTime(report, 100000);
    emit m_manager.sigStatusChanged(5);
    // The bounds allow for real time: if the lines above take 3 ms, establish_duration may be
    // anything from 100000 to 100004.
    const qint64 attemptMs = attempt.elapsed() + 100000 + 1;
    // A finished attempt is only collected. Nothing is posted until the session ends or the report
    // is destroyed.
    QCOMPARE(capture.events().size(), 0);

    // Taken just before the post. The timestamp must not be smaller, which also fixes its unit as
    // milliseconds, since a value in seconds would be a thousand times too small.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    // False means that the report listens to the message but leaves it for others to handle.
    QVERIFY(!deliverQueryEndSession());
    const auto health = capture.named(kHealth);
    QCOMPARE(health.size(), 1);
    // The draw is made by the report itself, so the event is handed on with probability 1. The
    // rate it was drawn with travels separately, in the report_probability field.
    QCOMPARE(health.at(0).probability, 1);
    const auto& fields = health.at(0).fields;
    QCOMPARE(fields.value(QStringLiteral("report_ver")), QStringLiteral("1.0.0"));
    QVERIFY(fields.value(QStringLiteral("report_timestamp")).toLongLong() >= before);
    // Type 1 marks the first connection since init() and type 2 a later one, as
    // reconnectionAndPendingAttempt() shows.
    QCOMPARE(fields.value(QStringLiteral("type")), QStringLiteral("1"));
    const qint64 establish = fields.value(QStringLiteral("establish_duration")).toLongLong();
    QVERIFY(establish >= 100000 && establish <= attemptMs);
    QCOMPARE(fields.value(QStringLiteral("channel_type")), QStringLiteral("tcp"));
    // Success is told by status 0, not by error_code 0: an attempt that fails with code 0 is
    // posted with the same error_code but with status 2.
    QCOMPARE(fields.value(QStringLiteral("status")), QStringLiteral("0"));
    QCOMPARE(fields.value(QStringLiteral("error_code")), QStringLiteral("0"));
    QCOMPARE(fields.value(QStringLiteral("report_probability")), QStringLiteral("1.00"));
    // The eight fields checked above are the whole event, so a field added to the report fails
    // here until the test knows it.
    QCOMPARE(fields.size(), 8);

    // Signed in: the end of the session also posts the alive event.
    const auto alive = capture.named(kAlive);
    QCOMPARE(alive.size(), 1);
    // The comparison covers order as well as content, so a new field has to be put in its
    // alphabetical place in this list.
    QCOMPARE(alive.at(0).fields.keys(),
             (QStringList{QStringLiteral("channel_type"), QStringLiteral("keep_alive_time"),
                          QStringLiteral("report_timestamp"), QStringLiteral("report_ver"),
                          QStringLiteral("total_time")}));
    QCOMPARE(alive.at(0).fields.value(QStringLiteral("channel_type")), QStringLiteral("tcp"));
    QCOMPARE(alive.at(0).fields.value(QStringLiteral("report_ver")), QStringLiteral("1.0.0"));
    // Only a lower bound, because the real time the test takes comes on top of the 100 s.
    QVERIFY(alive.at(0).fields.value(QStringLiteral("total_time")).toLongLong() >= 100000);
}

void tst_KChannelHealthStatuReport::connectErrors_data()
{
    QTest::addColumn<int>("errorCode");
    QTest::addColumn<QString>("status");
    // The codes fall into three groups: 0 and 7 give status 2, 1 gives status 3, and 5 and -1 give
    // status 1. Code 0 is worth its row because it must not be taken for success, which is status
    // 0.
    QTest::newRow("0") << 0 << QStringLiteral("2");
    QTest::newRow("1") << 1 << QStringLiteral("3");
    QTest::newRow("7") << 7 << QStringLiteral("2");
    QTest::newRow("5") << 5 << QStringLiteral("1");
    QTest::newRow("-1") << -1 << QStringLiteral("1");
}

void tst_KChannelHealthStatuReport::connectErrors()
{
    QFETCH(int, errorCode);
    QFETCH(QString, status);
    // Declared outside the block below, so it still listens when the report is destroyed and posts
    // its attempts.
    EventCapture capture;
    {
        KChannelHealthStatuReport report(&m_manager);
        report.init();
        report.updateChannelType(cloud_notify::protocol::ChannelUdp);
        // An error without an attempt changes nothing.
        report.onConnectError(errorCode);
        // This status opens the attempt that the next error closes. No status 5 is needed, since
        // the error itself finishes the attempt.
        emit m_manager.sigStatusChanged(2);
        report.onConnectError(errorCode);
    }
    // Destruction posts the attempts; signed out, no alive event.
    const auto health = capture.named(kHealth);
    // Two errors were reported but one event is expected. Had the error before status 2 been
    // recorded, there would be two.
    QCOMPARE(health.size(), 1);
    QCOMPARE(capture.named(kAlive).size(), 0);
    QCOMPARE(health.at(0).fields.value(QStringLiteral("status")), status);
    QCOMPARE(health.at(0).fields.value(QStringLiteral("error_code")), QString::number(errorCode));
    QCOMPARE(health.at(0).fields.value(QStringLiteral("channel_type")), QStringLiteral("udp"));
    QCOMPARE(health.at(0).fields.value(QStringLiteral("report_probability")),
             QStringLiteral("1.00"));
}

void tst_KChannelHealthStatuReport::reconnectionAndPendingAttempt()
{
    EventCapture capture;
    // Held by pointer so that the test can destroy the report halfway and look at what destruction
    // alone posts.
    auto report = std::make_unique<KChannelHealthStatuReport>(&m_manager);
    report->init();
    report->updateChannelType(cloud_notify::protocol::ChannelTcp);
    emit m_manager.sigStatusChanged(2);
    emit m_manager.sigStatusChanged(5);
    emit m_manager.sigStatusChanged(1);
    emit m_manager.sigStatusChanged(2);
    // Time is let pass inside the second attempt on purpose: the checks below expect it not to
    // appear in the event.
    KChannelHealthStatuReportTestAccess::passTime(*report, 20000);
    emit m_manager.sigStatusChanged(5);
    // A third attempt that never ends.
    emit m_manager.sigStatusChanged(1);
    emit m_manager.sigStatusChanged(2);

    deliverQueryEndSession();
    auto health = capture.named(kHealth);
    // Three attempts were opened and two of them finished. The open one has no outcome yet and is
    // left out.
    QCOMPARE(health.size(), 2);
    QCOMPARE(health.at(0).fields.value(QStringLiteral("type")), QStringLiteral("1"));
    QCOMPARE(health.at(1).fields.value(QStringLiteral("type")), QStringLiteral("2"));
    // Only the first connection carries a measured duration. The 20 s of this reconnection are
    // reported as 0, although it succeeded with status 0.
    QCOMPARE(health.at(1).fields.value(QStringLiteral("establish_duration")), QStringLiteral("0"));
    QCOMPARE(health.at(1).fields.value(QStringLiteral("status")), QStringLiteral("0"));

    // The attempts stay: destruction posts them again.
    capture.clear();
    report.reset();
    // The capture was cleared, so this counts the posts of the destructor alone: two again, which
    // makes four for the whole test.
    health = capture.named(kHealth);
    QCOMPARE(health.size(), 2);
}

void tst_KChannelHealthStatuReport::sampling()
{
    // Successful attempts never drawn, failed ones always.
    setRemote(true, 43200, 1000, 0);
    EventCapture capture;
    {
        KChannelHealthStatuReport report(&m_manager);
        report.init();
        // Five successes drawn at rate 0 and one failure drawn at rate 1000 leave one event out of
        // six finished attempts. Any rate between these two ends would make the count random.
        for (int i = 0; i < 5; ++i) {
            emit m_manager.sigStatusChanged(2);
            emit m_manager.sigStatusChanged(5);
            emit m_manager.sigStatusChanged(1);
        }
        emit m_manager.sigStatusChanged(2);
        report.onConnectError(1);
    }
    const auto health = capture.named(kHealth);
    QCOMPARE(health.size(), 1);
    QCOMPARE(health.at(0).fields.value(QStringLiteral("status")), QStringLiteral("3"));
}

void tst_KChannelHealthStatuReport::probabilityText_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<QString>("text");
    // The rate is divided by 1000 and written with two decimals, so 250 becomes 0.25. The smallest
    // step that two decimals can show is 10 thousandths, which is the built-in rate for successful
    // attempts.
    QTest::newRow("10") << 10 << QStringLiteral("0.01");
    QTest::newRow("1000") << 1000 << QStringLiteral("1.00");
    QTest::newRow("250") << 250 << QStringLiteral("0.25");
    QTest::newRow("0") << 0 << QStringLiteral("0.00");
}

void tst_KChannelHealthStatuReport::probabilityText()
{
    QFETCH(int, rate);
    QFETCH(QString, text);
    QCOMPARE(KChannelHealthStatuReport::probabilityText(rate), text);
}

void tst_KChannelHealthStatuReport::signOut_data()
{
    QTest::addColumn<bool>("dropAccount");
    // A user can be signed out in two ways, with an account object that is no longer logged in or
    // with no account at all. Both must lead to the same posts.
    QTest::newRow("account signed out") << false;
    QTest::newRow("account gone") << true;
}

void tst_KChannelHealthStatuReport::signOut()
{
    QFETCH(bool, dropAccount);
    signIn();
    EventCapture capture;
    auto report = std::make_unique<KChannelHealthStatuReport>(&m_manager);
    report->init();
    report->updateChannelType(cloud_notify::protocol::ChannelTcp);
    emit m_manager.sigStatusChanged(2);
    emit m_manager.sigStatusChanged(5);
    KChannelHealthStatuReportTestAccess::passTime(*report, 60000);

    // In the first case the unchanged pointer is handed to the SDK again after its flag is
    // cleared, so that the new state is announced. Calling this twice gives the repeated
    // notification needed below.
    const auto signOutNow = [this, dropAccount] {
        if (dropAccount) {
            accountSdk()->setAccount({});
        } else {
            m_account->setLogined(false);
            accountSdk()->setAccount(m_account);
        }
    };
    signOutNow();
    auto alive = capture.named(kAlive);
    // The sign-out posts the alive event at once and does not wait for the cycle.
    QCOMPARE(alive.size(), 1);
    const qint64 keepAlive =
        alive.at(0).fields.value(QStringLiteral("keep_alive_time")).toLongLong();
    const qint64 total = alive.at(0).fields.value(QStringLiteral("total_time")).toLongLong();
    QVERIFY(keepAlive >= 60000);
    // Connected time is a part of the signed-in time and can never exceed it.
    QVERIFY(keepAlive <= total);
    QCOMPARE(alive.at(0).fields.value(QStringLiteral("channel_type")), QStringLiteral("tcp"));

    // A second sign-out notification posts nothing.
    signOutNow();
    QCOMPARE(capture.named(kAlive).size(), 1);
    // Signed out, the cycle posts nothing either.
    KChannelHealthStatuReportTestAccess::onTimeoutReport(*report);
    QCOMPARE(capture.named(kAlive).size(), 1);

    // Signing in again starts from a connected time of zero.
    signIn();
    KChannelHealthStatuReportTestAccess::onTimeoutReport(*report);
    alive = capture.named(kAlive);
    QCOMPARE(alive.size(), 2);
    // No status has reported a drop, yet the 60 s connected before the sign-out are gone. The new
    // user's figures must not contain time that belongs to the earlier one.
    QCOMPARE(alive.at(1).fields.value(QStringLiteral("keep_alive_time")), QStringLiteral("0"));
    // The total starts over as well: the earlier one holds at least 60000 ms, while this one
    // covers only the moment since signIn().
    QVERIFY(alive.at(1).fields.value(QStringLiteral("total_time")).toLongLong() < total);

    // The entry of the first attempt survives the sign-out.
    capture.clear();
    report.reset();
    QCOMPARE(capture.named(kHealth).size(), 1);
    // A user is signed in at this point, so destruction posts one alive event beside the kept
    // attempt.
    QCOMPARE(capture.named(kAlive).size(), 1);
}

void tst_KChannelHealthStatuReport::channelTypeChange()
{
    EventCapture capture;
    KChannelHealthStatuReport report(&m_manager);
    report.init();
    // Signed out: a change posts nothing.
    report.updateChannelType(cloud_notify::protocol::ChannelTcp);
    report.updateChannelType(cloud_notify::protocol::ChannelUdp);
    QCOMPARE(capture.events().size(), 0);

    signIn();
    report.updateChannelType(cloud_notify::protocol::ChannelTcp);
    QCOMPARE(capture.named(kAlive).size(), 1);
    // The event carries the type that is being left, udp, and not the new tcp, because it closes
    // the time spent on the old channel.
    QCOMPARE(capture.named(kAlive).at(0).fields.value(QStringLiteral("channel_type")),
             QStringLiteral("udp"));
    capture.clear();
    // Setting the type that is already in use is no change and posts nothing.
    report.updateChannelType(cloud_notify::protocol::ChannelTcp);
    QCOMPARE(capture.events().size(), 0);
    report.updateChannelType(cloud_notify::protocol::ChannelUdp);
    QCOMPARE(capture.named(kAlive).size(), 1);
    QCOMPARE(capture.named(kAlive).at(0).fields.value(QStringLiteral("channel_type")),
             QStringLiteral("tcp"));
    // An unknown type is reported as such when it changes again.
    capture.clear();
    // Two changes give two events. Leaving udp for 9 posts udp, and leaving 9 for tcp posts
    // unknown, so the second event is the one to look at.
    report.updateChannelType(9);
    report.updateChannelType(cloud_notify::protocol::ChannelTcp);
    QCOMPARE(capture.named(kAlive).size(), 2);
    QCOMPARE(capture.named(kAlive).at(1).fields.value(QStringLiteral("channel_type")),
             QStringLiteral("unknown"));
}

void tst_KChannelHealthStatuReport::keepAliveCountsConnectedTimeOnly()
{
    signIn();
    EventCapture capture;
    KChannelHealthStatuReport report(&m_manager);
    report.init();
    report.updateChannelType(cloud_notify::protocol::ChannelTcp);
    // Real time passes as well; it is at most what this timer measures (and
    // a millisecond of rounding).
    QElapsedTimer real;
    real.start();
    const auto pass = [&report](qint64 ms) {
        KChannelHealthStatuReportTestAccess::passTime(report, ms);
    };
    // Connected 10 s, dropped 20 s, connected again 30 s, released 40 s.
    emit m_manager.sigStatusChanged(2);
    emit m_manager.sigStatusChanged(5);
    pass(10000);
    emit m_manager.sigStatusChanged(1);
    pass(20000);
    emit m_manager.sigStatusChanged(2);
    emit m_manager.sigStatusChanged(4);
    emit m_manager.sigStatusChanged(5);
    pass(30000);
    // Ends the connected stretch without a status 1, so the 40 s that follow count for the total
    // only.
    report.channelReleased();
    pass(40000);
    // A status of the released channel's attempt is no longer its own.
    report.onConnectError(1);
    KChannelHealthStatuReportTestAccess::onTimeoutReport(report);
    const auto alive = capture.named(kAlive);
    QCOMPARE(alive.size(), 1);
    const qint64 realMs = real.elapsed() + 1;
    const qint64 keepAlive =
        alive.at(0).fields.value(QStringLiteral("keep_alive_time")).toLongLong();
    // The stretches of 10 s and 30 s add up to 40000 ms of connected time, and the 20 s after the
    // drop and the 40 s after the release are left out. The total below holds all four: 10 + 20 +
    // 30 + 40 = 100 s.
    QVERIFY2(keepAlive >= 40000 && keepAlive <= 40000 + realMs,
             qPrintable(QString::number(keepAlive)));
    const qint64 total = alive.at(0).fields.value(QStringLiteral("total_time")).toLongLong();
    QVERIFY2(total >= 100000 && total <= 100000 + realMs, qPrintable(QString::number(total)));

    // Later cycles add nothing to the connected time until a channel is
    // authenticated again.
    capture.clear();
    pass(50000);
    KChannelHealthStatuReportTestAccess::onTimeoutReport(report);
    // The value is the same as before, neither larger by the 50 s nor back at 0: a cycle posts the
    // running sum and does not reset it, unlike a sign-out.
    QCOMPARE(capture.named(kAlive).at(0).fields.value(QStringLiteral("keep_alive_time")),
             QString::number(keepAlive));
}

void tst_KChannelHealthStatuReport::reportCycle()
{
    setRemote(true, 60, 1000, 1000);
    EventCapture capture;
    KChannelHealthStatuReport report(&m_manager);
    report.init();
    QTimer* timer = KChannelHealthStatuReportTestAccess::reportTimer(report);
    QVERIFY(timer);
    QVERIFY(timer->isActive());
    QVERIFY(!timer->isSingleShot());
    // The cycle of 60 is in seconds while a QTimer counts milliseconds.
    QCOMPARE(timer->interval(), 60000);

    // The timer's slot: signed out nothing, signed in one alive event a cycle.
    QVERIFY(QMetaObject::invokeMethod(timer, "timeout", Qt::DirectConnection));
    QCOMPARE(capture.events().size(), 0);
    signIn();
    QVERIFY(QMetaObject::invokeMethod(timer, "timeout", Qt::DirectConnection));
    QVERIFY(QMetaObject::invokeMethod(timer, "timeout", Qt::DirectConnection));
    QCOMPARE(capture.named(kAlive).size(), 2);
}

void tst_KChannelHealthStatuReport::extremeCycles_data()
{
    QTest::addColumn<double>("cycle");
    QTest::addColumn<bool>("armed");
    QTest::addColumn<int>("interval");
    // Cycles of zero or less must leave the timer stopped, since an interval of 0 would fire
    // without pause. The interval column is not read for these two rows.
    QTest::newRow("zero") << 0.0 << false << 0;
    QTest::newRow("negative") << -5.0 << false << 0;
    // 1e12 seconds are 1e15 ms, far more than the 2147483647 an int interval can hold, so the
    // interval stops at that limit instead of wrapping round.
    QTest::newRow("beyond a timer") << 1e12 << true << std::numeric_limits<int>::max();
    // This one is already larger than a qint64, whose limit is about 9.22e18, so the number of
    // seconds has to be limited before it is turned into milliseconds.
    QTest::newRow("largest") << 9.3e18 << true << std::numeric_limits<int>::max();
}

void tst_KChannelHealthStatuReport::extremeCycles()
{
    QFETCH(double, cycle);
    QFETCH(bool, armed);
    QFETCH(int, interval);
    setRemote(true, cycle, 1000, 1000);
    KChannelHealthStatuReport report(&m_manager);
    report.init();
    QTimer* timer = KChannelHealthStatuReportTestAccess::reportTimer(report);
    // The timer object exists even when the cycle does not arm it, so a stopped timer is told by
    // isActive() and not by a null pointer.
    QVERIFY(timer);
    QCOMPARE(timer->isActive(), armed);
    if (armed) {
        QCOMPARE(timer->interval(), interval);
    }
}

void tst_KChannelHealthStatuReport::disabled()
{
    setRemote(false, 60, 1000, 1000);
    // With a user signed in, the type change, the end of the session and the destruction below
    // would each post an alive event if the report were enabled. The silence is therefore due to
    // the switch.
    signIn();
    EventCapture capture;
    {
        KChannelHealthStatuReport report(&m_manager);
        report.init();
        QVERIFY(!KChannelHealthStatuReportTestAccess::reportTimer(report)->isActive());
        emit m_manager.sigStatusChanged(2);
        emit m_manager.sigStatusChanged(5);
        deliverQueryEndSession();
        report.updateChannelType(cloud_notify::protocol::ChannelTcp);
        report.updateChannelType(cloud_notify::protocol::ChannelUdp);
    }
    QCOMPARE(capture.named(kHealth).size(), 0);
    // Not started, the report does not even know the user is signed in.
    QCOMPARE(capture.events().size(), 0);
}

void tst_KChannelHealthStatuReport::initAgain()
{
    EventCapture capture;
    {
        KChannelHealthStatuReport report(&m_manager);
        report.init();
        emit m_manager.sigStatusChanged(2);
        emit m_manager.sigStatusChanged(5);
        emit m_manager.sigStatusChanged(1);
        // A new channel: counters start over, nothing is connected twice.
        report.init();
        emit m_manager.sigStatusChanged(2);
        emit m_manager.sigStatusChanged(5);
    }
    const auto health = capture.named(kHealth);
    // The attempt finished before the second init() is kept, so both are posted. Only the
    // numbering starts over, which makes the second one type 1 instead of 2.
    QCOMPARE(health.size(), 2);
    QCOMPARE(health.at(0).fields.value(QStringLiteral("type")), QStringLiteral("1"));
    QCOMPARE(health.at(1).fields.value(QStringLiteral("type")), QStringLiteral("1"));
}

// Classes with Q_OBJECT that are declared in a source file need their moc output included after
// them, hence the include that follows.
CLOUDNOTIFY_TEST_MAIN(tst_KChannelHealthStatuReport)
#include "tst_kchannelhealthstatureport.moc"
