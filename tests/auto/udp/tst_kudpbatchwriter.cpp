// SPDX-License-Identifier: Apache-2.0
// The batch writer of the UDP connection between two loopback sockets: every
// datagram arrives whole, alone and in order whether it went in a segmented
// run or not; a socket that refuses runs gets single datagrams; a socket that
// cannot write reports every datagram as failed.

#include "testmain.h"

#include "udp/kudpbatchwriter.h"

#include <QUdpSocket>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

using cloud_notify::KUdpBatchWriter;

namespace {

using Sizes = QList<int>;

std::vector<QByteArray> datagramsOf(const Sizes& sizes)
{
    std::vector<QByteArray> datagrams;
    for (int i = 0; i < sizes.size(); ++i) {
        // Each one tells its place: a swapped or merged datagram shows.
        QByteArray datagram(sizes.at(i), char('a' + i % 26));
        if (datagram.size() >= 2) {
            datagram[0] = char(i & 0xff);
            datagram[1] = char(i >> 8);
        }
        datagrams.push_back(datagram);
    }
    return datagrams;
}

struct Pair
{
    Pair()
    {
        receiver.bind(QHostAddress(QHostAddress::LocalHost), 0);
        receiver.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4 * 1024 * 1024);
        sender.bind(QHostAddress(QHostAddress::LocalHost), 0);
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(receiver.localPort());
        writer.startSocket(int(sender.socketDescriptor()));
    }
    void write(const std::vector<QByteArray>& datagrams, std::vector<qint64>& written)
    {
        writer.write(int(sender.socketDescriptor()), reinterpret_cast<const sockaddr*>(&to),
                     sizeof to, datagrams, written);
    }
    // What arrives, datagram by datagram, until `count` are in.
    std::vector<QByteArray> receive(int count)
    {
        std::vector<QByteArray> received;
        while (int(received.size()) < count && receiver.waitForReadyRead(5000)) {
            while (receiver.hasPendingDatagrams()) {
                QByteArray datagram(int(receiver.pendingDatagramSize()), Qt::Uninitialized);
                receiver.readDatagram(datagram.data(), datagram.size());
                received.push_back(datagram);
            }
        }
        return received;
    }

    QUdpSocket receiver;
    QUdpSocket sender;
    sockaddr_in to{};
    KUdpBatchWriter writer;
};

} // namespace

class TestKUdpBatchWriter : public QObject
{
    Q_OBJECT
private slots:
    void arriveAsWritten_data()
    {
        QTest::addColumn<Sizes>("sizes");
        QTest::addColumn<bool>("refuseRuns");
        Sizes mixed{24, 24, 24, 25, 25, 24, 300, 300, 2, 24, 24};
        Sizes longRun;
        for (int i = 0; i < KUdpBatchWriter::MaxRunDatagrams * 2 + 7; ++i) {
            longRun.append(24);
        }
        const int large = KUdpBatchWriter::MaxRunBytes / 2 - 100;
        for (bool refuse : {false, true}) {
            const char* way = refuse ? "refused/" : "runs/";
            QTest::newRow(qPrintable(QString::fromLatin1(way) + QLatin1String("one")))
                << Sizes{40} << refuse;
            QTest::newRow(qPrintable(QString::fromLatin1(way) + QLatin1String("equal")))
                << Sizes{24, 24, 24, 24, 24} << refuse;
            QTest::newRow(qPrintable(QString::fromLatin1(way) + QLatin1String("mixed")))
                << mixed << refuse;
            QTest::newRow(qPrintable(QString::fromLatin1(way) + QLatin1String("beyond a run")))
                << longRun << refuse;
            QTest::newRow(qPrintable(QString::fromLatin1(way) + QLatin1String("run bytes")))
                << Sizes{large, large, large, large, large} << refuse;
            QTest::newRow(qPrintable(QString::fromLatin1(way) + QLatin1String("empty ones")))
                << Sizes{0, 0, 24, 24, 0} << refuse;
        }
    }
    void arriveAsWritten()
    {
        QFETCH(Sizes, sizes);
        QFETCH(bool, refuseRuns);
        Pair pair;
        if (!pair.writer.isSegmenting()) {
            QSKIP("this kernel does not segment UDP sends");
        }
        if (refuseRuns) {
            // Without checksums the kernel cannot segment: it refuses runs.
            const int on = 1;
            QCOMPARE(::setsockopt(int(pair.sender.socketDescriptor()), SOL_SOCKET, SO_NO_CHECK, &on,
                                  sizeof on),
                     0);
        }
        const std::vector<QByteArray> datagrams = datagramsOf(sizes);
        std::vector<qint64> written;
        pair.write(datagrams, written);
        QCOMPARE(int(written.size()), sizes.size());
        for (int i = 0; i < sizes.size(); ++i) {
            QCOMPARE(written[size_t(i)], qint64(sizes.at(i)));
        }
        QCOMPARE(pair.receive(sizes.size()), datagrams);
        const bool hadRun = std::adjacent_find(sizes.begin(), sizes.end(), [](int a, int b) {
                                return a == b && a > 0;
                            }) != sizes.end();
        if (!refuseRuns) {
            QVERIFY(pair.writer.isSegmenting());
        } else if (hadRun && pair.writer.isSegmenting()) {
            QSKIP("this kernel segments without checksums: nothing was refused");
        }
        // Later writes go the same way and arrive the same.
        pair.write(datagrams, written);
        QCOMPARE(pair.receive(sizes.size()), datagrams);
    }

    // A socket that cannot write: every datagram is reported failed, and
    // that is no reason to give up runs.
    void failedWrites()
    {
        Pair pair;
        const bool segments = pair.writer.isSegmenting();
        ::shutdown(int(pair.sender.socketDescriptor()), SHUT_WR);
        std::vector<qint64> written;
        pair.write(datagramsOf({24, 24, 24, 30}), written);
        QCOMPARE(written, std::vector<qint64>(4, -1));
        QCOMPARE(pair.writer.isSegmenting(), segments);
        // No socket at all.
        pair.writer.write(-1, reinterpret_cast<const sockaddr*>(&pair.to), sizeof pair.to,
                          datagramsOf({24}), written);
        QCOMPARE(written, std::vector<qint64>(1, -1));
        // A socket whose kernel does not segment (not a UDP socket at all
        // here) gets single datagrams only.
        pair.writer.startSocket(-1);
        QVERIFY(!pair.writer.isSegmenting());
    }
};

CLOUDNOTIFY_TEST_MAIN(TestKUdpBatchWriter)

#include "tst_kudpbatchwriter.moc"
