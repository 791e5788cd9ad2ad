// SPDX-License-Identifier: Apache-2.0
#include "protocol/kudplinkpacket.h"
#include "protocol/kudpmessage.h"

#include "protocol/thriftserialization.h"
#include "protocol/udplink_types.h"

#include "common/config.h"

#include "formatrows.h"
#include "logcapture.h"
#include "testmain.h"

#include <QtTest>

using cloud_notify::KUdpMessage;
using cloud_notify::protocol::buildUdpLinkPacket;
using cloud_notify::protocol::checkUdpDatagram;
using cloud_notify::protocol::readServerLinkDown;
using cloud_notify::protocol::UdpDatagramKind;
using cloud_notify::protocol::UdpLinkReadResult;
using cloud_notify::protocol::UdpServerLink;
using cloud_notify::test::formatOf;
using cloud_notify::test::hexBytes;
using cloud_notify::test::LogCapture;
using cloud_notify::test::newFormatRow;

namespace udplink = cloudnotify::apps::notifyapp::msg::protocol::udplink;

// addColumn and QFETCH carry the enum through Qt's meta-type system, so acceptance_data() does not
// compile without this. The macro specializes a Qt template and therefore has to stand at global
// scope.
Q_DECLARE_METATYPE(UdpDatagramKind)

namespace {

// Nine characters, so in a body these bytes follow the length byte 09.
const char kVersionHex[] = "76302e302e315f3130"; // "v0.0.1_10"

// A datagram header written field by field (the secure layout has the flag
// byte at 24), followed by the body.
QByteArray datagram(bool secure, quint32 type, quint64 msgId, quint64 sessionId,
                    const QByteArray& body, quint32 magic = 0x4B837900, int version = -1,
                    qint64 bodyLen = -1)
{
    // The defaults give a correct header; the last three parameters plant wrong values. A negative
    // version or bodyLen stands for the right one. bodyLen is 64 bits wide so that 0xffffffff
    // stays a positive length instead of turning into -1, the marker for the default.
    QByteArray out;
    // Little-endian writer: put(0x4B837900, 4) appends 00 79 83 4B.
    auto put = [&out](quint64 value, int size) {
        for (int i = 0; i < size; ++i) {
            out.append(char((value >> (8 * i)) & 0xff));
        }
    };
    put(magic, 4);
    put(version < 0 ? (secure ? 6 : 2) : quint64(version), 2);
    // The lengths are the sums of the fields: 4+2+2+4+4+8+8+1 = 33, and the flag byte makes it 34.
    // A test that wants another header length patches byte 6 afterwards.
    put(secure ? 34 : 33, 2);
    put(bodyLen < 0 ? quint64(body.size()) : quint64(bodyLen), 4);
    put(type, 4);
    put(msgId, 8);
    if (secure) {
        // The flag comes before the session id, so the session starts at 25 in the secure layout
        // and at 24 in the plain one.
        out.append('\x01');
    }
    put(sessionId, 8);
    out.append('\0');
    return out + body;
}

// Expected header of a link packet, spelled in hex. The session id is fixed, so callers must build
// their packet with session 0x1122334455667788.
QByteArray header(bool secure, const char* bodyLengthHex, const char* msgIdHex)
{
    QByteArray out =
        hexBytes("0079834B") + (secure ? hexBytes("0600 2200") : hexBytes("0200 2100"));
    // 003C0000 is 0x3C00 in little-endian order, message type 15360.
    out += hexBytes(bodyLengthHex) + hexBytes("003C0000") + hexBytes(msgIdHex);
    if (secure) {
        out += hexBytes("01");
    }
    return out + hexBytes("8877665544332211 00");
}

} // namespace

class tst_KUdpMessage : public QObject
{
    Q_OBJECT
private slots:
    // Every data table has the column "secure" (the frame format) first.
    void init();

