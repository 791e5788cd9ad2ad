// SPDX-License-Identifier: Apache-2.0
// The reconnect-storm simulator against answers known in advance, on small
// fleets: waits that are one fixed value, uniform reconnect windows, the CDN
// brake at rate 0, the two moments the reconnect window starts over, and
// runs that repeat exactly for a seed (in process and through the program).

#include "kstormreport.h"
#include "kstormscenario.h"
#include "kstormsimulator.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <numeric>

using cloud_notify::stormsim::KStormReport;
using cloud_notify::stormsim::KStormScenario;
using cloud_notify::stormsim::KStormSeries;
using cloud_notify::stormsim::KStormSimulator;

namespace {

// A scenario made of key=value pairs, as the command line gives them.
KStormScenario scenarioOf(const QList<QPair<QString, QString>>& pairs)
{
    KStormScenario scenario;
    scenario.name = QStringLiteral("test");
    for (const auto& pair : pairs) {
        QString error;
        if (!scenario.set(pair.first, pair.second, &error)) {
            qFatal("%s", qPrintable(error));
        }
    }
    return scenario;
}

qint64 total(const QVector<qint32>& values, int from = 0, int to = -1)
{
    if (to < 0) {
        to = values.size();
    }
    return std::accumulate(values.begin() + from, values.begin() + to, qint64(0));
}

} // namespace

class tst_KStormSimulator : public QObject
{
    Q_OBJECT
private slots:
    // Every client refused once with the breaker opening at the first 429
    // waits the recovery interval: without a spread the whole fleet asks again
    // in one second, with one every request falls within the interval ± the
    // spread and no second holds the whole fleet; then all go online.
    void fixedWaitReturnsTogether_data()
    {
        QTest::addColumn<int>("recoveryMs");
        QTest::addColumn<int>("spread");
        QTest::newRow("30 s") << 30000 << 0;
        QTest::newRow("60 s") << 60000 << 0;
        QTest::newRow("5 min") << 300000 << 0;
        QTest::newRow("60 s ± 25 %") << 60000 << 25;
        QTest::newRow("5 min ± 10 %") << 300000 << 10;
    }
    void fixedWaitReturnsTogether()
    {
        QFETCH(int, recoveryMs);
        QFETCH(int, spread);
        constexpr int clients = 1000;
        const KStormScenario scenario = scenarioOf({
            {QStringLiteral("clients"), QString::number(clients)},
            {QStringLiteral("duration"), QStringLiteral("900")},
            {QStringLiteral("start"), QStringLiteral("0-0")},
            {QStringLiteral("loginDown"), QStringLiteral("0-1")},
            {QStringLiteral("loginDownStatus"), QStringLiteral("429")},
            {QStringLiteral("loginLatencyMs"), QStringLiteral("100")},
            {QStringLiteral("breaker.enable"), QStringLiteral("true")},
            {QStringLiteral("breaker.maxFailures"), QStringLiteral("1")},
            {QStringLiteral("breaker.recoveryInterval"), QString::number(recoveryMs)},
            {QStringLiteral("breaker.recoverySpread"), QString::number(spread)},
            {QStringLiteral("loginCapacity"), QStringLiteral("1000000000")},
            {QStringLiteral("connectCapacity"), QStringLiteral("1000000000")},
        });
        const KStormSeries series =
            KStormSimulator(scenario).run(KStormSimulator::Variant::ResetOnAuth, 1);
        QCOMPARE(series.loginRequests.at(0), clients);
        QCOMPARE(series.loginRefused.at(0), clients);
        QCOMPARE(total(series.loginRequests), qint64(2 * clients));
        QCOMPARE(series.online.last(), clients);
        const qint64 part = qint64(recoveryMs) * spread / 100;
        const int first = int((100 + recoveryMs - part) / 1000);
        const int last = int((100 + recoveryMs + part) / 1000);
        QCOMPARE(total(series.loginRequests, first, last + 1), qint64(clients));
        QCOMPARE(series.online.at(first - 1), 0);
        if (spread == 0) {
            QCOMPARE(series.loginRequests.at(first), clients);
            QCOMPARE(series.loginAnswered.at(first), clients);
        } else {
            for (int second = first; second <= last; ++second) {
                QVERIFY(series.loginRequests.at(second) < clients);
            }
        }
    }

