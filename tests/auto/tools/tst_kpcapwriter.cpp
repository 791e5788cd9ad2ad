// SPDX-License-Identifier: Apache-2.0
// KPcapWriter: the capture file it writes, read back packet by packet (file
// header, IPv4 and TCP/UDP headers and checksums, sequence numbers that count
// the bytes, the handshake and the closing), and the reference server's
// --pcap path: what a client sends and receives on loopback is in the file.

#include "protocol/message.h"
#include "protocol/messagetypes.h"
#include "tools/refserver/kpcapwriter.h"
#include "tools/refserver/krefserver.h"
#include "tools/refserver/kudppushserver.h"

#include "testmain.h"

#include <QFile>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtEndian>
#include <QtTest>

using namespace cloud_notify;
using namespace cloud_notify::refserver;

namespace {

// One record taken apart, numbers in host byte order. seq, ack and flags stay 0 for UDP.
struct Packet
{
    quint8 protocol = 0;
    quint32 src = 0;
    quint32 dst = 0;
    quint16 sport = 0;
    quint16 dport = 0;
    quint32 seq = 0;
    quint32 ack = 0;
    quint8 flags = 0;
    QByteArray payload;
    bool checksumsOk = false;
};

struct Capture
{
    // Set only when the file was read to its last byte. After a bad record the packets before it
    // are still in the list, so tests check this first.
    bool ok = false;
    quint32 linkType = 0;
    QList<Packet> packets;
};

quint16 be16(const QByteArray& b, int at)
{
    return qFromBigEndian<quint16>(reinterpret_cast<const uchar*>(b.constData() + at));
}

quint32 be32(const QByteArray& b, int at)
{
    return qFromBigEndian<quint32>(reinterpret_cast<const uchar*>(b.constData() + at));
}

// The one's complement sum of the bytes (and a seed) folded to 16 bits: 0xFFFF
// over a header whose checksum is right.
quint32 sum16(const QByteArray& bytes, quint32 seed = 0)
{
    // A worked fold: 0x1FFFF becomes 0xFFFF + 1 = 0x10000, which still has a carry and becomes 1;
    // hence the loop and not a single step.
    quint64 sum = seed;
    for (int i = 0; i + 1 < bytes.size(); i += 2) {
        sum += be16(bytes, i);
    }
    if (bytes.size() % 2) {
        // An odd last byte counts as the high half of a word padded with zero: the final d (0x64)
        // of "odd" adds 0x6400.
        sum += quint32(quint8(bytes.back())) << 8;
    }
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return quint32(sum);
}

Capture readCapture(const QString& path)
{
    Capture capture;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return capture;
    }
    const QByteArray all = file.readAll();
    // The file header is 24 bytes. Its magic number also shows the byte order: a capture written
    // big-endian reads differently here and is refused.
    if (all.size() < 24 ||
        qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(all.constData())) != 0xA1B2C3D4) {
        return capture;
    }
    capture.linkType =
        qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(all.constData() + 20));
    int at = 24;
    // Each record is a 16-byte header, with the captured length at offset 8, and then the packet
    // itself. The IPv4 header is expected at once, with no link layer before it.
    while (at + 16 <= all.size()) {
        const quint32 length =
            qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(all.constData() + at + 8));
        const QByteArray ip = all.mid(at + 16, int(length));
        at += 16 + int(length);
        // mid() cuts at the end of the file, so a truncated packet shows as a size other than
        // `length`. The size is tested before be16() reads the total length from the header, which
        // must also match.
        if (ip.size() < 20 || quint32(ip.size()) != length || be16(ip, 2) != ip.size()) {
            return capture;
        }
        Packet p;
        p.protocol = quint8(ip[9]);
        p.src = be32(ip, 12);
        p.dst = be32(ip, 16);
        // Takes the IPv4 header as 20 bytes, that is, without options.
        const QByteArray l4 = ip.mid(20);
        const quint32 pseudo = (p.src >> 16) + (p.src & 0xFFFF) + (p.dst >> 16) + (p.dst & 0xFFFF) +
                               p.protocol + quint32(l4.size());
        p.checksumsOk = sum16(ip.left(20)) == 0xFFFF && sum16(l4, pseudo) == 0xFFFF;
        p.sport = be16(l4, 0);
        p.dport = be16(l4, 2);
        if (p.protocol == 6) {
            p.seq = be32(l4, 4);
            p.ack = be32(l4, 8);
            p.flags = quint8(l4[13]);
            // The upper four bits give the TCP header's length in 32-bit words: 0x50 means 5 * 4 =
            // 20 bytes. A UDP header, below, is 8 bytes.
            p.payload = l4.mid((quint8(l4[12]) >> 4) * 4);
        } else {
            p.payload = l4.mid(8);
        }
        capture.packets.append(p);
    }
    // A leftover shorter than a record header ends the loop without an error; only this comparison
    // notices it.
    capture.ok = at == all.size();
    return capture;
}

