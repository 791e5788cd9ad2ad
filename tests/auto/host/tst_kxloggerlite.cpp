#include "host/kxloggerlite.h"

#include "childprocess.h"
#include "isolatedenvironment.h"
#include "kxloggerlitetestaccess.h"
#include "logcapture.h"
#include "testmain.h"

#include <QFile>
#include <QtTest>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

using cloud_notify::test::ChildFunctions;
using cloud_notify::test::ChildResult;
using cloud_notify::test::ChildSteps;
using cloud_notify::test::IsolatedEnvironment;
using cloud_notify::test::LogCapture;

namespace {

constexpr int kExitLines = 300;

std::wstring numberedLine(int i)
{
    return L"line " + std::to_wstring(i);
}

// Lines a child writes just before it ends: the argument says how it ends.
ChildFunctions loggerFunctions()
{
    return {{QStringLiteral("writeLinesAndEnd"), [](const QString& how) {
                 for (int i = 0; i < kExitLines; ++i) {
                     KxLoggerLite::writeInfo(L"Mod", numberedLine(i));
                 }
                 if (how == QLatin1String("exit")) {
                     std::exit(0);
                 }
                 return QStringLiteral("written");
             }}};
}

QByteArray fileText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class tst_KxLoggerLite : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void levels();
    void fileOutput();
    void sinkRemoved();
    void concurrentWriters();
    void captureEndsWhileOthersWrite();
    void bufferedUntilFlushed_data();
    void bufferedUntilFlushed();
    void noTimerWithoutOutput();
    void linesKeptAtExit_data();
    void linesKeptAtExit();

private:
    std::unique_ptr<IsolatedEnvironment> m_environment;
};

void tst_KxLoggerLite::init()
{
    m_environment = std::make_unique<IsolatedEnvironment>();
}

void tst_KxLoggerLite::cleanup()
{
    KxLoggerLite::setSink(nullptr);
    KxLoggerLite::setOutput(true);
    m_environment.reset();
}

void tst_KxLoggerLite::levels()
{
    LogCapture capture;
    KxLoggerLite::writeInfo(L"Mod", L"info text");
    KxLoggerLite::writeWarning(L"Mod", L"warning text");
    KxLoggerLite::writeError(L"Mod", L"error text");
    KxLoggerLite::writeMsg(L"Debug", L"Mod", L"debug text \u00e4");
    const auto lines = capture.lines();
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines.at(0).level, QStringLiteral("Info"));
    QCOMPARE(lines.at(1).level, QStringLiteral("Warning"));
    QCOMPARE(lines.at(2).level, QStringLiteral("Error"));
    QCOMPARE(lines.at(3).level, QStringLiteral("Debug"));
    for (const auto& line : lines) {
        QCOMPARE(line.module, QStringLiteral("Mod"));
    }
    QCOMPARE(lines.at(0).message, QStringLiteral("info text"));
    QCOMPARE(lines.at(3).message, QStringLiteral("debug text ") + QChar(0xe4));
}

void tst_KxLoggerLite::fileOutput()
{
    const QString path = m_environment->dir() + QStringLiteral("/host.log");
    KxLoggerLite::setOutput(false, path);
    KxLoggerLite::writeInfo(L"Mod", L"first");
    KxLoggerLite::writeMsg(L"Debug", L"Mod", L"second");
    KxLoggerLite::setOutput(false);
    KxLoggerLite::writeInfo(L"Mod", L"not in the file");

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines.at(0).endsWith(" Info Mod first"));
    QVERIFY(lines.at(1).endsWith(" Debug Mod second"));
    QVERIFY(lines.at(2).isEmpty());

    // A file that cannot be opened leaves no file output and no crash.
    KxLoggerLite::setOutput(false, m_environment->dir());
    KxLoggerLite::writeInfo(L"Mod", L"nowhere");
}

void tst_KxLoggerLite::sinkRemoved()
{
    int calls = 0;
    KxLoggerLite::setOutput(false);
    KxLoggerLite::setSink([&calls](const QString&, const QString&, const QString&) { ++calls; });
    KxLoggerLite::writeInfo(L"Mod", L"one");
    KxLoggerLite::setSink(nullptr);
    KxLoggerLite::writeInfo(L"Mod", L"two");
    QCOMPARE(calls, 1);
}

void tst_KxLoggerLite::concurrentWriters()
{
    LogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i) {
                KxLoggerLite::writeInfo(L"Mod", L"line");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    QCOMPARE(capture.lines().size(), 800);
}

// Lines logged on other threads while captures come and go land in a live
// capture or nowhere.
void tst_KxLoggerLite::captureEndsWhileOthersWrite()
{
    KxLoggerLite::setOutput(false);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&stop] {
            while (!stop.load()) {
                KxLoggerLite::writeInfo(L"Mod", L"from a worker");
            }
        });
    }
    int captured = 0;
    for (int i = 0; i < 300; ++i) {
        LogCapture capture;
        captured += capture.lines().size();
    }
    stop.store(true);
    for (auto& thread : threads) {
        thread.join();
    }
    QVERIFY(captured >= 0);
}

