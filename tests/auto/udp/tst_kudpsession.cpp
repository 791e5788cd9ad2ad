// SPDX-License-Identifier: Apache-2.0
// The session state machine of the UDP connection without a socket: the link
// packets it writes for each step, the server's answers fed in as parsed
// datagrams, the timers it arms and what they do when they fire, the state
// changes it reports, and receivers that delete it while it reports one.

#include "fakeudpserver.h"
#include "kudpsessiontestaccess.h"
#include "testmain.h"

#include "discovery/kudpconnectionhosthandler.h"
#include "protocol/kudplinkpacket.h"
#include "protocol/kudpmessage.h"
#include "tools/refserver/udpserverlink.h"
#include "udp/kudpreliablesender.h"
#include "udp/kudpsession.h"

#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using cloud_notify::KUdpConnectionHostHandler;
using cloud_notify::KUdpMessage;
using cloud_notify::KUdpReliableSender;
using cloud_notify::KUdpSession;
using cloud_notify::refserver::UdpSessionParams;
using cloud_notify::test::FakeUdpServer;
using Access = cloud_notify::KUdpSessionTestAccess;
namespace protocol = cloud_notify::protocol;

Q_DECLARE_METATYPE(KUdpSession::State)

namespace {

constexpr auto kFormat = protocol::FrameFormat::Plain;

// A link packet the session wrote.
struct Written
{
    qint64 type = 0;
    quint64 msgId = 0;
    quint64 sessionId = 0;
};

// A session over a wire that records what it writes, with a reliable sender
// beside it, on two hosts that need not exist.
struct Fixture
{
    Fixture()
        : hosts(FakeUdpServer::hosts({40001, 40002})),
          sender([this] { return session && session->state() == KUdpSession::SessionConnected; },
                 [](const QByteArray&) { return cloud_notify::protocol::SendError::None; }),
          session(std::make_unique<KUdpSession>(
              kFormat, hosts, sender,
              KUdpSession::Wire{[this] { return socketOpen; },
                                [this] { return socketOpen = canOpen; },
                                [this] { socketOpen = false; },
                                [this](const QByteArray& datagram) {
                                    record(datagram);
                                    return cloud_notify::protocol::SendError::None;
                                }})),
          results(session.get(), &KUdpSession::sigConnectResult),
          dropped(session.get(), &KUdpSession::sigPendingDropped)
    {
        session->setUser(QStringLiteral("user-sid"), QStringLiteral("device"));
    }
    void record(const QByteArray& datagram)
    {
        KUdpMessage message(kFormat);
        QVERIFY(message.parse(datagram.constData(), datagram.size()));
        cloud_notify::refserver::ClientLinkFields link;
        QVERIFY(cloud_notify::refserver::readClientLinkUp(message.body(), link));
        writes.append(Written{link.type, message.msgId(), message.sessionId()});
    }
    QList<qint64> types() const
    {
        QList<qint64> list;
        for (const Written& w : writes) {
            list.append(w.type);
        }
        return list;
    }
    // A link packet of the server for the current session.
    void serverLink(qint64 type, quint64 msgId, const UdpSessionParams& params = {},
                    quint64 sessionId = 0)
    {
        const QByteArray datagram = cloud_notify::refserver::buildServerLinkPacket(
            kFormat, sessionId ? sessionId : session->sessionId(), msgId, type, params);
        KUdpMessage message(kFormat);
        QVERIFY(message.parse(datagram.constData(), datagram.size()));
        session->handleLink(message);
    }
    // Started and answered: the session is up with session id 77.
    void connect(const UdpSessionParams& params = {})
    {
        session->connectToServer();
        serverLink(protocol::LinkInitSessionRsp, writes.last().msgId, params, 77);
    }
    quint16 currentPort() const
    {
        QString ip;
        quint16 port = 0;
        hosts.currentHost(ip, port);
        return port;
    }

