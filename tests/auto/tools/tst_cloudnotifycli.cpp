// SPDX-License-Identifier: Apache-2.0
// cloudnotify-cli as a user runs it: the demo with its exit code and summary,
// listen and send against a reference server in this test process (what they
// print, the failures they tell and their exit codes), and the command line
// itself.

#include "manager/kchannelfactory.h"
#include "protocol/channelkind.h"
#include "protocol/messageitem.h"
#include "tools/refserver/kloginendpoint.h"
#include "tools/refserver/kpushserver.h"
#include "tools/refserver/krefserver.h"
#include "tools/refserver/kudppushserver.h"

#include "testmain.h"

#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/types.h>

using namespace cloud_notify::refserver;

namespace {

// Starts the command line program as a child process and judges it by its exit code, standard
// output and standard error. The tests reach it through runCli, which returns a Run; jsonLines and
// linesOf then turn the printed text into objects for the checks. Test and program share only
// arguments, environment variables and a temporary directory, so a server has to be started and
// its settings written before runCli is called. Two tests also start the reference server program
// as a second child process.
struct Run
{
    // Stays false when the program could not be started or had to be killed after the time-out, so
    // tests check it before they look at the exit code.
    bool finished = false;
    // Keeps -1 for a run without a normal exit, which no expected exit code in this file equals.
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
    // Connected before the start, so that the end of a very short run is recorded too.
    QSignalSpy finished(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    process.start(QStringLiteral(CLOUDNOTIFY_CLI), arguments);
    Run run;
    // A program that cannot be started leaves finished false and puts the reason into err, where
    // the failing check of the caller can print it.
    if (!process.waitForStarted(10000)) {
        run.err = process.errorString();
        return run;
    }
    if (whileRunning) {
        // Runs after the start and before the wait below. It may spin the event loop itself, so
        // the program may have ended by the time it returns.
        whileRunning(process);
    }
    // The state is looked at first because a program that ended during waitForStarted or the
    // callback has already emitted its signal; waiting for another would use up the whole time-out
    // and report a failure.
    run.finished = process.state() == QProcess::NotRunning || finished.wait(timeoutMs);
    if (!run.finished) {
        process.kill();
        // Waits for the killed process to be gone, so that the exit status and the remaining
        // output can be read below.
        process.waitForFinished(5000);
    }
    // A program ended by a signal it does not handle counts as a crash and gives -1. An exit code
    // such as 130 can therefore only come from a program that caught the signal and exited by
    // itself.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

QList<QJsonObject> jsonLines(const QString& text)
{
    QList<QJsonObject> objects;
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        // A line that is no JSON object becomes an empty object instead of being dropped. The list
        // thus keeps one entry per printed line, and a test can find stray text by looking for an
        // empty entry.
        objects.append(QJsonDocument::fromJson(line.toUtf8()).object());
    }
    return objects;
}

// The lines of one event ("error", "dc", ...).
QList<QJsonObject> linesOf(const QString& text, const QString& event)
{
    QList<QJsonObject> found;
    const QList<QJsonObject> lines = jsonLines(text);
    for (const QJsonObject& line : lines) {
        // An empty object yields an empty event name, so lines that are no JSON fall out here
        // without an error.
        if (line.value(QStringLiteral("event")).toString() == event) {
            found.append(line);
        }
    }
    return found;
}

// A loopback port on which nothing listens.
quint16 closedPort()
{
    QTcpServer server;
    // With no port given, listen lets the system choose a free one, which is known to be usable at
    // that moment. A result of 0 tells that listening failed.
    if (!server.listen(QHostAddress::LocalHost)) {
        return 0;
    }
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

// An environment whose settings and data live below dir and hold nothing.
QProcessEnvironment emptyEnvironment(const QTemporaryDir& dir)
{
    // Starts from the full system environment, so that search paths and the like still work, and
    // then redirects only the XDG directories. The directory must outlive the run, since
    // QTemporaryDir removes its content when it is destroyed.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.path() + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dir.path() + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), dir.path() + QStringLiteral("/cache"));
    return environment;
}

// Anchored at both ends, so the whole field has to fit: a time that ends in 06.789Z matches, while
// one that ends in 06Z or in 06.789+00:00 does not.
const QRegularExpression
    kTimestamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"));

// How the reference server of a failure scenario misbehaves, or what else
// is wrong.
enum class Scenario
{
    NothingListens,     // no push server at the listed address
    NoLoginService,     // no login service at the given URL
    UntrustedTls,       // channel security, the server's certificate not trusted
    AuthRefused,        // the push server refuses the authentication
    AuthUnanswered,     // the push server leaves the authentication unanswered
    LoginServerError,   // the login service answers 500
    LoginRefused,       // the login service answers 401
    LoginMalformed,     // the login service answers 200 with a body that is no JSON
    LoginNoConnectors,  // the login service answers 200 with no connectors
    HttpPortAsServer,   // --server names the login service's HTTP port
    HttpAnswerAsServer, // --server names a port that answers anything with HTTP 400
    SecureAgainstPlain, // channel security on (the default), the server plain
    SendUnanswered,     // authenticated, upstream data never answered
    UdpAuthRefused,     // the UDP push server refuses the authentication
    UdpNoPush,          // authenticated over UDP, no push comes
    UdpInitUnanswered,  // the UDP push server answers no init request
    NoAckSent,          // send --no-ack against a working server
    MissingLibrary,     // --library names no library
    MissingLibraryEnv,  // VEVAVIVODOVA_LIBRARY names no library
};

} // namespace

// Lets Qt Test store the enum in a data column and fetch it again in failuresAreTold. The macro
// has to stand at global scope, outside the unnamed namespace that holds the enum.
Q_DECLARE_METATYPE(Scenario)

namespace {} // namespace

// Qt Test runs the private slots in the order of their declaration, initTestCase first, and calls
// a slot named with _data to fill the rows of the test of the same name. The tests keep no state
// in the object: each one that needs a server or a settings directory makes its own, so they can
// also be run singly.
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
    void failuresAreTold_data();
    void failuresAreTold();
    void repeatedFailuresAreCounted();
    void eventsPrintDataCollection();
    void serverOptionsReachTheServer_data();
    void serverOptionsReachTheServer();
    void refserverProgramQuietAndUdpScript();
    void interruptedListenExitsBySignal_data();
    void interruptedListenExitsBySignal();
    void verboseShowsTheLibraryLog_data();
    void verboseShowsTheLibraryLog();

private:
    // A client settings directory pointing at `server`.
    QProcessEnvironment clientEnvironment(const KRefServer& server, const QTemporaryDir& dir,
                                          bool udp = false);
    // Skips a UDP row while the library has no UDP channel to choose.
    static bool udpAvailable();
};

bool TestCloudNotifyCli::udpAvailable()
{
    // Asks the factory linked into this test process, not the program that is started. The answer
    // holds for the program only as long as both are built with the same channels.
    return cloud_notify::KChannelFactory::isAvailable(cloud_notify::protocol::ChannelUdp);
}

void TestCloudNotifyCli::initTestCase()
{
    // QSignalSpy keeps signal arguments as QVariant and needs this type registered for them. The
    // spies on QProcess::finished, in runCli among others, depend on it.
    qRegisterMetaType<QProcess::ExitStatus>();
}

void TestCloudNotifyCli::demo_data()
{
    QTest::addColumn<QStringList>("arguments");
    // The number of steps is checked twice, against the closing sentence and against the rows of
    // the summary table, so a step added to the demo has to be added here as well.
    QTest::addColumn<int>("steps");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QStringList>("story");
    // Shared by the plain and the RC4 row: channel security changes the mode text and the step
    // count, but not the story.
    const QStringList tcpStory{QStringLiteral("login service: GET /api/v1/connectors"),
                               QStringLiteral("status 5 (authenticated)"),
                               QStringLiteral("notifier 100 received a push"),
                               QStringLiteral("notifier 200 received a push"),
                               QStringLiteral("received the response to request"),
                               QStringLiteral("drops the connection"),
                               QStringLiteral("status 1 (not connected)"),
                               QStringLiteral("not shown")};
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
    // The fields are the arguments, the step count, a fragment of the mode text and the story. The
    // fragments are only searched for in the output, which is why the UDP one may open a bracket
    // without closing it.
    QTest::newRow("plain") << QStringList{QStringLiteral("demo")} << 14 << "channel security off"
                           << tcpStory;
    QTest::newRow("secure rc4") << QStringList{QStringLiteral("demo"), QStringLiteral("--secure"),
                                               QStringLiteral("--cipher"), QStringLiteral("rc4")}
                                << 15 << "channel security on, RC4" << tcpStory;
    QTest::newRow("udp") << QStringList{QStringLiteral("demo"), QStringLiteral("--udp")} << 17
                         << "(UDP, channel security off" << udpStory;
}

void TestCloudNotifyCli::demo()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, steps);
    QFETCH(QString, mode);
    QFETCH(QStringList, story);
    // The skip is decided from the arguments, since the rows have no separate column for the
    // channel.
    if (arguments.contains(QStringLiteral("--udp")) && !udpAvailable()) {
        QSKIP("the library has no UDP channel");
    }
    const Run run = runCli(arguments, 90000);
    QVERIFY2(run.finished, qPrintable(run.out));
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
    QVERIFY(run.out.contains(mode));
    // For the plain row this looks for the sentence with 14 steps; a demo that silently left out a
    // step would fail here even with exit code 0.
    QVERIFY2(run.out.contains(QStringLiteral("All %1 steps passed").arg(steps)),
             qPrintable(run.out));
    // Also rules out the word FAILED, because it contains this text.
    QVERIFY(!run.out.contains(QStringLiteral("FAIL")));

    // The summary table: one PASS row per step, numbered 1..n.
    const int summary = run.out.indexOf(QStringLiteral("\nSummary\n"));
    // A missing heading gives -1. Position 0 is refused too, because the steps are expected to be
    // printed ahead of the table.
    QVERIFY(summary > 0);
    // The multiline option makes the anchors match at each line. A row like "  3  some step  PASS"
    // yields 3 and PASS, while a line without a leading number or a closing verdict is passed
    // over.
    const QRegularExpression row(QStringLiteral("^\\s+(\\d+)\\s+\\S.*\\s(PASS|FAIL)$"),
                                 QRegularExpression::MultilineOption);
    int rows = 0;
    // Searches from the heading on, so that numbered lines printed while the demo ran are not
    // taken for table rows.
    auto it = row.globalMatch(run.out.mid(summary));
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        ++rows;
        // Compares the printed number with the running count, which catches gaps and repeats: if
        // row 4 were missing, the fourth match would say 5.
        QCOMPARE(match.captured(1).toInt(), rows);
        QCOMPARE(match.captured(2), QStringLiteral("PASS"));
    }
    QCOMPARE(rows, steps);

    // The story is told: the parts a reader looks for.
    for (const QString& text : qAsConst(story)) {
        // Only the presence of each part is checked, not the order in which the parts appear.
        QVERIFY2(run.out.contains(text), qPrintable(text));
    }
    // Secrets of the login answer are never printed.
    QVERIFY(!run.out.contains(QRegularExpression(QStringLiteral("\"Token\":\"[0-9a-f]{32}\""))));
}

