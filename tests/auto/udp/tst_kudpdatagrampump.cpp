// SPDX-License-Identifier: Apache-2.0
// The datagram pump of the UDP connection on loopback sockets, without a
// session around it: what it hands up and what it drops, the order of the
// acknowledgements it collects in a batch against the other writes, the
// reasons of a refused write, a receiver that deletes it in the middle of a
// batch, and its socket's error handler (connected in the Qt 5 and the Qt 6
// build alike).

#include "fakeudpserver.h"
#include "kudpdatagrampumptestaccess.h"
#include "logcapture.h"
#include "testmain.h"
#include "testsettings.h"

#include "discovery/kudpconnectionhosthandler.h"
#include "protocol/kudpmessage.h"
#include "udp/kudpdatagrampump.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QSignalSpy>
#include <QUdpSocket>
#include <QtTest>

#include <algorithm>
#include <memory>

using cloud_notify::ConnectionHost;
using cloud_notify::HostItem;
using cloud_notify::KUdpConnectionHostHandler;
using cloud_notify::KUdpDatagramPump;
using cloud_notify::protocol::SendError;
using cloud_notify::test::debugLogLevel;
using cloud_notify::test::FakeUdpServer;
using cloud_notify::test::LogCapture;
using Access = cloud_notify::KUdpDatagramPumpTestAccess;

namespace {

// A pump whose current host is a plain socket on 127.0.0.1, and what it
// hands up.
struct Fixture
{
    Fixture()
    {
        host.bind(QHostAddress(QHostAddress::LocalHost), 0);
        other.bind(QHostAddress(QHostAddress::LocalHost), 0);
        hosts = FakeUdpServer::hosts({host.localPort()});
        pump = std::make_unique<KUdpDatagramPump>(hosts, [this] { return accepting; });
        QObject::connect(pump.get(), &KUdpDatagramPump::datagramReceived,
                         [this](const char* data, int size) {
                             received.append(QByteArray(data, size));
                             if (onDatagram) {
                                 onDatagram();
                             }
                         });
    }
    // Writes from `from` to the pump's port.
    void send(QUdpSocket& from, const QByteArray& datagram)
    {
        from.writeDatagram(datagram, QHostAddress(QHostAddress::LocalHost), pump->localPort());
    }
    // The next `count` datagrams the host socket reads.
    QList<QByteArray> hostReads(int count)
    {
        QList<QByteArray> reads;
        while (reads.size() < count &&
               (host.hasPendingDatagrams() || host.waitForReadyRead(5000))) {
            while (host.hasPendingDatagrams()) {
                QByteArray datagram(int(host.pendingDatagramSize()), '\0');
                host.readDatagram(datagram.data(), datagram.size());
                reads.append(datagram);
            }
        }
        return reads;
    }

    QUdpSocket host;
    QUdpSocket other;
    KUdpConnectionHostHandler hosts;
    bool accepting = true;
    std::unique_ptr<KUdpDatagramPump> pump;
    QList<QByteArray> received;
    std::function<void()> onDatagram;
};

} // namespace

class TestKUdpDatagramPump : public QObject
{
    Q_OBJECT
private slots:
    // The current host's datagrams are handed up whole and in order; those
    // of another endpoint, and all while the owner does not accept them, are
    // dropped. A marker of the host's after each run shows the drop.
    void handsUpTheHostsDatagrams()
    {
        Fixture f;
        QVERIFY(f.pump->open());
        QVERIFY(f.pump->isOpen() && f.pump->localPort() != 0);
        f.send(f.other, "foreign");
        f.send(f.host, "one");
        f.send(f.host, QByteArray(2000, 'x'));
        f.send(f.host, "marker-1");
        QTRY_COMPARE_WITH_TIMEOUT(f.received.size(), 3, 5000);
        QCOMPARE(f.received, (QList<QByteArray>{"one", QByteArray(2000, 'x'), "marker-1"}));

        f.accepting = false;
        f.send(f.host, "refused");
        f.send(f.host, "refused too");
        QTest::qWait(0); // no marker can pass the gate: let the reads happen
        QTRY_VERIFY_WITH_TIMEOUT(!Access::socket(*f.pump)->hasPendingDatagrams(), 5000);
        f.accepting = true;
        f.send(f.host, "marker-2");
        QTRY_COMPARE_WITH_TIMEOUT(f.received.size(), 4, 5000);
        QCOMPARE(f.received.last(), QByteArray("marker-2"));
        // The seam the connection's tests use: the same checks.
        Access::dispatch(*f.pump, "seam", QHostAddress(QHostAddress::LocalHost),
                         f.other.localPort());
        Access::dispatch(*f.pump, "seam", QHostAddress(QStringLiteral("::ffff:127.0.0.1")),
                         f.host.localPort());
        QCOMPARE(f.received.size(), 5);
    }