constexpr quint8 kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10;

} // namespace

// The writer's output is checked through a small independent reader, readCapture(), first for
// calls made directly and then for the traffic of a running KRefServer.
class TestKPcapWriter : public QObject
{
    Q_OBJECT
private slots:
    void tcpStream_data();
    void tcpStream();
    void udpDatagram();
    void unwritableFile();
    void refServerRecordsItsTraffic();
};

void TestKPcapWriter::tcpStream_data()
{
    QTest::addColumn<int>("serverBytes");
    QTest::addColumn<bool>("byServer");
    QTest::newRow("small, client closes") << 100 << false;
    // Above the largest IPv4 packet: two segments.
    QTest::newRow("70000 bytes, server closes") << 70000 << true;
}

void TestKPcapWriter::tcpStream()
{
    QFETCH(int, serverBytes);
    QFETCH(bool, byServer);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("tcp.pcap"));
    // Two different addresses, so that a swapped source and destination would show.
    const QHostAddress client(QStringLiteral("127.0.0.2"));
    const QHostAddress server(QStringLiteral("127.0.0.1"));
    QByteArray fromServer(serverBytes, '\0');
    // Steps of 7 run through all 256 byte values before repeating, so bytes lost, doubled or moved
    // where the data is split make the comparison fail.
    for (int i = 0; i < fromServer.size(); ++i) {
        fromServer[i] = char(i * 7);
    }
    {
        // The block ends the writer's life, and with it the open file, before the capture is read.
        KPcapWriter writer;
        QVERIFY(writer.open(path));
        const int stream = writer.tcpOpened(client, 40000, server, 5000);
        QVERIFY(stream != 0);
        // true marks bytes sent by the client, false bytes sent by the server.
        writer.tcpData(stream, true, QByteArrayLiteral("hello"));
        writer.tcpData(stream, false, fromServer);
        writer.tcpData(stream, true, QByteArrayLiteral("!"));
        writer.tcpClosed(stream, byServer);
        writer.tcpData(stream, true, QByteArrayLiteral("after the end")); // ignored
    }
    const Capture capture = readCapture(path);
    QVERIFY(capture.ok);
    QCOMPARE(capture.linkType, 101u);
    // An IPv4 packet holds at most 65535 bytes, and 20 each for the IP and TCP headers leave
    // 65495. 70000 bytes therefore need a second segment for the other 4505.
    const int segments = serverBytes > 65495 ? 2 : 1;
    // Three packets of handshake, "hello" and "!", the server's segments and three of closing: 9
    // for the small row, 10 for the large one. A packet for the data sent after the close would
    // show here.
    QCOMPARE(capture.packets.size(), 3 + 2 + segments + 3);
    const QList<Packet>& p = capture.packets;
    for (const Packet& packet : p) {
        QVERIFY(packet.checksumsOk);
        QCOMPARE(packet.protocol, quint8(6));
    }
    // The handshake.
    QCOMPARE(p[0].flags, kSyn);
    QCOMPARE(p[0].src, client.toIPv4Address());
    QCOMPARE(p[0].sport, quint16(40000));
    QCOMPARE(p[0].dport, quint16(5000));
    QCOMPARE(p[1].flags, quint8(kSyn | kAck));
    // A SYN takes up one sequence number although it carries no data, so the data starts at seq +
    // 1 on both sides.
    QCOMPARE(p[1].ack, p[0].seq + 1);
    QCOMPARE(p[2].flags, kAck);
    QCOMPARE(p[2].ack, p[1].seq + 1);
    const quint32 clientSeq = p[0].seq + 1;
    const quint32 serverSeq = p[1].seq + 1;
    // The data: each side's sequence counts its own bytes, and acknowledges the other's.
    QCOMPARE(p[3].payload, QByteArrayLiteral("hello"));
    QCOMPARE(p[3].seq, clientSeq);
    QCOMPARE(p[3].flags, quint8(kPsh | kAck));
    QByteArray received;
    for (int i = 0; i < segments; ++i) {
        const Packet& s = p[4 + i];
        QCOMPARE(s.sport, quint16(5000));
        // Unsigned arithmetic wraps at 2^32 just as TCP sequence numbers do, so this holds for any
        // starting number.
        QCOMPARE(s.seq, serverSeq + quint32(received.size()));
        QCOMPARE(s.ack, clientSeq + 5);
        received += s.payload;
    }
    QCOMPARE(received, fromServer);
    const Packet& last = p[4 + segments];
    QCOMPARE(last.payload, QByteArrayLiteral("!"));
    QCOMPARE(last.seq, clientSeq + 5);
    QCOMPARE(last.ack, serverSeq + quint32(serverBytes));
    // The closing: FIN of the side that closed, FIN of the other, last ACK.
    const Packet& fin1 = p[5 + segments];
    const Packet& fin2 = p[6 + segments];
    const Packet& final = p[7 + segments];
    QCOMPARE(fin1.flags, quint8(kFin | kAck));
    QCOMPARE(fin1.sport, quint16(byServer ? 5000 : 40000));
    // The client has sent 5 + 1 bytes by now, "hello" and "!".
    QCOMPARE(fin1.seq, byServer ? serverSeq + quint32(serverBytes) : clientSeq + 6);
    QCOMPARE(fin2.flags, quint8(kFin | kAck));
    // A FIN takes up a sequence number too, like a SYN.
    QCOMPARE(fin2.ack, fin1.seq + 1);
    QCOMPARE(final.flags, kAck);
    QCOMPARE(final.ack, fin2.seq + 1);
}

