// SPDX-License-Identifier: Apache-2.0
#include "discovery/kcircuitbreaker.h"
#include "discovery/kretrycontroller.h"
#include "kretrycontrollertestaccess.h"

#include "testmain.h"
#include "testsettings.h"

#include "host/kfpccomb.h"

#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <limits>

using cloud_notify::KRetryStrategy::KCircuitBreaker;
using cloud_notify::KRetryStrategy::KCircuitBreakerPolicy;
using cloud_notify::KRetryStrategy::KLoginRetryPolicy;
using cloud_notify::KRetryStrategy::KRetryController;
using cloud_notify::KRetryStrategy::KRetryControllerTestAccess;

namespace {

// The stored "loginReconnectMaxInterval" in seconds (150 in one of the runs,
// stored by the main before its first read), or its default of 600 s.
int maxIntervalSeconds()
{
    return cloud_notify::test::storedInt(
        QStringLiteral("vevavivodova/key_/loginReconnectMaxInterval"), 600);
}

// Group and item under which the breaker's remote configuration is stored. The store is a
// singleton, so whatever a test puts here outlasts its controller until cleanup() removes it.
constexpr qint64 kGroup = 60;
constexpr qint64 kItem = 65915;

// Wraps the map in a one-element list, because the breaker reads its fields from the first node of
// the item.
void setBreakerConfig(const QVariantMap& config)
{
    KFpccomb::getInstance()->setData(kGroup, kItem,
                                     KFpccombData::fromVariantList(QVariantList{config}));
}

// Arms the retry and returns the chosen wait in milliseconds, or -1 when the timer is missing,
// inactive or repeating. Real waits are 0 or more, so -1 cannot be mistaken for one. Calling it
// again re-arms a running timer with a newly chosen wait, which the tests use to take many samples
// without waiting.
int armedWait(KRetryController& controller)
{
    controller.startRetry();
    QTimer* timer = controller.retryTimer();
    if (!timer || !timer->isActive() || !timer->isSingleShot()) {
        return -1;
    }
    return timer->interval();
}

// Reports the same status several times without arming a timer in between. With 429 it drives the
// breaker as well as the failure count.
void fail(KRetryController& controller, int times, int status = 500)
{
    for (int i = 0; i < times; ++i) {
        controller.reportHttpCode(status);
    }
}

} // namespace

// Most tests report status codes to a controller and read the interval of the timer it arms,
// without letting that timer run out. The expected numbers depend on two outside inputs: the
// stored maximum interval, which differs between runs, and the breaker configuration in the
// KFpccomb singleton.
class tst_KRetryController : public QObject
{
    Q_OBJECT
private slots:
    void cleanup();
    void maxMinutes();
    void fibonacciWaits_data();
    void fibonacciWaits();
    void timeoutsAndSuccessDoNotCount();
    void resetKeepsRunningTimer();
    void stopRetry();
    void breakerDelays_data();
    void breakerDelays();
    void breakerTransitions_data();
    void breakerTransitions();
    void breakerConfig_data();
    void breakerConfig();
    void breakerFollowsRemoteUpdates();
    void breakerRemoteNumbers_data();
    void breakerRemoteNumbers();
    void waitsFollowPolicy_data();
    void waitsFollowPolicy();
    void recoverySpread_data();
    void recoverySpread();
};

// Qt Test calls this after each data row, including failed ones, so the next row starts without a
// remote breaker configuration.
void tst_KRetryController::cleanup()
{
    KFpccomb::getInstance()->removeData(kGroup, kItem);
}

void tst_KRetryController::maxMinutes()
{
    KRetryController controller;
    // Whole minutes, rounded down: 600 s gives 10, 150 s gives 2.
    QCOMPARE(controller.maxMinutes(), maxIntervalSeconds() / 60);
    // A new controller has neither timer nor breaker. The timer comes with startRetry(), the
    // breaker with the first reported code, so callers must expect null before that.
    QVERIFY(!controller.retryTimer());
    QVERIFY(!controller.circuitBreaker());
}

// The upper bounds follow 1, 1, 2, 3, 5, 8 minutes, with the previous step as the lower bound.
// Seven failures would lead to 8 to 13 minutes; the maximum of 10 cuts that to 8 to 10, and
// further failures stay there.
void tst_KRetryController::fibonacciWaits_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<int>("lowMinutes");
    QTest::addColumn<int>("highMinutes");

    if (maxIntervalSeconds() == 600) {
        QTest::newRow("0") << 0 << 0 << 1;
        QTest::newRow("1") << 1 << 0 << 1;
        QTest::newRow("2") << 2 << 0 << 1;
        QTest::newRow("3") << 3 << 1 << 2;
        QTest::newRow("4") << 4 << 2 << 3;
        QTest::newRow("5") << 5 << 3 << 5;
        QTest::newRow("6") << 6 << 5 << 8;
        QTest::newRow("7") << 7 << 8 << 10;
        QTest::newRow("10") << 10 << 8 << 10;
        QTest::newRow("40") << 40 << 8 << 10;
    } else {
        // 150 s: a maximum of 2 minutes.
        QTest::newRow("0") << 0 << 0 << 1;
        QTest::newRow("2") << 2 << 0 << 1;
        QTest::newRow("3") << 3 << 1 << 2;
        // Four failures would give 2 to 3 minutes. With the maximum at 2 the range remains 1 to 2,
        // so the wait is still random and does not collapse to a fixed 2 minutes.
        QTest::newRow("4") << 4 << 1 << 2;
        QTest::newRow("10") << 10 << 1 << 2;
    }
}