    // A fleet losing its connections at one moment reconnects uniformly over
    // its first window: flat within a few percent in every second of it.
    void uniformWindowIsFlat_data()
    {
        QTest::addColumn<int>("retryWaitSeconds");
        QTest::newRow("10-20 s") << 10;
        QTest::newRow("5-10 s") << 5;
        QTest::newRow("3-6 s (the least)") << 1;
    }
    void uniformWindowIsFlat()
    {
        QFETCH(int, retryWaitSeconds);
        constexpr int clients = 200000;
        const KStormScenario scenario = scenarioOf({
            {QStringLiteral("clients"), QString::number(clients)},
            {QStringLiteral("duration"), QStringLiteral("120")},
            {QStringLiteral("start"), QStringLiteral("online")},
            {QStringLiteral("loginValidity"), QStringLiteral("2000000000")},
            {QStringLiteral("pushDown"), QStringLiteral("10-11")},
            {QStringLiteral("CldntfyRetryWaitSeconds"), QString::number(retryWaitSeconds)},
            {QStringLiteral("connectCapacity"), QStringLiteral("1000000000")},
        });
        const KStormSeries series =
            KStormSimulator(scenario).run(KStormSimulator::Variant::ResetOnAuth, 3);
        const int base = std::max(retryWaitSeconds, 3);
        const int from = 10 + base;
        const int to = 10 + 2 * base;
        const double perSecond = double(clients) / base;
        for (int s = from; s < to; ++s) {
            const double share = series.connects.at(s) / perSecond;
            QVERIFY2(share > 0.97 && share < 1.03,
                     qPrintable(QStringLiteral("second %1: %2").arg(s).arg(share)));
        }
        QCOMPARE(total(series.connects, from, to + 1), qint64(clients));
        QCOMPARE(total(series.connects, 0, from), qint64(0));
        QCOMPARE(series.online.last(), clients);
        QCOMPARE(total(series.loginRequests), qint64(0));
    }

    // While the CDN's rate is 0 no retry reaches the login service; once it
    // is 100 every client is let through at its next check.
    void cdnBrakeHoldsEveryRetry()
    {
        constexpr int clients = 2000;
        const KStormScenario scenario = scenarioOf({
            {QStringLiteral("clients"), QString::number(clients)},
            {QStringLiteral("duration"), QStringLiteral("1800")},
            {QStringLiteral("start"), QStringLiteral("0-0")},
            {QStringLiteral("loginDown"), QStringLiteral("0-1")},
            {QStringLiteral("loginDownStatus"), QStringLiteral("500")},
            {QStringLiteral("cdnBrake"), QStringLiteral("0:0,600:100")},
        });
        const KStormSeries series =
            KStormSimulator(scenario).run(KStormSimulator::Variant::ResetOnAuth, 5);
        QCOMPARE(total(series.loginRequests, 0, 1), qint64(clients));
        QCOMPARE(total(series.loginRequests, 1, 600), qint64(0));
        QVERIFY(total(series.cdnChecks, 1, 600) > clients);
        QCOMPARE(total(series.loginRequests, 600), qint64(clients));
        QCOMPARE(series.online.at(599), 0);
        QCOMPARE(series.online.last(), clients);
    }

    // Servers that accept beyond their capacity and then close: the window
    // that starts over at every connection makes more attempts than the one
    // that starts over at the authentication.
    void windowResetOnConnectRetriesMore()
    {
        const KStormScenario scenario = scenarioOf({
            {QStringLiteral("clients"), QStringLiteral("20000")},
            {QStringLiteral("duration"), QStringLiteral("1800")},
            {QStringLiteral("start"), QStringLiteral("online")},
            {QStringLiteral("loginValidity"), QStringLiteral("2000000000")},
            {QStringLiteral("pushDown"), QStringLiteral("60-90")},
            {QStringLiteral("connectCapacity"), QStringLiteral("500")},
            {QStringLiteral("pushOverload"), QStringLiteral("acceptThenClose")},
        });
        const KStormSimulator simulator(scenario);
        const KStormSeries connectReset =
            simulator.run(KStormSimulator::Variant::ResetOnConnect, 9);
        const KStormSeries authReset = simulator.run(KStormSimulator::Variant::ResetOnAuth, 9);
        QVERIFY(total(connectReset.connects) > total(authReset.connects));
        QCOMPARE(connectReset.online.last(), 20000);
        QCOMPARE(authReset.online.last(), 20000);
        // Refusing servers never accept, so the two reset points agree.
        KStormScenario refusing = scenario;
        refusing.pushOverload = KStormScenario::PushOverload::Refuse;
        const KStormSimulator refusingSimulator(refusing);
        QCOMPARE(
            KStormReport::csv(refusingSimulator.run(KStormSimulator::Variant::ResetOnConnect, 9)),
            KStormReport::csv(refusingSimulator.run(KStormSimulator::Variant::ResetOnAuth, 9)));
    }

    // UDP sessions notice a silent server only through their keep-alive,
    // within a heartbeat of the silence limit after their last packet, and
    // start again after the server's fixed restart wait.
    void udpSessionsReturnAfterSilenceAndRestartWait()
    {
        constexpr int clients = 20000;
        const KStormScenario scenario = scenarioOf({
            {QStringLiteral("clients"), QString::number(clients)},
            {QStringLiteral("duration"), QStringLiteral("600")},
            {QStringLiteral("transport"), QStringLiteral("udp")},
            {QStringLiteral("start"), QStringLiteral("online")},
            {QStringLiteral("loginValidity"), QStringLiteral("2000000000")},
            {QStringLiteral("pushDown"), QStringLiteral("10-11")},
            {QStringLiteral("udpSilenceSeconds"), QStringLiteral("100")},
            {QStringLiteral("udpRestartStrategy"), QStringLiteral("2")},
            {QStringLiteral("udpRestartFactor"), QStringLiteral("30")},
            {QStringLiteral("connectCapacity"), QStringLiteral("1000000000")},
        });
        const KStormSeries series =
            KStormSimulator(scenario).run(KStormSimulator::Variant::ResetOnAuth, 13);
        // Lost at 10 s; noticed from 50 to 110 s; the session starts 30 s later.
        QCOMPARE(series.online.at(10), 0);
        QCOMPARE(total(series.connects, 0, 80), qint64(0));
        QCOMPARE(total(series.connects, 80, 141), qint64(clients));
        QCOMPARE(series.online.at(142), clients);
        QCOMPARE(total(series.loginRequests), qint64(0));
    }

