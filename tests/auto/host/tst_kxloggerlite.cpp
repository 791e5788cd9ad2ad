// SPDX-License-Identifier: Apache-2.0
#include "host/kxloggerlite.h"

#include "childprocess.h"
#include "isolatedenvironment.h"
#include "kxloggerlitetestaccess.h"
#include "logcapture.h"
#include "qtmessagecapture.h"
#include "testmain.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using cloud_notify::test::ChildFunctions;
using cloud_notify::test::ChildResult;
using cloud_notify::test::ChildSteps;
using cloud_notify::test::IsolatedEnvironment;
using cloud_notify::test::LogCapture;
using cloud_notify::test::QtMessageCapture;

namespace {

// Used by the child, which writes this many lines, and by linesKeptAtExit(), which counts them.
constexpr int kExitLines = 300;

std::wstring numberedLine(int i)
{
    return L"line " + std::to_wstring(i);
}

// Lines a child writes just before it ends: the argument says how it ends.
ChildFunctions loggerFunctions()
{
    return {{QStringLiteral("writeLinesAndEnd"),
             [](const QString& how) {
                 for (int i = 0; i < kExitLines; ++i) {
                     KxLoggerLite::writeInfo(L"Mod", numberedLine(i));
                 }
                 if (how == QLatin1String("exit")) {
                     std::exit(0);
                 }
                 return QStringLiteral("written");
             }},
            {QStringLiteral("writeEveryLevel"), [](const QString&) {
                 KxLoggerLite::writeInfo(L"Mod", L"info text");
                 KxLoggerLite::writeWarning(L"Mod", L"warning text");
                 KxLoggerLite::writeError(L"Mod", L"error text");
                 return KxLoggerLite::logFilePath();
             }}};
}

// The default log file of a child run in `dir`.
QString childLogFile(const QString& dir)
{
    return dir + QStringLiteral("/state/Marlowen/host/host.log");
}

// Restores an environment variable when it goes.
class EnvironmentGuard
{
public:
    explicit EnvironmentGuard(const char* name)
        : m_name(name), m_value(qgetenv(name)), m_wasSet(qEnvironmentVariableIsSet(name))
    {}
    ~EnvironmentGuard()
    {
        if (m_wasSet) {
            qputenv(m_name, m_value);
        } else {
            qunsetenv(m_name);
        }
    }
    EnvironmentGuard(const EnvironmentGuard&) = delete;
    EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

private:
    const char* m_name;
    QByteArray m_value;
    bool m_wasSet;
};

// A file that cannot be opened reads as empty, so a log file that is not there yet and one without
// any lines look the same to the tests.
QByteArray fileText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A formatter that writes the std::string it is given.
char* copyText(char* out, const void* context)
{
    const auto& text = *static_cast<const std::string*>(context);
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

// What one line leaves in the file (without its stamp), the sink and Qt's
// message handler.
QByteArray traceOf(const QString& path, const std::function<void()>& writeLine)
{
    QByteArray sinkText;
    KxLoggerLite::setSink(
        [&sinkText](const QString& level, const QString& module, const QString& message) {
            sinkText += (level + QLatin1Char('|') + module + QLatin1Char('|') + message).toUtf8();
        });
    QtMessageCapture capture;
    KxLoggerLite::setOutput(false, path);
    if (!path.isEmpty()) {
        QFile::remove(path);
    }
    writeLine();
    KxLoggerLite::setOutput(false);
    KxLoggerLite::setSink(nullptr);
    QByteArray qtText;
    for (const QtMessageCapture::Message& message : capture.messages()) {
        qtText += QByteArray::number(int(message.type)) + '|' + message.text.toUtf8();
    }
    const QByteArray written = path.isEmpty() ? QByteArray() : fileText(path);
    return written.mid(23) + "[sink]" + sinkText + "[qt]" + qtText;
}

} // namespace

class tst_KxLoggerLite : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void levels();
    void narrowAsWide_data();
    void narrowAsWide();
    void fileOutput();
    void sinkRemoved();
    void concurrentWriters();
    void captureEndsWhileOthersWrite();
    void bufferedUntilFlushed_data();
    void bufferedUntilFlushed();
    void noTimerWithoutOutput();
    void linesKeptAtExit_data();
    void linesKeptAtExit();
    void defaultFile_data();
    void defaultFile();
    void defaultFileRotated();
    void standardErrorQuiet_data();
    void standardErrorQuiet();
    void qtCategory_data();
    void qtCategory();
    void handlerLoggingBack();
    void openFailureReportedOnce();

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
    KxLoggerLite::setDefaultOutput();
    m_environment.reset();
}