// Arms the timer 50 times after the same number of failures. Arming alone must not move the
// back-off to a later step, so all samples have to lie in one range.
void tst_KRetryController::fibonacciWaits()
{
    QFETCH(int, failures);
    QFETCH(int, lowMinutes);
    QFETCH(int, highMinutes);

    KRetryController controller;
    fail(controller, failures);
    QCOMPARE(controller.failCount(), failures);
    QSet<int> seen;
    for (int i = 0; i < 50; ++i) {
        const int wait = armedWait(controller);
        QVERIFY2(wait >= lowMinutes * 60000 && wait <= highMinutes * 60000,
                 qPrintable(QString::number(wait)));
        // The ranges are at least 60000 ms wide, so 50 random draws rarely coincide. Asking for
        // more than 40 distinct values tolerates a few repeats.
        seen.insert(wait);
    }
    // A random point inside the step, not a fixed wait.
    QVERIFY(seen.size() > 40);
}

// Codes 0, 403 and 429 each raise the count, giving 3. The 200 leaves it there: a successful
// status alone does not clear the back-off, that takes reset(). The wait is then the one for three
// failures, 1 to 2 minutes.
void tst_KRetryController::timeoutsAndSuccessDoNotCount()
{
    KRetryController controller;
    fail(controller, 1, 0);
    fail(controller, 1, 403);
    fail(controller, 1, 429);
    QCOMPARE(controller.failCount(), 3);
    controller.reportHttpCode(200);
    QCOMPARE(controller.failCount(), 3);
    // The single 429 does not matter for the wait, since without remote data the breaker is
    // disabled.
    const int wait = armedWait(controller);
    QVERIFY(wait >= 60000 && wait <= 120000);
}

// A reset clears the count but leaves a wait that is already running untouched. The shorter wait
// applies from the next startRetry() on.
void tst_KRetryController::resetKeepsRunningTimer()
{
    KRetryController controller;
    fail(controller, 7);
    const int longWait = armedWait(controller);
    // The lower bound depends on the stored maximum. With 10 minutes it is min(8, 9) = 8 minutes,
    // or 480000 ms; with 2 minutes it is min(8, 1) = 1 minute, or 60000 ms.
    QVERIFY(longWait >= std::min(8, maxIntervalSeconds() / 60 - 1) * 60000);
    controller.reset();
    QCOMPARE(controller.failCount(), 0);
    QVERIFY(controller.retryTimer()->isActive());
    QCOMPARE(controller.retryTimer()->interval(), longWait);
    // The next wait starts from the first step again.
    const int wait = armedWait(controller);
    QVERIFY(wait >= 0 && wait <= 60000);
}

void tst_KRetryController::stopRetry()
{
    KRetryController controller;
    // Stopping before the first startRetry() must be harmless, as the timer does not exist yet.
    controller.stopRetry(); // no timer yet
    armedWait(controller);
    QVERIFY(controller.retryTimer()->isActive());
    controller.stopRetry();
    QVERIFY(!controller.retryTimer()->isActive());
}

void tst_KRetryController::breakerDelays_data()
{
    QTest::addColumn<bool>("enable");
    QTest::newRow("enabled") << true;
    QTest::newRow("disabled") << false;
}