void TestCloudNotifyCli::demoFailureGivesNonzeroExit()
{
    // The demo reports a library that cannot be loaded as a failed step and ends with 1, whereas
    // listen ends with 5 for the same path in failuresAreTold.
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
    // The same path is given as XDG_CONFIG_HOME below; if the two differed, the program would not
    // find the settings written here. Callers start the server first, so that the settings
    // describe a running one.
    const QString configDir = dir.path() + QStringLiteral("/config");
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
    QTest::addColumn<QString>("logLevel"); // --log-level, none when empty
    QTest::newRow("tcp") << false << QString();
    QTest::newRow("udp") << true << QString();
    // The ids come from the library's items, not from its log lines.
    QTest::newRow("tcp, errors only in the log") << false << QStringLiteral("0");
}

void TestCloudNotifyCli::listenPrintsJsonLines()
{
    QFETCH(bool, udp);
    QFETCH(QString, logLevel);
    if (udp && !udpAvailable()) {
        QSKIP("the library has no UDP channel");
    }
    KRefServer server;
    // Started before clientEnvironment is called further down, which writes the settings that lead
    // the program to this server.
    QVERIFY(server.start());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    KPushServer* push = server.push();
    KUdpPushServer* udpPush = server.udp();
    // Push once the listener is in: one text message, one binary message.
    QList<quint64> pushIds;
    // Runs as a slot while runCli waits on the event loop. It fills pushIds by reference, so the
    // ids are complete by the time the output is checked.
    auto pushBoth = [push, udpPush, udp, &pushIds] {
        cloud_notify::protocol::MessageItem text;
        text.header.insert("event_type", "file_update");
        // The length is given because the text holds a zero byte, at which a plain C string would
        // end. The 11 bytes are the quoted q (3), a tab, 0x01, 0x00, 0xff, a space and the three
        // letters of "end".
        text.header.insert("note", QByteArray("\"q\"\t\x01\0\xff end", 11));
        text.data = "hello listener";
        cloud_notify::protocol::MessageItem binary;
        // These four bytes begin with zero, so the length is needed here too. They come back as
        // AAEC/w== in Base64: 00 01 02 gives AAEC and ff gives /w==.
        binary.data = QByteArray("\x00\x01\x02\xff", 4);
        if (udp) {
            // The text goes first and the binary second; the checks below match messages and ids
            // by index and rely on this order.
            pushIds << udpPush->push(100, text) << udpPush->push(200, binary);
        } else {
            pushIds << push->push(100, text) << push->push(200, binary);
        }
    };
    // Both servers are connected, yet the pushes go out on the channel the row asks for, whichever
    // server reports the authentication.
    connect(push, &KPushServer::clientAuthenticated, this, pushBoth);
    connect(udpPush, &KUdpPushServer::clientAuthenticated, this, pushBoth);
    // The program ends by itself after two pushes. Its own limit of 30 s lies below the 60 s of
    // runCli, so a missing push shows up as an exit code with output and not as a killed process.
    QStringList arguments{
        QStringLiteral("listen"), QStringLiteral("--type"),    QStringLiteral("100"),
        QStringLiteral("--type"), QStringLiteral("200"),       QStringLiteral("--count"),
        QStringLiteral("2"),      QStringLiteral("--timeout"), QStringLiteral("30")};
    if (udp) {
        arguments.append(QStringLiteral("--udp"));
    }
    if (!logLevel.isEmpty()) {
        arguments << QStringLiteral("--log-level") << logLevel;
    }
    const Run run = runCli(arguments, 60000, clientEnvironment(server, dir, udp));
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.out + run.err));

    // One object per line, the event named first, then the time.
    const QStringList rawLines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& raw : rawLines) {
        // Checked on the raw text because a parsed QJsonObject does not keep the order of the keys
        // as printed.
        QVERIFY2(raw.startsWith(QLatin1String("{\"event\":\"")), qPrintable(raw));
        const QString ts =
            QJsonDocument::fromJson(raw.toUtf8()).object().value(QStringLiteral("ts")).toString();
        QVERIFY2(kTimestamp.match(ts).hasMatch(), qPrintable(raw));
    }
    QList<QJsonObject> messages;
    bool authenticated = false;
    const QList<QJsonObject> lines = jsonLines(run.out);
    for (const QJsonObject& line : lines) {
        // Relies on jsonLines giving an empty object for text that is no JSON object, so that a
        // stray line on standard output fails the test.
        QVERIFY2(!line.isEmpty(), qPrintable(run.out)); // every line is one JSON object
        const QString event = line.value(QStringLiteral("event")).toString();
        // Other status values may be printed on the way; the test only asks that 5 occurs and
        // carries this name.
        if (event == QLatin1String("status") && line.value(QStringLiteral("status")).toInt() == 5) {
            authenticated = true;
            QCOMPARE(line.value(QStringLiteral("name")).toString(),
                     QStringLiteral("authenticated"));
        } else if (event == QLatin1String("message")) {
            messages.append(line);
        }
    }
    QVERIFY(authenticated);
    // Has to come before the loop and the checks by index, which would read past the end of a
    // shorter list.
    QCOMPARE(messages.size(), 2);
    QCOMPARE(pushIds.size(), 2);
    for (int i = 0; i < 2; ++i) {
        // Read through QVariant because message ids may be larger than an int holds: 4294967296,
        // seen in the refserver test, is 2 to the power of 32, and toInt would give its default
        // value instead.
        QCOMPARE(messages.at(i).value(QStringLiteral("id")).toVariant().toULongLong(),
                 pushIds.at(i));
    }
    QCOMPARE(messages.at(0).value(QStringLiteral("type")).toInt(), 100);
    QCOMPARE(messages.at(0).value(QStringLiteral("data")).toString(),
             QStringLiteral("hello listener"));
    QCOMPARE(messages.at(0)
                 .value(QStringLiteral("header"))
                 .toObject()
                 .value(QStringLiteral("event_type")),
             QJsonValue(QStringLiteral("file_update")));
    // Header values are text: escaped, every byte kept, bad UTF-8 replaced.
    QCOMPARE(
        messages.at(0).value(QStringLiteral("header")).toObject().value(QStringLiteral("note")),
        QJsonValue(QString::fromUtf8("\"q\"\t\x01\0\xff end", 11)));
    QCOMPARE(messages.at(1).value(QStringLiteral("type")).toInt(), 200);
    // A body is printed in one form only: here the plain field has to be absent and the Base64
    // field present.
    QVERIFY(!messages.at(1).contains(QStringLiteral("data")));
    QCOMPARE(messages.at(1).value(QStringLiteral("data_base64")).toString(),
             QStringLiteral("AAEC/w=="));
    // Both pushes were acknowledged by the library inside the listener, on
    // the channel it chose.
    QTRY_COMPARE_WITH_TIMEOUT(udp ? udpPush->acks().size() : push->acks().size(), 2, 5000);
    // The unused channel must have stayed idle: no TCP connection in the UDP row and no UDP
    // session in the TCP row. Without this check a fallback to the other channel could go
    // unnoticed.
    QCOMPARE(udp ? push->connectionsAccepted() : udpPush->sessionCount(), 0);
}

