// cloudnotify-cli as a user runs it: the demo with its exit code and summary,
// listen and send against a reference server in this test process, and the
// command line itself.

#include "channel/factory/kchannelfactory.h"
#include "protocol/channelkind.h"
#include "protocol/messageitem.h"
#include "tools/refserver/kpushserver.h"
#include "tools/refserver/krefserver.h"
#include "tools/refserver/kudppushserver.h"

#include "testmain.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace cloud_notify::refserver;

namespace {

// What one program run left behind. The defaults describe a program that never started: not
// finished, exit code -1, with the reason in err.
struct Run
{
    bool finished = false;
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the program on the event loop (servers of this process keep serving).
Run runCli(const QStringList& arguments, int timeoutMs,
           const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
           const std::function<void(QProcess&)>& whileRunning = {})
{
    QProcess process;
    process.setProcessEnvironment(environment);
    // Made before the start, so that no exit can slip by unrecorded.
    QSignalSpy finished(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    process.start(QStringLiteral(CLOUDNOTIFY_CLI), arguments);
    Run run;
    if (!process.waitForStarted(10000)) {
        run.err = process.errorString();
        return run;
    }
    if (whileRunning) {
        whileRunning(process);
    }
    // The state is asked first because wait counts only new signals. A program that ended before
    // this line would otherwise make the test sit out the whole timeout and then count as not
    // finished.
    run.finished = process.state() == QProcess::NotRunning || finished.wait(timeoutMs);
    if (!run.finished) {
        // Ends the child and collects it, so that the output read below still shows how far the
        // program came before the timeout.
        process.kill();
        process.waitForFinished(5000);
    }
    // exitCode() has no meaning after a crash or a kill. The -1 keeps such a run from passing for
    // a success with code 0.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// Parses each non-empty line on its own. A line that is no JSON object is not dropped but gives an
// empty object, so two lines of which the first is plain text give two entries, the first empty.
// Callers can find bad lines with isEmpty().
QList<QJsonObject> jsonLines(const QString& text)
{
    QList<QJsonObject> objects;
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        objects.append(QJsonDocument::fromJson(line.toUtf8()).object());
    }
    return objects;
}

} // namespace

// Each test starts the cli as a child process and judges it by exit code and printed text. A slot
// ending in _data supplies the rows for the slot of the same name. The listen and send tests keep
// their server in this process, so they must wait on the event loop and never block it, or the
// server could not answer.
class TestCloudNotifyCli : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void demo_data();
    void demo();
    void demoFailureGivesNonzeroExit();
    void listenPrintsJsonLines_data();
    void listenPrintsJsonLines();
    void sendPrintsTheResponse_data();
    void sendPrintsTheResponse();
    void refserverProgramServesTheCli();
    void commandLine_data();
    void commandLine();

private:
    // A client settings directory pointing at `server`.
    QProcessEnvironment clientEnvironment(const KRefServer& server, const QTemporaryDir& dir,
                                          bool udp = false);
    // Skips a UDP row while the library has no UDP channel to choose.
    static bool udpAvailable();
};

bool TestCloudNotifyCli::udpAvailable()
{
    return cloud_notify::KChannelFactory::isAvailable(cloud_notify::protocol::ChannelUdp);
}

void TestCloudNotifyCli::initTestCase()
{
    // The spies on QProcess::finished can record its second argument only if this type is known to
    // the meta-object system.
    qRegisterMetaType<QProcess::ExitStatus>();
}

// Each row holds the arguments, the exact number of steps the demo must report, a text naming the
// mode, and texts that must occur in the output. A step added to or taken from the demo changes
// the number in its rows here.
void TestCloudNotifyCli::demo_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("steps");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QStringList>("story");
    const QStringList tcpStory{QStringLiteral("login service: GET /api/v1/connectors"),
                               QStringLiteral("status 5 (authenticated)"),
                               QStringLiteral("notifier 100 received a push"),
                               QStringLiteral("notifier 200 received a push"),
                               QStringLiteral("received the response to request"),
                               QStringLiteral("drops the connection"),
                               QStringLiteral("status 1 (not connected)"),
                               QStringLiteral("not shown")};
    // These texts are searched for one by one, so their order in the list is not checked against
    // the output.
    const QStringList udpStory{QStringLiteral("login service: GET /api/v1/connectors"),
                               QStringLiteral("protocol=udp"),
                               QStringLiteral("answered with session id"),
                               QStringLiteral("online detection"),
                               QStringLiteral("status 5 (authenticated)"),
                               QStringLiteral("notifier 100 received a push"),
                               QStringLiteral("notifier 200 received a push"),
                               QStringLiteral(" lost, "),
                               QStringLiteral("received the response to request"),
                               QStringLiteral("closes the session (type 37)"),
                               QStringLiteral("close request from client")};
    QTest::newRow("plain") << QStringList{QStringLiteral("demo")} << 14 << "channel security off"
                           << tcpStory;
    QTest::newRow("secure rc4") << QStringList{QStringLiteral("demo"), QStringLiteral("--secure"),
                                               QStringLiteral("--cipher"), QStringLiteral("rc4")}
                                << 15 << "channel security on, RC4" << tcpStory;
    // The mode is matched as a part of the output, so the text may stop before the closing
    // bracket.
    QTest::newRow("udp") << QStringList{QStringLiteral("demo"), QStringLiteral("--udp")} << 17
                         << "(UDP, channel security off" << udpStory;
}