void tst_KxLoggerLite::levels()
{
    LogCapture capture;
    KxLoggerLite::writeInfo(L"Mod", L"info text");
    KxLoggerLite::writeWarning(L"Mod", L"warning text");
    KxLoggerLite::writeError(L"Mod", L"error text");
    // writeMsg() takes the level as text, and the character outside ASCII checks the conversion
    // from wide text. The expected value is built from its code, so the encoding of this source
    // file does not matter.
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

// The narrow entry points give the bytes the wide ones give, in the file, to
// the sink and to Qt, with the message as a string or made in place, with a
// file and without one (a message longer than the formatter's stack buffer
// too).
void tst_KxLoggerLite::narrowAsWide_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<bool>("toFile");
    QTest::addColumn<int>("repeat");
    QTest::addColumn<QByteArray>("module");
    const char* const names[] = {"debug", "info", "warning", "error"};
    // A head (" <level> <module> ") of 31 bytes and longer ones are laid out
    // differently by LineHead.
    const QByteArray longest = QByteArray(31 - 3 - 4, 'm');
    const QByteArray longer = "Modul\xc3\xa9 " + QByteArray(40, 'm');
    for (int level = 0; level < 4; ++level) {
        QTest::addRow("%s, file", names[level]) << level << true << 1 << QByteArray("Mod");
        QTest::addRow("%s, sink only", names[level]) << level << false << 1 << QByteArray("Mod");
        QTest::addRow("%s, long, sink only", names[level])
            << level << false << 200 << QByteArray("Mod");
        QTest::addRow("%s, long module, file", names[level]) << level << true << 2 << longer;
        QTest::addRow("%s, empty module, file", names[level]) << level << true << 1 << QByteArray();
    }
    QTest::addRow("info, longest short head, file") << 1 << true << 1 << longest;
    QTest::addRow("info, long message, file") << 1 << true << 3000 << QByteArray("Mod");
}

void tst_KxLoggerLite::narrowAsWide()
{
    QFETCH(int, level);
    QFETCH(bool, toFile);
    QFETCH(int, repeat);
    QFETCH(QByteArray, module);
    const std::wstring wideModule = QString::fromUtf8(module).toStdWString();
    const std::string_view narrowModule(module.constData(), size_t(module.size()));
    std::wstring wide;
    std::string narrow;
    for (int i = 0; i < repeat; ++i) {
        wide += L"caf\u00e9 \u4e2d [x] ";
        narrow += "caf\xc3\xa9 \xe4\xb8\xad [x] ";
    }
    const QString path = toFile ? m_environment->dir() + QStringLiteral("/narrow.log") : QString();
    const auto writeWide = [&] {
        switch (level) {
        case 0:
            KxLoggerLite::writeMsg(L"Debug", wideModule, wide);
            break;
        case 1:
            KxLoggerLite::writeInfo(wideModule, wide);
            break;
        case 2:
            KxLoggerLite::writeWarning(wideModule, wide);
            break;
        default:
            KxLoggerLite::writeError(wideModule, wide);
        }
    };
    const auto target = KxLoggerLite::Level(level);
    const QByteArray expected = traceOf(path, writeWide);
    QVERIFY(expected.contains("caf\xc3\xa9"));
    QVERIFY(!toFile || expected.contains(QByteArray(" " + module + " ")));
    QCOMPARE(traceOf(path, [&] { KxLoggerLite::writeUtf8(target, narrowModule, narrow); }),
             expected);
    QCOMPARE(traceOf(path,
                     [&] {
                         KxLoggerLite::writeUtf8(target, narrowModule, narrow.size(), &copyText,
                                                 &narrow);
                     }),
             expected);
    // The head laid out once, also by a copy of it; the module's text is its own.
    std::string moduleCopy(narrowModule);
    const KxLoggerLite::LineHead head(target, moduleCopy);
    moduleCopy.assign(moduleCopy.size(), '?');
    const KxLoggerLite::LineHead copied = head;
    for (const KxLoggerLite::LineHead* h : {&head, &copied}) {
        QCOMPARE(
            traceOf(path, [&] { KxLoggerLite::writeUtf8(*h, narrow.size(), &copyText, &narrow); }),
            expected);
    }
}