void TestCloudNotifyCli::sendPrintsTheResponse_data()
{
    QTest::addColumn<bool>("udp");
    QTest::newRow("tcp") << false;
    QTest::newRow("udp") << true;
}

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
    // The 30 s limit is given to the program itself and is shorter than the 60 s of runCli, so a
    // missing answer ends in a regular exit code.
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
    for (const QJsonObject& line : lines) {
        if (line.value(QStringLiteral("event")).toString() == QLatin1String("response")) {
            // Keeps the last response if there are several; the object stays empty when none came,
            // which the next check reports together with the full output.
            response = line;
        }
    }
    QVERIFY2(!response.isEmpty(), qPrintable(run.out));
    QCOMPARE(response.value(QStringLiteral("type")).toInt(), 300);
    // The reference server answers with the data it was sent and names the request type in a
    // header, so equal text shows that the request went there and back unchanged.
    QCOMPARE(response.value(QStringLiteral("data")).toString(),
             QStringLiteral("ping from the cli"));
    QCOMPARE(
        response.value(QStringLiteral("header")).toObject().value(QStringLiteral("request_type")),
        QJsonValue(QStringLiteral("300")));
    const QList<BusinessRecord> business =
        udp ? server.udp()->businessData() : server.push()->businessData();
    // Exactly one record means that the request was not sent a second time, for instance after a
    // reconnect.
    QCOMPARE(business.size(), 1);
    // The printed id has to be the one the server saw in the request. The cast gives both sides
    // the same type, which QCOMPARE demands.
    QCOMPARE(qint64(business.at(0).msgId),
             response.value(QStringLiteral("id")).toVariant().toLongLong());
}

void TestCloudNotifyCli::refserverProgramServesTheCli()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString configDir = dir.path() + QStringLiteral("/config");
    QProcess server;
    QByteArray serverOut;
    // Gathers the output piece by piece as the event loop delivers it. The checks search the whole
    // text so far, so a line split over two reads is still found.
    connect(&server, &QProcess::readyReadStandardOutput, this,
            [&] { serverOut += server.readAllStandardOutput(); });
    // Connected before the start, so that the later wait for the end after the quit command has a
    // spy in place.
    QSignalSpy serverFinished(&server,
                              QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    // The script 100:16 stands for a push of type 100 with a body of 16 bytes, which the listener
    // below is expected to print. The settings directory is the one the client gets as its
    // XDG_CONFIG_HOME.
    server.start(QStringLiteral(CLOUDNOTIFY_REFSERVER),
                 {QStringLiteral("--client-settings-dir"), configDir, QStringLiteral("--script"),
                  QStringLiteral("100:16")});
    QVERIFY(server.waitForStarted(10000));
    // This line is taken as the sign that the start is complete. Looking for the settings file or
    // starting the client earlier would race with the server.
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
    // The 16 bytes asked for in the script are the letters a to p.
    QCOMPARE(message.value(QStringLiteral("data")).toString(), QStringLiteral("abcdefghijklmnop"));
    QTRY_VERIFY_WITH_TIMEOUT(serverOut.contains("client 1 authenticated"), 5000);
    // Polled, because the client has already ended while the server process may still be working
    // on the ack and its output. The number is the id of the first scripted message.
    QTRY_VERIFY_WITH_TIMEOUT(serverOut.contains("ack of message 4294967296 (type 100)"), 5000);

    // Commands on standard input.
    server.write("status\nfrobnicate\nquit\n");
    QVERIFY(serverFinished.wait(10000));
    QCOMPARE(server.exitCode(), 0);
    // Takes what was still in the pipe at the end. The last lines of a program often arrive
    // together with its exit, and the checks below need them.
    serverOut += server.readAllStandardOutput();
    QVERIFY2(serverOut.contains("login requests 1, acks 1"), serverOut.constData());
    QVERIFY(serverOut.contains("? frobnicate"));
}