    KUdpConnectionHostHandler hosts;
    bool socketOpen = false;
    bool canOpen = true;
    QList<Written> writes;
    KUdpReliableSender sender;
    std::unique_ptr<KUdpSession> session;
    QSignalSpy results;
    QSignalSpy dropped;
};

KUdpSession::State stateOf(const QList<QVariant>& result)
{
    return result.at(0).value<KUdpSession::State>();
}

} // namespace

class TestKUdpSession : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { qRegisterMetaType<KUdpSession::State>(); }

    // A start binds the socket and writes an init request; the server's
    // answer sets the session id and parameters, arms the keep-alive with the
    // server's interval and reports the session up (no online detection).
    void startAndAnswer()
    {
        Fixture f;
        QSignalSpy begins(f.session.get(), &KUdpSession::sigBeginConnect);
        f.session->connectToServer();
        QVERIFY(f.socketOpen);
        QCOMPARE(begins.size(), 1);
        QCOMPARE(f.session->state(), KUdpSession::SessionConnecting);
        QCOMPARE(f.types(), QList<qint64>{protocol::LinkInitSessionReq});
        QCOMPARE(f.writes.last().sessionId, quint64(0));
        QTimer* init = Access::initSessionTimer(*f.session);
        QVERIFY(init->isActive());
        QCOMPARE(init->interval(), KUdpSession::InitSessionPkgIntervalMs);

        // An answer of another session id 0 is no answer.
        f.serverLink(protocol::LinkInitSessionRsp, f.writes.last().msgId, {}, 0);
        QCOMPARE(f.session->state(), KUdpSession::SessionConnecting);

        UdpSessionParams params;
        params.heartbeatInterval = 30;
        params.detectDistance = 2;
        params.detectTryNum = 4;
        params.restartStrategy = 2;
        params.restartFactor = 7;
        f.serverLink(protocol::LinkInitSessionRsp, f.writes.last().msgId, params, 77);
        QCOMPARE(f.session->state(), KUdpSession::SessionConnected);
        QCOMPARE(f.session->sessionId(), quint64(77));
        QVERIFY(!init->isActive());
        QCOMPARE(f.session->clientHeartbeatInterval(), qint64(30000));
        QCOMPARE(f.session->clientDetectDistance(), qint64(2));
        QCOMPARE(f.session->clientDetectMaxTryNum(), qint64(4));
        QCOMPARE(f.session->restartStrategy(), qint64(2));
        QCOMPARE(f.session->restartFactor(), qint64(7000));
        QCOMPARE(Access::keepAliveTimer(*f.session)->interval(), 30000);
        QVERIFY(Access::keepAliveTimer(*f.session)->isActive());
        QCOMPARE(f.results.size(), 1);
        QCOMPARE(f.results.at(0),
                 (QList<QVariant>{QVariant::fromValue(KUdpSession::SessionConnected), true, -1}));
        QVERIFY(f.session->acceptsPackets());
    }

    // Unanswered init requests: one per timer fire up to the try limit, then
    // a restart wait, after which the next host gets a new init request.
    void unansweredInitRestartsOnNextHost()
    {
        Fixture f;
        f.session->connectToServer();
        const quint16 first = f.currentPort();
        for (int i = 1; i < KUdpSession::InitSessionPkgMaxTryNum; ++i) {
            f.session->onInitSessionTimeout();
        }
        QCOMPARE(f.writes.size(), KUdpSession::InitSessionPkgMaxTryNum);
        QTimer* restart = Access::sessionFailTimer(*f.session);
        QVERIFY(!restart->isActive());
        f.session->onInitSessionTimeout();
        QCOMPARE(f.writes.size(), KUdpSession::InitSessionPkgMaxTryNum);
        QVERIFY(restart->isActive());
        QVERIFY(restart->interval() >= 1);
        QCOMPARE(f.session->restartCount(), 1);
        QCOMPARE(f.session->state(), KUdpSession::SessionConnecting);
        // Never up: no state report.
        QVERIFY(f.results.isEmpty());
        f.session->onSessionFailTimeout();
        QVERIFY(f.currentPort() != first);
        QCOMPARE(f.types().last(), qint64(protocol::LinkInitSessionReq));
        QCOMPARE(f.writes.size(), KUdpSession::InitSessionPkgMaxTryNum + 1);
    }

    // The keep-alive tick writes a heartbeat while the server is heard, an
    // up detection after `distance` intervals of silence, and gives the
    // session up past the detection window: the session is reported lost
    // and the packets pending in the sender are dropped one by one.
    void keepAliveByServerSilence_data()
    {
        QTest::addColumn<qint64>("silence");
        QTest::addColumn<qint64>("written");
        QTest::newRow("heard") << qint64(0) << qint64(protocol::LinkHeartbeat);
        QTest::newRow("quiet") << qint64(5 * 60) << qint64(protocol::LinkUpDetect);
        QTest::newRow("gone") << qint64((5 + 3) * 60 + 10) << qint64(0);
    }
    void keepAliveByServerSilence()
    {
        QFETCH(qint64, silence);
        QFETCH(qint64, written);
        Fixture f;
        f.connect();
        QVERIFY(f.sender.add(11, 100, "a"));
        QVERIFY(f.sender.add(12, 101, "b"));
        f.writes.clear();
        Access::setServerSilence(*f.session, silence);
        f.session->onKeepAliveTimeout();
        if (written != 0) {
            QCOMPARE(f.types(), QList<qint64>{written});
            QCOMPARE(f.writes.last().sessionId, quint64(77));
            QCOMPARE(f.session->state(), KUdpSession::SessionConnected);
            QVERIFY(f.dropped.isEmpty());
            QCOMPARE(f.sender.pendingCount(), 2);
            return;
        }
        QVERIFY(f.writes.isEmpty());
        QCOMPARE(f.session->state(), KUdpSession::SessionLost);
        QCOMPARE(stateOf(f.results.last()), KUdpSession::SessionLost);
        QCOMPARE(f.session->sessionId(), quint64(0));
        QCOMPARE(f.dropped.size(), 2);
        QCOMPARE(f.dropped.at(0).at(0).toULongLong(), quint64(11));
        QCOMPARE(f.dropped.at(1).at(1).toUInt(), 101u);
        QCOMPARE(f.sender.pendingCount(), 0);
        QVERIFY(!Access::keepAliveTimer(*f.session)->isActive());
        QVERIFY(Access::sessionFailTimer(*f.session)->isActive());
    }

    // The business packets of one read of the socket share the time the
    // first of them took; a packet of another read, one handed up without a
    // read, and the first after a link packet of the server take their own.
    // Shown with the read's time made older than the silence limit: the
    // keep-alive tick gives the session up only where the time is shared.
    void businessPacketsShareTheirReadsTime_data()
    {
        QTest::addColumn<quint64>("first");
        QTest::addColumn<bool>("linkBetween");
        QTest::addColumn<quint64>("second");
        QTest::addColumn<bool>("shared");
        QTest::newRow("same read") << quint64(7) << false << quint64(7) << true;
        QTest::newRow("next read") << quint64(7) << false << quint64(8) << false;
        QTest::newRow("no read") << quint64(0) << false << quint64(0) << false;
        QTest::newRow("link packet between") << quint64(7) << true << quint64(7) << false;
    }
    void businessPacketsShareTheirReadsTime()
    {
        QFETCH(quint64, first);
        QFETCH(bool, linkBetween);
        QFETCH(quint64, second);
        QFETCH(bool, shared);
        Fixture f;
        f.connect();
        f.session->businessReceived(first);
        Access::ageReadTime(*f.session, (5 + 3) * 60 + 10);
        if (linkBetween) {
            f.serverLink(protocol::LinkDownAliveDetect, 500);
        }
        f.session->businessReceived(second);
        f.writes.clear();
        f.session->onKeepAliveTimeout();
        if (shared) {
            QVERIFY(f.writes.isEmpty());
            QCOMPARE(f.session->state(), KUdpSession::SessionLost);
            return;
        }
        QCOMPARE(f.types(), QList<qint64>{protocol::LinkHeartbeat});
        QCOMPARE(f.session->state(), KUdpSession::SessionConnected);
    }

    // A server detection is answered with its answer type under the next
    // message id; a close of the server's restarts the session.
    void serverDetections_data()
    {
        QTest::addColumn<qint64>("type");
        QTest::addColumn<qint64>("answer");
        QTest::newRow("offline") << qint64(protocol::LinkDownOfflineDetect)
                                 << qint64(protocol::LinkDownOfflineDetectRsp);
        QTest::newRow("data") << qint64(protocol::LinkDownDataDetect)
                              << qint64(protocol::LinkDownDataDetectRsp);
        QTest::newRow("alive") << qint64(protocol::LinkDownAliveDetect)
                               << qint64(protocol::LinkDownAliveDetectRsp);
        QTest::newRow("close") << qint64(protocol::LinkDownCloseSession) << qint64(0);
    }
    void serverDetections()
    {
        QFETCH(qint64, type);
        QFETCH(qint64, answer);
        Fixture f;
        f.connect();
        f.writes.clear();
        f.serverLink(type, 500);
        if (answer == 0) {
            QVERIFY(f.writes.isEmpty());
            QCOMPARE(f.session->state(), KUdpSession::SessionLost);
            return;
        }
        QCOMPARE(f.types(), QList<qint64>{answer});
        QCOMPARE(f.writes.last().msgId, quint64(501));
        QCOMPARE(f.session->state(), KUdpSession::SessionConnected);
    }

    // close() in a session writes the close request and closes the socket;
    // a socket that cannot be bound is reported and retried after a wait.
    void closeAndBindFailure()
    {
        Fixture f;
        f.connect();
        f.writes.clear();
        f.session->close();
        QCOMPARE(f.types(), QList<qint64>{protocol::LinkCloseReq});
        QVERIFY(!f.socketOpen);
        QCOMPARE(f.session->state(), KUdpSession::Closed);
        QVERIFY(!Access::keepAliveTimer(*f.session)->isActive());

        f.canOpen = false;
        f.writes.clear();
        f.session->connectToServer();
        QVERIFY(f.writes.isEmpty());
        QCOMPARE(f.session->state(), KUdpSession::Closed);
        QCOMPARE(f.results.last(),
                 (QList<QVariant>{QVariant::fromValue(KUdpSession::Closed), false, 4}));
        QVERIFY(Access::sessionFailTimer(*f.session)->isActive());
        f.canOpen = true;
        f.session->onSessionFailTimeout();
        QVERIFY(f.socketOpen);
        QCOMPARE(f.types(), QList<qint64>{protocol::LinkInitSessionReq});
    }

    // A receiver that deletes the session when it hears of a dropped packet
    // or of the lost session: nothing is touched afterwards (ASan checks).
    void receiverDeletesSession_data()
    {
        QTest::addColumn<bool>("onDrop");
        QTest::newRow("dropped packet") << true;
        QTest::newRow("session lost") << false;
    }
    void receiverDeletesSession()
    {
        QFETCH(bool, onDrop);
        Fixture f;
        f.connect();
        QVERIFY(f.sender.add(11, 100, "a"));
        QVERIFY(f.sender.add(12, 100, "b"));
        QPointer<KUdpSession> guard(f.session.get());
        const auto end = [&f] { f.session.reset(); };
        if (onDrop) {
            QObject::connect(f.session.get(), &KUdpSession::sigPendingDropped, end);
        } else {
            QObject::connect(f.session.get(), &KUdpSession::sigConnectResult, end);
        }
        f.serverLink(protocol::LinkDownCloseSession, 900);
        QVERIFY(!guard);
    }
};

CLOUDNOTIFY_TEST_MAIN(TestKUdpSession)
#include "tst_kudpsession.moc"