void TestCloudNotifyCli::demo()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, steps);
    QFETCH(QString, mode);
    QFETCH(QStringList, story);
    // QSKIP leaves out only the current row; the TCP rows still run.
    if (arguments.contains(QStringLiteral("--udp")) && !udpAvailable()) {
        QSKIP("the library has no UDP channel");
    }
    const Run run = runCli(arguments, 90000);
    // Checked before the exit code, which says nothing about a program that had to be killed.
    QVERIFY2(run.finished, qPrintable(run.out));
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
    QVERIFY(run.out.contains(mode));
    QVERIFY2(run.out.contains(QStringLiteral("All %1 steps passed").arg(steps)),
             qPrintable(run.out));
    QVERIFY(!run.out.contains(QStringLiteral("FAIL")));

    // The summary table: one PASS row per step, numbered 1..n.
    const int summary = run.out.indexOf(QStringLiteral("\nSummary\n"));
    // indexOf gives -1 when the heading is missing, and mid(-1) would then search the whole output
    // instead of the table.
    QVERIFY(summary > 0);
    // Takes the number and the verdict from a row: "  3  some step  PASS" gives "3" and "PASS".
    // MultilineOption makes ^ and $ match at each line instead of only at the ends of the text.
    const QRegularExpression row(QStringLiteral("^\\s+(\\d+)\\s+\\S.*\\s(PASS|FAIL)$"),
                                 QRegularExpression::MultilineOption);
    int rows = 0;
    auto it = row.globalMatch(run.out.mid(summary));
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        ++rows;
        // rows is already raised, so the first row must be number 1. Numbers 1, 2, 4 would fail at
        // the third row, where 4 meets 3.
        QCOMPARE(match.captured(1).toInt(), rows);
        QCOMPARE(match.captured(2), QStringLiteral("PASS"));
    }
    QCOMPARE(rows, steps);

    // The story is told: the parts a reader looks for.
    for (const QString& text : qAsConst(story)) {
        QVERIFY2(run.out.contains(text), qPrintable(text));
    }
    // Secrets of the login answer are never printed.
    QVERIFY(!run.out.contains(QRegularExpression(QStringLiteral("\"Token\":\"[0-9a-f]{32}\""))));
}

// A library that cannot be loaded must show up as failed steps in the demo's own report. The exit
// code is then 1, unlike the 2 that commandLine expects for a call the program rejects.
void TestCloudNotifyCli::demoFailureGivesNonzeroExit()
{
    const Run run = runCli({QStringLiteral("demo"), QStringLiteral("--library"),
                            QStringLiteral("/nonexistent/libvevavivodova.so")},
                           60000);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    QVERIFY(run.out.contains(QStringLiteral("FAIL")));
    QVERIFY(run.out.contains(QStringLiteral("steps FAILED")));
}

QProcessEnvironment TestCloudNotifyCli::clientEnvironment(const KRefServer& server,
                                                          const QTemporaryDir& dir, bool udp)
{
    const QString configDir = dir.path() + QStringLiteral("/config");
    // The settings must go to the same directory that XDG_CONFIG_HOME names below, or the program
    // would not find this server. All three directories lie inside dir, which keeps the run apart
    // from the user's own files, and dir must outlive the run.
    server.writeClientSettingsTo(configDir, true, udp);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), configDir);
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dir.path() + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), dir.path() + QStringLiteral("/cache"));
    return environment;
}