void tst_KxLoggerLite::fileOutput()
{
    const QString path = m_environment->dir() + QStringLiteral("/host.log");
    KxLoggerLite::setOutput(false, path);
    KxLoggerLite::writeInfo(L"Mod", L"first");
    KxLoggerLite::writeMsg(L"Debug", L"Mod", L"second");
    // Ends the output to the file. Both lines above are of the buffered kind, so they must be
    // written out here for the checks below to find them.
    KxLoggerLite::setOutput(false);
    KxLoggerLite::writeInfo(L"Mod", L"not in the file");

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    // Two lines that each end in a line break split into three parts, the last one empty.
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines.at(0).endsWith(" Info Mod first"));
    QVERIFY(lines.at(1).endsWith(" Debug Mod second"));
    QVERIFY(lines.at(2).isEmpty());

    // A file that cannot be opened leaves no file output and no crash.
    KxLoggerLite::setOutput(false, m_environment->dir());
    // The path set above is a directory. There is nothing to read back, so returning from this
    // call is the test.
    KxLoggerLite::writeInfo(L"Mod", L"nowhere");
}

void tst_KxLoggerLite::sinkRemoved()
{
    int calls = 0;
    KxLoggerLite::setOutput(false);
    KxLoggerLite::setSink([&calls](const QString&, const QString&, const QString&) { ++calls; });
    KxLoggerLite::writeInfo(L"Mod", L"one");
    KxLoggerLite::setSink(nullptr);
    // Reaches no sink any more, so the count stays at 1.
    KxLoggerLite::writeInfo(L"Mod", L"two");
    QCOMPARE(calls, 1);
}

void tst_KxLoggerLite::concurrentWriters()
{
    // Declared before the threads and joined with them below, so it is alive for every line they
    // write.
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
    // 4 threads with 200 lines each: none may be lost or recorded twice.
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
        // Created and destroyed in each pass while three threads keep writing, so that a capture
        // often ends in the middle of a call.
        LogCapture capture;
        captured += capture.lines().size();
    }
    // Must come before the joins: the workers loop until they see it, and join() would wait
    // forever.
    stop.store(true);
    for (auto& thread : threads) {
        thread.join();
    }
    // How many lines fall into a capture depends on timing, so no exact number can be expected.
    // What counts is that all passes ended and the threads could be joined.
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
    // Shows that the line armed the timer, without which the 0 after flush() would prove nothing.
    QVERIFY(KxLoggerLiteTestAccess::armedFlushIntervalMs() > 0);
    KxLoggerLite::flush();
    QCOMPARE(KxLoggerLiteTestAccess::armedFlushIntervalMs(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(KxLoggerLiteTestAccess::armedFlushIntervalMs(), 0, 50);
    // The timer writes what waits when it fires on its own, too.
    KxLoggerLite::writeInfo(L"Mod", L"two");
    // Here the real timer runs, driven by the event loop inside this macro. FlushIntervalMs
    // therefore has to stay well below the 5000 ms allowed.
    QTRY_COMPARE_WITH_TIMEOUT(KxLoggerLiteTestAccess::bufferedBytes(), 0, 5000);
    QCOMPARE(KxLoggerLiteTestAccess::armedFlushIntervalMs(), 0);
}

// Whatever waits in the buffer when the process ends is written to the
// default log file: after main returns (the application object goes) and at
// exit(). Nothing of it goes to standard error.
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
    QVERIFY2(result.ok || how == QLatin1String("exit"), qPrintable(result.error));
    const QStringList lines =
        QString::fromUtf8(fileText(childLogFile(m_environment->dir()))).split(QLatin1Char('\n'));
    int found = 0;
    for (const QString& line : lines) {
        if (line.endsWith(QStringLiteral(" Info Mod ") +
                          QString::fromStdWString(numberedLine(found)))) {
            ++found;
        }
    }
    QCOMPARE(found, kExitLines);
    QVERIFY2(!result.standardError.contains(QStringLiteral("Info Mod")),
             qPrintable(result.standardError));
}