// Takes one breaker through opening, half-opening, reopening and closing, and checks at each stage
// whether the armed wait comes from the breaker or from the back-off. The disabled row runs the
// same sequence and must get back-off waits throughout.
void tst_KRetryController::breakerDelays()
{
    QFETCH(bool, enable);
    // A spread of 0 makes the breaker's waits exact, so they can be compared for equality. When
    // disabled these numbers are ignored, but the default of two failures still opens the breaker
    // at the same answer.
    setBreakerConfig({{QStringLiteral("enable"), enable},
                      {QStringLiteral("maxFailures"), 2.0},
                      {QStringLiteral("recoveryInterval"), 1000.0},
                      {QStringLiteral("maxRecoveryInterval"), 2500.0},
                      {QStringLiteral("halfOpenAttempts"), 1.0},
                      {QStringLiteral("recoverySpread"), 0.0}});

    KRetryController controller;
    QSignalSpy timeouts(&controller, &KRetryController::retryTimeout);
    const int maxMs = (maxIntervalSeconds() / 60) * 60000;
    // Checks the range only: anything from 0 to the maximum interval passes. The explicit test
    // against -1 restates that armedWait() must have succeeded.
    auto isFibonacci = [maxMs](int wait) { return wait >= 0 && wait <= maxMs && wait != -1; };

    controller.reportHttpCode(429);
    QVERIFY(controller.circuitBreaker());
    QCOMPARE(controller.circuitBreaker()->isEnabled(), enable);
    // One 429 is below the limit of two, so the breaker exists but stays closed.
    QVERIFY(!controller.circuitBreaker()->isOpen());
    QVERIFY(isFibonacci(armedWait(controller)));

    // The second 429 opens the breaker: 1000 ms, then 2000, then the 2500 cap.
    const QList<int> delays{1000, 2000, 2500, 2500};
    for (const int delay : delays) {
        controller.reportHttpCode(429);
        // The state advances whether or not the breaker is enabled. Enabling decides whether an
        // open state may determine the wait.
        QCOMPARE(controller.circuitBreaker()->state(), int(KCircuitBreaker::Open));
        const int wait = armedWait(controller);
        if (enable) {
            // The delay is the number of openings times 1000 ms: the third would give 3000 and the
            // fourth 4000, both held at 2500.
            QCOMPARE(wait, delay);
        } else {
            QVERIFY(isFibonacci(wait));
            QVERIFY(wait != delay || wait > 60000);
        }
    }

    // The retry time-out makes it half-open: back to the back-off.
    emit controller.retryTimeout();
    // The signal is emitted by hand in place of a timer running out. A count of exactly 1 also
    // shows that none of the timers armed above has fired.
    QCOMPARE(timeouts.count(), 1);
    QCOMPARE(controller.circuitBreaker()->state(), int(KCircuitBreaker::HalfOpen));
    QVERIFY(!controller.circuitBreaker()->isOpen());
    QVERIFY(isFibonacci(armedWait(controller)));

    // A 429 while half-open reopens it with the next delay.
    controller.reportHttpCode(429);
    if (enable) {
        // Half-opening kept the opening count at 4. This is the fifth opening, 5000 ms before the
        // cap.
        QCOMPARE(armedWait(controller), 2500);
    }
    emit controller.retryTimeout();
    // With halfOpenAttempts at 1, a single 200 after the time-out is enough to close the breaker
    // and clear its openings.
    controller.reportHttpCode(200);
    QCOMPARE(controller.circuitBreaker()->state(), int(KCircuitBreaker::Closed));
    QCOMPARE(controller.circuitBreaker()->openCount(), 0);

    // A usable answer resets the breaker as well.
    fail(controller, 2, 429);
    QCOMPARE(controller.circuitBreaker()->state(), int(KCircuitBreaker::Open));
    controller.reset();
    QCOMPARE(controller.circuitBreaker()->state(), int(KCircuitBreaker::Closed));
    // Disabled, the remote numbers were not taken.
    QCOMPARE(controller.circuitBreaker()->recoveryDelay(), enable ? 1000 : 600000);
}

// The expected states are the numeric values of the enum: 0 closed, 1 open, 2 half-open. The
// configuration leaves out maxFailures, so the default of two 429 answers applies to all rows.
void tst_KRetryController::breakerTransitions_data()
{
    // Events: a status code, or R for a retry time-out (onRecovery), X for reset().
    QTest::addColumn<QString>("events");
    QTest::addColumn<int>("halfOpenAttempts");
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("openCount");

    QTest::newRow("one 429 stays closed") << "429" << 1 << 0 << 0;
    QTest::newRow("two 429 open") << "429 429" << 1 << 1 << 1;
    // The second 429 opens the breaker; the third and fourth find it open and each count as
    // another opening, which gives 3.
    QTest::newRow("further 429 reopen") << "429 429 429 429" << 1 << 1 << 3;
    QTest::newRow("other codes change nothing") << "429 500 403 0 404" << 1 << 0 << 0;
    // Without the 200 in between, the second 429 would open the breaker.
    QTest::newRow("200 clears the count") << "429 200 429" << 1 << 0 << 0;
    QTest::newRow("open, 200 closes") << "429 429 200" << 1 << 0 << 0;
    QTest::newRow("recovery half-opens") << "429 429 R" << 1 << 2 << 1;
    QTest::newRow("recovery when closed") << "429 R" << 1 << 0 << 0;
    QTest::newRow("half-open, 200 closes") << "429 429 R 200" << 1 << 0 << 0;
    QTest::newRow("half-open, 429 reopens") << "429 429 R 429" << 1 << 1 << 2;
    QTest::newRow("half-open, one of two") << "429 429 R 200" << 2 << 2 << 1;
    QTest::newRow("half-open, two of two") << "429 429 R 200 200" << 2 << 0 << 0;
    // The first success is lost when the 429 reopens the breaker. After the second time-out one
    // 200 is again only one of two, so it stays half-open; a carried-over success would have
    // closed it.
    QTest::newRow("recovery restarts the successes") << "429 429 R 200 429 R 200" << 2 << 2 << 2;
    QTest::newRow("reset") << "429 429 429 X" << 1 << 0 << 0;
}

