// SPDX-License-Identifier: Apache-2.0
#include "checked.h"
#include "descriptorexhaustion.h"
#include "fakeudpserver.h"
#include "formatrows.h"
#include "kudpconnectiontestaccess.h"
#include "kudpuponlinedetecthandlertestaccess.h"
#include "logcapture.h"
#include "testmain.h"
#include "testsettings.h"

#include "channel/encrypterrorinfo.h"
#include "common/config.h"
#include "common/identity.h"
#include "crypto/kcloudchannelencrypt.h"
#include "discovery/connectionhost.h"
#include "discovery/hostitem.h"
#include "discovery/kudpconnectionhosthandler.h"
#include "protocol/kudplinkpacket.h"
#include "protocol/messagetypes.h"
#include "udp/kudpconnection.h"
#include "udp/kudprestartpolicy.h"
#include "udp/kudpuponlinedetecthandler.h"

#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTimer>
#include <QUdpSocket>

#include <limits>
#include <memory>

#include <sys/socket.h>

using cloud_notify::ConnectionHost;
using cloud_notify::HostItem;
using cloud_notify::KUdpConnection;
using cloud_notify::KUdpConnectionHostHandler;
using cloud_notify::KUdpConnectionTestAccess;
using cloud_notify::KUdpMessage;
using cloud_notify::KUdpUpOnlineDetectHandlerTestAccess;
using cloud_notify::protocol::FrameFormat;
using cloud_notify::protocol::LinkError;
using cloud_notify::protocol::SendError;
using cloud_notify::refserver::UdpSessionParams;
using cloud_notify::test::addFormatNameRows;
using cloud_notify::test::debugLogLevel;
using cloud_notify::test::FakeUdpServer;
using cloud_notify::test::formatOf;
using cloud_notify::test::LogCapture;
using cloud_notify::test::newFormatRow;
using cloud_notify::test::ReceivedLink;
using Access = cloud_notify::KUdpConnectionTestAccess;
namespace protocol = cloud_notify::protocol;

namespace {

// Held as qint64 so it fits the millisecond columns of the interval rows, where it is the expected
// interval once a wait in milliseconds no longer fits in an int. Rows that need it as a restart
// count narrow it with int().
constexpr qint64 kIntMax = std::numeric_limits<int>::max();
// Passed as the user session id by each connectTo, and compared in its UTF-8 form with the sid of
// the recorded link packets in sidRule.
const QString kUserSid = QStringLiteral("user-session-id");

// A connection with spies on its signals.
struct Client
{
    // The spies connect here, before a test can add a receiver of its own. Direct receivers run in
    // connection order, so by the time a test's lambda on dataRecieved runs, the data spy already
    // holds that message. flood relies on this when it tests for a size of 1.
    explicit Client(FrameFormat format)
        : connection(std::make_unique<KUdpConnection>(format)),
          results(connection.get(),
                  SIGNAL(sigConnectResult(KUdpConnection::ConnectionState, bool, int))),
          begins(connection.get(), SIGNAL(sigBeginConnect())),
          errors(connection.get(), SIGNAL(sigError(KUdpConnection::ErrorType, quint64, quint32))),
          data(connection.get(), SIGNAL(dataRecieved(KUdpMessage)))
    {
        // This signal passes a non-const reference, so a lambda copies each report into the list
        // and no spy is used for it. The lambda holds this, so the Client has to stay where it was
        // built for as long as the connection can emit.
        QObject::connect(connection.get(), &KUdpConnection::sigDataReport,
                         [this](EncryptErrorInfo& info) { reports.append(info); });
    }
    // Points the connection at these ports on 127.0.0.1 and starts it.
    void connectTo(const QList<quint16>& ports)
    {
        // The order of the ports is the order in which hosts are tried: failedStartRestarts
        // expects the second one after the first has stayed silent. An empty list is allowed and
        // ends the start in NoValidHost. The start is synchronous, so callers check the state and
        // the begins spy straight afterwards.
        connection->setConnectionInfo(QStringLiteral("user"), kUserSid,
                                      FakeUdpServer::hosts(ports));
        connection->connectToServer();
    }

    // Both operators need a live connection. Once segmentedRun has released the pointer inside a
    // receiver they must no longer be used, which is why that test then looks only at its own
    // lists.
    KUdpConnection& operator*() { return *connection; }
    KUdpConnection* operator->() { return connection.get(); }

    // Declared first, because members are built in declaration order and the spies take its
    // pointer in their initializers. It is likewise destroyed last, after the spies.
    std::unique_ptr<KUdpConnection> connection;
    QSignalSpy results;
    QSignalSpy begins;
    QSignalSpy errors;
    QSignalSpy data;
    QList<EncryptErrorInfo> reports;
};

// Waits until the server has read `count` link packets of this type.
bool waitForLinks(FakeUdpServer& server, qint64 type, int count)
{
    // Counts the links recorded since the last clearLinks, while qWaitFor keeps the event loop
    // running. More than the wanted number also passes, so a test that needs an exact count
    // compares the size itself afterwards.
    return QTest::qWaitFor([&] { return server.linksOfType(type).size() >= count; }, 5000);
}

// Expects a recorded sigConnectResult, whose first argument is the state. Used where the other two
// arguments don't matter.
KUdpConnection::ConnectionState stateOf(const QList<QVariant>& result)
{
    return result.at(0).value<KUdpConnection::ConnectionState>();
}

// The arguments of sigConnectResult for an established and a lost session.
QList<QVariant> connectedResult()
{
    // The last value is -1 for success. The failures compared in these tests carry 1 for a lost
    // session, 2 for a start without a valid host and 4 for a start that ended in Closed.
    return {QVariant::fromValue(KUdpConnection::SessionConnected), true, -1};
}
QList<QVariant> lostResult()
{
    return {QVariant::fromValue(KUdpConnection::SessionLost), false, 1};
}

// `count` business datagrams of type 100 with this body for the server's
// `session`, message ids from `firstId` on.
QList<QByteArray> businessRun(FakeUdpServer& server, FrameFormat format, int session,
                              quint64 firstId, int count, const QByteArray& body)
{
    // Each message is serialized on its own, because a segmented run is made of complete datagrams
    // that differ only in their message id here. With firstId 2000 and count 10 the ids are 2000
    // to 2009. The session argument is the server's own handle, which is turned into the session
    // id carried by the message.
    QList<QByteArray> run;
    for (int i = 0; i < count; ++i) {
        KUdpMessage message(format, 100, firstId + quint64(i), server.server().sessionId(session));
        message.setBody(body);
        run.append(message.serialize());
    }
    return run;
}

// Writes a marker datagram from the client's own socket and waits until the
// server has read it: whatever the client wrote before it has been read by
// then, so an absence asserted afterwards is one.
bool markerRead(Client& client, FakeUdpServer& server)
{
    // The marker goes straight to the socket, past the connection's own sending, so it leaves no
    // pending packet and works without a session. Without a socket there is nothing to order
    // against, and the result is false.
    QUdpSocket* socket = Access::socket(*client);
    if (!socket) {
        return false;
    }
    // The counter is static, so no two markers in one run of the program share an id. It starts
    // far above the small ids the tests use, which keeps a marker from being taken for one of
    // their packets.
    static quint64 markerId = Q_UINT64_C(0x7000000000000000);
    const quint64 id = ++markerId;
    KUdpMessage marker(client->frameFormat(), 100, id, 0);
    marker.setBody("marker");
    // Connected before the write, since a spy records only what is emitted after it was created.
    QSignalSpy seen(&server.server(), &cloud_notify::refserver::KUdpPushServer::datagramReceived);
    const QByteArray bytes = marker.serialize();
    // A failed write returns -1 and a short one fewer bytes. Either makes the helper fail at once,
    // not after the five-second wait.
    if (socket->writeDatagram(bytes, QHostAddress::LocalHost, server.port()) != bytes.size()) {
        return false;
    }
    return QTest::qWaitFor(
        [&] {
            // Scans the whole spy on each poll, because packets the client wrote earlier may be
            // read first and the marker need not be the first or the last entry.
            for (const QList<QVariant>& args : seen) {
                if (args.at(1).value<KUdpMessage>().msgId() == id) {
                    return true;
                }
            }
            return false;
        },
        5000);
}

} // namespace

// Drives a real KUdpConnection over loopback against a FakeUdpServer, with a fresh pair in each
// test. A server made with only a format stays passive: it records link packets and answers when
// the test calls answerInit or answerUpDetect, while one made with false as second argument
// answers by itself. Long timers are not waited for. Tests read the armed interval, then call the
// timeout handler through Access. Absences are asserted only after a later packet has been read or
// a short wait has passed.
class TestKUdpConnection : public QObject
{
    Q_OBJECT

private:
    // Connects `client` to `server` and waits for its first init request.
    void requestSession(Client& client, FakeUdpServer& server)
    {
        // Leaves the client in SessionConnecting with its request recorded but unanswered. A
        // failing QVERIFY returns from this helper only, which is why the callers wrap the call in
        // CHECKED.
        client.connectTo({server.port()});
        QVERIFY(waitForLinks(server, protocol::LinkInitSessionReq, 1));
    }

    // Connects `client` to `server` (passive) and answers its init request
    // with `params`; the online detection is answered, the connection is up.
    void startSession(Client& client, FakeUdpServer& server, const UdpSessionParams& params = {})
    {
        // The steps follow the handshake: the init request must be recorded before it can be
        // answered, and the same holds for the detection. The answer to the detection carries
        // parameters too, so both answers get the same ones.
        CHECKED(requestSession(client, server));
        QVERIFY(server.answerInit(params));
        // The state changes as soon as the init answer is taken, but sigConnectResult comes only
        // when the online detection has ended. That is why the state and the results are waited
        // for separately.
        QTRY_COMPARE(client->connectionState(), KUdpConnection::SessionConnected);
        QVERIFY(waitForLinks(server, protocol::LinkUpDetect, 1));
        QVERIFY(server.answerUpDetect(params));
        QTRY_COMPARE(client.results.size(), 1);
        QCOMPARE(client.results.last(), connectedResult());
    }

private slots:
    // Runs once before the tests. The meta types have to be registered before the first Client is
    // made, since its spies store connection states, error types and messages in QVariants. The
    // cipher is a process-wide singleton, so the tests that switch encryption on share this key
    // and IV.
    void initTestCase()
    {
        KUdpConnection::registerMetaTypes();
        // A cipher for the encrypted rows: AES-CBC with a 16-byte key and IV.
        QCOMPARE(cloud_notify::KEncrypt::KCloudChannelEncrypt::instance().init(
                     1, QByteArray(16, 'k'), QByteArray(16, 'v')),
                 cloud_notify::KEncrypt::CipherError::None);
    }