// The default file lies under the XDG state directory, or ~/.local/state when
// that is unset or not absolute; it is looked up again by setDefaultOutput().
void tst_KxLoggerLite::defaultFile_data()
{
    QTest::addColumn<QString>("stateHome"); // "-": unset
    QTest::addColumn<bool>("underHome");
    QTest::newRow("XDG_STATE_HOME") << QStringLiteral("state-home") << false;
    QTest::newRow("unset") << QStringLiteral("-") << true;
    QTest::newRow("empty") << QString() << true;
    QTest::newRow("relative") << QStringLiteral("relative/state") << true;
}

void tst_KxLoggerLite::defaultFile()
{
    QFETCH(QString, stateHome);
    QFETCH(bool, underHome);
    EnvironmentGuard homeGuard("HOME");
    EnvironmentGuard stateGuard("XDG_STATE_HOME");
    const QString home = m_environment->dir() + QStringLiteral("/home");
    qputenv("HOME", QFile::encodeName(home));
    if (stateHome == QLatin1String("-")) {
        qunsetenv("XDG_STATE_HOME");
    } else if (underHome) {
        qputenv("XDG_STATE_HOME", QFile::encodeName(stateHome));
    } else {
        stateHome = m_environment->dir() + QLatin1Char('/') + stateHome;
        qputenv("XDG_STATE_HOME", QFile::encodeName(stateHome));
    }
    const QString expected = (underHome ? home + QStringLiteral("/.local/state") : stateHome) +
                             QStringLiteral("/Marlowen/host/host.log");
    QCOMPARE(KxLoggerLite::defaultLogFilePath(), expected);

    KxLoggerLite::setDefaultOutput();
    QCOMPARE(KxLoggerLite::logFilePath(), expected);
    KxLoggerLite::writeInfo(L"Mod", L"in the default file");
    KxLoggerLite::flush();
    QVERIFY(fileText(expected).endsWith(" Info Mod in the default file\n"));

    KxLoggerLite::setOutput(false);
    QVERIFY(KxLoggerLite::logFilePath().isEmpty());
}