// Drives a breaker directly, without controller or timer, so that the outcome depends on the
// events alone.
void tst_KRetryController::breakerTransitions()
{
    QFETCH(QString, events);
    QFETCH(int, halfOpenAttempts);
    QFETCH(int, state);
    QFETCH(int, openCount);

    // Enabling is required twice over: the numbers of a disabled configuration are ignored, and
    // isOpen() is compared with the state below.
    setBreakerConfig({{QStringLiteral("enable"), true},
                      {QStringLiteral("halfOpenAttempts"), double(halfOpenAttempts)}});
    KCircuitBreaker breaker;
    QCOMPARE(breaker.halfOpenAttempts(), halfOpenAttempts);
    const QStringList list = events.split(QLatin1Char(' '));
    for (const QString& event : list) {
        if (event == QLatin1String("R")) {
            breaker.onRecovery();
        } else if (event == QLatin1String("X")) {
            breaker.reset();
        } else {
            breaker.recordHttpCode(event.toInt());
        }
    }
    QCOMPARE(breaker.state(), state);
    QCOMPARE(breaker.openCount(), openCount);
    // Half-open does not count as open, which is what lets the controller go back to its ordinary
    // back-off in that state.
    QCOMPARE(breaker.isOpen(), state == int(KCircuitBreaker::Open));
}

// Rows without a usable field expect the defaults: disabled, two failures, 600000 ms, at most
// 1800000 ms, one attempt.
void tst_KRetryController::breakerConfig_data()
{
    QTest::addColumn<QVariantList>("nodes"); // empty: no data at all
    QTest::addColumn<bool>("enable");
    QTest::addColumn<int>("maxFailures");
    QTest::addColumn<int>("recoveryInterval");
    QTest::addColumn<int>("maxRecoveryInterval");
    QTest::addColumn<int>("halfOpenAttempts");

    QTest::newRow("no data") << QVariantList() << false << 2 << 600000 << 1800000 << 1;
    QTest::newRow("empty node") << QVariantList{QVariantMap()} << false << 2 << 600000 << 1800000
                                << 1;
    // The fraction is dropped, not rounded: 1500.9 becomes 1500.
    QTest::newRow("all fields") << QVariantList{QVariantMap{
                                       {QStringLiteral("enable"), true},
                                       {QStringLiteral("maxFailures"), 4.0},
                                       {QStringLiteral("recoveryInterval"), 1500.9},
                                       {QStringLiteral("maxRecoveryInterval"), 9000.0},
                                       {QStringLiteral("halfOpenAttempts"), 3.0}}}
                                << true << 4 << 1500 << 9000 << 3;
    QTest::newRow("numbers ignored when disabled")
        << QVariantList{QVariantMap{{QStringLiteral("enable"), false},
                                    {QStringLiteral("maxFailures"), 5.0}}}
        << false << 2 << 600000 << 1800000 << 1;
    // A text is not converted, even if it reads like a valid value: "true" does not enable the
    // breaker.
    QTest::newRow("wrong types keep the defaults")
        << QVariantList{QVariantMap{{QStringLiteral("enable"), QStringLiteral("true")},
                                    {QStringLiteral("maxFailures"), QStringLiteral("9")}}}
        << false << 2 << 600000 << 1800000 << 1;
    // The 7 in the second node must have no effect, so maxFailures stays at 2.
    QTest::newRow("only the first node")
        << QVariantList{QVariantMap{{QStringLiteral("enable"), true}},
                        QVariantMap{{QStringLiteral("maxFailures"), 7.0}}}
        << true << 2 << 600000 << 1800000 << 1;
    // Converting a double outside the range of int is undefined behaviour in C++, so such values
    // have to be limited first. 1e10 and 3e9 end at the largest int, -1e300 at the lower bound of
    // 1.
    QTest::newRow("numbers beyond int saturate")
        << QVariantList{QVariantMap{{QStringLiteral("enable"), true},
                                    {QStringLiteral("maxFailures"), 1e10},
                                    {QStringLiteral("recoveryInterval"), 3e9},
                                    {QStringLiteral("halfOpenAttempts"), -1e300}}}
        << true << std::numeric_limits<int>::max() << std::numeric_limits<int>::max() << 1800000
        << 1;
    QTest::newRow("negative waits are raised to a second")
        << QVariantList{QVariantMap{{QStringLiteral("enable"), true},
                                    {QStringLiteral("recoveryInterval"), -1000.0},
                                    {QStringLiteral("maxRecoveryInterval"), -1.0}}}
        << true << 2 << 1000 << 1000 << 1;
}