    // --- session start ---------------------------------------------------------------

    void sessionStart_data()
    {
        addFormatNameRows("detection", {"answered", "timedOut", "lateAnswer"});
    }
    // Follows one start step by step: request, init answer, online detection, report. In all three
    // variants the session ends up reported exactly once as connected, because an unanswered
    // detection doesn't make the start fail.
    void sessionStart()
    {
        QFETCH(bool, secure);
        QFETCH(QString, detection);
        FakeUdpServer server(formatOf(secure));
        QVERIFY(server.listen());
        Client client(formatOf(secure));
        client.connectTo({server.port()});
        // Checked without running the event loop, so both the state change and sigBeginConnect
        // must have happened inside connectToServer itself.
        QCOMPARE(client->connectionState(), KUdpConnection::SessionConnecting);
        QCOMPARE(client.begins.size(), 1);
        QVERIFY(waitForLinks(server, protocol::LinkInitSessionReq, 1));
        const ReceivedLink init = server.linksOfType(protocol::LinkInitSessionReq).first();
        QCOMPARE(init.deviceID, cloud_notify::localDeviceId().toUtf8());
        // The request carries session id 0, since the id is given by the server in its answer.
        // After that answer the client's id must equal the server's, and the detection must
        // already carry it.
        QCOMPARE(init.sessionId, quint64(0));
        QCOMPARE(Access::initSessionTimer(*client)->interval(), 150000);

        QVERIFY(server.answerInit());
        QTRY_COMPARE(client->connectionState(), KUdpConnection::SessionConnected);
        QCOMPARE(client->sessionId(), server.server().sessionId(server.server().latestSession()));
        // The init timer has to stop with the answer. If it ran on, its timeout would act on a
        // session that is already up.
        QVERIFY(!Access::initSessionTimer(*client)->isActive());
        QCOMPARE(Access::keepAliveTimer(*client)->interval(), 60000);
        // Connected only once the online detection has ended.
        QVERIFY(waitForLinks(server, protocol::LinkUpDetect, 1));
        QCOMPARE(server.linksOfType(protocol::LinkUpDetect).first().sessionId, client->sessionId());
        // The server's answer alone is not reported yet, although the state is already
        // SessionConnected.
        QCOMPARE(client.results.size(), 0);
        auto* handler = Access::onlineDetect(*client);
        QTimer* detectTimer = KUdpUpOnlineDetectHandlerTestAccess::timer(*handler);
        QVERIFY(detectTimer->isActive());
        QCOMPARE(detectTimer->interval(), 1000);

        if (detection == QLatin1String("answered")) {
            QVERIFY(server.answerUpDetect());
            QTRY_COMPARE(client.results.size(), 1);
            QVERIFY(!detectTimer->isActive());
        } else {
            // Calls the timeout handler directly in place of waiting the second. The report is
            // emitted inside that call, so a plain QCOMPARE is enough.
            KUdpUpOnlineDetectHandlerTestAccess::onTimeOut(*handler);
            QCOMPARE(client.results.size(), 1);
            if (detection == QLatin1String("lateAnswer")) {
                // Taken by the handler without a second report.
                QVERIFY(server.answerUpDetect());
                // The answer has been sent but not read, as the client reads only when the event
                // loop runs. The spy is therefore still early enough to catch a second end of the
                // detection during the 50 ms that follow.
                QSignalSpy finished(handler, SIGNAL(finished()));
                QTest::qWait(50);
                QCOMPARE(finished.size(), 0);
            }
        }
        QCOMPARE(client.results.size(), 1);
        QCOMPARE(client.results.first(), connectedResult());
    }