// The default file is capped: lines crossing the cap go on in a fresh file,
// the older ones are kept up to the count, no line is lost or split.
void tst_KxLoggerLite::defaultFileRotated()
{
    KxLoggerLite::setDefaultOutput();
    const QString path = KxLoggerLite::defaultLogFilePath();
    QVERIFY(path.startsWith(m_environment->stateDir()));
    const std::wstring filler(1000, L'x');
    const qint64 wanted = KxLoggerLite::LogFileMaxBytes * (KxLoggerLite::LogFileKeptFiles + 1) +
                          KxLoggerLite::LogFileMaxBytes / 2;
    int lines = 0;
    for (qint64 written = 0; written < wanted; ++lines) {
        const std::wstring message = std::to_wstring(lines) + L" " + filler;
        KxLoggerLite::writeInfo(L"Mod", message);
        // The time stamp, the level, the module, the spaces and the new line.
        written += qint64(message.size()) + 34;
    }
    KxLoggerLite::flush();

    QStringList paths;
    for (int index = KxLoggerLite::LogFileKeptFiles; index >= 1; --index) {
        paths.append(path + QLatin1Char('.') + QString::number(index));
    }
    paths.append(path);
    QVERIFY(!QFile::exists(path + QLatin1Char('.') +
                           QString::number(KxLoggerLite::LogFileKeptFiles + 1)));
    int expected = -1;
    for (const QString& each : qAsConst(paths)) {
        const QByteArray text = fileText(each);
        QVERIFY2(!text.isEmpty(), qPrintable(each));
        QVERIFY2(text.size() <= KxLoggerLite::LogFileMaxBytes, qPrintable(each));
        QVERIFY(text.endsWith('\n'));
        const QList<QByteArray> fileLines = text.left(text.size() - 1).split('\n');
        for (const QByteArray& line : fileLines) {
            const int start = line.indexOf(" Info Mod ");
            QVERIFY2(start > 0, line.left(80).constData());
            const QByteArray message = line.mid(start + 10);
            const int number = message.left(message.indexOf(' ')).toInt();
            if (expected < 0) {
                expected = number;
            }
            QCOMPARE(number, expected);
            QCOMPARE(message.size(), QByteArray::number(number).size() + 1 + 1000);
            ++expected;
        }
    }
    QCOMPARE(expected, lines);
}

// By default nothing is written to standard error but what Qt's default
// message handler prints of warnings and errors, which the logging rules
// silence.
void tst_KxLoggerLite::standardErrorQuiet_data()
{
    QTest::addColumn<QString>("rules"); // empty: none
    QTest::addColumn<bool>("warningShown");
    QTest::addColumn<bool>("errorShown");
    QTest::newRow("Qt's default handler") << QString() << true << true;
    QTest::newRow("warnings off") << QStringLiteral("vevavivodova.warning=false") << false << true;
    QTest::newRow("warnings and errors off")
        << QStringLiteral("vevavivodova.warning=false;vevavivodova.critical=false") << false
        << false;
}

void tst_KxLoggerLite::standardErrorQuiet()
{
    QFETCH(QString, rules);
    QFETCH(bool, warningShown);
    QFETCH(bool, errorShown);
    ChildSteps steps;
    steps.env(QStringLiteral("QT_MESSAGE_PATTERN"), QJsonValue())
        .env(QStringLiteral("QT_LOGGING_RULES"), rules.isEmpty() ? QJsonValue() : QJsonValue(rules))
        .call(QStringLiteral("writeEveryLevel"));
    const ChildResult result = cloud_notify::test::runChild(m_environment->dir(), steps);
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.values.value(0), childLogFile(m_environment->dir()));
    const QByteArray file = fileText(childLogFile(m_environment->dir()));
    QVERIFY(file.contains(" Info Mod info text\n"));
    QVERIFY(file.contains(" Warning Mod warning text\n"));
    QVERIFY(file.contains(" Error Mod error text\n"));
    const QString& err = result.standardError;
    QVERIFY2(!err.contains(QStringLiteral("info text")), qPrintable(err));
    QCOMPARE(err.contains(QStringLiteral("vevavivodova: Mod warning text")), warningShown);
    QCOMPARE(err.contains(QStringLiteral("vevavivodova: Mod error text")), errorShown);
    // Only Qt's lines: none in the log file's form.
    QVERIFY2(!err.contains(QStringLiteral("Warning Mod")) &&
                 !err.contains(QStringLiteral("Error Mod")),
             qPrintable(err));
}

// Warnings and errors reach a host's message handler in the category, with
// the module and the message; other lines do not.
void tst_KxLoggerLite::qtCategory_data()
{
    QTest::addColumn<QString>("level");
    QTest::addColumn<int>("type"); // -1: not handed to Qt
    QTest::newRow("info") << QStringLiteral("Info") << -1;
    QTest::newRow("debug") << QStringLiteral("Debug") << -1;
    QTest::newRow("other level named Warning") << QStringLiteral("Warning by name") << -1;
    QTest::newRow("warning") << QStringLiteral("Warning") << int(QtWarningMsg);
    QTest::newRow("error") << QStringLiteral("Error") << int(QtCriticalMsg);
}