    void versions_data() { cloud_notify::test::addFormatRows(); }
    void versions();
    void metaType();
    void constructed_data() { cloud_notify::test::addFormatRows(); }
    void constructed();
    void serializeInto_data() { cloud_notify::test::addFormatRows(); }
    void serializeInto();

    void heartbeatPacket_data() { cloud_notify::test::addFormatRows(); }
    void heartbeatPacket();
    void linkPacketDeviceId_data();
    void linkPacketDeviceId();
    void detectionResponseTakesNextId_data() { cloud_notify::test::addFormatRows(); }
    void detectionResponseTakesNextId();
    void clientSid();

    void parse_data();
    void parse();
    void parseFailureKeepsObject_data() { cloud_notify::test::addFormatRows(); }
    void parseFailureKeepsObject();
    void otherLayoutIsRejected_data() { cloud_notify::test::addFormatRows(); }
    void otherLayoutIsRejected();

    void acceptance_data();
    void acceptance();

    void serverLinkDown_data() { cloud_notify::test::addFormatRows(); }
    void serverLinkDown();
    void serverLinkDownVersionMismatch_data() { cloud_notify::test::addFormatRows(); }
    void serverLinkDownVersionMismatch();
    void serverLinkDownMalformed_data() { cloud_notify::test::addFormatRows(); }
    void serverLinkDownMalformed();

private:
    // Format of the current row. The two tests without a table do not read it: metaType() names
    // its format itself and clientSid() needs none.
    bool m_secure = false;
};

// Qt Test calls this before each data row, not once per test function, so the plain and the secure
// row get their own value.
void tst_KUdpMessage::init()
{
    m_secure = cloud_notify::test::rowIsSecure();
}

// These numbers belong to UDP. TCP frames of the same two formats use versions 1 and 3 and lengths
// 24 and 25, so the constants cannot be shared.
void tst_KUdpMessage::versions()
{
    QCOMPARE(KUdpMessage::headerVersion(formatOf(m_secure)), quint16(m_secure ? 6 : 2));
    QCOMPARE(KUdpMessage::headerLength(formatOf(m_secure)), quint16(m_secure ? 34 : 33));
    QCOMPARE(cloud_notify::protocol::udpBodyVersion(), QStringLiteral("v0.0.1_10"));
}

void tst_KUdpMessage::metaType()
{
    const int id = qRegisterMetaType<KUdpMessage>();
    QCOMPARE(cloud_notify::metaTypeIdByName("KUdpMessage"), id);
    KUdpMessage message(formatOf(true), 7168, 3, 4);
    message.setBody("x");
    const KUdpMessage carried = QVariant::fromValue(message).value<KUdpMessage>();
    QCOMPARE(carried.serialize(), message.serialize());
}

void tst_KUdpMessage::constructed()
{
    const KUdpMessage empty(formatOf(m_secure));
    QCOMPARE(empty.msgType(), 0u);
    QCOMPARE(empty.msgId(), quint64(0));
    QCOMPARE(empty.sessionId(), quint64(0));
    QVERIFY(!empty.isValid());
    // Even a message without type, ids or body serializes to a complete header, 33 or 34 bytes
    // long.
    QCOMPARE(empty.serialize(), datagram(m_secure, 0, 0, 0, QByteArray()));

    KUdpMessage message(formatOf(m_secure), 4000, 17, 99);
    QCOMPARE(message.magic(), 0x4B837900u);
    QCOMPARE(message.version(), quint16(m_secure ? 6 : 2));
    QCOMPARE(message.headerLength(), quint16(m_secure ? 34 : 33));
    QCOMPARE(message.bodyLength(), 0u);
    // The flag reads 1 in the plain format too, although that layout does not write it.
    QCOMPARE(message.securityFlag(), quint8(1));
    QCOMPARE(message.reserved(), quint8(0));
    // Validity comes from a successful parse(), not from having fields set: type 4000 and both ids
    // are present here and the message is still not valid.
    QVERIFY(!message.isValid());
    message.setBody("payload");
    // setBody() has to keep the length field in step with the body, here from 0 to 7; otherwise a
    // receiver would refuse the datagram for its size.
    QCOMPARE(message.bodyLength(), 7u);
    QCOMPARE(message.body(), QByteArrayLiteral("payload"));
    QCOMPARE(message.serialize(), datagram(m_secure, 4000, 17, 99, "payload"));
}