void TestCloudNotifyCli::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("expected");
    // Splits at spaces only and knows no quoting, so an argument that itself holds a space cannot
    // be written in this short form.
    auto args = [](const char* text) {
        return QString::fromLatin1(text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    };
    QTest::newRow("help") << args("--help") << 0 << "help [command]";
    // Several expected texts, like this one, contain runs of spaces from the columns of the help.
    // A change of the layout breaks them even if the wording stays the same.
    QTest::newRow("help lists exit codes") << args("--help") << 0 << "128+N  killed by signal N";
    QTest::newRow("-h") << args("-h") << 0 << "Usage: cloudnotify-cli COMMAND [options]";
    QTest::newRow("listen --help") << args("listen --help") << 0 << "--count <n>";
    QTest::newRow("help listen") << args("help listen") << 0 << "--trust-server-pem";
    QTest::newRow("help send") << args("help send") << 0 << "--data-file <file>";
    QTest::newRow("send --help lists exit codes")
        << args("send --help") << 0 << "10   an answer that is not what the protocol expects";
    QTest::newRow("help of an unknown command")
        << args("help subscribe") << 2 << "help takes one of listen, send or demo";
    // The text stops after the first dot, so that any release 0.x passes.
    QTest::newRow("--version") << args("--version") << 0 << "cloudnotify-cli 0.";
    // The option is accepted, but no command is left on the line, hence the usage error 2 and not
    // the 0 of --version.
    QTest::newRow("-v is --verbose, not the version") << args("-v") << 2 << "give one command";
    QTest::newRow("listen --help has --log-level") << args("listen --help") << 0 << "--log-level";
    // The valid range is 0 to 8, so 9 is the first value beyond it; the message must also quote
    // what was typed.
    QTest::newRow("--log-level above debug")
        << args("listen --type 1 --log-level 9") << 2 << "--log-level takes 0 to 8, not \"9\"";
    QTest::newRow("--log-level not a number")
        << args("listen --type 1 --log-level info") << 2 << "--log-level takes 0 to 8";
    QTest::newRow("demo does not take --log-level")
        << args("demo --log-level 3") << 2 << "demo does not take --log-level";
    QTest::newRow("-q where it means nothing") << args("demo -q") << 2 << "demo does not take -q";
    QTest::newRow("user type not a number") << args("listen --type 1 --user-type abc") << 2
                                            << "--user-type takes a number, not \"abc\"";
    QTest::newRow("auth timeout not a number")
        << args("listen --type 1 --auth-timeout soon") << 2 << "--auth-timeout takes seconds";
    // An unreadable file has to be told as a usage error before anything is sent, so no server is
    // needed for this row.
    QTest::newRow("data file missing") << args("send --type 1 --data-file /nonexistent.bin") << 2
                                       << "cannot read --data-file /nonexistent.bin";
    QTest::newRow("data and data file") << args("send --type 1 --data x --data-file /etc/hostname")
                                        << 2 << "--data and --data-file exclude each other";
    QTest::newRow("no command") << QStringList{} << 2 << "give one command";
    QTest::newRow("unknown command named")
        << args("subscrbe --type 100") << 2 << "unknown command \"subscrbe\"";
    QTest::newRow("unknown option")
        << args("listen --type 100 --frobnicate") << 2 << "Unknown option 'frobnicate'";
    // An option ahead of the command is an error of its own, with advice on the order, and is not
    // reported as an unknown command.
    QTest::newRow("command not first") << args("--secure demo") << 2 << "put \"demo\" first";
    QTest::newRow("second command")
        << args("listen send --type 1") << 2 << "listen takes no arguments besides options";
    // The cipher is valid and --secure is present, so the only thing left to object to is that
    // listen does not know the option.
    QTest::newRow("listen ignores --cipher")
        << args("listen --type 100 --secure --cipher rc4") << 2 << "listen does not take --cipher";
    QTest::newRow("send ignores --count")
        << args("send --type 100 --count 3") << 2 << "send does not take --count";
    QTest::newRow("listen ignores --data")
        << args("listen --type 100 --data x") << 2 << "listen does not take --data";
    QTest::newRow("demo ignores --type")
        << args("demo --type 100") << 2 << "demo does not take --type";
    QTest::newRow("demo ignores --server")
        << args("demo --server 127.0.0.1:1") << 2 << "demo does not take --server";
    // Given together with --secure, so that the message is about the name of the cipher; the row
    // after it leaves --secure out and gets the other message.
    QTest::newRow("unknown cipher")
        << args("demo --secure --cipher des") << 2 << "unknown cipher \"des\"";
    QTest::newRow("cipher without secure")
        << args("demo --cipher rc4") << 2 << "--cipher needs --secure";
    QTest::newRow("listen without types") << args("listen") << 2 << "at least one --type";
    QTest::newRow("type not a number") << args("listen --type abc") << 2 << "--type takes a number";
    QTest::newRow("count not a number")
        << args("listen --type 1 --count many") << 2 << "--count takes a number";
    // The value is a proper number but too small: send needs a limit of at least one second to
    // wait for its answer.
    QTest::newRow("send timeout 0") << args("send --type 1 --timeout 0") << 2 << "at least 1";
    QTest::newRow("listen timeout negative")
        << args("listen --type 1 --timeout -1") << 2 << "--timeout takes seconds";
    QTest::newRow("server without port")
        << args("listen --type 1 --server localhost") << 2 << "--server takes HOST:PORT";
    // A port has 16 bits and ends at 65535, so 70000 is a number but no port. The same message is
    // expected as for a missing port.
    QTest::newRow("server port out of range")
        << args("listen --type 1 --server localhost:70000") << 2 << "--server takes HOST:PORT";
    QTest::newRow("server over udp") << args("listen --type 1 --udp --server localhost:1") << 2
                                     << "--server is for the TCP channel";
    QTest::newRow("server and login url")
        << args("listen --type 1 --server localhost:1 --login-url http://localhost:2") << 2
        << "exclude each other";
    QTest::newRow("secure and plain")
        << args("send --type 1 --secure --plain") << 2 << "exclude each other";
    QTest::newRow("login url not http") << args("listen --type 1 --login-url ftp://localhost") << 2
                                        << "--login-url takes an http or https URL";
    QTest::newRow("untrusted pem missing")
        << args("listen --type 1 --trust-server-pem /nonexistent.pem") << 2 << "no certificate in";
}

void TestCloudNotifyCli::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, expected);
    // Uses the system environment without a settings directory of its own, because the rows expect
    // help, a version or a usage error and never a run against a server.
    const Run run = runCli(arguments, 30000);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, exitCode);
    // The two streams are joined, so the rows check that a text is printed but not on which
    // stream.
    const QString output = run.out + run.err;
    QVERIFY2(output.contains(expected), qPrintable(output));
}