    // One seed, one run; another seed, another run.
    void sameSeedSameOutput()
    {
        const KStormScenario scenario = scenarioOf({
            {QStringLiteral("clients"), QStringLiteral("5000")},
            {QStringLiteral("duration"), QStringLiteral("1200")},
            {QStringLiteral("start"), QStringLiteral("0-60")},
            {QStringLiteral("loginCapacity"), QStringLiteral("2000")},
        });
        const KStormSimulator simulator(scenario);
        const QByteArray first =
            KStormReport::csv(simulator.run(KStormSimulator::Variant::ResetOnConnect, 11));
        QCOMPARE(KStormReport::csv(simulator.run(KStormSimulator::Variant::ResetOnConnect, 11)),
                 first);
        QVERIFY(KStormReport::csv(simulator.run(KStormSimulator::Variant::ResetOnConnect, 12)) !=
                first);
    }

    // The program with a scenario file writes the same files for the same
    // seed, and a script that gnuplot can draw from.
    void programRepeatsForASeed()
    {
#ifndef CLOUDNOTIFY_STORMSIM
        QSKIP("built without the tools");
#else
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const auto runInto = [&](const QString& sub, const QString& seed) {
            QProcess process;
            process.start(QStringLiteral(CLOUDNOTIFY_STORMSIM),
                          {QStringLiteral("--scenario"),
                           QStringLiteral(CLOUDNOTIFY_STORMSIM_SCENARIOS "/push-restart.json"),
                           QStringLiteral("--clients"), QStringLiteral("3000"),
                           QStringLiteral("--seed"), seed, QStringLiteral("--set"),
                           QStringLiteral("duration=900"), QStringLiteral("--no-plot"),
                           QStringLiteral("--out"), dir.filePath(sub)});
            return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit &&
                   process.exitCode() == 0;
        };
        QVERIFY(runInto(QStringLiteral("a"), QStringLiteral("4")));
        QVERIFY(runInto(QStringLiteral("b"), QStringLiteral("4")));
        const QStringList files = {QStringLiteral("push-restart-connect-reset.csv"),
                                   QStringLiteral("push-restart-auth-reset.csv"),
                                   QStringLiteral("push-restart-summary.md"),
                                   QStringLiteral("push-restart.gp")};
        for (const QString& name : files) {
            QFile a(QDir(dir.filePath(QStringLiteral("a"))).filePath(name));
            QFile b(QDir(dir.filePath(QStringLiteral("b"))).filePath(name));
            QVERIFY2(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly), qPrintable(name));
            const QByteArray bytes = a.readAll();
            QVERIFY(!bytes.isEmpty());
            QCOMPARE(b.readAll(), bytes);
        }
#endif
    }

    // --help is an answer, not a usage error; a chart asked for without
    // gnuplot on the PATH is said to be missing, with how to install it,
    // and the rest is written all the same.
    void programHelpAndMissingGnuplot()
    {
#ifndef CLOUDNOTIFY_STORMSIM
        QSKIP("built without the tools");
#else
        QProcess help;
        help.start(QStringLiteral(CLOUDNOTIFY_STORMSIM), {QStringLiteral("--help")});
        QVERIFY(help.waitForFinished(30000));
        QCOMPARE(help.exitCode(), 0);
        QVERIFY(help.readAllStandardOutput().contains("usage: cloudnotify-stormsim"));

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PATH"), dir.path());
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(CLOUDNOTIFY_STORMSIM),
                      {QStringLiteral("--scenario"),
                       QStringLiteral(CLOUDNOTIFY_STORMSIM_SCENARIOS "/push-restart.json"),
                       QStringLiteral("--clients"), QStringLiteral("200"), QStringLiteral("--set"),
                       QStringLiteral("duration=120"), QStringLiteral("--out"),
                       dir.filePath(QStringLiteral("out"))});
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitCode(), 0);
        const QByteArray err = process.readAllStandardError();
        QVERIFY2(err.contains("gnuplot is not installed"), err.constData());
        QVERIFY(err.contains("apt-get install gnuplot-nox"));
        QVERIFY(QFile::exists(dir.filePath(QStringLiteral("out/push-restart.gp"))));
#endif
    }
};

QTEST_GUILESS_MAIN(tst_KStormSimulator)
#include "tst_kstormsimulator.moc"