void tst_KRetryController::breakerConfig()
{
    QFETCH(QVariantList, nodes);
    QFETCH(bool, enable);
    QFETCH(int, maxFailures);
    QFETCH(int, recoveryInterval);
    QFETCH(int, maxRecoveryInterval);
    QFETCH(int, halfOpenAttempts);

    // An empty list means that the item is not set at all, which differs from the row with one
    // empty node.
    if (!nodes.isEmpty()) {
        KFpccomb::getInstance()->setData(kGroup, kItem, KFpccombData::fromVariantList(nodes));
    }
    // Created after the data is stored: the breaker takes its configuration on construction.
    KCircuitBreaker breaker;
    QCOMPARE(breaker.isEnabled(), enable);
    QCOMPARE(breaker.maxFailures(), maxFailures);
    QCOMPARE(breaker.recoveryInterval(), recoveryInterval);
    QCOMPARE(breaker.maxRecoveryInterval(), maxRecoveryInterval);
    QCOMPARE(breaker.halfOpenAttempts(), halfOpenAttempts);
    // Before the first opening the delay is the plain interval, without the cap. The saturating
    // row relies on this, as it expects the largest int although the maximum is 1800000.
    QCOMPARE(breaker.recoveryDelay(), recoveryInterval);
}

// Here the breaker exists before the data does, so the values can only reach it through update
// notifications. Nothing is reported to it in between.
void tst_KRetryController::breakerFollowsRemoteUpdates()
{
    KCircuitBreaker breaker;
    QVERIFY(!breaker.isEnabled());

    setBreakerConfig({{QStringLiteral("enable"), true}, {QStringLiteral("maxFailures"), 3.0}});
    QVERIFY(breaker.isEnabled());
    QCOMPARE(breaker.maxFailures(), 3);

    // Disabled again: the numbers of this update are not taken.
    setBreakerConfig({{QStringLiteral("enable"), false}, {QStringLiteral("maxFailures"), 5.0}});
    QVERIFY(!breaker.isEnabled());
    QCOMPARE(breaker.maxFailures(), 3);

    // An update of another item of the group reloads too, and finds the same data.
    KFpccomb::getInstance()->setData(kGroup, 1, KFpccombData::fromVariantList({}));
    QCOMPARE(breaker.maxFailures(), 3);
    // cleanup() removes kItem only, so this second item has to be taken out here.
    KFpccomb::getInstance()->removeData(kGroup, 1);
}