void TestCloudNotifyCli::failuresAreTold_data()
{
    QTest::addColumn<Scenario>("scenario");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<QString>("source"); // of the JSON error line; empty: none
    QTest::addColumn<QString>("reason");
    // In these rows 3 means not authenticated in time, 4 authenticated but without the expected
    // pushes or answer, 5 no library, 6 nothing reached, 7 TLS, 8 authentication failed, 9 an HTTP
    // error from the login service and 10 an answer outside the protocol. 0 is expected only where
    // nothing goes wrong.
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("errLine"); // on standard error; empty: none
    const QStringList none;
    // With this option the program goes on after a failure that would otherwise end it. The same
    // scenario then usually ends with 3 at the time-out and names the failure as the last one.
    const QStringList keepTrying{QStringLiteral("--keep-trying")};
    // One second is less than the --timeout of 3 that each row gets, so the authentication limit
    // strikes first and gives its own exit code instead of 3.
    const QStringList authTimeout{QStringLiteral("--auth-timeout"), QStringLiteral("1")};
    const QString refused = QStringLiteral("connection refused (nothing listens there)");
    const QString cannotConnect = QStringLiteral("cannot connect to the push server 127.0.0.1:");
    QTest::newRow("refused port") << Scenario::NothingListens << "listen" << none << "connect"
                                  << refused << 6 << cannotConnect;
    QTest::newRow("refused port, send")
        << Scenario::NothingListens << "send" << none << "connect" << refused << 6 << cannotConnect;
    // The same refused port gives 6 without the option and 3 with it. The JSON line still names
    // the connection failure, while standard error tells the time-out with that failure in
    // brackets.
    QTest::newRow("refused port, --keep-trying")
        << Scenario::NothingListens << "listen" << keepTrying << "connect" << refused << 3
        << "not authenticated within 3 s (last failure: cannot connect to the push server";
    // No port is part of the expected text, as it is only chosen when the test runs.
    QTest::newRow("no login service") << Scenario::NoLoginService << "listen" << none << "login"
                                      << "the login service at 127.0.0.1: connection refused" << 6
                                      << "the login service at 127.0.0.1: connection refused";
    QTest::newRow("untrusted TLS")
        << Scenario::UntrustedTls << "listen" << none << "tls"
        << "TLS handshake failed: the server's certificate is not trusted" << 7
        << "(trust it with --trust-server-pem FILE)";
    QTest::newRow("refused auth") << Scenario::AuthRefused << "listen" << none << "auth"
                                  << "refused the authentication" << 8
                                  << "the push server 127.0.0.1:";
    QTest::newRow("unanswered auth, send")
        << Scenario::AuthUnanswered << "send" << authTimeout << "auth"
        << "did not answer the authentication within 1 s" << 8
        << "did not answer the authentication within 1 s: is it a push server";
    // No --auth-timeout here, so the overall limit ends the run. The time-out is itself the error
    // line looked for, and it counts in both checks of failuresAreTold.
    QTest::newRow("unanswered auth, send --keep-trying")
        << Scenario::AuthUnanswered << "send" << keepTrying << "timeout"
        << "not authenticated within 3 s" << 3 << "not authenticated within 3 s";
    QTest::newRow("login service HTTP 500")
        << Scenario::LoginServerError << "listen" << none << "login"
        << "the login service at 127.0.0.1 answered HTTP 500" << 9
        << "the login service at 127.0.0.1 answered HTTP 500";
    QTest::newRow("login service HTTP 500, --keep-trying")
        << Scenario::LoginServerError << "listen" << keepTrying << "login"
        << "the login service at 127.0.0.1 answered HTTP 500" << 3
        << "(last failure: the login service at 127.0.0.1 answered HTTP 500)";
    // Ends with 9 in spite of --keep-trying: a 401 is treated as final, whereas the 500 of the row
    // before is tried again until the time-out.
    QTest::newRow("login refused") << Scenario::LoginRefused << "listen" << keepTrying << "login"
                                   << "the login service refused the login (HTTP 401)" << 9
                                   << "the login service refused the login (HTTP 401)";
    QTest::newRow("login answer not JSON")
        << Scenario::LoginMalformed << "listen" << none << "login"
        << "the login service's answer is not a JSON object (or is empty)" << 10
        << "the login service's answer is not a JSON object (or is empty)";
    QTest::newRow("login answer without connectors")
        << Scenario::LoginNoConnectors << "send" << none << "login"
        << "the login service's answer lists no usable connector" << 10
        << "the login service's answer lists no usable connector";
    // The HTTP service of the reference server stays silent on the frame it is sent, so only the
    // authentication limit ends the run. The next row covers a server that does answer.
    QTest::newRow("HTTP port as --server")
        << Scenario::HttpPortAsServer << "listen" << authTimeout << "auth"
        << "did not answer the authentication within 1 s" << 8
        << "is it a push server, in this frame format (--plain, --secure)?";
    // An answer in HTTP is no valid frame header, so the failure is seen as soon as the bytes
    // arrive. It counts as a protocol error, 10, and not as a missing answer, 8.
    QTest::newRow("HTTP answer from --server")
        << Scenario::HttpAnswerAsServer << "listen" << none << "channel"
        << "the server's stream is out of step (bad frame header)" << 10
        << "is it a push server (not an HTTP port), in this frame format (--plain, --secure)?";
    // The server cannot read the secure frames and hangs up. The expected text has to point to
    // --plain, since the bare fact of a closed connection would not lead a user to the cause.
    QTest::newRow("channel security on, plain server")
        << Scenario::SecureAgainstPlain << "listen" << none << "auth"
        << "closed the connection during the authentication" << 8
        << "closed the connection during the authentication; channel security is on: the "
           "server may expect the plain format (--plain)";
    QTest::newRow("refused auth, udp") << Scenario::UdpAuthRefused << "listen" << none << "auth"
                                       << "the UDP push server refused the authentication" << 8
                                       << "the UDP push server refused the authentication";
    // Without a session there is nothing to authenticate on, so the silence is reported as a
    // failed connection with 6, although --auth-timeout sets the limit.
    QTest::newRow("udp, init requests unanswered")
        << Scenario::UdpInitUnanswered << "listen" << authTimeout << "connect"
        << "no answer within 1 s" << 6 << "cannot connect to the push server";
    // The authentication works here, which is why the time-out gives 4 and not 3.
    QTest::newRow("udp, fewer pushes than --count")
        << Scenario::UdpNoPush << "listen"
        << QStringList{QStringLiteral("--count"), QStringLiteral("1")} << "timeout"
        << "0 of 1 pushes within 3 s" << 4 << "0 of 1 pushes within 3 s";
    QTest::newRow("no answer to send") << Scenario::SendUnanswered << "send" << none << "timeout"
                                       << "no answer to request" << 4 << "no answer to request";
    // Empty source, reason and error line mean that no error may be told at all; the exit code is
    // 0 although no answer is waited for.
    QTest::newRow("send --no-ack")
        << Scenario::NoAckSent << "send"
        << QStringList{QStringLiteral("--no-ack"), QStringLiteral("--data"),
                       QStringLiteral("fire and forget")}
        << ""
        << "" << 0 << "";
    // A library that cannot be loaded is told on standard error only. The empty source makes the
    // test insist that no JSON error line appears.
    QTest::newRow("missing library, --library")
        << Scenario::MissingLibrary << "listen"
        << QStringList{QStringLiteral("--library"),
                       QStringLiteral("/nonexistent/libvevavivodova.so")}
        << ""
        << "" << 5 << "cannot load the push library; tried: /nonexistent/libvevavivodova.so";
    QTest::newRow("missing library, VEVAVIVODOVA_LIBRARY")
        << Scenario::MissingLibraryEnv << "listen" << none << ""
        << "" << 5 << "cannot load the push library; tried: /nonexistent/libvevavivodova.so";
}

