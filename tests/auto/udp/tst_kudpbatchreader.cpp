// The batch reader of the UDP connection on a bound loopback socket: datagrams
// of every size read in batches with their senders, the notification while
// datagrams wait, and the socket's own reads left alone.

#include "testmain.h"

#include "udp/kudpbatchreader.h"

#include <QSignalSpy>
#include <QUdpSocket>
#include <QtTest>

using cloud_notify::KUdpBatchReader;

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