void TestCloudNotifyCli::listenPrintsJsonLines_data()
{
    QTest::addColumn<bool>("udp");
    QTest::newRow("tcp") << false;
    QTest::newRow("udp") << true;
}

// Covers the way of a push from server to printed line: the listener logs in, the server pushes
// two messages, the listener prints and acknowledges them and then exits by its count.
void TestCloudNotifyCli::listenPrintsJsonLines()
{
    QFETCH(bool, udp);
    if (udp && !udpAvailable()) {
        QSKIP("the library has no UDP channel");
    }
    KRefServer server;
    QVERIFY(server.start());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    KPushServer* push = server.push();
    KUdpPushServer* udpPush = server.udp();
    // Push once the listener is in: one text message, one binary message.
    auto pushBoth = [push, udpPush, udp] {
        cloud_notify::protocol::MessageItem text;
        text.header.insert("event_type", "file_update");
        text.data = "hello listener";
        cloud_notify::protocol::MessageItem binary;
        // The length is needed because the data begins with a zero byte; without it the array
        // would end there and be empty. The 0xff byte is not valid UTF-8, so this message cannot
        // be shown as text.
        binary.data = QByteArray("\x00\x01\x02\xff", 4);
        if (udp) {
            udpPush->push(100, text);
            udpPush->push(200, binary);
        } else {
            push->push(100, text);
            push->push(200, binary);
        }
    };
    // Pushing on authentication, not after a fixed delay, means a client is there to receive. Both
    // servers are connected, but the udp flag alone decides which one pushes.
    connect(push, &KPushServer::clientAuthenticated, this, pushBoth);
    connect(udpPush, &KUdpPushServer::clientAuthenticated, this, pushBoth);
    QStringList arguments{
        QStringLiteral("listen"), QStringLiteral("--type"),    QStringLiteral("100"),
        QStringLiteral("--type"), QStringLiteral("200"),       QStringLiteral("--count"),
        QStringLiteral("2"),      QStringLiteral("--timeout"), QStringLiteral("30")};
    if (udp) {
        arguments.append(QStringLiteral("--udp"));
    }
    const Run run = runCli(arguments, 60000, clientEnvironment(server, dir, udp));
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.out + run.err));

    // One object per line, the event named first.
    const QStringList rawLines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The order of the names is checked on the raw text, because a parsed QJsonObject sorts its
    // keys and no longer shows which came first.
    for (const QString& raw : rawLines) {
        QVERIFY2(raw.startsWith(QLatin1String("{\"event\":\"")), qPrintable(raw));
    }
    QList<QJsonObject> messages;
    bool authenticated = false;
    const QList<QJsonObject> lines = jsonLines(run.out);
    for (const QJsonObject& line : lines) {
        QVERIFY2(!line.isEmpty(), qPrintable(run.out)); // every line is one JSON object
        const QString event = line.value(QStringLiteral("event")).toString();
        // Other status events may occur as well; only status 5 must be among them, under its
        // proper name.
        if (event == QLatin1String("status") && line.value(QStringLiteral("status")).toInt() == 5) {
            authenticated = true;
            QCOMPARE(line.value(QStringLiteral("name")).toString(),
                     QStringLiteral("authenticated"));
        } else if (event == QLatin1String("message")) {
            messages.append(line);
        }
    }
    QVERIFY(authenticated);
    QCOMPARE(messages.size(), 2);
    // The text message was pushed first, so it must also be printed first.
    QCOMPARE(messages.at(0).value(QStringLiteral("type")).toInt(), 100);
    QCOMPARE(messages.at(0).value(QStringLiteral("data")).toString(),
             QStringLiteral("hello listener"));
    QCOMPARE(messages.at(0)
                 .value(QStringLiteral("header"))
                 .toObject()
                 .value(QStringLiteral("event_type")),
             QJsonValue(QStringLiteral("file_update")));
    QCOMPARE(messages.at(1).value(QStringLiteral("type")).toInt(), 200);
    QVERIFY(!messages.at(1).contains(QStringLiteral("data")));
    // Base64 of the four bytes: 00 01 02 gives "AAEC", and the single ff left over gives "/w==".
    QCOMPARE(messages.at(1).value(QStringLiteral("data_base64")).toString(),
             QStringLiteral("AAEC/w=="));
    // Both pushes were acknowledged by the library inside the listener, on
    // the channel it chose.
    QTRY_COMPARE_WITH_TIMEOUT(udp ? udpPush->acks().size() : push->acks().size(), 2, 5000);
    // The other server must have stayed idle: no TCP connection in the UDP row, no UDP session in
    // the TCP row.
    QCOMPARE(udp ? push->connectionsAccepted() : udpPush->sessionCount(), 0);
}