void TestCloudNotifyCli::failuresAreTold()
{
    QFETCH(Scenario, scenario);
    QFETCH(QString, command);
    QFETCH(QStringList, extra);
    QFETCH(QString, source);
    QFETCH(QString, reason);
    QFETCH(int, exitCode);
    QFETCH(QString, errLine);
    // These scenarios add --udp, are skipped without the channel and choose the UDP settings. A
    // new UDP scenario has to be added to this condition, or it would run over TCP.
    const bool udp = scenario == Scenario::UdpAuthRefused || scenario == Scenario::UdpNoPush ||
                     scenario == Scenario::UdpInitUnanswered;
    if (udp && !udpAvailable()) {
        QSKIP("the library has no UDP channel");
    }

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The starting point for each scenario. The last branch below replaces it with the settings of
    // the running server, except for the two cases that reach the server by an option.
    QProcessEnvironment environment = emptyEnvironment(dir);
    // The 3 seconds are part of several expected texts, such as "not authenticated within 3 s",
    // and of the count of time-outs below. Changing the value means changing those as well.
    QStringList arguments{command, QStringLiteral("--type"), QStringLiteral("100"),
                          QStringLiteral("--timeout"), QStringLiteral("3")};
    arguments << extra;
    if (udp) {
        arguments << QStringLiteral("--udp");
    }
    // Constructed for each row but started only in the last branch; the other scenarios do without
    // it or use the small HTTP server.
    KRefServer server;
    // A server that answers whatever comes with an HTTP error, as a web
    // server does.
    QTcpServer http;
    connect(&http, &QTcpServer::newConnection, this, [&http] {
        // One signal may stand for several waiting connections; nextPendingConnection returns null
        // once the queue is empty and ends the loop.
        while (QTcpSocket* socket = http.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                socket->readAll();
                // The content length is that of "Bad Request", 11 characters. It is sent on any
                // incoming bytes, without regard to whether they form a request.
                socket->write("HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\n"
                              "Content-Length: 11\r\n\r\nBad Request");
            });
        }
    });
    if (scenario == Scenario::HttpAnswerAsServer) {
        QVERIFY(http.listen(QHostAddress::LocalHost));
        arguments << QStringLiteral("--server")
                  << QStringLiteral("127.0.0.1:%1").arg(http.serverPort());
    } else if (scenario == Scenario::NothingListens) {
        arguments << QStringLiteral("--server") << QStringLiteral("127.0.0.1:%1").arg(closedPort());
    } else if (scenario == Scenario::NoLoginService) {
        arguments << QStringLiteral("--login-url")
                  << QStringLiteral("http://127.0.0.1:%1").arg(closedPort());
    } else if (scenario == Scenario::MissingLibrary) {
        // The closed port shows the order of events: the library has to be missed before any
        // connection is tried, as the run would otherwise end with 6 instead of 5.
        arguments << QStringLiteral("--server") << QStringLiteral("127.0.0.1:%1").arg(closedPort());
    } else if (scenario == Scenario::MissingLibraryEnv) {
        arguments << QStringLiteral("--server") << QStringLiteral("127.0.0.1:%1").arg(closedPort());
        environment.insert(QStringLiteral("VEVAVIVODOVA_LIBRARY"),
                           QStringLiteral("/nonexistent/libvevavivodova.so"));
    } else {
        RefServerConfig config;
        if (scenario == Scenario::UntrustedTls) {
            // The certificate of the server is not handed to the program in this scenario, so the
            // handshake has to fail on trust. repeatedFailuresAreCounted shows the same format
            // with the certificate trusted.
            config.frameFormat = cloud_notify::protocol::FrameFormat::Secure;
        }
        QVERIFY(server.start(config));
        // The faults are set after the start of the server but before the program runs, so its
        // first request already meets them.
        PushFaults faults;
        if (scenario == Scenario::AuthRefused) {
            faults.authAnswer = PushFaults::AuthAnswer::Refused;
        } else if (scenario == Scenario::AuthUnanswered) {
            faults.authAnswer = PushFaults::AuthAnswer::None;
        } else if (scenario == Scenario::SendUnanswered) {
            faults.answerBusinessData = false;
        }
        server.push()->setFaults(faults);
        UdpFaults udpFaults;
        if (scenario == Scenario::UdpAuthRefused) {
            udpFaults.authAnswer = PushFaults::AuthAnswer::Refused;
        } else if (scenario == Scenario::UdpInitUnanswered) {
            udpFaults.ignoreInitRequests = -1;
        }
        server.udp()->setFaults(udpFaults);
        // Every request of the run answered so: a retry may come within the
        // command's time-out.
        const auto everyTime = [&server](const LoginReply& reply) {
            QList<LoginReply> replies;
            for (int i = 0; i < 50; ++i) {
                replies.append(reply);
            }
            server.login()->setReplySequence(replies);
        };
        if (scenario == Scenario::LoginServerError) {
            everyTime(LoginReply::httpStatus(500));
        } else if (scenario == Scenario::LoginRefused) {
            everyTime(LoginReply::httpStatus(401));
        } else if (scenario == Scenario::LoginMalformed) {
            everyTime(LoginReply::ofKind(LoginReply::Malformed));
        } else if (scenario == Scenario::LoginNoConnectors) {
            everyTime(LoginReply::ofKind(LoginReply::NoConnectors));
        }
        if (scenario == Scenario::HttpPortAsServer) {
            // Keeps the empty environment, so that the address on the command line is the only way
            // to a server.
            arguments << QStringLiteral("--server")
                      << QStringLiteral("127.0.0.1:%1").arg(server.httpPort());
        } else if (scenario == Scenario::SecureAgainstPlain) {
            // No settings at all: channel security is on by default.
            arguments << QStringLiteral("--login-url") << server.httpBaseUrl().toString();
        } else {
            // For the remaining scenarios the program finds the server through settings files, as
            // an installed client would.
            environment = clientEnvironment(server, dir, udp);
        }
    }

    const Run run = runCli(arguments, 30000, environment);
    QVERIFY2(run.finished, qPrintable(run.out + run.err));
    QVERIFY2(run.exitCode == exitCode,
             qPrintable(QStringLiteral("exit %1\n").arg(run.exitCode) + run.out + run.err));

    // One line on standard error says why the command failed.
    QStringList said;
    const QStringList errLines = run.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& line : errLines) {
        // Only lines with the program's own prefix count, so other output on standard error does
        // not disturb the check for exactly one message.
        if (line.startsWith(QLatin1String("cloudnotify-cli: "))) {
            said.append(line);
        }
    }
    if (errLine.isEmpty()) {
        QVERIFY2(said.isEmpty(), qPrintable(run.err));
    } else {
        // A second message would fail as well as a missing one: the reason has to be told once, at
        // the end.
        QVERIFY2(said.size() == 1 && said.first().contains(errLine), qPrintable(run.err));
    }

    // The failure is told once as it happens, in words and with its numbers
    // (a repeat within the run comes back only as one closing line with its
    // count), and so is the time-out that ended the command.
    const QList<QJsonObject> errors = linesOf(run.out, QStringLiteral("error"));
    QList<QJsonObject> told;
    int timeouts = 0;
    for (const QJsonObject& error : errors) {
        QVERIFY2(kTimestamp.match(error.value(QStringLiteral("ts")).toString()).hasMatch(),
                 qPrintable(run.out));
        QVERIFY(error.value(QStringLiteral("detail")).isObject());
        const int count = error.value(QStringLiteral("count")).toInt();
        if (error.value(QStringLiteral("source")).toString() == source &&
            error.value(QStringLiteral("reason")).toString().contains(reason)) {
            // The first matching line must have the count 1; a later one has to carry more than 1,
            // as the total at the close. A second line with the count 1 would mean that a repeat
            // was printed as if it were new.
            QVERIFY2(count == 1 || (!told.isEmpty() && count > 1), qPrintable(run.out));
            told.append(error);
        }
        // Counted whatever its source, separately from the failure the row looks for, because a
        // run with --keep-trying tells both.
        if (error.value(QStringLiteral("reason")).toString() ==
            QLatin1String("not authenticated within 3 s")) {
            ++timeouts;
        }
    }
    if (source.isEmpty()) {
        QVERIFY2(errors.isEmpty(), qPrintable(run.out));
    } else {
        // At most two lines: the first occurrence and the closing total. However often the program
        // retried, the output must not grow with it.
        QVERIFY2(!told.isEmpty() && told.size() <= 2, qPrintable(run.out));
        QCOMPARE(told.at(0).value(QStringLiteral("count")).toInt(), 1);
    }
    // The time-out line goes with exit code 3 alone: once in those rows, and not at all where
    // another failure ended the run.
    QCOMPARE(timeouts, exitCode == 3 ? 1 : 0);
    if (scenario == Scenario::SendUnanswered) {
        // Shows that the request did reach the server, so the failure lies in the missing answer
        // and not in the sending.
        QCOMPARE(server.push()->businessData().size(), 1);
    }
    if (scenario == Scenario::NoAckSent) {
        // Polled, because the program does not wait for an answer with --no-ack and may have ended
        // before the server has handled the data.
        QTRY_COMPARE_WITH_TIMEOUT(server.push()->businessData().size(), 1, 5000);
        QCOMPARE(server.push()->businessData().at(0).data, QByteArray("fire and forget"));
    }
}