// Remote numbers of any value are taken into range: whole numbers, the counts
// at least 1, the intervals from 1 s to the largest timer interval; values
// that are no JSON number keep the current value. The waits the controller
// arms for four 429 answers, once the breaker is open, stay within the same
// bounds.
void tst_KRetryController::breakerRemoteNumbers_data()
{
    QTest::addColumn<QVariantMap>("numbers");
    QTest::addColumn<int>("maxFailures");
    QTest::addColumn<int>("recoveryInterval");
    QTest::addColumn<int>("maxRecoveryInterval");
    QTest::addColumn<int>("halfOpenAttempts");
    QTest::addColumn<QList<int>>("waits"); // one for each answer with the breaker open

    // The constants cover both edges of the conversion to int, as well as values that JSON cannot
    // represent.
    constexpr int most = std::numeric_limits<int>::max();
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double largest = std::numeric_limits<double>::max();
    const QString failures = QStringLiteral("maxFailures");
    const QString recovery = QStringLiteral("recoveryInterval");
    const QString maxRecovery = QStringLiteral("maxRecoveryInterval");
    const QString attempts = QStringLiteral("halfOpenAttempts");
    // Keeps the columns in one order for all rows. The last argument lists the waits taken while
    // the breaker is open, so its length also shows at which answer it opened.
    const auto row = [](const char* name, const QVariantMap& numbers, int maxFailures,
                        int recoveryInterval, int maxRecoveryInterval, int halfOpenAttempts,
                        const QList<int>& waits) {
        QTest::newRow(name) << numbers << maxFailures << recoveryInterval << maxRecoveryInterval
                            << halfOpenAttempts << waits;
    };
    // Four 429 answers with the default of two failures leave the breaker open for the last three,
    // giving one, two and three times 600000 ms. The third just reaches the cap.
    const QList<int> defaults{600000, 1200000, 1800000};
    const QList<int> seconds{1000, 2000, 3000};
    // For intervals that already exceed the cap at the first opening.
    const QList<int> capped{1800000, 1800000, 1800000};

    // recoveryInterval, under the default cap of 1800000 ms.
    row("recoveryInterval 0", {{recovery, 0.0}}, 2, 1000, 1800000, 1, seconds);
    row("recoveryInterval 0.5", {{recovery, 0.5}}, 2, 1000, 1800000, 1, seconds);
    row("recoveryInterval 999.9", {{recovery, 999.9}}, 2, 1000, 1800000, 1, seconds);
    row("recoveryInterval -1", {{recovery, -1.0}}, 2, 1000, 1800000, 1, seconds);
    row("recoveryInterval -1e20", {{recovery, -1e20}}, 2, 1000, 1800000, 1, seconds);
    row("recoveryInterval -largest", {{recovery, -largest}}, 2, 1000, 1800000, 1, seconds);
    row("recoveryInterval 1000", {{recovery, 1000.0}}, 2, 1000, 1800000, 1, seconds);
    row("recoveryInterval 1500.9", {{recovery, 1500.9}}, 2, 1500, 1800000, 1, {1500, 3000, 4500});
    row("recoveryInterval 2^31 - 1", {{recovery, double(most)}}, 2, most, 1800000, 1, capped);
    row("recoveryInterval 2^31", {{recovery, 2147483648.0}}, 2, most, 1800000, 1, capped);
    row("recoveryInterval 1e20", {{recovery, 1e20}}, 2, most, 1800000, 1, capped);
    row("recoveryInterval largest", {{recovery, largest}}, 2, most, 1800000, 1, capped);
    // Infinities and NaN are no JSON numbers: the remote item hands them over as
    // null, which keeps the current value.
    row("recoveryInterval inf", {{recovery, inf}}, 2, 600000, 1800000, 1, defaults);
    row("recoveryInterval -inf", {{recovery, -inf}}, 2, 600000, 1800000, 1, defaults);
    row("recoveryInterval NaN", {{recovery, nan}}, 2, 600000, 1800000, 1, defaults);
    row("recoveryInterval text", {{recovery, QStringLiteral("0")}}, 2, 600000, 1800000, 1,
        defaults);

    // maxRecoveryInterval, over the default interval of 600000 ms.
    const QList<int> oneSecond{1000, 1000, 1000};
    row("maxRecoveryInterval 0", {{maxRecovery, 0.0}}, 2, 600000, 1000, 1, oneSecond);
    row("maxRecoveryInterval -1e20", {{maxRecovery, -1e20}}, 2, 600000, 1000, 1, oneSecond);
    // The waits equal those under the default cap, because three openings come to exactly 1800000
    // ms. What tells this row apart is the saturated maximum.
    row("maxRecoveryInterval 1e20", {{maxRecovery, 1e20}}, 2, 600000, most, 1,
        {600000, 1200000, 1800000});
    row("maxRecoveryInterval NaN", {{maxRecovery, nan}}, 2, 600000, 1800000, 1, defaults);
    row("both 0", {{recovery, 0.0}, {maxRecovery, 0.0}}, 2, 1000, 1000, 1, oneSecond);
    // The second opening would be twice 2147483647, which no longer fits an int. The wait must
    // stay at the largest int and not wrap to a negative interval.
    row("both 2^31 - 1", {{recovery, double(most)}, {maxRecovery, double(most)}}, 2, most, most, 1,
        {most, most, most});
    row("both beyond a timer", {{recovery, 1e20}, {maxRecovery, largest}}, 2, most, most, 1,
        {most, most, most});

    // The counts.
    row("maxFailures 0", {{failures, 0.0}}, 1, 600000, 1800000, 1,
        {600000, 1200000, 1800000, 1800000});
    row("maxFailures -1e20", {{failures, -1e20}}, 1, 600000, 1800000, 1,
        {600000, 1200000, 1800000, 1800000});
    // 3.7 is cut to 3, so only the third and fourth answers find the breaker open.
    row("maxFailures 3.7", {{failures, 3.7}}, 3, 600000, 1800000, 1, {600000, 1200000});
    // Four answers stay far below this count, the breaker does not open and the list is empty.
    row("maxFailures 1e20", {{failures, 1e20}}, most, 600000, 1800000, 1, {});
    row("maxFailures NaN", {{failures, nan}}, 2, 600000, 1800000, 1, defaults);
    row("halfOpenAttempts 0", {{attempts, 0.0}}, 2, 600000, 1800000, 1, defaults);
    row("halfOpenAttempts -inf", {{attempts, -inf}}, 2, 600000, 1800000, 1, defaults);
    row("halfOpenAttempts 1e20", {{attempts, 1e20}}, 2, 600000, 1800000, most, defaults);
}

// Reports four 429 answers and arms a timer after each. The event loop does not run in between, so
// no timer fires and the breaker cannot turn half-open on the way.
void tst_KRetryController::breakerRemoteNumbers()
{
    QFETCH(QVariantMap, numbers);
    QFETCH(int, maxFailures);
    QFETCH(int, recoveryInterval);
    QFETCH(int, maxRecoveryInterval);
    QFETCH(int, halfOpenAttempts);
    QFETCH(QList<int>, waits);

    // Works on a copy, adding what the rows leave out. Without enable the numbers under test would
    // be ignored.
    QVariantMap config = numbers;
    config.insert(QStringLiteral("enable"), true);
    // Exact delays: without the random spread around them.
    config.insert(QStringLiteral("recoverySpread"), 0.0);
    setBreakerConfig(config);

    KRetryController controller;
    QList<int> armed;
    for (int answer = 0; answer < 4; ++answer) {
        controller.reportHttpCode(429);
        const int wait = armedWait(controller);
        // Armed and single-shot: a valid interval, the back-off's too.
        QVERIFY2(wait >= 0, qPrintable(QString::number(wait)));
        if (controller.circuitBreaker()->isOpen()) {
            QVERIFY2(wait >= KCircuitBreaker::kShortestDelay, qPrintable(QString::number(wait)));
            // Waits from before the opening are random back-off values and are left out of the
            // exact comparison.
            armed << wait;
        }
    }
    const KCircuitBreaker* breaker = controller.circuitBreaker();
    QVERIFY(breaker->isEnabled());
    QCOMPARE(breaker->maxFailures(), maxFailures);
    QCOMPARE(breaker->recoveryInterval(), recoveryInterval);
    QCOMPARE(breaker->maxRecoveryInterval(), maxRecoveryInterval);
    QCOMPARE(breaker->halfOpenAttempts(), halfOpenAttempts);
    QCOMPARE(armed, waits);
}