void TestKPcapWriter::udpDatagram()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("udp.pcap"));
    const auto writer = KPcapWriter::create(path);
    QVERIFY(writer);
    const QHostAddress loopback(QHostAddress::LocalHost);
    writer->udpDatagram(loopback, 41000, loopback, 41001, QByteArrayLiteral("odd"));
    writer->udpDatagram(loopback, 41001, loopback, 41000, QByteArray());
    // The limit is 65535 - 20 - 8 = 65507 bytes of payload. The count of two below shows that
    // nothing was written for this one.
    writer->udpDatagram(loopback, 1, loopback, 2, QByteArray(70000, 'x')); // too large: left out
    // The writer is still alive here, so both packets must have reached the file by the time their
    // calls returned.
    const Capture capture = readCapture(path);
    QVERIFY(capture.ok);
    QCOMPARE(capture.packets.size(), 2);
    QCOMPARE(capture.packets[0].protocol, quint8(17));
    QCOMPARE(capture.packets[0].sport, quint16(41000));
    QCOMPARE(capture.packets[0].dport, quint16(41001));
    QCOMPARE(capture.packets[0].payload, QByteArrayLiteral("odd"));
    QVERIFY(capture.packets[0].checksumsOk);
    QVERIFY(capture.packets[1].payload.isEmpty());
    QVERIFY(capture.packets[1].checksumsOk);
}