void tst_KUdpMessage::serializeInto()
{
    // The datagram replaces what the array held, in the array's room when
    // it is the array's own; a copy of it keeps the old bytes.
    const KUdpMessage first(formatOf(m_secure), 7168, 17, 99);
    const KUdpMessage second(formatOf(m_secure), 7168, 18, 99);
    QByteArray out("previous bytes, longer than an acknowledgement's datagram");
    first.serializeInto(out);
    QCOMPARE(out, first.serialize());
    const char* room = out.constData();
    second.serializeInto(out);
    QCOMPARE(out, datagram(m_secure, 7168, 18, 99, QByteArray()));
    QCOMPARE(out.constData(), room);
    const QByteArray kept = out;
    first.serializeInto(out);
    QCOMPARE(out, first.serialize());
    QCOMPARE(kept, second.serialize());
    KUdpMessage withBody(formatOf(m_secure), 4000, 19, 99);
    withBody.setBody("payload");
    withBody.serializeInto(out);
    QCOMPARE(out, datagram(m_secure, 4000, 19, 99, "payload"));
}

// The device id "dev" is handed in but must not show up in the bytes, because a heartbeat leaves
// field 3 empty.
void tst_KUdpMessage::heartbeatPacket()
{
    const QByteArray packet = buildUdpLinkPacket(formatOf(m_secure), Q_UINT64_C(0x1122334455667788),
                                                 QStringLiteral("abc"), QStringLiteral("dev"), 5,
                                                 cloud_notify::protocol::LinkHeartbeat);
    // Thrift compact encoding: the high half of a field byte is the step from the previous field
    // id, the low half the type (8 string, 6 i64). Integers are zigzag varints, so 3 is written as
    // 06. Empty strings are still written, as 1800, and 00 ends the struct.
    const QByteArray body = hexBytes("1809") + hexBytes(kVersionHex) + // 1 version
                            hexBytes("1803 616263"                     // 2 sid
                                     "1800"                            // 3 no device id
                                     "1606"                            // 4 type 3
                                     "1800 1800 1800 1800"             // 5-8
                                     "00");
    // 11 for the version, 5 for the sid, 2 for the device id, 2 for the type, 8 for fields 5 to 8
    // and the end byte make 29, the 1d in the header below.
    QCOMPARE(body.size(), 29);
    QCOMPARE(packet, header(m_secure, "1d000000", "0500000000000000") + body);
    QCOMPARE(packet.size(), (m_secure ? 34 : 33) + 29);
    if (m_secure) {
        QCOMPARE(packet.at(24), '\x01');
    }
}

// The link type decides whether the device id is sent: types 1 and 8 carry "dev", types 4 and 0
// send an empty string although the caller passes the same id.
void tst_KUdpMessage::linkPacketDeviceId_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<qint64>("type");
    QTest::addColumn<QByteArray>("fields3and4");
    for (const bool secure : {false, true}) {
        const auto newRow = [secure](const char* name) -> QTestData& {
            return newFormatRow(secure, name);
        };
        // 1803 646576 is "dev" in field 3, and 1602 is type 1 in zigzag form; in the next row 1610
        // is type 8.
        newRow("init request") << qint64(1) << hexBytes("1803 646576 1602");
        newRow("close request") << qint64(8) << hexBytes("1803 646576 1610");
        newRow("up detection") << qint64(4) << hexBytes("1800 1608");
        // A zero is written out as 1600 rather than left out as a default.
        newRow("type 0 still written") << qint64(0) << hexBytes("1800 1600");
    }
}