    // Acknowledgements collected while a datagram is handed up go out when
    // the batch ends, and any other write in the batch sends the collected
    // ones first: the host reads every write in the order it was made.
    void acknowledgementsKeepTheWriteOrder()
    {
        Fixture f;
        QVERIFY(f.pump->open());
        QVERIFY(!f.pump->inBatch());
        int n = 0;
        f.onDatagram = [&] {
            QVERIFY(f.pump->inBatch());
            ++n;
            const KUdpDatagramPump::AckQueueing queued =
                f.pump->queueAck(quint64(n), 7168, "ack-" + QByteArray::number(n));
            QVERIFY(queued.queued);
            QCOMPARE(queued.error, SendError::None);
            if (n == 2) {
                QCOMPARE(f.pump->write("plain"), SendError::None);
            }
        };
        for (int i = 0; i < 4; ++i) {
            f.send(f.host, "d" + QByteArray::number(i));
        }
        QTRY_COMPARE_WITH_TIMEOUT(f.received.size(), 4, 5000);
        const QList<QByteArray> reads = f.hostReads(5);
        QCOMPARE(reads, (QList<QByteArray>{"ack-1", "ack-2", "plain", "ack-3", "ack-4"}));
        QVERIFY(!f.pump->inBatch());
    }

    // With a receiver set, the datagrams go to it instead of the signal.
    // Acknowledgements collected as messages are written as the messages
    // serialize, batch after batch in the room the earlier ones left, mixed
    // with collected datagrams in the order they were collected.
    void receiverAndAcknowledgementMessages()
    {
        Fixture f;
        QVERIFY(f.pump->open());
        QSignalSpy signalled(f.pump.get(), &KUdpDatagramPump::datagramReceived);
        QList<QByteArray> direct;
        QList<QByteArray> expected;
        f.pump->setDatagramReceiver([&](const char* data, int size) {
            direct.append(QByteArray(data, size));
            const quint64 id = quint64(direct.size());
            if (id % 3 == 0) {
                const QByteArray plain = "plain-ack-" + QByteArray::number(id);
                QVERIFY(f.pump->queueAck(id, 7168, plain).queued);
                expected.append(plain);
                return;
            }
            const cloud_notify::KUdpMessage ack(cloud_notify::protocol::FrameFormat::Plain, 7168,
                                                id * 1000003, 42);
            const KUdpDatagramPump::AckQueueing queued = f.pump->queueAck(ack);
            QVERIFY(queued.queued);
            QCOMPARE(queued.error, SendError::None);
            expected.append(ack.serialize());
        });
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < 5; ++i) {
                f.send(f.host, "d" + QByteArray::number(round * 5 + i));
            }
            QTRY_COMPARE_WITH_TIMEOUT(direct.size(), (round + 1) * 5, 5000);
            QCOMPARE(f.hostReads(5), expected.mid(round * 5, 5));
        }
        QCOMPARE(direct.first(), QByteArray("d0"));
        QCOMPARE(direct.last(), QByteArray("d14"));
        QCOMPARE(signalled.count(), 0);
    }

    // The read serial a receiver sees is never 0, never goes back, and is
    // a new one for a datagram sent after the last one was handed up (the
    // datagrams of one read share theirs).
    void readSerials()
    {
        Fixture f;
        QVERIFY(f.pump->open());
        QList<quint64> serials;
        f.pump->setDatagramReceiver(
            [&](const char*, int) { serials.append(f.pump->readSerial()); });
        for (int i = 0; i < 5; ++i) {
            f.send(f.host, "d");
        }
        QTRY_COMPARE_WITH_TIMEOUT(serials.size(), 5, 5000);
        f.send(f.host, "later");
        QTRY_COMPARE_WITH_TIMEOUT(serials.size(), 6, 5000);
        Access::dispatch(*f.pump, "seam", QHostAddress(QHostAddress::LocalHost),
                         f.host.localPort());
        QCOMPARE(serials.size(), 7);
        QVERIFY(serials.first() != 0);
        for (int i = 1; i < 5; ++i) {
            QVERIFY(serials.at(i) >= serials.at(i - 1));
        }
        QVERIFY(serials.at(5) > serials.at(4));
        QVERIFY(serials.at(6) > serials.at(5));
    }

    // The handler's current host changes between two datagrams of one
    // batch (to the next entry, or by a new record with another port or
    // another address): from then on the old host's datagrams are dropped,
    // and acknowledgements and writes go to the new one, those collected
    // before the change to the old one.
    void followsTheCurrentHost_data()
    {
        QTest::addColumn<int>("move");
        QTest::newRow("next entry") << 0;
        QTest::newRow("new record, another port") << 1;
        QTest::newRow("new record, another address") << 2;
    }
    void followsTheCurrentHost()
    {
        QFETCH(int, move);
        const auto record = [](const QString& ip, quint16 port) {
            HostItem item;
            item.ip = ip;
            item.port = port;
            ConnectionHost host;
            host.connectors = {item};
            return host;
        };
        QUdpSocket a;
        QUdpSocket b;
        QVERIFY(a.bind(QHostAddress(QHostAddress::LocalHost), 0));
        // The third row: the same port on another loopback address.
        const QHostAddress bAddress(move == 2 ? QStringLiteral("127.0.0.2")
                                              : QStringLiteral("127.0.0.1"));
        QVERIFY(b.bind(bAddress, move == 2 ? a.localPort() : 0));
        KUdpConnectionHostHandler hosts;
        ConnectionHost both = record(QStringLiteral("127.0.0.1"), a.localPort());
        both.connectors.append(record(bAddress.toString(), b.localPort()).connectors);
        hosts.setHost(move == 0 ? both : record(QStringLiteral("127.0.0.1"), a.localPort()));
        KUdpDatagramPump pump(hosts, [] { return true; });
        QVERIFY(pump.open());

        QList<QByteArray> received;
        QList<QByteArray> acks;
        const auto ack = [&] {
            const cloud_notify::KUdpMessage message(cloud_notify::protocol::FrameFormat::Plain,
                                                    7168, quint64(acks.size() + 1), 42);
            QVERIFY(pump.queueAck(message).queued);
            acks.append(message.serialize());
        };
        pump.setDatagramReceiver([&](const char* data, int size) {
            received.append(QByteArray(data, size));
            ack();
            if (received.last() != "move") {
                return;
            }
            if (move == 0) {
                hosts.nextHost();
            } else {
                // A text of its own, not the one of the record before.
                hosts.setHost(
                    record(QString::fromLatin1(bAddress.toString().toLatin1()), b.localPort()));
            }
            ack();
        });
        const auto sendFrom = [&](QUdpSocket& from, const QByteArray& datagram) {
            from.writeDatagram(datagram, QHostAddress(QHostAddress::LocalHost), pump.localPort());
        };
        sendFrom(a, "a1");
        sendFrom(a, "move");
        sendFrom(a, "a2");
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 2, 5000);
        sendFrom(b, "b1");
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 3, 5000);
        QCOMPARE(received, (QList<QByteArray>{"a1", "move", "b1"}));
        QCOMPARE(pump.write("w"), SendError::None);

        const auto reads = [](QUdpSocket& socket, int count) {
            QList<QByteArray> datagrams;
            while (datagrams.size() < count &&
                   (socket.hasPendingDatagrams() || socket.waitForReadyRead(5000))) {
                while (socket.hasPendingDatagrams()) {
                    QByteArray datagram(int(socket.pendingDatagramSize()), '\0');
                    socket.readDatagram(datagram.data(), datagram.size());
                    datagrams.append(datagram);
                }
            }
            return datagrams;
        };
        QCOMPARE(reads(a, 2), acks.mid(0, 2));
        QCOMPARE(reads(b, 3), acks.mid(2, 2) + QList<QByteArray>{"w"});
        // Loopback writes are queued at once: nothing more reached the old host.
        QVERIFY(!a.hasPendingDatagrams());
    }

    // A write the pump refuses, with its reason.
    void refusedWrites_data()
    {
        QTest::addColumn<bool>("open");
        QTest::addColumn<bool>("withHost");
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<SendError>("reason");
        QTest::newRow("no socket") << false << true << QByteArray("d") << SendError::SocketNull;
        QTest::newRow("empty") << true << true << QByteArray() << SendError::DataEmpty;
        QTest::newRow("no host") << true << false << QByteArray("d") << SendError::HostErr;
        QTest::newRow("too large")
            << true << true << QByteArray(70000, 'x') << SendError::WriteFail;
    }
    void refusedWrites()
    {
        QFETCH(bool, open);
        QFETCH(bool, withHost);
        QFETCH(QByteArray, datagram);
        QFETCH(SendError, reason);
        Fixture f;
        if (!withHost) {
            f.hosts = KUdpConnectionHostHandler();
        }
        QVERIFY(!open || f.pump->open());
        QCOMPARE(f.pump->write(datagram), reason);
        // An acknowledgement is refused at once for the same reasons; one
        // that is too large fails only when the batch writes it.
        if (reason != SendError::WriteFail) {
            const KUdpDatagramPump::AckQueueing queued = f.pump->queueAck(1, 7168, datagram);
            QVERIFY(!queued.queued);
            QCOMPARE(queued.error, reason);
        }
    }

    // A receiver that deletes the pump (as one deleting the connection does)
    // or closes its socket ends the batch: nothing more is handed up, and
    // what it had collected is written first (ASan checks the deletion).
    void receiverEndsThePump_data()
    {
        QTest::addColumn<bool>("deleteIt");
        QTest::newRow("deletes") << true;
        QTest::newRow("closes") << false;
    }
    void receiverEndsThePump()
    {
        QFETCH(bool, deleteIt);
        Fixture f;
        QVERIFY(f.pump->open());
        QPointer<KUdpDatagramPump> guard(f.pump.get());
        f.onDatagram = [&] {
            f.pump->queueAck(1, 7168, "ack");
            if (deleteIt) {
                f.pump.reset();
            } else {
                f.pump->close();
            }
        };
        for (int i = 0; i < 20; ++i) {
            f.send(f.host, "d");
        }
        QTRY_COMPARE_WITH_TIMEOUT(f.received.size(), 1, 5000);
        QTest::qWait(20);
        QCOMPARE(f.received.size(), 1);
        QCOMPARE(bool(guard), !deleteIt);
        if (!deleteIt) {
            QVERIFY(!f.pump->isOpen());
            QCOMPARE(f.hostReads(1), QList<QByteArray>{"ack"});
        }
    }

    // A socket error reaches the pump's handler, which logs its code: the
    // handler is connected through the signal the Qt version has.
    void socketErrorReachesHandler()
    {
        Fixture f;
        QVERIFY(f.pump->open());
        QUdpSocket* socket = Access::socket(*f.pump);
        QVERIFY(socket);
#if QT_VERSION >= QT_VERSION_CHECK(5, 15, 0)
        QSignalSpy errors(socket, &QAbstractSocket::errorOccurred);
#else
        QSignalSpy errors(socket, SIGNAL(error(QAbstractSocket::SocketError)));
#endif
        LogCapture capture;
        QCOMPARE(f.pump->write(QByteArray(70000, 'x')), SendError::WriteFail);
        QCOMPARE(errors.size(), 1);
        const auto code = errors.at(0).at(0).value<QAbstractSocket::SocketError>();
        QCOMPARE(code, QAbstractSocket::DatagramTooLargeError);
        QVERIFY2(capture.contains(QStringLiteral("_onError #")) &&
                     capture.contains(QStringLiteral("[int(error)=") + QString::number(int(code))),
                 qPrintable(capture.messages().join(QLatin1Char('\n'))));
    }

    // At the debug level every datagram handed up and every write still
    // gives the host lookup's lines, though the pump keeps the host.
    void hostLookupLinesAtDebugLevel()
    {
        Fixture f;
        QVERIFY(f.pump->open());
        LogCapture capture;
        Access::dispatch(*f.pump, "seam", QHostAddress(QHostAddress::LocalHost),
                         f.host.localPort());
        QCOMPARE(f.pump->write("w"), SendError::None);
        QCOMPARE(f.received.size(), 1);
        const QStringList lines = capture.messages();
        const auto count = [&](const QString& text) {
            return std::count_if(lines.cbegin(), lines.cend(),
                                 [&](const QString& line) { return line.contains(text); });
        };
        QCOMPARE(count(QStringLiteral("[hostIndex=0, connectors.size()=1]")), 2);
        QCOMPARE(count(QStringLiteral("[ip=127.0.0.1, port=") +
                       QString::number(f.host.localPort()) + QLatin1Char(']')),
                 2);
    }

    // The lines written per datagram are in "vevavivodova.udp.verbose", the
    // pump's others in "vevavivodova.udp": each set of rules (one a line, as
    // QLoggingCategory::setFilterRules takes them) turns on or off what it
    // names, and nothing else.
    void perDatagramLinesAreVerbose_data()
    {
        QTest::addColumn<QString>("rules");
        QTest::addColumn<bool>("verbose"); // "dispatch pending datagram"
        QTest::addColumn<bool>("layer");   // "init socket"

        QTest::newRow("no rules") << QString() << true << true;
        QTest::newRow("verbose off")
            << QStringLiteral("vevavivodova.udp.verbose.debug=false") << false << true;
        QTest::newRow("udp debug off")
            << QStringLiteral("vevavivodova.udp.debug=false") << true << true;
        QTest::newRow("udp* debug off")
            << QStringLiteral("vevavivodova.udp*.debug=false") << false << true;
        QTest::newRow("udp info off")
            << QStringLiteral("vevavivodova.udp.info=false") << true << false;
        QTest::newRow("only verbose")
            << QStringLiteral("vevavivodova.*=false\nvevavivodova.udp.verbose.debug=true") << true
            << false;
    }

    void perDatagramLinesAreVerbose()
    {
        QFETCH(QString, rules);
        QFETCH(bool, verbose);
        QFETCH(bool, layer);

        QLoggingCategory::setFilterRules(rules);
        const auto noRules = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
        LogCapture capture;
        Fixture f;
        QVERIFY(f.pump->open());
        Access::dispatch(*f.pump, "seam", QHostAddress(QHostAddress::LocalHost),
                         f.host.localPort());
        QCOMPARE(f.received.size(), 1);
        const QString all = capture.messages().join(QLatin1Char('\n'));
        QVERIFY2(capture.contains(QStringLiteral("[dispatch pending datagram]")) == verbose,
                 qPrintable(all));
        QVERIFY2(capture.contains(QStringLiteral("[init socket]")) == layer, qPrintable(all));
    }
};

CLOUDNOTIFY_TEST_MAIN_WITH_SETTINGS(TestKUdpDatagramPump, {debugLogLevel()})
#include "tst_kudpdatagrampump.moc"