    // A detection started outside a session sends nothing and ends by its
    // timer, without a report of a session.
    void onlineDetectOutsideSession()
    {
        // The passive server leaves the init request unanswered, so the handler is started by hand
        // while the connection is still in SessionConnecting.
        FakeUdpServer server(FrameFormat::Plain);
        QVERIFY(server.listen());
        Client client(FrameFormat::Plain);
        CHECKED(requestSession(client, server));
        auto* handler = Access::onlineDetect(*client);
        QSignalSpy finished(handler, SIGNAL(finished()));
        handler->startDetect();
        QTimer* timer = KUdpUpOnlineDetectHandlerTestAccess::timer(*handler);
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 1000);
        // The message id stays 0 because no detection packet was written. The timer is armed all
        // the same, so the detection still comes to an end.
        QCOMPARE(handler->detectMsgId(), quint64(0));
        KUdpUpOnlineDetectHandlerTestAccess::onTimeOut(*handler);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(client.results.size(), 0);
        // The marker is read after anything the detection could have written, which makes the
        // count of zero below reliable.
        QVERIFY(markerRead(client, server));
        QCOMPARE(server.linksOfType(protocol::LinkUpDetect).size(), 0);
    }

    // A repeated answer to the online detection is taken once: the session is
    // reported up once and stays up.
    void onlineDetectAnswerCountsOnce_data() { cloud_notify::test::addFormatRows(); }
    // startSession has already had one answer taken. The two repeats come from the same server
    // socket as the business datagram after them, so when that datagram arrives both have been
    // through the client.
    void onlineDetectAnswerCountsOnce()
    {
        QFETCH(bool, secure);
        FakeUdpServer server(formatOf(secure));
        QVERIFY(server.listen());
        Client client(formatOf(secure));
        CHECKED(startSession(client, server));
        // The same answer twice more, then a business datagram as a marker.
        QVERIFY(server.answerUpDetect());
        QVERIFY(server.answerUpDetect());
        const int session = server.server().latestSession();
        QVERIFY(server.server().sendBusinessTo(session, 100, 78, "marker"));
        QTRY_COMPARE(client.data.size(), 1);
        QCOMPARE(client.results.size(), 1);
        QCOMPARE(client->connectionState(), KUdpConnection::SessionConnected);
    }

    // Neither a socket that cannot be bound nor a host list without a valid
    // host leaves the connection idle: the restart timer runs as after a
    // lost session, and its next start succeeds once the cause is gone.
    void restartTimerAfterStartFailure_data()
    {
        QTest::addColumn<QString>("cause");
        QTest::newRow("noValidHost") << QStringLiteral("noValidHost");
        QTest::newRow("bindFailed") << QStringLiteral("bindFailed");
    }
    // Both failures are reported from within connectToServer and must arm the restart timer with a
    // wait of 60 s and a count of 1. The two causes differ in what the next start meets: the host
    // list is still empty, while descriptors are available again.
    void restartTimerAfterStartFailure()
    {
        QFETCH(QString, cause);
        FakeUdpServer server(FrameFormat::Plain);
        QVERIFY(server.listen());
        Client client(FrameFormat::Plain);
        if (cause == QLatin1String("noValidHost")) {
            client.connectTo({});
            QCOMPARE(client->connectionState(), KUdpConnection::NoValidHost);
            QCOMPARE(client.results.size(), 1);
            QCOMPARE(client.results.first(),
                     (QList<QVariant>{QVariant::fromValue(KUdpConnection::NoValidHost), false, 2}));
        } else {
            // No descriptor left for the socket.
            cloud_notify::test::DescriptorExhaustion exhausted;
            // The exhaustion lasts only for this block, so the forced timeout further down can
            // open a socket. The server was set up before it and already has its own socket.
            QVERIFY(exhausted.active());
            client.connectTo({server.port()});
            QCOMPARE(client->connectionState(), KUdpConnection::Closed);
            QCOMPARE(client.results.size(), 1);
            QCOMPARE(client.results.first(),
                     (QList<QVariant>{QVariant::fromValue(KUdpConnection::Closed), false, 4}));
        }
        QTimer* restart = Access::sessionFailTimer(*client);
        QVERIFY(restart->isActive());
        QCOMPARE(restart->interval(), 60000);
        QCOMPARE(client->restartCount(), 1);
        if (cause == QLatin1String("noValidHost")) {
            // Still no host: the timer runs again, with the next wait.
            Access::onSessionFailTimeout(*client);
            QCOMPARE(client->connectionState(), KUdpConnection::NoValidHost);
            QVERIFY(restart->isActive());
            QCOMPARE(client->restartCount(), 2);
            return;
        }
        // The cause is gone by now, so the same handler that the timer would call opens a socket
        // and sends a request to the server.
        Access::onSessionFailTimeout(*client);
        QCOMPARE(client->connectionState(), KUdpConnection::SessionConnecting);
        QCOMPARE(client.begins.size(), 1);
        QVERIFY(waitForLinks(server, protocol::LinkInitSessionReq, 1));
    }

    // A packet a receiver of the session clear's errors sends again is
    // refused as unconnected and leaves no pending record behind.
    void resendDuringSessionClear_data() { cloud_notify::test::addFormatRows(); }
    // The errors for pending packets are emitted while the session is being cleared. A receiver
    // that sends again at that moment must not slip a new record into the store that is being
    // emptied.
    void resendDuringSessionClear()
    {
        QFETCH(bool, secure);
        FakeUdpServer server(formatOf(secure));
        QVERIFY(server.listen());
        Client client(formatOf(secure));
        CHECKED(startSession(client, server));
        QCOMPARE(client->sendBizData(100, 10, "x", true), SendError::None);
        SendError resent = SendError::None;
        // The test on id 10 also stops a recursion. The resent packet 11 is refused with an
        // Unconnected error of its own, which comes back into this lambda and must not send once
        // more.
        QObject::connect(client.connection.get(), &KUdpConnection::sigError,
                         [&](KUdpConnection::ErrorType type, quint64 msgId, quint32) {
                             if (type == LinkError::Unconnected && msgId == 10) {
                                 resent = client->sendBizData(100, 11, "again", true);
                             }
                         });
        QVERIFY(server.server().downCloseSession(server.server().latestSession()) != 0);
        QTRY_COMPARE(client->connectionState(), KUdpConnection::SessionLost);
        QCOMPARE(resent, SendError::Unconnected);
        // Neither the cleared packet 10 nor the refused packet 11 may remain. For an id without a
        // record bizPkgTimer gives null.
        QCOMPARE(client->pendingBizPkgCount(), 0);
        QVERIFY(!Access::bizPkgTimer(*client, 11));
    }

    // A forced start after close binds a new socket and starts on it.
    void startNowAfterClose()
    {
        // This server answers by itself, so both sessions come up without further calls from the
        // test.
        FakeUdpServer server(FrameFormat::Plain, false);
        QVERIFY(server.listen());
        Client client(FrameFormat::Plain);
        client.connectTo({server.port()});
        QTRY_COMPARE(client.results.size(), 1);
        client->close();
        QCOMPARE(client->connectionState(), KUdpConnection::Closed);
        // A local port of 0 shows that close has given up the socket. The start below must
        // therefore bind again, which it does before returning, as the next port check runs
        // without the event loop.
        QCOMPARE(client->localPort(), quint16(0));
        client->startSessionRightNow();
        QVERIFY(client->localPort() != 0);
        // Goes from one result straight to two: the close in between adds no entry to the spy.
        QTRY_COMPARE(client.results.size(), 2);
        QCOMPARE(stateOf(client.results.last()), KUdpConnection::SessionConnected);
        QCOMPARE(server.linksOfType(protocol::LinkInitSessionReq).size(), 2);
    }

    void initResponseIgnored_data()
    {
        QTest::addColumn<bool>("secure");
        QTest::addColumn<bool>("connectedFirst");
        for (const bool secure : {false, true}) {
            newFormatRow(secure, "sessionIdZero") << false;
            newFormatRow(secure, "inSession") << true;
        }
    }
    // An init response must not be taken when it carries session id 0, nor when a session is
    // already up. In both cases the session id, the state and the intervals stay as they were.
    void initResponseIgnored()
    {
        QFETCH(bool, secure);
        QFETCH(bool, connectedFirst);
        FakeUdpServer server(formatOf(secure));
        QVERIFY(server.listen());
        Client client(formatOf(secure));
        LogCapture log;
        if (connectedFirst) {
            CHECKED(startSession(client, server));
        } else {
            CHECKED(requestSession(client, server));
        }
        ReceivedLink init = server.linksOfType(protocol::LinkInitSessionReq).last();
        // The recorded request supplies the message id to answer, while the session is set to the
        // server's latest one so that the raw packet goes to this client.
        init.session = server.server().latestSession();
        const quint64 sessionBefore = client->sessionId();
        // In a session the response repeats the client's own valid id, so only its timing is
        // wrong. Before a session it carries 0, so only the id is wrong.
        const quint64 otherId = connectedFirst ? sessionBefore : 0;
        // The 30 is a heartbeat interval in seconds. If the response were taken, the client's
        // interval would become 30000 ms, so the 60000 ms checked below proves that its parameters
        // were dropped as well.
        QVERIFY(server.server().sendLinkRaw(init.session, otherId, init.msgId,
                                            protocol::LinkInitSessionRsp, UdpSessionParams{30}));
        // Each reason writes its own log line. Waiting for that line shows that the response was
        // read and refused, so the unchanged values below are not those of a packet still under
        // way.
        const QString expected = connectedFirst ? QStringLiteral("key=invalidUpSessionRsp")
                                                : QStringLiteral("key=UpSessionRspInvalid");
        QTRY_VERIFY(log.contains(expected));
        QCOMPARE(client->sessionId(), sessionBefore);
        QCOMPARE(client->clientHeartbeatInterval(), 60000);
        if (connectedFirst) {
            QCOMPARE(client->connectionState(), KUdpConnection::SessionConnected);
        } else {
            QCOMPARE(client->connectionState(), KUdpConnection::SessionConnecting);
            // The start goes on after the refused response: the client still waits for a valid
            // one.
            QVERIFY(Access::initSessionTimer(*client)->isActive());
        }
    }

    // Three unanswered init requests, then the restart timer starts the next
    // session on the next host.
    void failedStartRestarts_data() { cloud_notify::test::addFormatRows(); }
    // The first host stays silent and the second answers by itself. That tells the retries within
    // one start, which stay on the same host, from the restart, which moves on to the next.
    void failedStartRestarts()
    {
        QFETCH(bool, secure);
        FakeUdpServer silent(formatOf(secure));
        FakeUdpServer answering(formatOf(secure), false);
        QVERIFY(silent.listen());
        QVERIFY(answering.listen());
        Client client(formatOf(secure));
        client.connectTo({silent.port(), answering.port()});
        // Each timeout sends the next request until three are out. The first two passes are
        // followed by requests 2 and 3; the timeout of the third pass sends nothing and arms the
        // restart timer.
        for (int i = 1; i <= 3; ++i) {
            QVERIFY(waitForLinks(silent, protocol::LinkInitSessionReq, i));
            QTimer* initTimer = Access::initSessionTimer(*client);
            QVERIFY(initTimer->isActive());
            QCOMPARE(initTimer->interval(), 150000);
            QVERIFY(!Access::sessionFailTimer(*client)->isActive());
            Access::onInitSessionTimeout(*client);
        }
        // Running out of requests is no connection result: the state stays SessionConnecting and
        // nothing is reported, only the restart is pending.
        QCOMPARE(client->connectionState(), KUdpConnection::SessionConnecting);
        QVERIFY(!Access::initSessionTimer(*client)->isActive());
        QTimer* restartTimer = Access::sessionFailTimer(*client);
        QVERIFY(restartTimer->isActive());
        QCOMPARE(restartTimer->interval(), 60000);
        QCOMPARE(client->restartCount(), 1);
        QCOMPARE(client.results.size(), 0);

        Access::onSessionFailTimeout(*client);
        QCOMPARE(client.begins.size(), 2);
        QCOMPARE(client->currentHostPort(), answering.port());
        QVERIFY(waitForLinks(answering, protocol::LinkInitSessionReq, 1));
        QTRY_COMPARE(client.results.size(), 1);
        QCOMPARE(client.results.first(), connectedResult());
        // Still three requests, so the restart went to the second host alone.
        QCOMPARE(silent.linksOfType(protocol::LinkInitSessionReq).size(), 3);
    }

    // The restart wait and the keep-alive interval for the parameters of an
    // init response, read from the armed timers after a down close session.
    void restartAndKeepAliveIntervals_data()
    {
        // Strategy, factor, heartbeat, distance and tries are what the server sends, with factor
        // and heartbeat in seconds. countBefore is the restart count set before the session is
        // closed. The last three columns are what must come out, with the intervals in
        // milliseconds.
        QTest::addColumn<qint64>("strategy");
        QTest::addColumn<qint64>("factor");
        QTest::addColumn<qint64>("heartbeat");
        QTest::addColumn<qint64>("distance");
        QTest::addColumn<qint64>("tries");
        QTest::addColumn<int>("countBefore");
        QTest::addColumn<qint64>("keepAliveMs");
        QTest::addColumn<qint64>("waitMs");
        QTest::addColumn<int>("countAfter");
        const qint64 huge = qint64(1) << 62;
        const qint64 max = 600000; // "udpReconnectMaxInterval" default
        // strategy 1: 60, 120, 240, 480 s, then over the maximum: from 60 s again
        QTest::newRow("exponential/1")
            << 1LL << 60LL << 60LL << 5LL << 3LL << 0 << 60000LL << 60000LL << 1;
        // One restart came before, so the factor is doubled once: 60 s * 2 = 120 s, and the count
        // goes from 1 to 2.
        QTest::newRow("exponential/2")
            << 1LL << 60LL << 60LL << 5LL << 3LL << 1 << 60000LL << 120000LL << 2;
        QTest::newRow("exponential/4")
            << 1LL << 60LL << 60LL << 5LL << 3LL << 3 << 60000LL << 480000LL << 4;
        // The fifth wait would be 60 s * 16 = 960 s. That is over the 600 s maximum, so the
        // sequence begins again with 60 s and a count of 1.
        QTest::newRow("exponential/startOver")
            << 1LL << 60LL << 60LL << 5LL << 3LL << 4 << 60000LL << 60000LL << 1;
        // A first wait that already reaches the maximum has nothing smaller to start over with, so
        // it is the maximum itself.
        QTest::newRow("exponential/firstAtMax")
            << 1LL << 600LL << 60LL << 5LL << 3LL << 0 << 60000LL << max << 1;
        QTest::newRow("exponential/factorMinus1")
            << 1LL << -1LL << 60LL << 5LL << 3LL << 0 << 60000LL << 60000LL << 1;
        // The count becomes the largest int with this restart. Doubling that often would overflow
        // long before, so the result must be a fresh start of the sequence.
        QTest::newRow("exponential/hugeCount")
            << 1LL << 60LL << 60LL << 5LL << 3LL << int(kIntMax - 1) << 60000LL << 60000LL << 1;
        // 2^62 seconds don't fit in a qint64 once multiplied by 1000. The result must be the
        // maximum and not a wrapped, possibly negative, wait.
        QTest::newRow("exponential/hugeFactor")
            << 1LL << huge << 60LL << 5LL << 3LL << 0 << 60000LL << max << 1;
        // strategy 2: the factor, not capped
        QTest::newRow("fixed") << 2LL << 45LL << 60LL << 5LL << 3LL << 10 << 60000LL << 45000LL
                               << 11;
        // A factor of 0 would restart without any pause, so 60 s is used in its place.
        QTest::newRow("fixed/zero")
            << 2LL << 0LL << 60LL << 5LL << 3LL << 0 << 60000LL << 60000LL << 1;
        // The fixed strategy ignores the 600 s maximum, so the limit that is left is the int a
        // QTimer takes as its interval.
        QTest::newRow("fixed/hugeFactor")
            << 2LL << huge << 60LL << 5LL << 3LL << 0 << 60000LL << kIntMax << 1;
        // The count is already the largest int and stays there, as one more would overflow it.
        QTest::newRow("fixed/maxCount") << 2LL << 45LL << 60LL << 5LL << 3LL << int(kIntMax)
                                        << 60000LL << 45000LL << int(kIntMax);
        // strategy 3: 60, 60, 120, 180, 300, 480 s, then from 60 s again
        QTest::newRow("fibonacci/1")
            << 3LL << 60LL << 60LL << 5LL << 3LL << 0 << 60000LL << 60000LL << 1;
        QTest::newRow("fibonacci/3")
            << 3LL << 60LL << 60LL << 5LL << 3LL << 2 << 60000LL << 120000LL << 3;
        QTest::newRow("fibonacci/5")
            << 3LL << 60LL << 60LL << 5LL << 3LL << 4 << 60000LL << 300000LL << 5;
        QTest::newRow("fibonacci/6")
            << 3LL << 60LL << 60LL << 5LL << 3LL << 5 << 60000LL << 480000LL << 6;
        // Six restarts came before. The next Fibonacci step is 300 + 480 = 780 s, over the 600 s
        // maximum, so the sequence starts again with 60 s and a count of 1.
        QTest::newRow("fibonacci/startOver")
            << 3LL << 60LL << 60LL << 5LL << 3LL << 6 << 60000LL << 60000LL << 1;
        // A factor of 700 s is over the maximum from the first wait on and is cut to 600 s. As
        // with the exponential strategy, this counts as the first restart.
        QTest::newRow("fibonacci/firstAtMax")
            << 3LL << 700LL << 60LL << 5LL << 3LL << 0 << 60000LL << max << 1;
        QTest::newRow("fibonacci/hugeCount")
            << 3LL << 60LL << 60LL << 5LL << 3LL << int(kIntMax - 1) << 60000LL << 60000LL << 1;
        QTest::newRow("fibonacci/factorZero")
            << 3LL << 0LL << 60LL << 5LL << 3LL << 0 << 60000LL << 60000LL << 1;
        // other strategies
        QTest::newRow("unknown/7")
            << 7LL << 60LL << 60LL << 5LL << 3LL << 0 << 60000LL << 60000LL << 1;
        QTest::newRow("unknown/0")
            << 0LL << 60LL << 60LL << 5LL << 3LL << 0 << 60000LL << 60000LL << 1;
        QTest::newRow("unknown/negative")
            << -1LL << 60LL << 60LL << 5LL << 3LL << 0 << 60000LL << 60000LL << 1;
        // heartbeat intervals and detection values
        QTest::newRow("heartbeat/2^62s")
            << 3LL << 60LL << huge << 5LL << 3LL << 0 << kIntMax << 60000LL << 1;
        // 2147484 s are 2147484000 ms, just above the largest int of 2147483647, so the interval
        // is held at that value. One second less would still fit.
        QTest::newRow("heartbeat/overInt")
            << 3LL << 60LL << 2147484LL << 5LL << 3LL << 0 << kIntMax << 60000LL << 1;
        QTest::newRow("heartbeat/1s")
            << 3LL << 60LL << 1LL << 5LL << 3LL << 0 << 1000LL << 60000LL << 1;
        // A heartbeat of zero or below is not taken: the interval stays at 60 s, where a timer of
        // 0 ms would fire without a pause.
        QTest::newRow("heartbeat/zero")
            << 3LL << 60LL << 0LL << 5LL << 3LL << 0 << 60000LL << 60000LL << 1;
        QTest::newRow("heartbeat/negative")
            << 3LL << 60LL << -5LL << 5LL << 3LL << 0 << 60000LL << 60000LL << 1;
        QTest::newRow("heartbeat/min") << 3LL << 60LL << std::numeric_limits<qint64>::min() << 5LL
                                       << 3LL << 0 << 60000LL << 60000LL << 1;
        // Distance, tries and heartbeat are multiplied and added to find the silence limit. With
        // these values that overflows unless it is bounded, and a wrapped limit would end the
        // session on the first tick.
        QTest::newRow("detection/huge")
            << 3LL << 60LL << huge << huge << std::numeric_limits<qint64>::max() << 0 << kIntMax
            << 60000LL << 1;
        // A distance of zero or below means that a tick sends an online detection in place of a
        // heartbeat, which the packet check in the test allows for.
        QTest::newRow("detection/hugeNegative")
            << 3LL << 60LL << huge << std::numeric_limits<qint64>::min()
            << std::numeric_limits<qint64>::max() << 0 << kIntMax << 60000LL << 1;
        QTest::newRow("factor/min") << 1LL << std::numeric_limits<qint64>::min() << 60LL << 5LL
                                    << 3LL << 0 << 60000LL << 60000LL << 1;
        QTest::newRow("factor/max") << 3LL << std::numeric_limits<qint64>::max() << 60LL << 5LL
                                    << 3LL << 0 << 60000LL << max << 1;
    }
    // One session serves both halves of a row. The keep-alive interval is read after the start and
    // again after a tick, then a close from the server arms the restart timer, whose interval and
    // count are compared.
    void restartAndKeepAliveIntervals()
    {
        QFETCH(qint64, strategy);
        QFETCH(qint64, factor);
        QFETCH(qint64, heartbeat);
        QFETCH(qint64, distance);
        QFETCH(qint64, tries);
        QFETCH(int, countBefore);
        QFETCH(qint64, keepAliveMs);
        QFETCH(qint64, waitMs);
        QFETCH(int, countAfter);
        FakeUdpServer server(FrameFormat::Plain);
        QVERIFY(server.listen());
        Client client(FrameFormat::Plain);
        UdpSessionParams params;
        params.heartbeatInterval = heartbeat;
        params.detectDistance = distance;
        params.detectTryNum = tries;
        params.restartStrategy = strategy;
        params.restartFactor = factor;
        CHECKED(startSession(client, server, params));
        QTimer* keepAlive = Access::keepAliveTimer(*client);
        QVERIFY(keepAlive->isActive());
        QCOMPARE(qint64(keepAlive->interval()), keepAliveMs);
        // A tick with these values: the session goes on, the timer is armed again.
        const int detectsBefore = server.linksOfType(protocol::LinkUpDetect).size();
        // Calling the tick checks the silence limit with the row's values. A limit that overflowed
        // would show here as a lost session.
        Access::onKeepAliveTimeout(*client);
        QCOMPARE(client->connectionState(), KUdpConnection::SessionConnected);
        QVERIFY(keepAlive->isActive());
        QCOMPARE(qint64(keepAlive->interval()), keepAliveMs);
        if (tries >= 0) {
            // With a positive distance one heartbeat is enough. Otherwise the start has already
            // sent a detection, so one more than the number counted before the tick is awaited.
            QVERIFY(waitForLinks(server,
                                 distance > 0 ? protocol::LinkHeartbeat : protocol::LinkUpDetect,
                                 distance > 0 ? 1 : detectsBefore + 1));
        }

        // Set only once the session is up and right before it is closed, so that the wait is
        // worked out from exactly this count.
        Access::setRestartCount(*client, countBefore);
        const int session = server.server().latestSession();
        QVERIFY(server.server().downCloseSession(session) != 0);
        QTRY_COMPARE(client->connectionState(), KUdpConnection::SessionLost);
        QTimer* restart = Access::sessionFailTimer(*client);
        QVERIFY(restart->isActive());
        QCOMPARE(qint64(restart->interval()), waitMs);
        QCOMPARE(client->restartCount(), countAfter);
    }

    // Session after session, the armed restart waits are those of the restart
    // policy for the server's strategy and factor, over the maximum and back.
    void restartWaitsFollowPolicy_data()
    {
        // Factors are in seconds. With the default maximum of 600 s, 8 Fibonacci restarts pass it
        // at the seventh (780 s), and 6 exponential ones from 45 s pass it at the fifth (720 s),
        // so both rows also cover the starts that follow.
        QTest::addColumn<qint64>("strategy");
        QTest::addColumn<qint64>("factor");
        QTest::addColumn<int>("restarts");
        QTest::newRow("Fibonacci, 60 s") << 3LL << 60LL << 8;
        QTest::newRow("exponential, 45 s") << 1LL << 45LL << 6;
        QTest::newRow("fixed, 20 s") << 2LL << 20LL << 3;
        QTest::newRow("unknown strategy") << 7LL << 20LL << 2;
    }
    // The expected waits come from the policy itself, so this test checks that the connection
    // hands it the right factor, count and maximum and arms what it returns. The table test before
    // it holds the absolute numbers.
    void restartWaitsFollowPolicy()
    {
        QFETCH(qint64, strategy);
        QFETCH(qint64, factor);
        QFETCH(int, restarts);
        FakeUdpServer server(FrameFormat::Plain);
        QVERIFY(server.listen());
        Client client(FrameFormat::Plain);
        UdpSessionParams params;
        params.restartStrategy = strategy;
        params.restartFactor = factor;
        CHECKED(startSession(client, server, params));
        // The configured maximum is in seconds and the policy works in milliseconds, so it is
        // converted here, just as the factor is in the call below.
        const qint64 maxMs = qint64(cloud_notify::getDefaultReconnectMaxInterval(
                                 QStringLiteral("udpReconnectMaxInterval"))) *
                             1000;
        // One counter runs through all the passes, because each wait depends on the restarts
        // before it.
        qint32 count = 0;
        for (int i = 0; i < restarts; ++i) {
            QVERIFY(server.server().downCloseSession(server.server().latestSession()) != 0);
            QTRY_COMPARE(client->connectionState(), KUdpConnection::SessionLost);
            // Counted up before the policy is asked, since the count includes the restart that is
            // about to happen: the first wait belongs to count 1.
            ++count;
            const int expected = cloud_notify::KUdpRestartPolicy::sessionRestartWait(
                strategy, factor * 1000, count, maxMs);
            QTimer* restart = Access::sessionFailTimer(*client);
            QVERIFY(restart->isActive());
            QCOMPARE(restart->interval(), expected);
            QCOMPARE(client->restartCount(), count);
            // The wait spent: the next session comes up.
            restart->stop();
            // Taken before the new start, so that the waits below look for packets of this session
            // and are not met by those of earlier ones.
            const int inits = server.linksOfType(protocol::LinkInitSessionReq).size();
            const int detects = server.linksOfType(protocol::LinkUpDetect).size();
            const int results = client.results.size();
            Access::onSessionFailTimeout(*client);
            QVERIFY(waitForLinks(server, protocol::LinkInitSessionReq, inits + 1));
            // The passive server has to be answered by hand for each session, with the same
            // parameters, as the next wait follows from them.
            QVERIFY(server.answerInit(params));
            QVERIFY(waitForLinks(server, protocol::LinkUpDetect, detects + 1));
            QVERIFY(server.answerUpDetect(params));
            QTRY_COMPARE(client.results.size(), results + 1);
            QCOMPARE(client.results.last(), connectedResult());
        }
    }

    // --- keep-alive ----------------------------------------------------------------------

    void keepAlive_data()
    {
        // A tick is one forced keep-alive timeout. The columns heartbeats and upDetects are the
        // packets that all ticks of the row send together, and restarted says whether the session
        // is lost at the end.
        QTest::addColumn<qint64>("distance");
        QTest::addColumn<qint64>("tries");
        QTest::addColumn<qint64>("silence"); // seconds since the last server packet
        QTest::addColumn<int>("ticks");
        QTest::addColumn<int>("heartbeats");
        QTest::addColumn<int>("upDetects");
        QTest::addColumn<bool>("restarted");
        // With 60 s heartbeats, distance 5, tries 3: detections from 300 s of
        // silence, given up from 60 * (5 + 3) + 10 = 490 s.
        QTest::newRow("heartbeats") << 5LL << 3LL << 0LL << 2 << 2 << 0 << false;
        // 300 s of silence are exactly 5 heartbeats of 60 s, so the limit itself already counts as
        // reached. The next row, one second less, still sends a heartbeat.
        QTest::newRow("upDetectAfterDistance") << 5LL << 3LL << 300LL << 1 << 0 << 1 << false;
        QTest::newRow("belowDistance") << 5LL << 3LL << 299LL << 1 << 1 << 0 << false;
        QTest::newRow("distanceZero") << 0LL << 3LL << 0LL << 2 << 0 << 2 << false;
        // Two detections are allowed. The first two ticks send them, and the third finds both
        // unanswered, sends nothing and ends the session.
        QTest::newRow("detectionLimit") << 0LL << 2LL << 0LL << 3 << 0 << 2 << true;
        QTest::newRow("silenceLimit") << 5LL << 3LL << 490LL << 1 << 0 << 0 << true;
        QTest::newRow("belowSilenceLimit") << 5LL << 3LL << 489LL << 1 << 0 << 1 << false;
    }
    // Silence is set as a value and not waited for, then the tick handler is called. The choice
    // between heartbeat, detection and giving up can so be checked right at its limits.
    void keepAlive()
    {
        QFETCH(qint64, distance);
        QFETCH(qint64, tries);
        QFETCH(qint64, silence);
        QFETCH(int, ticks);
        QFETCH(int, heartbeats);
        QFETCH(int, upDetects);
        QFETCH(bool, restarted);
        FakeUdpServer server(FrameFormat::Plain);
        QVERIFY(server.listen());
        Client client(FrameFormat::Plain);
        UdpSessionParams params;
        params.detectDistance = distance;
        params.detectTryNum = tries;
        CHECKED(startSession(client, server, params));
        // Drops the init request and the detection of the start, so that the counts below hold
        // only what the ticks send.
        server.clearLinks();
        for (int i = 0; i < ticks; ++i) {
            // Set before each tick, so that the ticks of a row all see the same silence however
            // long the test itself takes.
            Access::setServerSilence(*client, silence);
            Access::onKeepAliveTimeout(*client);
        }
        const int sent = heartbeats + upDetects;
        if (sent > 0) {
            QTRY_COMPARE(server.links().size(), sent);
        }
        // Needed for the rows that expect fewer packets or none. The marker is a business packet
        // and so doesn't count among the links. It also works after a lost session, because the
        // socket stays open.
        QVERIFY(markerRead(client, server));
        QCOMPARE(server.linksOfType(protocol::LinkHeartbeat).size(), heartbeats);
        QCOMPARE(server.linksOfType(protocol::LinkUpDetect).size(), upDetects);
        QCOMPARE(server.links().size(), sent);
        if (restarted) {
            QCOMPARE(client->connectionState(), KUdpConnection::SessionLost);
            // Exactly two results, connected and then lost: the forced tick reports the loss once.
            QCOMPARE(client.results.size(), 2);
            QCOMPARE(client.results.last(), lostResult());
            QVERIFY(Access::sessionFailTimer(*client)->isActive());
            QVERIFY(!Access::keepAliveTimer(*client)->isActive());
            QCOMPARE(client->sessionId(), quint64(0));
        } else {
            QCOMPARE(client->connectionState(), KUdpConnection::SessionConnected);
            QCOMPARE(Access::keepAliveTimer(*client)->interval(), 60000);
        }
    }

    // A server packet does not restart the running keep-alive timer; when it
    // fires after such a packet it waits the rest of the interval, and only a
    // tick without one sends the heartbeat.
    void keepAliveAfterServerPacket()
    {
        // The timer is left running when a packet arrives, and the time of that packet is looked
        // at when it fires. The test sets both times through Access, so that it needn't wait a
        // minute.
        FakeUdpServer server(FrameFormat::Plain);
        QVERIFY(server.listen());
        Client client(FrameFormat::Plain);
        CHECKED(startSession(client, server));
        QTimer* keepAlive = Access::keepAliveTimer(*client);
        QCOMPARE(keepAlive->interval(), 60000);
        const int session = server.server().latestSession();
        QVERIFY(server.server().sendBusinessTo(session, 100, 41, "x"));
        QTRY_COMPARE(client.data.size(), 1);
        QCOMPARE(keepAlive->interval(), 60000);
        server.clearLinks();

        // Armed 20 s ago, the push 5 s ago: 55 s to go.
        Access::setKeepAliveTimes(*client, 20000, 5000);
        Access::fireKeepAliveTimer(*client);
        QVERIFY(keepAlive->isActive());
        // The remaining time is 60 s less the 5 s since the packet. It can only be shorter than 55
        // s by what the test has taken in between, and the lower bound leaves 5 s for a slow
        // machine.
        QVERIFY(keepAlive->interval() <= 55000);
        QVERIFY(keepAlive->interval() > 50000);
        // The next packet arms the whole interval again.
        QVERIFY(server.server().sendBusinessTo(session, 100, 42, "x"));
        QTRY_COMPARE(client.data.size(), 2);
        QCOMPARE(keepAlive->interval(), 60000);

        // Fired with no packet since it was armed: the tick.
        Access::fireKeepAliveTimer(*client);
        QVERIFY(waitForLinks(server, protocol::LinkHeartbeat, 1));
        // The links were cleared before the first firing, so a single one here also proves that
        // the first firing sent no heartbeat.
        QCOMPARE(server.links().size(), 1);
        QVERIFY(keepAlive->isActive());
        QCOMPARE(keepAlive->interval(), 60000);
    }

    // --- down detections -----------------------------------------------------------------

    void downDetect_data()
    {
        QTest::addColumn<bool>("secure");
        QTest::addColumn<qint64>("linkType");
        QTest::addColumn<qint64>("heartbeat");
        QTest::addColumn<qint64>("keepAliveMs");
        QTest::addColumn<qint64>("distance");
        for (const bool secure : {false, true}) {
            // The client answers with the type one higher, so 33 is answered by 34. A heartbeat of
            // 30 s becomes a keep-alive interval of 30000 ms, and the distance replaces the
            // default of 5.
            newFormatRow(secure, "offline") << 33LL << 30LL << 30000LL << 7LL;
            newFormatRow(secure, "data") << 38LL << 20LL << 20000LL << 2LL;
            newFormatRow(secure, "alive") << 40LL << 10LL << 10000LL << 9LL;
            // Zeros in a detection mean no change: the interval stays at 60000 ms and the distance
            // at 5.
            newFormatRow(secure, "zerosKeepValues") << 40LL << 0LL << 60000LL << 0LL;
        }
    }
    // A detection from the server does two things: the client must answer it, and it takes over
    // the parameters that come with it.
    void downDetect()
    {
        QFETCH(bool, secure);
        QFETCH(qint64, linkType);
        QFETCH(qint64, heartbeat);
        QFETCH(qint64, keepAliveMs);
        QFETCH(qint64, distance);
        FakeUdpServer server(formatOf(secure));
        QVERIFY(server.listen());
        Client client(formatOf(secure));
        CHECKED(startSession(client, server));
        QSignalSpy answered(&server.server(),
                            &cloud_notify::refserver::KUdpPushServer::detectAnswered);
        // Only heartbeat and distance are given. The three zeros must leave the tries at 3, the
        // strategy at 3 and the restart factor at 60000 ms, as checked at the end.
        UdpSessionParams params{heartbeat, distance, 0, 0, 0};
        server.server().setSessionParams(params);
        const quint64 msgId = server.server().downDetect(server.server().latestSession(), linkType);
        QVERIFY(msgId != 0);
        QTRY_COMPARE(answered.size(), 1);
        // The server reports the type and message id of the detection it matched the answer to,
        // followed by a flag that is true here.
        QCOMPARE(answered.first().at(1).toLongLong(), linkType);
        QCOMPARE(answered.first().at(2).toULongLong(), msgId);
        QVERIFY(answered.first().at(3).toBool());
        const ReceivedLink answer = server.links().last();
        // The answer carries the detection's message id plus one, not the id itself.
        QCOMPARE(answer.msgId, msgId + 1);
        QCOMPARE(answer.type, linkType + 1);
        QCOMPARE(qint64(Access::keepAliveTimer(*client)->interval()), keepAliveMs);
        QCOMPARE(client->clientDetectDistance(), distance > 0 ? distance : 5);
        QCOMPARE(client->clientDetectMaxTryNum(), 3);
        QCOMPARE(client->restartStrategy(), 3);
        QCOMPARE(client->restartFactor(), 60000);
    }

    void downCloseSession_data() { cloud_notify::test::addFormatRows(); }
    // The server answers by itself here, so the restart forced below comes up without help. That
    // gives three results in a row: connected, lost, connected.
    void downCloseSession()
    {
        QFETCH(bool, secure);
        FakeUdpServer server(formatOf(secure), false);
        QVERIFY(server.listen());
        Client client(formatOf(secure));
        client.connectTo({server.port()});
        QTRY_COMPARE(client.results.size(), 1);
        QVERIFY(server.server().downCloseSession(server.server().latestSession()) != 0);
        QTRY_COMPARE(client.results.size(), 2);
        QCOMPARE(client.results.last(), lostResult());
        QCOMPARE(client->connectionState(), KUdpConnection::SessionLost);
        QVERIFY(Access::sessionFailTimer(*client)->isActive());
        // Stands in for the 60 s wait and takes the same path as the timer.
        Access::onSessionFailTimeout(*client);
        QCOMPARE(client.begins.size(), 2);
        QTRY_COMPARE(client.results.size(), 3);
        QCOMPARE(stateOf(client.results.last()), KUdpConnection::SessionConnected);
        QCOMPARE(server.linksOfType(protocol::LinkInitSessionReq).size(), 2);
    }

    // --- what is dropped ----------------------------------------------------------------

    void dropped_data()
    {
        addFormatNameRows("source", {"foreignPort", "foreignAddress", "foreignSessionId",
                                     "otherLinkRangeType", "truncated"});
    }
    // Each source is refused by a different check on receipt. The session must survive it, which
    // the two valid packets sent afterwards show.
    void dropped()
    {
        QFETCH(bool, secure);
        QFETCH(QString, source);
        const FrameFormat format = formatOf(secure);
        FakeUdpServer server(format);
        QVERIFY(server.listen());
        Client client(format);
        CHECKED(startSession(client, server));
        const int session = server.server().latestSession();
        const quint64 sessionId = client->sessionId();
        // Has the right format, type and session id, so from the server's own socket it would be
        // taken. The foreign variants send exactly these bytes, which leaves only their origin as
        // a reason to drop them.
        KUdpMessage message(format, 100, 77, sessionId);
        message.setBody("dropped");
        QByteArray bytes = message.serialize();
        if (source == QLatin1String("foreignPort") || source == QLatin1String("foreignAddress")) {
            QUdpSocket foreign;
            const QHostAddress address(source == QLatin1String("foreignPort")
                                           ? QStringLiteral("127.0.0.1")
                                           : QStringLiteral("127.0.0.2"));
            QVERIFY(foreign.bind(address, 0));
            QCOMPARE(foreign.writeDatagram(bytes, QHostAddress::LocalHost, client->localPort()),
                     qint64(bytes.size()));
        } else if (source == QLatin1String("foreignSessionId")) {
            // The id is off by one but the packet comes from the right server, so only the session
            // check can refuse it.
            KUdpMessage other(format, 100, 77, sessionId + 1);
            other.setBody("dropped");
            QVERIFY(server.server().sendDatagramTo(session, other.serialize()));
        } else if (source == QLatin1String("otherLinkRangeType")) {
            KUdpMessage other(format, 15361, 77, sessionId);
            other.setBody("dropped");
            QVERIFY(server.server().sendDatagramTo(session, other.serialize()));
        } else {
            // One byte short: the datagram no longer has the length of a complete packet.
            bytes.chop(1);
            QVERIFY(server.server().sendDatagramTo(session, bytes));
        }
        // What arrives after it from the server is taken.
        QVERIFY(server.server().sendBusinessTo(session, 100, 78, "taken"));
        QTRY_COMPARE(client.data.size(), 1);
        // And a second one, read after anything the first one overtook.
        QVERIFY(server.server().sendBusinessTo(session, 100, 79, "marker"));
        QTRY_COMPARE(client.data.size(), 2);
        // Ids 78 and 79 are the first and second messages taken, so 77 was not handed up before or
        // between them.
        QCOMPARE(client.data.first().at(0).value<KUdpMessage>().msgId(), quint64(78));
        QCOMPARE(client.data.last().at(0).value<KUdpMessage>().msgId(), quint64(79));
    }

    // Business packets before the session is up are dropped.
    void businessInStateSix_data() { cloud_notify::test::addFormatRows(); }
    // The server knows the session from the request on and can send before it has answered. The
    // first message handed up must be 6 and not 5. The detection is left unanswered, so business
    // packets are taken as soon as the state is SessionConnected, before the session is reported.
    void businessInStateSix()
    {
        QFETCH(bool, secure);
        FakeUdpServer server(formatOf(secure));
        QVERIFY(server.listen());
        Client client(formatOf(secure));
        CHECKED(requestSession(client, server));
        const int session = server.server().latestSession();
        QVERIFY(server.server().sendBusinessTo(session, 100, 5, "early"));
        QVERIFY(server.answerInit());
        QTRY_COMPARE(client->connectionState(), KUdpConnection::SessionConnected);
        QVERIFY(server.server().sendBusinessTo(session, 100, 6, "late"));
        QTRY_COMPARE(client.data.size(), 1);
        QCOMPARE(client.data.first().at(0).value<KUdpMessage>().msgId(), quint64(6));
    }

    // A flood is read in batches: other events get their turn between them,
    // also when the kernel hands it over in coalesced runs.
    void flood_data()
    {
        QTest::addColumn<bool>("runs");
        QTest::newRow("single datagrams") << false;
        QTest::newRow("segmented runs") << true;
    }
    // Compares how many messages were handed up before a zero timer got its turn with the size of
    // a batch. A reader that emptied the socket in one go would let the timer run only after the
    // whole flood.
    void flood()
    {
        QFETCH(bool, runs);
        FakeUdpServer server(FrameFormat::Plain);
        QVERIFY(server.listen());
        Client client(FrameFormat::Plain);
        CHECKED(startSession(client, server));
        QUdpSocket* socket = Access::socket(*client);
        // The flood is sent without running the event loop, so all of it has to wait in the
        // socket. With a smaller buffer the kernel may drop datagrams, and the full count would
        // not be reached.
        socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 8 * 1024 * 1024);
        int receivedBeforeTimer = -1;
        QObject::connect(client.connection.get(), &KUdpConnection::dataRecieved, [&] {
            // The spy has taken it already.
            if (client.data.size() == 1) {
                // Started from within the first message, so it can fire only when control is back
                // in the event loop. What it records is the number of messages handed up by then.
                QTimer::singleShot(0, [&] { receivedBeforeTimer = client.data.size(); });
            }
        });
        const int session = server.server().latestSession();
        int count = 2 * KUdpConnection::ReadBatchDatagrams + 10;
        if (runs) {
            // Enough runs that one read would take several batches' worth.
            const int runLength = 64;
            // Whole runs of 64 are sent, so this has to be a multiple of 64. Otherwise more than
            // count messages would arrive and the comparison of sizes would fail.
            count = 4 * KUdpConnection::ReadBatchDatagrams;
            for (int first = 0; first < count; first += runLength) {
                const QList<QByteArray> run = businessRun(server, FrameFormat::Plain, session,
                                                          quint64(1000 + first), runLength, "x");
                if (!server.server().sendDatagramRunTo(session, run)) {
                    QSKIP("this kernel does not segment UDP sends");
                }
            }
        } else {
            for (int i = 0; i < count; ++i) {
                QVERIFY(server.server().sendBusinessTo(session, 100, quint64(1000 + i), "x"));
            }
        }
        // The value stays at -1 until the timer has run, so this waits for the timer and not for
        // the flood.
        QTRY_VERIFY(receivedBeforeTimer >= 0);
        // The kernel may not have queued the whole flood when the first batch
        // reads, so that batch can end early and hand back to the socket's
        // notification, which the event loop may serve once more before the
        // timer. Either way at most two batches run before the timer: a
        // reader that drained the socket in one go would have taken all.
        QVERIFY(receivedBeforeTimer <= 2 * KUdpConnection::ReadBatchDatagrams);
        QVERIFY(receivedBeforeTimer < count);
        QTRY_COMPARE(client.data.size(), count);
        // Each once, in order, and nothing after.
        QVERIFY(!client.data.wait(20));
        for (int i = 0; i < count; ++i) {
            QCOMPARE(client.data.at(i).at(0).value<KUdpMessage>().msgId(), quint64(1000 + i));
        }
    }

    // A run of equal datagrams the server wrote as one segmented send (which
    // the kernel hands over coalesced where it can) is handed up datagram by
    // datagram, in order. A receiver that deletes or closes the connection,
    // or restarts its session, inside the run ends it there. One that runs
    // an event loop of its own gets the rest of the run and what arrives
    // meanwhile inside that loop, exactly once and in order, and its
    // acknowledgements go out meanwhile too, whether the batch it is in was
    // started by the socket's notification or, behind a batch that reached
    // its limit, by the timer.
    void segmentedRun_data()
    {
        addFormatNameRows(
            "scenario", {"whole", "deleted", "closed", "restarted", "nested", "nestedAfterLimit"});
    }
    // Collects the ids in the order they are handed up and lets the receiver act in the middle of
    // the run. The expected list is then either the whole run, with the late packet behind it in
    // the nested cases, or what came before the action.
    void segmentedRun()
    {
        QFETCH(bool, secure);
        QFETCH(QString, scenario);
        const FrameFormat format = formatOf(secure);
        FakeUdpServer server(format);
        QVERIFY(server.listen());
        Client client(format);
        CHECKED(startSession(client, server));
        const int session = server.server().latestSession();
        const bool afterLimit = scenario == QLatin1String("nestedAfterLimit");
        const bool nested = scenario.startsWith(QLatin1String("nested"));
        // Runs of 64 past the batch limit, or one short run.
        const int runLength = afterLimit ? 64 : 10;
        // Five runs of 64 are 320 datagrams, with ids 2000 to 2319. The other scenarios send a
        // single run of 10.
        const int count = afterLimit ? 5 * runLength : runLength;
        const bool endsEarly = scenario != QLatin1String("whole") && !nested;
        // The number of messages after which the receiver acts. For the whole run it is one more
        // than will arrive, so it is not reached. Behind the limit it lies 44 messages past the
        // first batch, inside a later one.
        const int actAt = scenario == QLatin1String("whole") ? count + 1
                          : afterLimit ? KUdpConnection::ReadBatchDatagrams + 44
                                       : 3;
        // Above the run's highest id of 2319, so the late packet cannot be mistaken for part of a
        // run.
        const quint64 afterRun = 3000;
        QList<quint64> seen;
        bool afterSeenInLoop = false;
        bool ackedInLoop = false;
        // Set only while the receiver's own loop runs. The two lambdas use it to tell whether
        // something happened inside that loop.
        QEventLoop* running = nullptr;
        QObject::connect(&server.server(),
                         &cloud_notify::refserver::KUdpPushServer::datagramReceived,
                         [&](int, const KUdpMessage& message) {
                             // Ends the inner loop only when the acknowledgement has reached the
                             // server. If acknowledgements were held back until the outer batch
                             // ended, the loop would run into its time limit and ackedInLoop would
                             // stay false.
                             if (running && message.msgType() == protocol::MSGTYPE_SYS_ACK &&
                                 message.msgId() == afterRun) {
                                 ackedInLoop = true;
                                 running->quit();
                             }
                         });
        QObject::connect(client.connection.get(), &KUdpConnection::dataRecieved,
                         [&](const KUdpMessage& message) {
                             seen.append(message.msgId());
                             if (message.msgId() == afterRun) {
                                 afterSeenInLoop = running != nullptr;
                                 client->sendBizData(protocol::MSGTYPE_SYS_ACK, afterRun,
                                                     QByteArray(), false);
                             }
                             // Compared for equality, so the receiver acts once. Messages handed
                             // up inside the inner loop raise the size further and must not open
                             // another loop.
                             if (seen.size() != actAt) {
                                 return;
                             }
                             if (scenario == QLatin1String("deleted")) {
                                 // Releasing first gives up ownership, so that the Client doesn't
                                 // delete the connection a second time. The object goes away in
                                 // the middle of its own signal, and nothing may touch it on the
                                 // way back.
                                 delete client.connection.release();
                             } else if (scenario == QLatin1String("closed")) {
                                 client->close();
                             } else if (scenario == QLatin1String("restarted")) {
                                 client->startSessionRightNow();
                             } else {
                                 // Something arrives while the receiver's own
                                 // loop runs; the loop ends once its
                                 // acknowledgement is at the server.
                                 server.server().sendBusinessTo(session, 100, afterRun, "after");
                                 QEventLoop loop;
                                 running = &loop;
                                 // Keeps the test from hanging when the acknowledgement doesn't
                                 // come. The checks on the two flags then fail.
                                 QTimer::singleShot(3000, &loop, &QEventLoop::quit);
                                 loop.exec();
                                 // The loop is about to go out of scope, and the server's lambda
                                 // must not call quit on it later.
                                 running = nullptr;
                             }
                         });
        for (int first = 0; first < count; first += runLength) {
            const QList<QByteArray> run =
                businessRun(server, format, session, quint64(2000 + first), runLength, "run");
            if (!server.server().sendDatagramRunTo(session, run)) {
                QSKIP("this kernel does not segment UDP sends");
            }
        }
        QList<quint64> expected;
        // When the receiver ends the run, the message it acted on is the last one: with actAt 3
        // the ids are 2000, 2001 and 2002.
        for (int i = 0; i < (endsEarly ? actAt : count); ++i) {
            expected.append(quint64(2000 + i));
        }
        if (nested) {
            expected.append(afterRun);
        }
        // Compares the whole list, so a message that is lost, doubled or out of order is seen. The
        // short wait after it gives surplus messages time to show up.
        QTRY_COMPARE(seen, expected);
        if (nested) {
            QVERIFY(afterSeenInLoop);
            QVERIFY(ackedInLoop);
        }
        QTest::qWait(20);
        QCOMPARE(seen, expected);
    }

    // Acknowledgements written while received datagrams are handled go out
    // when the batch ends: one each, in order, as single writes would have
    // written them, behind none of the other writes of the batch; a failed
    // write is reported for its packet.
    void batchedAcks_data() { addFormatNameRows("scenario", {"inOrder", "interleaved", "failed"}); }
    // Each push is acknowledged from within its own signal, while the batch is still being read.
    // The writes are therefore collected, and the test compares what the server reads with what
    // single writes would have given.
    void batchedAcks()
    {
        QFETCH(bool, secure);
        QFETCH(QString, scenario);
        const FrameFormat format = formatOf(secure);
        FakeUdpServer server(format);
        QVERIFY(server.listen());
        Client client(format);
        CHECKED(startSession(client, server));
        LogCapture log;
        QSignalSpy written(&server.server(),
                           &cloud_notify::refserver::KUdpPushServer::datagramReceived);
        constexpr quint64 firstId = 1000;
        constexpr int count = 12;
        // Upstream after this push, written between its acknowledgement and
        // the next one.
        constexpr quint64 interleavedAfter = firstId + 4;
        constexpr quint64 upstreamId = 77;
        // A collected acknowledgement has not been written when sendBizData returns, so its result
        // is None even if the write fails later. The failure comes through sigError, as the failed
        // scenario checks.
        QList<SendError> ackResults;
        QObject::connect(
            client.connection.get(), &KUdpConnection::dataRecieved, [&](const KUdpMessage& m) {
                ackResults.append(
                    client->sendBizData(protocol::MSGTYPE_SYS_ACK, m.msgId(), QByteArray(), false));
                // An ordinary packet in the middle of the batch must not overtake the
                // acknowledgements before it, so those have to go out first.
                if (scenario == QLatin1String("interleaved") && m.msgId() == interleavedAfter) {
                    client->sendBizData(100, upstreamId, "up", false);
                }
            });
        if (scenario == QLatin1String("failed")) {
            // Every later write of the socket fails.
            ::shutdown(int(Access::socket(*client)->socketDescriptor()), SHUT_WR);
        }
        const int session = server.server().latestSession();
        for (int i = 0; i < count; ++i) {
            QVERIFY(server.server().sendBusinessTo(session, 100, firstId + quint64(i), "x"));
        }
        QTRY_COMPARE(client.data.size(), count);
        QCOMPARE(ackResults, QVector<SendError>(count, SendError::None).toList());

        QList<quint64> expectedIds;
        for (int i = 0; i < count; ++i) {
            expectedIds.append(firstId + quint64(i));
        }
        if (scenario == QLatin1String("failed")) {
            // One error per acknowledgement, in order and with its own message id: the failure of
            // a batch is reported packet by packet.
            QTRY_COMPARE(client.errors.size(), count);
            for (int i = 0; i < count; ++i) {
                const QList<QVariant> expected{QVariant::fromValue(LinkError::SendFailed),
                                               expectedIds.at(i), protocol::MSGTYPE_SYS_ACK};
                QCOMPARE(client.errors.at(i), expected);
            }
            QVERIFY(log.contains(QStringLiteral("send error writeLen=-1")));
            return;
        }
        const int expectedWrites = count + (scenario == QLatin1String("interleaved") ? 1 : 0);
        // The spy was made after the session came up, so it holds the 12 acknowledgements and,
        // when interleaved, the one upstream packet.
        QTRY_COMPARE(written.size(), expectedWrites);
        QList<quint64> ackIds;
        for (int i = 0; i < written.size(); ++i) {
            const KUdpMessage m = written.at(i).at(1).value<KUdpMessage>();
            if (m.msgType() != protocol::MSGTYPE_SYS_ACK) {
                // The upstream packet, right behind the acknowledgement before it.
                QCOMPARE(m.msgType(), quint32(100));
                QCOMPARE(m.msgId(), upstreamId);
                // Pushes 1000 to 1004 came before the upstream packet, so five acknowledgements
                // must have been read ahead of it.
                QCOMPARE(ackIds.size(), int(interleavedAfter - firstId) + 1);
                continue;
            }
            const KUdpMessage single(format, protocol::MSGTYPE_SYS_ACK, m.msgId(),
                                     client->sessionId());
            // Compares the bytes, so a batched acknowledgement must not differ from one built and
            // written alone.
            QCOMPARE(m.serialize(), single.serialize());
            ackIds.append(m.msgId());
        }
        QCOMPARE(ackIds, expectedIds);
        QCOMPARE(client.errors.size(), 0);
    }

    // --- pending business packets ------------------------------------------------------------

    void pendingStore_data()
    {
        addFormatNameRows("scenario",
                          {"unconnected", "cacheLimit", "noAckWithSixPending", "sameIdTwice",
                           "resend", "firstWriteFails", "timesLimit", "timeoutAfterBreak",
                           "sessionClear", "ackAnyType", "decryptFailNoAck", "closeRequest"});
    }
    // Covers the life of a packet that waits for an acknowledgement: it is recorded on sending,
    // written again by its own timer and removed by a reply, by the limit of tries or by the loss
    // of the session. Each scenario is a branch with its own checks, and all but the first begin
    // with a session that is up.
    void pendingStore()
    {
        QFETCH(bool, secure);
        QFETCH(QString, scenario);
        const FrameFormat format = formatOf(secure);
        FakeUdpServer server(format);
        QVERIFY(server.listen());
        Client client(format);
        LogCapture log;
        QSignalSpy business(&server.server(),
                            &cloud_notify::refserver::KUdpPushServer::datagramReceived);
        // The server's signal also reports the link packets of the session, so these are left out.
        // The ids are listed in the order of arrival, with a repeated write appearing again.
        const auto businessIds = [&] {
            QList<quint64> ids;
            for (const QList<QVariant>& args : business) {
                const KUdpMessage m = args.at(1).value<KUdpMessage>();
                if (m.msgType() != protocol::MSGTYPE_UDP_LINK) {
                    ids.append(m.msgId());
                }
            }
            return ids;
        };
        // Gives error type, message id and message type, so a test can compare an error in one
        // step.
        const auto errorAt = [&](int i) {
            const QList<QVariant> args = client.errors.at(i);
            return std::make_tuple(args.at(0).value<KUdpConnection::ErrorType>(),
                                   args.at(1).toULongLong(), args.at(2).toUInt());
        };
        // Runs before any connect. A refused packet is both returned as an error and emitted
        // through sigError, whether or not it asks for an acknowledgement.
        if (scenario == QLatin1String("unconnected")) {
            for (const bool ack : {true, false}) {
                QCOMPARE(client->sendBizData(100, 1, "x", ack), SendError::Unconnected);
            }
            QCOMPARE(client.errors.size(), 2);
            QCOMPARE(errorAt(0), std::make_tuple(LinkError::Unconnected, quint64(1), 100u));
            return;
        }
        CHECKED(startSession(client, server));
        const int session = server.server().latestSession();
        if (scenario == QLatin1String("cacheLimit") ||
            scenario == QLatin1String("noAckWithSixPending")) {
            // Six waiting packets fill the store. A seventh that wants an acknowledgement is
            // refused and not written, while one that doesn't want any is written and takes no
            // place in the store, so the count stays at 6 either way.
            for (quint64 id = 1; id <= 6; ++id) {
                QCOMPARE(client->sendBizData(100, id, "x", true), SendError::None);
            }
            QCOMPARE(client->pendingBizPkgCount(), 6);
            const bool ack = scenario == QLatin1String("cacheLimit");
            // Sent with type 101 where the six before have 100, so that the error can be seen to
            // belong to this packet.
            const SendError error = client->sendBizData(101, 7, "x", ack);
            QCOMPARE(error, ack ? SendError::CacheLimit : SendError::None);
            QTRY_COMPARE(businessIds().size(), ack ? 6 : 7);
            QCOMPARE(client->pendingBizPkgCount(), 6);
            if (ack) {
                QCOMPARE(client.errors.size(), 1);
                QCOMPARE(errorAt(0), std::make_tuple(LinkError::CacheLimit, quint64(7), 101u));
            } else {
                QCOMPARE(client.errors.size(), 0);
            }
        } else if (scenario == QLatin1String("sameIdTwice")) {
            // A second packet with the same id replaces the first: one record with a new timer and
            // a try count of 1. The timer carries the message id as a property.
            QCOMPARE(client->sendBizData(100, 9, "first", true), SendError::None);
            QTimer* first = Access::bizPkgTimer(*client, 9);
            QCOMPARE(client->sendBizData(100, 9, "second", true), SendError::None);
            QCOMPARE(client->pendingBizPkgCount(), 1);
            QCOMPARE(Access::bizPkgTryCount(*client, 9), 1);
            QTimer* second = Access::bizPkgTimer(*client, 9);
            QVERIFY(second != first);
            QVERIFY(second->isActive());
            QCOMPARE(second->interval(), 150000);
            QCOMPARE(second->property("msgId").toULongLong(), quint64(9));
        } else if (scenario == QLatin1String("resend") || scenario == QLatin1String("timesLimit")) {
            QCOMPARE(client->sendBizData(100, 9, "x", true), SendError::None);
            QTRY_COMPARE(businessIds().size(), 1);
            // Stands in for the 150 s wait. The first write counts as a try, so the count is 2
            // after this one.
            Access::fireBizPkgTimer(*client, 9);
            QTRY_COMPARE(businessIds().size(), 2);
            QCOMPARE(Access::bizPkgTryCount(*client, 9), 2);
            QVERIFY(Access::bizPkgTimer(*client, 9)->isActive());
            QVERIFY(log.contains(QStringLiteral("resend--msgId=9")));
            QVERIFY(log.contains(QStringLiteral("kind=5, tryCount=2")));
            if (scenario == QLatin1String("timesLimit")) {
                Access::fireBizPkgTimer(*client, 9);
                QTRY_COMPARE(businessIds().size(), 3);
                QCOMPARE(client.errors.size(), 0);
                // Three writes are the limit. This fourth timeout writes nothing, reports
                // TimesLimit and removes the record.
                Access::fireBizPkgTimer(*client, 9);
                QCOMPARE(client.errors.size(), 1);
                QCOMPARE(errorAt(0), std::make_tuple(LinkError::TimesLimit, quint64(9), 100u));
                QCOMPARE(client->pendingBizPkgCount(), 0);
                QVERIFY(markerRead(client, server));
                // Counts id 9 only, because the marker just sent is a business packet too and is
                // in the list.
                QCOMPARE(businessIds().count(9), 3);
            }
        } else if (scenario == QLatin1String("firstWriteFails")) {
            // A link-local address on an interface that does not exist takes
            // no datagram: the first write fails, the packet stays pending
            // and its timer writes it again to the real host.
            ConnectionHost nowhere;
            HostItem item;
            item.ip = QStringLiteral("fe80::1%4242");
            item.port = server.port();
            item.protocol = QStringLiteral("udp");
            nowhere.connectors.append(item);
            // An hour ahead, so that the host has not expired when it is used.
            nowhere.expireTime = quint32(QDateTime::currentSecsSinceEpoch() + 3600);
            KUdpConnectionHostHandler unreachable;
            unreachable.setHost(nowhere);
            // Changes the target while the session stays up, so the next packet passes the
            // connection check and fails only in the write.
            client->setConnectionInfo(QStringLiteral("user"), kUserSid, unreachable);
            // The caller learns of the failure from the return value, but the packet is kept with
            // a try count of 1 and left to its timer. No sigError follows, as the last check of
            // this branch shows.
            QCOMPARE(client->sendBizData(100, 9, "x", true), SendError::WriteFail);
            QCOMPARE(client->pendingBizPkgCount(), 1);
            QCOMPARE(Access::bizPkgTryCount(*client, 9), 1);
            client->setConnectionInfo(QStringLiteral("user"), kUserSid,
                                      FakeUdpServer::hosts({server.port()}));
            Access::fireBizPkgTimer(*client, 9);
            QTRY_COMPARE(businessIds().count(9), 1);
            QCOMPARE(Access::bizPkgTryCount(*client, 9), 2);
            QVERIFY(log.contains(QStringLiteral("resend--msgId=9")));
            QVERIFY(log.contains(QStringLiteral("kind=5, tryCount=2")));
            QCOMPARE(client.errors.size(), 0);
        } else if (scenario == QLatin1String("timeoutAfterBreak")) {
            QCOMPARE(client->sendBizData(100, 9, "x", true), SendError::None);
            // A forced start leaves the pending packet in place.
            client->startSessionRightNow();
            QCOMPARE(client->connectionState(), KUdpConnection::SessionConnecting);
            QCOMPARE(client->pendingBizPkgCount(), 1);
            // The timer of the kept packet fires while the new session is not up yet. The packet
            // can't be written, so it is reported as unconnected and removed.
            Access::fireBizPkgTimer(*client, 9);
            QCOMPARE(client.errors.size(), 1);
            QCOMPARE(errorAt(0), std::make_tuple(LinkError::Unconnected, quint64(9), 100u));
            QCOMPARE(client->pendingBizPkgCount(), 0);
        } else if (scenario == QLatin1String("sessionClear")) {
            // Sent in the order 30, 10, 20 but reported as 10, 20, 30: the clear goes through the
            // packets by message id and not by time. Each type is 200 plus the id, so the errors
            // can be told apart.
            for (const quint64 id : {30, 10, 20}) {
                QCOMPARE(client->sendBizData(quint32(200 + id), id, "x", true), SendError::None);
            }
            QVERIFY(server.server().downCloseSession(session) != 0);
            QTRY_COMPARE(client.errors.size(), 3);
            QCOMPARE(errorAt(0), std::make_tuple(LinkError::Unconnected, quint64(10), 210u));
            QCOMPARE(errorAt(1), std::make_tuple(LinkError::Unconnected, quint64(20), 220u));
            QCOMPARE(errorAt(2), std::make_tuple(LinkError::Unconnected, quint64(30), 230u));
            QCOMPARE(client->pendingBizPkgCount(), 0);
        } else if (scenario == QLatin1String("ackAnyType")) {
            QCOMPARE(client->sendBizData(100, 9, "x", true), SendError::None);
            QCOMPARE(client->sendBizData(100, 10, "x", true), SendError::None);
            // The reply has a different type from the packet it answers. Only the message id
            // decides, so the record for 9 goes and the one for 10 stays.
            QVERIFY(server.server().sendBusinessTo(session, 12345, 9, "reply"));
            QTRY_COMPARE(client.data.size(), 1);
            QCOMPARE(client->pendingBizPkgCount(), 1);
            QVERIFY(!Access::bizPkgTimer(*client, 9));
            QVERIFY(Access::bizPkgTimer(*client, 10));
        } else if (scenario == QLatin1String("decryptFailNoAck")) {
            client->setEncryptEnabled(true);
            QCOMPARE(client->sendBizData(100, 9, "x", true), SendError::None);
            // A packet that can't be decrypted doesn't count as an acknowledgement, even with the
            // right id. It is reported and not handed up, and the record stays until a readable
            // reply comes.
            QVERIFY(server.server().sendBusinessTo(session, 100, 9, "not a cipher text"));
            // The acknowledgement-only type is decrypted as well.
            QVERIFY(server.server().sendBusinessTo(session, protocol::MSGTYPE_SYS_ACKONLY, 9,
                                                   "not a cipher text either"));
            QTRY_COMPARE(client.reports.size(), 2);
            for (const EncryptErrorInfo& info : qAsConst(client.reports)) {
                QCOMPARE(info.errortype, int(EncryptErrorInfo::DecryptFailed));
                QVERIFY(info.errorcode != 0);
            }
            QCOMPARE(client.reports.at(1).msgtype, int(protocol::MSGTYPE_SYS_ACKONLY));
            QCOMPARE(client.data.size(), 0);
            QCOMPARE(client->pendingBizPkgCount(), 1);
            QByteArray encrypted;
            // Uses the same process-wide cipher the connection decrypts with, so this body is
            // readable. It is handed up in plain text, reported as Success and removes the record.
            QCOMPARE(cloud_notify::KEncrypt::KCloudChannelEncrypt::instance().encrypt("reply",
                                                                                      encrypted),
                     cloud_notify::KEncrypt::CipherError::None);
            QVERIFY(server.server().sendBusinessTo(session, 100, 9, encrypted));
            QTRY_COMPARE(client.data.size(), 1);
            QCOMPARE(client.data.first().at(0).value<KUdpMessage>().body(), QByteArray("reply"));
            QCOMPARE(client.reports.last().errortype, int(EncryptErrorInfo::Success));
            QCOMPARE(client->pendingBizPkgCount(), 0);
        } else if (scenario == QLatin1String("closeRequest")) {
            QSignalSpy closes(&server.server(),
                              &cloud_notify::refserver::KUdpPushServer::closeRequestReceived);
            // The state is Closed when the call returns, while the close request is still on its
            // way to the server. A second close in this state writes nothing.
            client->close();
            QCOMPARE(client->connectionState(), KUdpConnection::Closed);
            QTRY_COMPARE(closes.size(), 1);
            QCOMPARE(closes.first().at(1).toString(), cloud_notify::localDeviceId());
            QCOMPARE(server.linksOfType(protocol::LinkCloseReq).size(), 1);
            QVERIFY(log.contains(QStringLiteral("key=activeCloseSession")));
            client->close(); // closed already: nothing more
            // A new session's init request is read after anything the
            // second close could have written.
            const int inits = server.linksOfType(protocol::LinkInitSessionReq).size();
            client->startSessionRightNow();
            QVERIFY(waitForLinks(server, protocol::LinkInitSessionReq, inits + 1));
            QCOMPARE(server.linksOfType(protocol::LinkCloseReq).size(), 1);
        }
    }

    // --- the link packets' sid --------------------------------------------------------------

    void sidRule_data() { cloud_notify::test::addFormatRows(); }
    // Follows the sid through three stages: the user's session id in plain text, a random id while
    // encryption is on, and the user's id again after the session has been lost.
    void sidRule()
    {
        QFETCH(bool, secure);
        FakeUdpServer server(formatOf(secure));
        QVERIFY(server.listen());
        Client client(formatOf(secure));
        CHECKED(startSession(client, server));
        QCOMPARE(server.linksOfType(protocol::LinkInitSessionReq).last().sid, kUserSid.toUtf8());
        QCOMPARE(server.linksOfType(protocol::LinkUpDetect).last().sid, kUserSid.toUtf8());
        client->setEncryptEnabled(true);
        Access::onKeepAliveTimeout(*client);
        QVERIFY(waitForLinks(server, protocol::LinkHeartbeat, 1));
        const QByteArray randomSid = server.linksOfType(protocol::LinkHeartbeat).last().sid;
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$"))
                    .match(QString::fromLatin1(randomSid))
                    .hasMatch());
        // The same call gives the same value here, so the random id is fixed for the process. That
        // lets the last check expect it again in a later session.
        QCOMPARE(randomSid, protocol::udpClientSid(true, kUserSid).toUtf8());
        // A new session on the same socket starts in plain text, as the first
        // one: its init request names the user's session again, and a body
        // the server sends in plain text (the answer to its authentication)
        // is taken as it is.
        const quint16 port = client->localPort();
        QVERIFY(server.server().downCloseSession(server.server().latestSession()) != 0);
        QTRY_COMPARE(client->connectionState(), KUdpConnection::SessionLost);
        Access::onSessionFailTimeout(*client);
        QVERIFY(waitForLinks(server, protocol::LinkInitSessionReq, 2));
        QCOMPARE(client->localPort(), port);
        QCOMPARE(server.linksOfType(protocol::LinkInitSessionReq).last().sid, kUserSid.toUtf8());
        // The restart itself has switched encryption off. Otherwise the plain answer below would
        // be run through the cipher and fail.
        QVERIFY(!client->isEncryptEnabled());
        QVERIFY(server.answerInit({}));
        QTRY_VERIFY(client->isConnected());
        QVERIFY(server.server().sendBusinessTo(server.server().latestSession(),
                                               protocol::MSGTYPE_SYS_ACK, 77, "OK"));
        QTRY_COMPARE(client.data.size(), 1);
        QCOMPARE(client.data.last().at(0).value<KUdpMessage>().body(), QByteArray("OK"));
        // Switched on again, the process's random id comes back.
        client->setEncryptEnabled(true);
        Access::onKeepAliveTimeout(*client);
        // Counts the heartbeat of the first session as well, as the links were not cleared. The
        // second one is therefore the new session's.
        QVERIFY(waitForLinks(server, protocol::LinkHeartbeat, 2));
        QCOMPARE(server.linksOfType(protocol::LinkHeartbeat).last().sid, randomSid);
    }
};

// Runs with the debug log level because several tests wait for log lines, such as those of a
// refused init response or of a resend.
CLOUDNOTIFY_TEST_MAIN_WITH_SETTINGS(TestKUdpConnection, {debugLogLevel()})

#include "tst_kudpconnection.moc"