void tst_KUdpMessage::linkPacketDeviceId()
{
    QFETCH(qint64, type);
    QFETCH(QByteArray, fields3and4);
    const QByteArray packet =
        buildUdpLinkPacket(formatOf(m_secure), Q_UINT64_C(0x1122334455667788),
                           QStringLiteral("abc"), QStringLiteral("dev"), 5, type);
    const QByteArray body = hexBytes("1809") + hexBytes(kVersionHex) + hexBytes("1803 616263") +
                            fields3and4 + hexBytes("1800 1800 1800 1800 00");
    const int headerLength = m_secure ? 34 : 33;
    QCOMPARE(packet.mid(headerLength), body);
    // Bytes 8 to 11 hold the body length. The bodies here are 32 or 29 bytes, so it fits the low
    // byte and the other three are zero.
    QCOMPARE(packet.left(12).right(4), QByteArray(1, char(body.size())) + QByteArray(3, '\0'));
}

void tst_KUdpMessage::detectionResponseTakesNextId()
{
    // A down data detection with message id 41 is answered by type 39, id 42.
    const QByteArray request =
        datagram(m_secure, 15360, 41, 7, QByteArray()); // body does not matter here
    KUdpMessage received(formatOf(m_secure));
    QVERIFY(received.parse(request));
    const QByteArray answer =
        buildUdpLinkPacket(formatOf(m_secure), 7, QStringLiteral("s"), QString(),
                           cloud_notify::protocol::udpLinkResponseMsgId(received.msgId()),
                           cloud_notify::protocol::LinkDownDataDetectRsp);
    KUdpMessage parsed(formatOf(m_secure));
    QVERIFY(parsed.parse(answer));
    QCOMPARE(parsed.msgId(), quint64(42));
    QCOMPARE(parsed.sessionId(), quint64(7));
    // The header type stays 15360 for a link answer; what kind of link packet it is stands in the
    // type field of the body, 39 here.
    QCOMPARE(parsed.msgType(), 15360u);
    udplink::ClientLinkUp link;
    QVERIFY(cloud_notify::protocol::deserializeUdpBody(parsed, link));
    QCOMPARE(link.type, qint64(39));
    QCOMPARE(link.version, std::string("v0.0.1_10"));
    QVERIFY(link.deviceID.empty());
}

// With true the sid is a random value that stays the same between calls and ignores the name, so
// "user" and "other" give the same 32 hex digits. With false the name itself is the sid.
void tst_KUdpMessage::clientSid()
{
    const QString random = cloud_notify::protocol::udpClientSid(true, QStringLiteral("user"));
    QCOMPARE(random.size(), 32);
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(random).hasMatch());
    QCOMPARE(cloud_notify::protocol::udpClientSid(true, QStringLiteral("other")), random);
    QCOMPARE(cloud_notify::protocol::udpClientSid(false, QStringLiteral("user")),
             QStringLiteral("user"));
}

// Rows that parse must use message id 1 and session id 2, since parse() compares against these
// constants. A datagram has to be exactly header length plus body length long: one byte more or
// less fails.
void tst_KUdpMessage::parse_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("body");
    for (const bool secure : {false, true}) {
        const auto newRow = [secure](const char* name) -> QTestData& {
            return newFormatRow(secure, name);
        };
        const int headerLength = secure ? 34 : 33;

        newRow("header only") << datagram(secure, 15360, 1, 2, QByteArray()) << true
                              << QByteArray();
        newRow("with body") << datagram(secure, 4000, 1, 2, "abc") << true << QByteArray("abc");
        newRow("one byte short of a header")
            << datagram(secure, 15360, 1, 2, QByteArray()).chopped(1) << false << QByteArray();
        newRow("extra trailing byte")
            << datagram(secure, 4000, 1, 2, "abc") + "x" << false << QByteArray();
        newRow("body cut") << datagram(secure, 4000, 1, 2, "abc").chopped(1) << false
                           << QByteArray();
        // The claimed length plus the header does not fit in 32 bits, so the size check must not
        // let the sum wrap round.
        newRow("body length 4 GiB - 1")
            << datagram(secure, 4000, 1, 2, "abc", 0x4B837900, -1, 0xffffffffLL) << false
            << QByteArray();
        newRow("empty") << QByteArray() << false << QByteArray();
        // The header length field decides where the body starts.
        QByteArray longHeader = datagram(secure, 4000, 1, 2, "zzabc");
        // The total stays consistent: 33 + 5 becomes 35 + 3 in the plain format. The two z bytes
        // now count as header and are skipped, leaving "abc" as the body.
        longHeader[6] = char(headerLength + 2);
        longHeader.replace(8, 1, "\x03");
        newRow("longer header") << longHeader << true << QByteArray("abc");
    }
}