// With the same seed the armed waits are those the login retry and breaker
// policies give, for a sequence of answers (-1: a time-out, which reaches no
// answer report), each wait spent as the retry timer's time-out.
void tst_KRetryController::waitsFollowPolicy_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<QVariantMap>("breaker");
    QTest::addColumn<QList<int>>("statuses");
    const QList<int> failures{500, 500, -1, 0, 500, 403, 500, 500, 500, 500, 500, 500};
    QTest::newRow("failures") << 7u << QVariantMap() << failures;
    QTest::newRow("failures, a success between")
        << 8u << QVariantMap() << QList<int>{500, 500, 500, 500, 200, 500, 500, -1, 500, 500};
    QTest::newRow("429s, breaker off") << 9u << QVariantMap{{QStringLiteral("enable"), false}}
                                       << QList<int>{429, 429, 429, 429, 429, 429};
    // Openings in a row have delays of 90000 and 180000 ms, then 270000 held at 250000, before the
    // default spread is applied. The numbers are given as int here, not as double as in the other
    // tests.
    QTest::newRow("429s, breaker on")
        << 10u
        << QVariantMap{{QStringLiteral("enable"), true},
                       {QStringLiteral("maxFailures"), 2},
                       {QStringLiteral("recoveryInterval"), 90000},
                       {QStringLiteral("maxRecoveryInterval"), 250000}}
        << QList<int>{429, 429, 429, 500, 429, 200, 429, 429, 429, 429, 200, 500};
}

// Runs a model beside the controller, built from the policy functions and its own counters, and
// compares after each step. The two random engines start from the same seed, so the controller
// must also draw as often and in the same order as the model; one extra draw would shift the waits
// that follow.
void tst_KRetryController::waitsFollowPolicy()
{
    QFETCH(quint32, seed);
    QFETCH(QVariantMap, breaker);
    QFETCH(QList<int>, statuses);
    // Without remote numbers the breaker has the policy's defaults.
    QCOMPARE(KCircuitBreaker().config().recoveryInterval,
             KCircuitBreakerPolicy::Config().recoveryInterval);
    QCOMPARE(KCircuitBreaker().config().maxFailures, KCircuitBreakerPolicy::Config().maxFailures);
    if (!breaker.isEmpty()) {
        setBreakerConfig(breaker);
    }
    KRetryController controller;
    // The seed has to be set before the first startRetry(), which already draws from the engine.
    KRetryControllerTestAccess::engine(controller).seed(seed);
    QCOMPARE(controller.maxMinutes(), KLoginRetryPolicy::maxMinutes(maxIntervalSeconds()));
    QCOMPARE(KLoginRetryPolicy::DefaultMaxIntervalSeconds, 600);
    std::mt19937 engine(seed);
    // The model's own state, changed below at the points where the controller changes its state.
    KLoginRetryPolicy::Step step;
    KCircuitBreakerPolicy::Counters counters;
    int failCount = 0;
    for (int i = 0; i < statuses.size(); ++i) {
        const int status = statuses.at(i);
        if (status >= 0) {
            controller.reportHttpCode(status);
            if (status != 200) {
                ++failCount;
            }
            // The breaker can be dereferenced here without a check, because the report just above
            // has created it if it was missing.
            KCircuitBreakerPolicy::recordHttpCode(counters, controller.circuitBreaker()->config(),
                                                  status);
        }
        // A success arms no wait and so draws no random number on either side. Both the back-off
        // step and the breaker counters start afresh.
        if (status == 200) {
            controller.reset();
            failCount = 0;
            KLoginRetryPolicy::reset(step);
            KCircuitBreakerPolicy::reset(counters);
            continue;
        }
        // Before the first report there is no breaker. The default configuration stands in for it;
        // it is disabled, so the back-off decides the wait.
        const KCircuitBreakerPolicy::Config config = controller.circuitBreaker()
                                                         ? controller.circuitBreaker()->config()
                                                         : KCircuitBreakerPolicy::Config();
        // An open breaker takes precedence over the back-off. Only the chosen branch draws from
        // the engine.
        const int expected =
            KCircuitBreakerPolicy::isOpen(counters, config)
                ? KCircuitBreakerPolicy::recoveryWait(counters, config, engine)
                : KLoginRetryPolicy::nextWait(step, failCount, controller.maxMinutes(), engine);
        QCOMPARE(armedWait(controller), expected);
        // The timer is stopped first, so the time-out emitted next stands alone and is not
        // followed by a real one.
        controller.retryTimer()->stop();
        emit controller.retryTimeout();
        KCircuitBreakerPolicy::onRecovery(counters);
        if (controller.circuitBreaker()) {
            // The time-out turns an open breaker half-open, so the states are compared after each
            // step as well as the waits.
            QCOMPARE(controller.circuitBreaker()->state(), counters.state);
        }
    }
}

