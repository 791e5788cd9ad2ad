// SPDX-License-Identifier: Apache-2.0
// The batch reader of the UDP connection on a bound loopback socket: datagrams
// of every size read in batches with their senders, segmented runs handed out
// datagram by datagram, the notification while datagrams wait, and the
// socket's own reads left alone.

#include "testmain.h"

#include "tools/refserver/kudppushserver.h"
#include "udp/kudpbatchreader.h"

#include <QSignalSpy>
#include <QUdpSocket>
#include <QtTest>

using cloud_notify::KUdpBatchReader;

namespace {

bool sendSegmented(QUdpSocket& sender, quint16 port, const QList<QByteArray>& datagrams)
{
    return cloud_notify::refserver::KUdpPushServer::writeSegmented(
        sender, QHostAddress(QHostAddress::LocalHost), port, datagrams);
}

} // namespace

class TestKUdpBatchReader : public QObject
{
    Q_OBJECT
private slots:
    // Datagrams beyond a batch stay for the next read, each whole and in order.
    void readsInBatches_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("size");
        QTest::newRow("one empty") << 1 << 0;
        QTest::newRow("a batch and a few") << KUdpBatchReader::SlotCount + 5 << 200;
        QTest::newRow("largest") << 3 << 65507;
    }
    void readsInBatches()
    {
        QFETCH(int, count);
        QFETCH(int, size);
        QUdpSocket receiver;
        QVERIFY(receiver.bind(QHostAddress(QHostAddress::Any), 0));
        receiver.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4 * 1024 * 1024);
        KUdpBatchReader reader;
        QVERIFY(reader.open(receiver.socketDescriptor()));
        QSignalSpy ready(&reader, &KUdpBatchReader::readyRead);
        QUdpSocket sender;
        QVERIFY(sender.bind(QHostAddress(QHostAddress::LocalHost), 0));
        for (int i = 0; i < count; ++i) {
            const QByteArray datagram(size, char('a' + i % 26));
            QCOMPARE(sender.writeDatagram(datagram, QHostAddress(QHostAddress::LocalHost),
                                          receiver.localPort()),
                     qint64(size));
        }
        QVERIFY(ready.wait(5000));
        quint8 host[16];
        QVERIFY(KUdpBatchReader::mappedAddress(QHostAddress(QHostAddress::LocalHost), host));
        int seen = 0;
        while (seen < count) {
            const int read = reader.read(KUdpBatchReader::SlotCount);
            if (read == 0) {
                // Sent but not yet queued: the notification tells of it.
                QVERIFY(ready.wait(5000));
                continue;
            }
            QVERIFY(read > 0);
            QVERIFY(read <= KUdpBatchReader::SlotCount);
            for (int slot = 0; slot < read; ++slot, ++seen) {
                QCOMPARE(reader.size(slot), size);
                const QByteArray expected(size, char('a' + seen % 26));
                QCOMPARE(QByteArray(reader.data(slot), reader.size(slot)), expected);
                QCOMPARE(reader.senderPort(slot), sender.localPort());
                QVERIFY(reader.senderIs(slot, host, sender.localPort()));
                QVERIFY(!reader.senderIs(slot, host, quint16(sender.localPort() + 1)));
                QVERIFY(reader.senderAddress(slot).isEqual(QHostAddress(QHostAddress::LocalHost),
                                                           QHostAddress::TolerantConversion));
            }
        }
        QCOMPARE(seen, count);
        QCOMPARE(reader.read(KUdpBatchReader::SlotCount), 0);
    }

    // A run of equal datagrams sent as one segmented send (UDP_SEGMENT) is
    // handed out datagram by datagram, each whole, in order, with its
    // sender, whether the kernel coalesced the run into one slot or not; a
    // shorter last datagram ends its run.
    void segmentedRuns_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("lastSize");
        QTest::newRow("two") << 2 << 100 << 100;
        QTest::newRow("shorter last") << 10 << 300 << 17;
        QTest::newRow("one-byte datagrams") << 64 << 1 << 1;
        QTest::newRow("largest run") << 64 << 1000 << 999;
    }
    void segmentedRuns()
    {
        QFETCH(int, count);
        QFETCH(int, size);
        QFETCH(int, lastSize);
        QUdpSocket receiver;
        QVERIFY(receiver.bind(QHostAddress(QHostAddress::LocalHost), 0));
        KUdpBatchReader reader;
        QVERIFY(reader.open(receiver.socketDescriptor()));
        QSignalSpy ready(&reader, &KUdpBatchReader::readyRead);
        QUdpSocket sender;
        QVERIFY(sender.bind(QHostAddress(QHostAddress::LocalHost), 0));
        QList<QByteArray> sent;
        for (int i = 0; i < count; ++i) {
            sent.append(QByteArray(i + 1 == count ? lastSize : size, char('A' + i % 26)));
        }
        if (!sendSegmented(sender, receiver.localPort(), sent)) {
            QSKIP("this kernel does not segment UDP sends");
        }
        // A datagram sent on its own after the run keeps its place behind it.
        QCOMPARE(sender.writeDatagram(QByteArray("tail"), QHostAddress(QHostAddress::LocalHost),
                                      receiver.localPort()),
                 qint64(4));
        sent.append(QByteArray("tail"));
        QVERIFY(ready.wait(5000));
        quint8 host[16];
        QVERIFY(KUdpBatchReader::mappedAddress(QHostAddress(QHostAddress::LocalHost), host));
        QList<QByteArray> received;
        int longestRun = 0;
        while (received.size() < sent.size()) {
            const int read = reader.read(KUdpBatchReader::SlotCount);
            if (read == 0) {
                QVERIFY(ready.wait(5000));
                continue;
            }
            QVERIFY(read > 0);
            for (int slot = 0; slot < read; ++slot) {
                QVERIFY(reader.datagrams(slot) >= 1);
                longestRun = qMax(longestRun, reader.datagrams(slot));
                QVERIFY(reader.senderIs(slot, host, sender.localPort()));
                for (int index = 0; index < reader.datagrams(slot); ++index) {
                    received.append(QByteArray(reader.data(slot, index), reader.size(slot, index)));
                }
            }
        }
        QCOMPARE(received, sent);
        QCOMPARE(reader.read(KUdpBatchReader::SlotCount), 0);
        // Where the kernel coalesces, the run came as one.
        if (reader.isCoalescing()) {
            QCOMPARE(longestRun, count);
        }
        // Closed, the reader leaves the socket taking single datagrams again.
        reader.close();
        QVERIFY(sendSegmented(sender, receiver.localPort(), sent.mid(0, 2)));
        QVERIFY(receiver.waitForReadyRead(5000));
        QTRY_VERIFY(receiver.hasPendingDatagrams());
        QCOMPARE(receiver.pendingDatagramSize(), qint64(sent.at(0).size()));
    }

    // Another address is not the host; a closed reader reads nothing.
    void otherSenderAndClose()
    {
        QUdpSocket receiver;
        QVERIFY(receiver.bind(QHostAddress(QHostAddress::Any), 0));
        KUdpBatchReader reader;
        QVERIFY(!reader.open(-1));
        QVERIFY(reader.open(receiver.socketDescriptor()));
        QSignalSpy ready(&reader, &KUdpBatchReader::readyRead);
        QUdpSocket sender;
        QVERIFY(sender.bind(QHostAddress(QHostAddress::LocalHost), 0));
        QCOMPARE(sender.writeDatagram(QByteArray("x"), QHostAddress(QHostAddress::LocalHost),
                                      receiver.localPort()),
                 qint64(1));
        QVERIFY(ready.wait(5000));
        quint8 other[16];
        QVERIFY(KUdpBatchReader::mappedAddress(QHostAddress(QStringLiteral("127.0.0.2")), other));
        QCOMPARE(reader.read(1), 1);
        QVERIFY(!reader.senderIs(0, other, sender.localPort()));
        QVERIFY(!KUdpBatchReader::mappedAddress(QHostAddress(), other));
        reader.close();
        QVERIFY(!reader.isOpen());
        QCOMPARE(reader.read(1), 0);
        // The socket itself is still open and bound.
        QCOMPARE(receiver.state(), QAbstractSocket::BoundState);
    }
};

CLOUDNOTIFY_TEST_MAIN(TestKUdpBatchReader)

#include "tst_kudpbatchreader.moc"