void tst_KUdpMessage::parse()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, ok);
    QFETCH(QByteArray, body);
    KUdpMessage message(formatOf(m_secure));
    QCOMPARE(message.parse(bytes), ok);
    QCOMPARE(message.isValid(), ok);
    if (ok) {
        QCOMPARE(message.body(), body);
        QCOMPARE(message.bodyLength(), quint32(body.size()));
        QCOMPARE(message.msgId(), quint64(1));
        QCOMPARE(message.sessionId(), quint64(2));
        QCOMPARE(message.version(), quint16(m_secure ? 6 : 2));
    }
    // Borrowing parses alike; its body refers to the bytes, the other's is
    // a copy of its own.
    KUdpMessage borrowing(formatOf(m_secure));
    QCOMPARE(borrowing.parseBorrowing(bytes.constData(), bytes.size()), ok);
    QCOMPARE(borrowing.isValid(), ok);
    if (ok) {
        QCOMPARE(borrowing.body(), body);
        QCOMPARE(borrowing.serialize(), message.serialize());
        const QByteArray borrowed = borrowing.body();
        const QByteArray copied = message.body();
        const char* begin = bytes.constData();
        const char* end = begin + bytes.size();
        if (!body.isEmpty()) {
            QVERIFY(borrowed.constData() >= begin && borrowed.constData() < end);
            QVERIFY(copied.constData() < begin || copied.constData() >= end);
        }
    }
}

void tst_KUdpMessage::parseFailureKeepsObject()
{
    KUdpMessage message(formatOf(m_secure));
    QVERIFY(message.parse(datagram(m_secure, 4000, 5, 6, "abc")));
    // The header is complete and well formed; one trailing byte makes it fail. This would show a
    // parser that stores fields before it has checked the size.
    QVERIFY(!message.parse(datagram(m_secure, 4001, 7, 8, "xyz") + "!"));
    QVERIFY(message.isValid());
    QCOMPARE(message.msgId(), quint64(5));
    QCOMPARE(message.body(), QByteArrayLiteral("abc"));
}

void tst_KUdpMessage::otherLayoutIsRejected()
{
    // Both layouts start alike; the version tells them apart.
    LogCapture capture;
    const QByteArray other = datagram(!m_secure, 4000, 5, 0, "abcdef");
    KUdpMessage message(formatOf(m_secure));
    // Either stage may refuse the foreign layout: parse() itself or the acceptance check after it.
    // Session 0 on both sides rules out a session mismatch as the reason.
    if (message.parse(other)) {
        QCOMPARE(checkUdpDatagram(message, 0), UdpDatagramKind::Rejected);
        QVERIFY(capture.contains(QStringLiteral("header error")));
    }
    const QByteArray otherHeaderOnly = datagram(!m_secure, 15360, 5, 0, QByteArray());
    KUdpMessage bare(formatOf(m_secure));
    if (bare.parse(otherHeaderOnly)) {
        QCOMPARE(checkUdpDatagram(bare, 0), UdpDatagramKind::Rejected);
    } else {
        // In the plain format parse() has to take the 34 secure bytes, as they agree with their
        // own length fields, and the version check does the refusing.
        QVERIFY(m_secure); // 33 bytes are short of the secure header
    }
}

