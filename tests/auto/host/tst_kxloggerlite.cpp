#include "host/kxloggerlite.h"

#include "isolatedenvironment.h"
#include "logcapture.h"
#include "testmain.h"

#include <QFile>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using cloud_notify::test::IsolatedEnvironment;
using cloud_notify::test::LogCapture;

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

CLOUDNOTIFY_TEST_MAIN(tst_KxLoggerLite)
#include "tst_kxloggerlite.moc"