void TestCloudNotifyCli::repeatedFailuresAreCounted()
{
    // Pushed bodies the channel cannot decrypt, one after another: one error
    // line at the first, the count of all when the command ends.
    RefServerConfig config;
    config.frameFormat = cloud_notify::protocol::FrameFormat::Secure;
    KRefServer server;
    // The secure format is needed for this test, since a plain channel has nothing to decrypt.
    QVERIFY(server.start(config));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    KPushServer* push = server.push();
    constexpr int kBadBodies = 3;
    // Sends everything as soon as the listener is authenticated: three raw bodies, then one
    // regular push. The good one comes last because it satisfies --count 1 and so ends the run
    // after the bad ones have been handled.
    connect(push, &KPushServer::clientAuthenticated, this, [push](int session) {
        for (int i = 0; i < kBadBodies; ++i) {
            // sendFrameTo puts the given bytes into a frame as they are, and this text is no valid
            // cipher text. Each frame gets a new id, so they count as separate messages.
            push->sendFrameTo(session, 100, push->nextMessageId(), QByteArray("not a cipher"));
        }
        cloud_notify::protocol::MessageItem item;
        item.data = "after the bad ones";
        push->push(100, item);
    });
    // The program has to trust this certificate; without it the run would end at the TLS
    // handshake, as in the untrusted row of failuresAreTold.
    const QString pem = dir.path() + QStringLiteral("/server.pem");
    QFile pemFile(pem);
    QVERIFY(pemFile.open(QIODevice::WriteOnly));
    pemFile.write(server.certificate().toPem());
    // Closed before the program starts, so that the buffered certificate is fully on disk when it
    // is read.
    pemFile.close();
    const Run run = runCli({QStringLiteral("listen"), QStringLiteral("--type"),
                            QStringLiteral("100"), QStringLiteral("--count"), QStringLiteral("1"),
                            QStringLiteral("--timeout"), QStringLiteral("20"),
                            QStringLiteral("--trust-server-pem"), pem, QStringLiteral("--events")},
                           30000, clientEnvironment(server, dir));
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.out + run.err));
    QList<int> counts;
    const QList<QJsonObject> errors = linesOf(run.out, QStringLiteral("error"));
    for (const QJsonObject& error : errors) {
        if (error.value(QStringLiteral("reason")).toString() ==
            QLatin1String("a pushed message could not be decrypted")) {
            QCOMPARE(error.value(QStringLiteral("source")).toString(), QStringLiteral("cipher"));
            counts.append(error.value(QStringLiteral("count")).toInt());
        }
    }
    // Three failures give two lines: the first at once with 1, the second at the end with 3. The
    // failures in between print nothing of their own, and the total includes the first one.
    QCOMPARE(counts, (QList<int>{1, kBadBodies}));
    // The channel's cipher reports, handed to the host and posted by it.
    bool encryptEvent = false;
    const QList<QJsonObject> events = linesOf(run.out, QStringLiteral("dc"));
    for (const QJsonObject& event : events) {
        const QJsonObject fields = event.value(QStringLiteral("fields")).toObject();
        // Keeps a match once found. The name and the field have to agree within the same event,
        // while other events are allowed before and after it.
        encryptEvent = encryptEvent ||
                       (event.value(QStringLiteral("name")).toString() ==
                            QLatin1String("cloud_push_encrypt") &&
                        fields.value(QStringLiteral("errortype")).toString() == QLatin1String("3"));
    }
    QVERIFY2(encryptEvent, qPrintable(run.out));
}

void TestCloudNotifyCli::eventsPrintDataCollection()
{
    // A failed login request: its performance record comes from the manager's
    // sigReportDcData, is posted through the host's data-collection service
    // (which writes it to its event file) and printed.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The login address is a closed port, which gives a failed request with a known path. Exit
    // code 6 is therefore the expected end.
    const Run run =
        runCli({QStringLiteral("listen"), QStringLiteral("--type"), QStringLiteral("100"),
                QStringLiteral("--timeout"), QStringLiteral("1"), QStringLiteral("--events"),
                QStringLiteral("--login-url"),
                QStringLiteral("http://127.0.0.1:%1/api/v1/connectors").arg(closedPort())},
               30000, emptyEnvironment(dir));
    QVERIFY2(run.finished && run.exitCode == 6, qPrintable(run.out + run.err));
    QJsonObject record;
    const QList<QJsonObject> events = linesOf(run.out, QStringLiteral("dc"));
    for (const QJsonObject& event : events) {
        QVERIFY(kTimestamp.match(event.value(QStringLiteral("ts")).toString()).hasMatch());
        if (event.value(QStringLiteral("name")).toString() == QLatin1String("cloud_perf_velarpc")) {
            // Other events may be printed as well; only the record with this name is kept for the
            // checks.
            record = event.value(QStringLiteral("fields")).toObject();
        }
    }
    QVERIFY2(!record.isEmpty(), qPrintable(run.out));
    QCOMPARE(record.value(QStringLiteral("api")).toString(), QStringLiteral("cloudPushLogin"));
    QCOMPARE(record.value(QStringLiteral("resulttype")).toString(), QStringLiteral("2"));
    // The path alone, with each slash written as %2F; the host and the changing port must not
    // appear in it.
    QCOMPARE(record.value(QStringLiteral("uri")).toString(),
             QStringLiteral("%2Fapi%2Fv1%2Fconnectors"));

    bool inFile = false;
    // Searches all levels below the data directory, so the test does not depend on the folders the
    // program creates there.
    QDirIterator files(dir.path() + QStringLiteral("/data"), {QStringLiteral("events.jsonl")},
                       QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // One file with the record is enough, and once it is found the others are opened but no
        // longer read.
        inFile = inFile || file.readAll().contains("cloud_perf_velarpc");
    }
    QVERIFY(inFile);
}

void TestCloudNotifyCli::serverOptionsReachTheServer_data()
{
    // True leads to the push server directly by its address, false by way of the login service.
    // The request count checked at the end tells the two apart.
    QTest::addColumn<bool>("staticList");
    QTest::addColumn<bool>("udp");
    QTest::newRow("--server") << true << false;
    QTest::newRow("--login-url") << false << false;
    QTest::newRow("--login-url --udp") << false << true;
}

void TestCloudNotifyCli::serverOptionsReachTheServer()
{
    // No settings at all: the options alone lead to the server. They are held
    // in memory only: the user's settings files never get them (a plain TCP
    // run leaves them as they were).
    QFETCH(bool, staticList);
    QFETCH(bool, udp);
    if (udp && !udpAvailable()) {
        QSKIP("the library has no UDP channel");
    }
    KRefServer server;
    QVERIFY(server.start());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString configDir = dir.path() + QStringLiteral("/config");
    const QString cloudFile = configDir + QStringLiteral("/Marlowen/LUMCloudSettings.ini");
    {
        // The block ends the life of the QSettings object, whose destructor writes the value to
        // disk. The program thus finds a settings file that already belongs to the user.
        QSettings user(cloudFile, QSettings::IniFormat);
        user.setValue(QStringLiteral("vevavivodova/userOwnValue"), 7);
    }
    // --plain is needed because channel security is on by default and no settings say otherwise,
    // while this server speaks the plain format.
    QStringList arguments{QStringLiteral("send"), QStringLiteral("--type"),
                          QStringLiteral("300"),  QStringLiteral("--data"),
                          QStringLiteral("ping"), QStringLiteral("--timeout"),
                          QStringLiteral("20"),   QStringLiteral("--plain")};
    if (staticList) {
        arguments << QStringLiteral("--server")
                  << QStringLiteral("127.0.0.1:%1").arg(server.pushPort());
    } else {
        arguments << QStringLiteral("--login-url") << server.httpBaseUrl().toString();
    }
    if (udp) {
        arguments << QStringLiteral("--udp");
    }
    // The environment points at the same config directory as configDir above, so anything the
    // program saved would land in the file checked below.
    const Run run = runCli(arguments, 30000, emptyEnvironment(dir));
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.out + run.err));
    QCOMPARE(linesOf(run.out, QStringLiteral("response")).size(), 1);
    // No login request at all with a fixed address, and exactly one with a login URL. A second one
    // would mean that the program logged in again.
    QCOMPARE(server.login()->requestCount(), staticList ? 0 : 1);
    if (udp) {
        // Shows that the data really went over UDP; the response line alone would look the same
        // over TCP.
        QCOMPARE(server.udp()->businessData().size(), 1);
    }
    QSettings user(cloudFile, QSettings::IniFormat);
    // The list has to hold just the key written before the run, so a single value added by the
    // program would fail the test.
    QCOMPARE(user.allKeys(), QStringList{QStringLiteral("vevavivodova/userOwnValue")});
    QVERIFY(!QFile::exists(configDir + QStringLiteral("/Marlowen/Common.ini")));
}