void TestCloudNotifyCli::sendPrintsTheResponse_data()
{
    QTest::addColumn<bool>("udp");
    QTest::newRow("tcp") << false;
    QTest::newRow("udp") << true;
}

// Sends one request and compares three views of it: what the cli was given, what it printed as the
// response, and what the server recorded. The reference server is expected to return the data
// unchanged and to name the request's type in a header.
void TestCloudNotifyCli::sendPrintsTheResponse()
{
    QFETCH(bool, udp);
    if (udp && !udpAvailable()) {
        QSKIP("the library has no UDP channel");
    }
    KRefServer server;
    QVERIFY(server.start());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QStringList arguments{QStringLiteral("send"),
                          QStringLiteral("--type"),
                          QStringLiteral("300"),
                          QStringLiteral("--data"),
                          QStringLiteral("ping from the cli"),
                          QStringLiteral("--timeout"),
                          QStringLiteral("30")};
    if (udp) {
        arguments.append(QStringLiteral("--udp"));
    }
    const Run run = runCli(arguments, 60000, clientEnvironment(server, dir, udp));
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.out + run.err));
    QJsonObject response;
    const QList<QJsonObject> lines = jsonLines(run.out);
    // If there were several responses the last would be kept; with none, response stays empty and
    // the next check prints the output.
    for (const QJsonObject& line : lines) {
        if (line.value(QStringLiteral("event")).toString() == QLatin1String("response")) {
            response = line;
        }
    }
    QVERIFY2(!response.isEmpty(), qPrintable(run.out));
    QCOMPARE(response.value(QStringLiteral("type")).toInt(), 300);
    QCOMPARE(response.value(QStringLiteral("data")).toString(),
             QStringLiteral("ping from the cli"));
    QCOMPARE(
        response.value(QStringLiteral("header")).toObject().value(QStringLiteral("request_type")),
        QJsonValue(QStringLiteral("300")));
    // Reads the record of the server the request was meant for, so a message sent over the other
    // channel would leave this list empty.
    const QList<BusinessRecord> business =
        udp ? server.udp()->businessData() : server.push()->businessData();
    QCOMPARE(business.size(), 1);
    // Goes through a 64-bit number, since toInt() would give 0 for an id that does not fit into 32
    // bits.
    QCOMPARE(qint64(business.at(0).msgId),
             response.value(QStringLiteral("id")).toVariant().toLongLong());
}