void TestKPcapWriter::unwritableFile()
{
    QTemporaryDir dir;
    // The folders do not exist, and opening a file for writing does not create them.
    const QString path = dir.filePath(QStringLiteral("missing/folder/x.pcap"));
    QString error;
    QVERIFY(!KPcapWriter::create(path, &error));
    QVERIFY(error.contains(path));

    KRefServer server;
    RefServerConfig config;
    config.https = false;
    config.pcapFile = path;
    // A capture that was asked for but cannot be written stops the whole server from starting,
    // instead of running without it.
    QVERIFY(!server.start(config, &error));
    QVERIFY(!server.isRunning());
}

void TestKPcapWriter::refServerRecordsItsTraffic()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("server.pcap"));
    KRefServer server;
    RefServerConfig config;
    config.https = false;
    config.pcapFile = path;
    QVERIFY(server.start(config));

    QTcpSocket tcp;
    tcp.connectToHost(QHostAddress::LocalHost, server.pushPort());
    QVERIFY(tcp.waitForConnected(5000));
    QByteArray heartbeat;
    protocol::Message(protocol::FrameFormat::Plain, protocol::MSGTYPE_SYS_HEARTBEAT, 0,
                      QByteArray())
        .serialize(heartbeat);
    tcp.write(heartbeat);
    QTRY_VERIFY_WITH_TIMEOUT(tcp.bytesAvailable() >= 24, 5000);
    // Kept to compare with the payload recorded for the server's side.
    const QByteArray answer = tcp.readAll();

    QUdpSocket udp;
    QVERIFY(udp.bind(QHostAddress(QHostAddress::LocalHost), 0));
    // Connected before the datagram is sent, so the signal cannot be missed. The bytes are invalid
    // on purpose: the error proves that the server has read them, and they must be recorded all
    // the same.
    QSignalSpy datagramRead(server.udp(), &KUdpPushServer::protocolError);
    const QByteArray datagram("not a datagram of the protocol");
    udp.writeDatagram(datagram, QHostAddress::LocalHost, server.udpPort());
    QVERIFY(datagramRead.wait(5000));
    // Both ports are noted before the closing, since localPort() is 0 once the socket is
    // disconnected.
    const quint16 clientPort = tcp.localPort();
    const quint16 udpPort = server.udpPort();
    tcp.disconnectFromHost();
    server.stop();

    const Capture capture = readCapture(path);
    QVERIFY(capture.ok);
    // Payloads are joined by direction, so the result does not depend on how the stream was cut
    // into segments; packets without data add nothing.
    QByteArray sent, got;
    bool syn = false, fin = false, udpSeen = false;
    for (const Packet& p : capture.packets) {
        QVERIFY(p.checksumsOk);
        if (p.protocol == 17) {
            udpSeen = udpSeen ||
                      (p.payload == datagram && p.sport == udp.localPort() && p.dport == udpPort);
            continue;
        }
        syn = syn || (p.flags == kSyn && p.sport == clientPort);
        // Either side's FIN will do, as both the client and stop() end the connection.
        fin = fin || (p.flags & kFin);
        (p.sport == clientPort ? sent : got) += p.payload;
    }
    QVERIFY(syn);
    QVERIFY(fin);
    QVERIFY(udpSeen);
    QCOMPARE(sent, heartbeat);
    QCOMPARE(got, answer);
    // Plain channel: no cipher for a reader to apply.
    QFile keys(path + QStringLiteral(".keys"));
    QVERIFY(keys.open(QIODevice::ReadOnly));
    // The whole file is this one line, though a datagram was recorded besides the TCP connection.
    QCOMPARE(keys.readAll(), QByteArrayLiteral("none - -\n"));
}

CLOUDNOTIFY_TEST_MAIN(TestKPcapWriter)
#include "tst_kpcapwriter.moc"