void TestCloudNotifyCli::interruptedListenExitsBySignal_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGTERM") << int(SIGTERM);
}

void TestCloudNotifyCli::interruptedListenExitsBySignal()
{
    QFETCH(int, signalNumber);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // --keep-trying keeps the program alive after the refused connection; without it the run would
    // end with 6 before the signal came. The callback waits for the first error line, so that the
    // program is past its start and has set itself up. If that wait fails, only the callback
    // returns, and runCli still waits out its own 30 s.
    const Run run = runCli(
        {QStringLiteral("listen"), QStringLiteral("--type"), QStringLiteral("100"),
         QStringLiteral("--keep-trying"), QStringLiteral("--server"),
         QStringLiteral("127.0.0.1:%1").arg(closedPort())},
        30000, emptyEnvironment(dir), [signalNumber](QProcess& process) {
            // Once the failure is told, as a user would stop it.
            QTRY_VERIFY_WITH_TIMEOUT(process.peek(1 << 16).contains("\"event\":\"error\""), 20000);
            ::kill(pid_t(process.processId()), signalNumber);
        });
    QVERIFY2(run.finished, qPrintable(run.out + run.err));
    // 130 for SIGINT (128 + 2) and 143 for SIGTERM (128 + 15). As runCli gives -1 for a process
    // that a signal ended, the program has to catch the signal and exit with this code itself.
    QCOMPARE(run.exitCode, 128 + signalNumber);
    QVERIFY2(run.err.contains(
                 QStringLiteral("cloudnotify-cli: interrupted by signal %1").arg(signalNumber)),
             qPrintable(run.err));
}

void TestCloudNotifyCli::refserverProgramQuietAndUdpScript()
{
    // --help lists the exit codes and is no error; an unknown option is one.
    QProcess help;
    // A plain blocking wait is enough for these two short runs, as nothing in the test process has
    // to serve them.
    help.start(QStringLiteral(CLOUDNOTIFY_REFSERVER), {QStringLiteral("--help")});
    QVERIFY(help.waitForFinished(10000));
    QCOMPARE(help.exitCode(), 0);
    QVERIFY(help.readAllStandardOutput().contains("2    usage error"));
    QProcess unknown;
    unknown.start(QStringLiteral(CLOUDNOTIFY_REFSERVER), {QStringLiteral("--frobnicate")});
    QVERIFY(unknown.waitForFinished(10000));
    QCOMPARE(unknown.exitCode(), 2);

    // The skip stands after the checks of --help and the unknown option, so those run in a build
    // without the UDP channel too.
    if (!udpAvailable()) {
        QSKIP("the library has no UDP channel");
    }
    // The scripted pushes follow a UDP authentication too, and --quiet
    // leaves no line per client event.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString configDir = dir.path() + QStringLiteral("/config");
    QProcess server;
    QByteArray serverOut;
    connect(&server, &QProcess::readyReadStandardOutput, this,
            [&] { serverOut += server.readAllStandardOutput(); });
    // The same script as in refserverProgramServesTheCli, but with client settings for UDP, no
    // lines about clients and no console for commands.
    server.start(QStringLiteral(CLOUDNOTIFY_REFSERVER),
                 {QStringLiteral("--client-settings-dir"), configDir, QStringLiteral("--script"),
                  QStringLiteral("100:16"), QStringLiteral("--udp-client"),
                  QStringLiteral("--quiet"), QStringLiteral("--no-console")});
    QVERIFY(server.waitForStarted(10000));
    // Waits for the line about the settings, since the client below depends on them and the
    // command prompt is not to be expected with --no-console.
    QTRY_VERIFY_WITH_TIMEOUT(serverOut.contains("client settings written below"), 20000);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), configDir);
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dir.path() + QStringLiteral("/data"));
    const Run run =
        runCli({QStringLiteral("listen"), QStringLiteral("--type"), QStringLiteral("100"),
                QStringLiteral("--udp"), QStringLiteral("-q"), QStringLiteral("--count"),
                QStringLiteral("1"), QStringLiteral("--timeout"), QStringLiteral("20")},
               30000, environment);
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.out + run.err));
    // -q: the push, and nothing else.
    const QList<QJsonObject> lines = jsonLines(run.out);
    // Exactly one line, so -q has to leave out the status lines that listen prints otherwise.
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines.at(0).value(QStringLiteral("event")).toString(), QStringLiteral("message"));
    QCOMPARE(lines.at(0).value(QStringLiteral("data")).toString(),
             QStringLiteral("abcdefghijklmnop"));
    // With the console off there is no quit command to give, so the program is asked to end from
    // outside. It has to do so in order and return 0.
    server.terminate();
    QVERIFY(server.waitForFinished(10000));
    QCOMPARE(server.exitCode(), 0);
    // Collects the rest before the check below, which looks for the absence of text and would pass
    // too easily on incomplete output.
    serverOut += server.readAllStandardOutput();
    QVERIFY2(!serverOut.contains("client 1") && !serverOut.contains("ack of message") &&
                 !serverOut.contains("login request"),
             serverOut.constData());
}

void TestCloudNotifyCli::verboseShowsTheLibraryLog_data()
{
    QTest::addColumn<bool>("verbose");
    QTest::newRow("quiet") << false;
    QTest::newRow("--verbose") << true;
}

void TestCloudNotifyCli::verboseShowsTheLibraryLog()
{
    QFETCH(bool, verbose);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A closed port gives a run that is short, ends the same way in both rows and still makes the
    // library do enough to write log lines.
    QStringList arguments{QStringLiteral("listen"),
                          QStringLiteral("--type"),
                          QStringLiteral("100"),
                          QStringLiteral("--timeout"),
                          QStringLiteral("1"),
                          QStringLiteral("--server"),
                          QStringLiteral("127.0.0.1:%1").arg(closedPort())};
    if (verbose) {
        arguments << QStringLiteral("--verbose");
    }
    const Run run = runCli(arguments, 30000, emptyEnvironment(dir));
    QVERIFY2(run.finished && run.exitCode == 6, qPrintable(run.out + run.err));
    // Debug lines of the library only with --verbose, nothing without.
    QCOMPARE(run.err.contains(QLatin1String("VevavIvodOVA")), verbose);
    // Comparing with the flag checks both directions: the text has to be there with --verbose and
    // must be missing without it.
    QCOMPARE(run.err.contains(QLatin1String("entrance")), verbose);
    // The JSON lines tell the same either way.
    QSet<QString> sources;
    const QList<QJsonObject> errors = linesOf(run.out, QStringLiteral("error"));
    for (const QJsonObject& error : errors) {
        // A set, because a failure repeated within the run adds a closing line with the same
        // source; only the kinds of failure matter here.
        sources.insert(error.value(QStringLiteral("source")).toString());
    }
    QCOMPARE(sources, (QSet<QString>{QStringLiteral("connect")}));
}

// The class with Q_OBJECT is defined in this source file and not in a header, so the moc output
// has to be included after it. Without that line the meta-object of the class would be missing at
// link time.
CLOUDNOTIFY_TEST_MAIN(TestCloudNotifyCli)
#include "tst_cloudnotifycli.moc"