// Here the server is a program of its own, and the listener learns of it only through the settings
// file the server writes. The steps depend on their order: wait until the server is ready, run the
// listener, look for its traces in the server's output, then end the server by command.
void TestCloudNotifyCli::refserverProgramServesTheCli()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString configDir = dir.path() + QStringLiteral("/config");
    QProcess server;
    QByteArray serverOut;
    // Output is gathered as it arrives, so the later checks can search everything printed since
    // the start.
    connect(&server, &QProcess::readyReadStandardOutput, this,
            [&] { serverOut += server.readAllStandardOutput(); });
    QSignalSpy serverFinished(&server,
                              QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    server.start(QStringLiteral(CLOUDNOTIFY_REFSERVER),
                 {QStringLiteral("--client-settings-dir"), configDir, QStringLiteral("--script"),
                  QStringLiteral("100:16"), QStringLiteral("--quiet")});
    QVERIFY(server.waitForStarted(10000));
    // This line marks the server as ready. The two checks after it do not wait, so they rely on
    // the address and the settings file being there by now.
    QTRY_VERIFY_WITH_TIMEOUT(serverOut.contains("type \"help\" for commands"), 20000);
    QVERIFY(serverOut.contains("push server:   127.0.0.1:"));
    QVERIFY(QFile::exists(configDir + QStringLiteral("/Marlowen/LUMCloudSettings.ini")));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), configDir);
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dir.path() + QStringLiteral("/data"));
    const Run run = runCli({QStringLiteral("listen"), QStringLiteral("--type"),
                            QStringLiteral("100"), QStringLiteral("--count"), QStringLiteral("1"),
                            QStringLiteral("--timeout"), QStringLiteral("30")},
                           60000, environment);
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.out + run.err));
    QJsonObject message;
    const QList<QJsonObject> lines = jsonLines(run.out);
    for (const QJsonObject& line : lines) {
        if (line.value(QStringLiteral("event")).toString() == QLatin1String("message")) {
            message = line;
        }
    }
    // The script entry 100:16 leads to a push of type 100 with 16 bytes of data, the letters a to
    // p.
    QCOMPARE(message.value(QStringLiteral("data")).toString(), QStringLiteral("abcdefghijklmnop"));
    // The server's output comes through a pipe and may lag behind the listener's exit, so these
    // checks try again for a while.
    QTRY_VERIFY_WITH_TIMEOUT(serverOut.contains("client 1 authenticated"), 5000);
    // 4294967296 is 2 to the power of 32, the first number too large for 32 bits, so this also
    // shows that the ack keeps the full id.
    QTRY_VERIFY_WITH_TIMEOUT(serverOut.contains("ack of message 4294967296 (type 100)"), 5000);

    // Commands on standard input.
    server.write("status\nfrobnicate\nquit\n");
    // The unknown command must not stop the server: only quit, the last line, ends it, and with
    // code 0.
    QVERIFY(serverFinished.wait(10000));
    QCOMPARE(server.exitCode(), 0);
    // Fetches what the handler has not yet read. Reading removes the bytes from the process, so
    // nothing is added twice.
    serverOut += server.readAllStandardOutput();
    // One listener has run and received one message, hence one login and one ack.
    QVERIFY2(serverOut.contains("login requests 1, acks 1"), serverOut.constData());
    QVERIFY(serverOut.contains("? frobnicate"));
}

// Help exits with 0 and each rejected call with 2. The expected text tells the reasons apart,
// since the code alone would not show that the right check refused the call.
void TestCloudNotifyCli::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("expected");
    QTest::newRow("help") << QStringList{QStringLiteral("--help")} << 0 << "--trust-server-pem";
    QTest::newRow("no command") << QStringList{} << 2 << "give one command";
    QTest::newRow("unknown command")
        << QStringList{QStringLiteral("subscribe")} << 2 << "give one command";
    // The word demo counts only as the first argument; after an option it is refused with a hint,
    // not run.
    QTest::newRow("demo not first")
        << QStringList{QStringLiteral("--secure"), QStringLiteral("demo")} << 2
        << "put \"demo\" first";
    QTest::newRow("unknown cipher")
        << QStringList{QStringLiteral("demo"), QStringLiteral("--cipher"), QStringLiteral("des")}
        << 2 << "unknown cipher";
    // A library that exists is named here, so that the missing type is what stops the program and
    // not a failed load.
    QTest::newRow("listen without types")
        << QStringList{QStringLiteral("listen"), QStringLiteral("--library"),
                       QStringLiteral(CLOUDNOTIFY_LIBRARY)}
        << 2 << "at least one --type";
    // With listen, a library that cannot be loaded gives 2, while the demo reports the same
    // problem as failed steps and gives 1.
    QTest::newRow("missing library")
        << QStringList{QStringLiteral("listen"), QStringLiteral("--library"),
                       QStringLiteral("/nonexistent.so")}
        << 2 << "cannot load the push library";
}

void TestCloudNotifyCli::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, expected);
    const Run run = runCli(arguments, 30000);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, exitCode);
    // Both streams are joined because help and error messages need not go to the same one.
    const QString output = run.out + run.err;
    QVERIFY2(output.contains(expected), qPrintable(output));
}

// The moc include that follows is needed because the Q_OBJECT class is declared in this .cpp and
// not in a header.
CLOUDNOTIFY_TEST_MAIN(TestCloudNotifyCli)
#include "tst_cloudnotifycli.moc"