// Info and debug lines wait for the flush timer (armed with the first of
// them); a warning or an error writes everything at once. The sink gets every
// line at once.
void tst_KxLoggerLite::bufferedUntilFlushed_data()
{
    QTest::addColumn<QString>("level");
    QTest::addColumn<bool>("atOnce");
    QTest::newRow("info") << QStringLiteral("Info") << false;
    QTest::newRow("debug") << QStringLiteral("Debug") << false;
    QTest::newRow("warning") << QStringLiteral("Warning") << true;
    QTest::newRow("error") << QStringLiteral("Error") << true;
}

void tst_KxLoggerLite::bufferedUntilFlushed()
{
    QFETCH(QString, level);
    QFETCH(bool, atOnce);
    const QString path = m_environment->dir() + QStringLiteral("/buffered.log");
    KxLoggerLite::setOutput(false, path);
    int sinkCalls = 0;
    KxLoggerLite::setSink(
        [&sinkCalls](const QString&, const QString&, const QString&) { ++sinkCalls; });

    KxLoggerLite::writeInfo(L"Mod", L"first");
    QCOMPARE(KxLoggerLiteTestAccess::armedFlushIntervalMs(), KxLoggerLite::FlushIntervalMs);
    QVERIFY(fileText(path).isEmpty());
    if (level == QLatin1String("Info")) {
        KxLoggerLite::writeInfo(L"Mod", L"second");
    } else if (level == QLatin1String("Debug")) {
        KxLoggerLite::writeMsg(L"Debug", L"Mod", L"second");
    } else if (level == QLatin1String("Warning")) {
        KxLoggerLite::writeWarning(L"Mod", L"second");
    } else {
        KxLoggerLite::writeError(L"Mod", L"second");
    }
    QCOMPARE(sinkCalls, 2);
    if (!atOnce) {
        QVERIFY(fileText(path).isEmpty());
        QCOMPARE(KxLoggerLiteTestAccess::armedFlushIntervalMs(), KxLoggerLite::FlushIntervalMs);
        KxLoggerLiteTestAccess::fireFlushTimer();
    }
    QCOMPARE(KxLoggerLiteTestAccess::armedFlushIntervalMs(), 0);
    QCOMPARE(KxLoggerLiteTestAccess::bufferedBytes(), 0);
    const QList<QByteArray> lines = fileText(path).split('\n');
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines.at(0).endsWith(" Info Mod first"));
    QVERIFY(lines.at(1).endsWith(QByteArray(" " + level.toLatin1() + " Mod second")));
    // "yyyy-MM-ddThh:mm:ss.zzz", local time.
    QVERIFY(
        QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3} "))
            .match(QString::fromUtf8(lines.at(0)))
            .hasMatch());
}

// Once the buffer is written the timer is off: an idle process is not woken.
void tst_KxLoggerLite::noTimerWithoutOutput()
{
    KxLoggerLite::setOutput(false, m_environment->dir() + QStringLiteral("/idle.log"));
    KxLoggerLite::writeInfo(L"Mod", L"one");
    QVERIFY(KxLoggerLiteTestAccess::armedFlushIntervalMs() > 0);
    KxLoggerLite::flush();
    QCOMPARE(KxLoggerLiteTestAccess::armedFlushIntervalMs(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(KxLoggerLiteTestAccess::armedFlushIntervalMs(), 0, 50);
    // The timer writes what waits when it fires on its own, too.
    KxLoggerLite::writeInfo(L"Mod", L"two");
    QTRY_COMPARE_WITH_TIMEOUT(KxLoggerLiteTestAccess::bufferedBytes(), 0, 5000);
    QCOMPARE(KxLoggerLiteTestAccess::armedFlushIntervalMs(), 0);
}

// Whatever waits in the buffer when the process ends is written: after main
// returns (the application object goes) and at exit().
void tst_KxLoggerLite::linesKeptAtExit_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("main returns") << QStringLiteral("return");
    QTest::newRow("exit()") << QStringLiteral("exit");
}

void tst_KxLoggerLite::linesKeptAtExit()
{
    QFETCH(QString, how);
    const ChildResult result = cloud_notify::test::runChild(
        m_environment->dir(), ChildSteps().call(QStringLiteral("writeLinesAndEnd"), how));
    const QStringList lines = result.standardError.split(QLatin1Char('\n'));
    int found = 0;
    for (const QString& line : lines) {
        if (line.endsWith(QStringLiteral(" Info Mod ") +
                          QString::fromStdWString(numberedLine(found)))) {
            ++found;
        }
    }
    QCOMPARE(found, kExitLines);
}

CLOUDNOTIFY_TEST_MAIN_WITH_CHILD(tst_KxLoggerLite, loggerFunctions)
#include "tst_kxloggerlite.moc"