// The open breaker's waits are drawn from the recovery delay ± the configured
// spread: every armed wait within the bounds, the bounds reached in the
// policy's range, and more than one value when the spread is not 0.
void tst_KRetryController::recoverySpread_data()
{
    QTest::addColumn<QVariant>("spread"); // absent when invalid
    QTest::addColumn<int>("recoveryInterval");
    QTest::addColumn<int>("openings");
    QTest::addColumn<int>("takenSpread");
    QTest::addColumn<int>("lowest");
    QTest::addColumn<int>("highest");

    QTest::newRow("default 25 %") << QVariant() << 600000 << 1 << 25 << 450000 << 750000;
    QTest::newRow("default, second opening")
        << QVariant() << 600000 << 2 << 25 << 900000 << 1500000;
    // The cap of 1800000 ms applies to the delay; the spread goes round it.
    QTest::newRow("default, capped") << QVariant() << 600000 << 4 << 25 << 1350000 << 2250000;
    QTest::newRow("10 %") << QVariant(10.0) << 100000 << 1 << 10 << 90000 << 110000;
    QTest::newRow("10.9 % truncated") << QVariant(10.9) << 100000 << 1 << 10 << 90000 << 110000;
    QTest::newRow("0: exactly the delay") << QVariant(0.0) << 100000 << 1 << 0 << 100000 << 100000;
    QTest::newRow("negative acts as 0") << QVariant(-5.0) << 100000 << 1 << 0 << 100000 << 100000;
    // 500 is limited to 90, so even the widest spread leaves a tenth of the delay as the lowest
    // wait.
    QTest::newRow("beyond 90 % saturates")
        << QVariant(500.0) << 100000 << 1 << 90 << 10000 << 190000;
    QTest::newRow("text keeps the default")
        << QVariant(QStringLiteral("50")) << 100000 << 1 << 25 << 75000 << 125000;
    // Never below a second, whatever the spread.
    QTest::newRow("short delay floored") << QVariant(50.0) << 1000 << 1 << 50 << 1000 << 1500;
}

// Checks the expected bounds against the policy first, then draws 200 waits from a controller in
// the same state.
void tst_KRetryController::recoverySpread()
{
    QFETCH(QVariant, spread);
    QFETCH(int, recoveryInterval);
    QFETCH(int, openings);
    QFETCH(int, takenSpread);
    QFETCH(int, lowest);
    QFETCH(int, highest);

    // With maxFailures at 1 each 429 is an opening of its own, so the number of reports equals the
    // number of openings.
    QVariantMap config{{QStringLiteral("enable"), true},
                       {QStringLiteral("maxFailures"), 1.0},
                       {QStringLiteral("recoveryInterval"), double(recoveryInterval)}};
    // An invalid variant leaves the key out altogether, so the default spread is what gets tested.
    if (spread.isValid()) {
        config.insert(QStringLiteral("recoverySpread"), spread);
    }
    setBreakerConfig(config);

    int policyLowest = 0;
    int policyHighest = 0;
    // Repeats the delay calculation by hand, openings times interval up to the default maximum, as
    // the configuration sets no maximum of its own.
    KCircuitBreakerPolicy::spreadBounds(
        std::min(openings * recoveryInterval, KCircuitBreakerPolicy::Config().maxRecoveryInterval),
        takenSpread, &policyLowest, &policyHighest);
    QCOMPARE(policyLowest, lowest);
    QCOMPARE(policyHighest, highest);

    KRetryController controller;
    fail(controller, openings, 429);
    QVERIFY(controller.circuitBreaker()->isOpen());
    QCOMPARE(controller.circuitBreaker()->recoverySpread(), takenSpread);
    QCOMPARE(controller.circuitBreaker()->openCount(), openings);
    QSet<int> seen;
    // Arming again does not count as an opening, so the 200 draws share the same delay and bounds.
    for (int i = 0; i < 200; ++i) {
        const int wait = armedWait(controller);
        QVERIFY2(wait >= lowest && wait <= highest, qPrintable(QString::number(wait)));
        seen.insert(wait);
    }
    // Where both bounds are equal there must be a single value; otherwise at least two different
    // ones.
    QCOMPARE(seen.size() > 1, lowest < highest);

    // The policy's draw without a spread is the delay itself.
    KCircuitBreakerPolicy::Config narrow;
    narrow.recoveryInterval = 200000;
    narrow.recoverySpread = 0;
    // The opening count is left at its initial value and the state is set by hand. The delay is
    // then the plain interval of 200000 ms, which is below the default cap.
    KCircuitBreakerPolicy::Counters open;
    open.state = KCircuitBreakerPolicy::Open;
    std::mt19937 engine(1);
    QCOMPARE(KCircuitBreakerPolicy::recoveryWait(open, narrow, engine), 200000);
}

CLOUDNOTIFY_TEST_MAIN_WITH_SETTINGS(tst_KRetryController, {})

#include "tst_kretrycontroller.moc"