// Sessions conflict when both are non-zero and differ: 56 against 55 is refused, while 0 on either
// side passes. Accepted types are then sorted by range.
void tst_KUdpMessage::acceptance_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<quint64>("connectionSession");
    QTest::addColumn<UdpDatagramKind>("kind");
    QTest::addColumn<bool>("headerError");
    for (const bool secure : {false, true}) {
        const auto newRow = [secure](const char* name) -> QTestData& {
            return newFormatRow(secure, name);
        };

        newRow("no session yet") << datagram(secure, 15360, 1, 55, {}) << quint64(0)
                                 << UdpDatagramKind::Link << false;
        newRow("same session") << datagram(secure, 15360, 1, 55, {}) << quint64(55)
                               << UdpDatagramKind::Link << false;
        newRow("header session 0") << datagram(secure, 4000, 1, 0, {}) << quint64(55)
                                   << UdpDatagramKind::Business << false;
        newRow("other session") << datagram(secure, 15360, 1, 56, {}) << quint64(55)
                                << UdpDatagramKind::Rejected << true;
        newRow("bad magic") << datagram(secure, 15360, 1, 0, {}, 0x4B837901) << quint64(0)
                            << UdpDatagramKind::Rejected << true;
        // 1 and 3 are the versions of TCP frames, which share the magic number with UDP.
        newRow("tcp version") << datagram(secure, 15360, 1, 0, {}, 0x4B837900, secure ? 3 : 1)
                              << quint64(0) << UdpDatagramKind::Rejected << true;
        // These four rows fix the edges of the range: 15359 and 16385 are business messages, 15361
        // and 16384 belong to the link range, and 15360 itself is Link.
        newRow("link range start") << datagram(secure, 15359, 1, 0, {}) << quint64(0)
                                   << UdpDatagramKind::Business << false;
        newRow("link range other") << datagram(secure, 15361, 1, 0, {}) << quint64(0)
                                   << UdpDatagramKind::OtherLinkRange << false;
        newRow("link range end") << datagram(secure, 16384, 1, 0, {}) << quint64(0)
                                 << UdpDatagramKind::OtherLinkRange << false;
        newRow("past link range") << datagram(secure, 16385, 1, 0, {}) << quint64(0)
                                  << UdpDatagramKind::Business << false;
        newRow("ack") << datagram(secure, 7168, 1, 0, {}) << quint64(0) << UdpDatagramKind::Business
                      << false;
        // parse() fails on these five bytes, so the message is refused as not parsed, before the
        // header checks that would log an error.
        newRow("not parsed") << QByteArray("short") << quint64(0) << UdpDatagramKind::Rejected
                             << false;
    }
}

void tst_KUdpMessage::acceptance()
{
    QFETCH(QByteArray, bytes);
    QFETCH(quint64, connectionSession);
    QFETCH(UdpDatagramKind, kind);
    QFETCH(bool, headerError);
    LogCapture capture;
    KUdpMessage message(formatOf(m_secure));
    message.parse(bytes);
    QCOMPARE(checkUdpDatagram(message, connectionSession), kind);
    QCOMPARE(capture.contains(QStringLiteral("header error")), headerError);
}