void tst_KxLoggerLite::qtCategory()
{
    QFETCH(QString, level);
    QFETCH(int, type);
    KxLoggerLite::setOutput(false);
    QtMessageCapture capture;
    if (level == QLatin1String("Info")) {
        KxLoggerLite::writeInfo(L"Mod", L"text \u00e4");
    } else if (level == QLatin1String("Debug")) {
        KxLoggerLite::writeMsg(L"Debug", L"Mod", L"text \u00e4");
    } else if (level == QLatin1String("Warning by name")) {
        KxLoggerLite::writeMsg(L"Warning", L"Mod", L"text \u00e4");
    } else if (level == QLatin1String("Warning")) {
        KxLoggerLite::writeWarning(L"Mod", L"text \u00e4");
    } else {
        KxLoggerLite::writeError(L"Mod", L"text \u00e4");
    }
    const QList<QtMessageCapture::Message> messages = capture.messages();
    if (type < 0) {
        QVERIFY(messages.isEmpty());
        return;
    }
    QCOMPARE(messages.size(), 1);
    QCOMPARE(int(messages.at(0).type), type);
    QCOMPARE(messages.at(0).text, QStringLiteral("Mod text ") + QChar(0xe4));
}

// A message handler that logs back into the logger neither loops nor loses
// that line: it is written, and not handed to Qt again.
void tst_KxLoggerLite::handlerLoggingBack()
{
    const QString path = m_environment->dir() + QStringLiteral("/back.log");
    LogCapture lines;
    KxLoggerLite::setOutput(false, path);
    int handled = 0;
    QtMessageCapture capture("vevavivodova", [&handled](const QtMessageCapture::Message& m) {
        ++handled;
        KxLoggerLite::writeError(L"Host", L"handled: " + m.text.toStdWString());
    });
    KxLoggerLite::writeWarning(L"Mod", L"first");
    QCOMPARE(handled, 1);
    QCOMPARE(capture.messages().size(), 1);
    QCOMPARE(lines.messages(),
             (QStringList{QStringLiteral("first"), QStringLiteral("handled: Mod first")}));
    const QByteArray text = fileText(path);
    QVERIFY(text.contains(" Warning Mod first\n"));
    QVERIFY(text.contains(" Error Host handled: Mod first\n"));

    // The next line is handed to Qt again.
    KxLoggerLite::writeWarning(L"Mod", L"second");
    QCOMPARE(handled, 2);
}

// A log file that cannot be opened is reported once, as a warning in the
// category, and not tried again per line.
void tst_KxLoggerLite::openFailureReportedOnce()
{
    QtMessageCapture capture;
    KxLoggerLite::setOutput(false, m_environment->dir()); // a folder
    KxLoggerLite::writeInfo(L"Mod", L"one");
    KxLoggerLite::flush();
    KxLoggerLite::writeInfo(L"Mod", L"two");
    KxLoggerLite::flush();
    const QList<QtMessageCapture::Message> messages = capture.messages();
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages.at(0).type, QtWarningMsg);
    QVERIFY2(messages.at(0).text.startsWith(QStringLiteral("cannot write the log file ") +
                                            m_environment->dir()),
             qPrintable(messages.at(0).text));
    // Nothing waits for a file that is not there.
    QCOMPARE(KxLoggerLiteTestAccess::bufferedBytes(), 0);
    QCOMPARE(KxLoggerLiteTestAccess::armedFlushIntervalMs(), 0);
}

CLOUDNOTIFY_TEST_MAIN_WITH_CHILD(tst_KxLoggerLite, loggerFunctions)
#include "tst_kxloggerlite.moc"