void tst_KUdpMessage::serverLinkDown()
{
    // The first field byte after the version is 36, a step of 3 from field 1 to field 4, so fields
    // 2 and 3 are absent and the sid stays empty. Zigzag doubles positive numbers: 3c is 60, read
    // as 30.
    const QByteArray body = hexBytes("1809") + hexBytes(kVersionHex) +
                            hexBytes("3604"    // 4 type 2
                                     "163c"    // 5 heartbeat interval 30
                                     "1606"    // 6 detect distance 3
                                     "160a"    // 7 detect tries 5
                                     "1604"    // 8 restart strategy 2
                                     "160e"    // 9 restart factor 7
                                     "1801 78" // 10 data "x"
                                     "00");
    KUdpMessage message(formatOf(m_secure));
    QVERIFY(message.parse(datagram(m_secure, 15360, 12, 99, body)));
    UdpServerLink link;
    QCOMPARE(readServerLinkDown(message, link), UdpLinkReadResult::Ok);
    QCOMPARE(link.version, QByteArrayLiteral("v0.0.1_10"));
    QCOMPARE(link.type, qint64(2));
    QCOMPARE(link.clientHeartbeatInterval, qint64(30));
    QCOMPARE(link.clientDetectDistance, qint64(3));
    QCOMPARE(link.clientDetectTryNum, qint64(5));
    QCOMPARE(link.restartStrategy, qint64(2));
    QCOMPARE(link.restartFactor, qint64(7));
    QCOMPARE(link.data, QByteArrayLiteral("x"));
    QVERIFY(link.sid.isEmpty());

    // Fields the server leaves out read as 0.
    KUdpMessage sparse(formatOf(m_secure));
    QVERIFY(sparse.parse(datagram(m_secure, 15360, 13, 99,
                                  hexBytes("1809") + hexBytes(kVersionHex) + hexBytes("360a 00"))));
    // A new object, so the zeros below cannot be left over from the link filled above.
    UdpServerLink few;
    QCOMPARE(readServerLinkDown(sparse, few), UdpLinkReadResult::Ok);
    QCOMPARE(few.type, qint64(5));
    QCOMPARE(few.clientHeartbeatInterval, qint64(0));
    QCOMPARE(few.restartFactor, qint64(0));
}

void tst_KUdpMessage::serverLinkDownVersionMismatch()
{
    LogCapture capture;
    // "v0.0.1_9": another protocol number.
    const QByteArray body = hexBytes("1808 76302e302e315f39 3604 00");
    KUdpMessage message(formatOf(m_secure));
    QVERIFY(message.parse(datagram(m_secure, 15360, 12, 99, body)));
    UdpServerLink link;
    QCOMPARE(readServerLinkDown(message, link), UdpLinkReadResult::VersionMismatch);
    QVERIFY(capture.contains(QStringLiteral("discard datagram - body version not patch")));
    // The body carries type 2 (3604), yet the link still reads 0: on a version mismatch no field
    // reaches the caller.
    QCOMPARE(link.type, qint64(0));
}

void tst_KUdpMessage::serverLinkDownMalformed()
{
    LogCapture capture;
    KUdpMessage message(formatOf(m_secure));
    // The string claims 9 bytes and 2 follow. The datagram itself is well formed, so parse()
    // succeeds and the error appears in the body reader.
    QVERIFY(message.parse(datagram(m_secure, 15360, 12, 99, hexBytes("1809 7630"))));
    UdpServerLink link;
    QCOMPARE(readServerLinkDown(message, link), UdpLinkReadResult::DeserializeError);
    QVERIFY(capture.contains(QStringLiteral("msg deserialize error")));

    // A message not filled by parsing is not read at all.
    const KUdpMessage unparsed(formatOf(m_secure));
    QCOMPARE(readServerLinkDown(unparsed, link), UdpLinkReadResult::DeserializeError);
    udplink::ServerLinkDown down;
    QVERIFY(!cloud_notify::protocol::deserializeUdpBody(unparsed, down));

    // A body claiming a 2 GiB version string.
    KUdpMessage hostile(formatOf(m_secure));
    // ffffffff07 is the varint for 2147483647, followed by a single byte of text. The reader has
    // to report an error for such a length.
    QVERIFY(hostile.parse(datagram(m_secure, 15360, 12, 99, hexBytes("18 ffffffff07 76"))));
    QCOMPARE(readServerLinkDown(hostile, link), UdpLinkReadResult::DeserializeError);
}

// The Q_OBJECT class is defined in this source file, so the moc output is included below it;
// without that its meta-object is missing at link time.
CLOUDNOTIFY_TEST_MAIN(tst_KUdpMessage)
#include "tst_kudpmessage.moc"
