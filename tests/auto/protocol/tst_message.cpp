// SPDX-License-Identifier: Apache-2.0
#include "protocol/errorinfo.h"
#include "protocol/message.h"
#include "protocol/messageitem.h"
#include "protocol/messagetypes.h"

#include "common/config.h"

#include "formatrows.h"
#include "frameutil.h"
#include "testmain.h"

#include <QtTest>

using cloud_notify::maxFrameBodyLength;
using cloud_notify::protocol::ErrorInfo;
using cloud_notify::protocol::FrameFormat;
using cloud_notify::protocol::Message;
using cloud_notify::protocol::MessageItem;
using cloud_notify::test::addFormatRows;
using cloud_notify::test::formatOf;
using cloud_notify::test::hexBytes;
using cloud_notify::test::newFormatRow;
using cloud_notify::test::tcpFrame;

// Checks how Message turns frames into bytes and back, in the plain format with its 24-byte header
// and in the secure one with 25 bytes. The frame tests run once for each format, chosen by the
// bool column "secure", which formatOf() turns into the FrameFormat given to Message. Written
// frames are compared with literal bytes or with tcpFrame(), and the reading tests take their
// input from there too instead of from serialize(), so an error shared by writer and reader cannot
// cancel itself out. The id test depends on a counter shared by the whole process, so the order of
// the slots matters.
class tst_Message : public QObject
{
    Q_OBJECT
private slots:
    // Runs first: nothing else in this process takes message ids.
    void messageIdsCountFromOne();
    // Qt Test calls a slot's _data() function first and then runs the slot once per row. The row
    // has to fill the column "secure", which the test fetches by that name.
    void authMessageType_data() { addFormatRows(); }
    void authMessageType();
    void valueTypes();

    void heartbeatFrame_data() { addFormatRows(); }
    void heartbeatFrame();
    void emptyFrameWithoutMessage_data();
    void emptyFrameWithoutMessage();
    void frameWithBody_data() { addFormatRows(); }
    void frameWithBody();
    void constructedHeader_data() { addFormatRows(); }
    void constructedHeader();
    void serializeAppendsStoredFields_data() { addFormatRows(); }
    void serializeAppendsStoredFields();

    void deserialize_data();
    void deserialize();
    void deserializeKeepsFieldsOfIncompleteFrame_data() { addFormatRows(); }
    void deserializeKeepsFieldsOfIncompleteFrame();
    void deserializeConsecutiveFrames_data() { addFormatRows(); }
    void deserializeConsecutiveFrames();

private:
    static void addDeserializeRows(bool secure);
};

void tst_Message::messageIdsCountFromOne()
{
    // The expected ids are absolute, so one id taken earlier would shift all three. Qt Test runs
    // the slots in the order they are declared, which is why this one has to stay at the top of
    // the class.
    QCOMPARE(cloud_notify::protocol::nextMsgId(), quint64(1));
    QCOMPARE(cloud_notify::protocol::nextMsgId(), quint64(2));
    QCOMPARE(cloud_notify::protocol::nextMsgId(), quint64(3));
}

void tst_Message::authMessageType()
{
    QFETCH(bool, secure);
    // The type of the authentication message depends on the format: 7173 in the secure one and 1
    // in the plain one.
    QCOMPARE(cloud_notify::protocol::authMessageType(formatOf(secure)), secure ? 7173u : 1u);
    // These numbers go out in the type field of a frame, so they are pinned as literals:
    // renumbering the enum would change the bytes sent. 7171, for example, is 0x1C03 and appears
    // as 03 1c 00 00 in heartbeatFrame().
    QCOMPARE(quint32(cloud_notify::protocol::MSGTYPE_SYS_ACK), 7168u);
    QCOMPARE(quint32(cloud_notify::protocol::MSGTYPE_SYS_HEARTBEAT), 7171u);
    QCOMPARE(quint32(cloud_notify::protocol::MSGTYPE_SYS_HEARTBEAT_RSP), 7172u);
    QCOMPARE(quint32(cloud_notify::protocol::MSGTYPE_SYS_ACKONLY), 8193u);
    QCOMPARE(quint32(cloud_notify::protocol::MSGTYPE_UDP_LINK), 15360u);
}

void tst_Message::valueTypes()
{
    // A default ErrorInfo must have its numbers set to zero; without initializers they would hold
    // whatever was in memory.
    const ErrorInfo error;
    QCOMPARE(error.type, 0);
    QCOMPARE(error.code, 0);
    QVERIFY(error.text.isEmpty());
    QCOMPARE(error.msgType, 0);
    const MessageItem item;
    QVERIFY(item.header.isEmpty());
    QVERIFY(item.data.isEmpty());

    // Both types must be known to Qt's meta-type system, under their names with the full
    // namespace. A name without it would not match a lookup by the qualified name.
    QCOMPARE(QByteArray(QMetaType(qMetaTypeId<ErrorInfo>()).name()),
             QByteArray("cloud_notify::protocol::ErrorInfo"));
    QCOMPARE(QByteArray(QMetaType(qMetaTypeId<MessageItem>()).name()),
             QByteArray("cloud_notify::protocol::MessageItem"));

    MessageItem pushed;
    pushed.header.insert("event_type", "nop");
    pushed.data = "payload";
    // The value goes into a QVariant and comes out again by type. The comparison uses the type's
    // own operator==, so header and data are expected to survive together.
    const QVariant carried = QVariant::fromValue(pushed);
    QCOMPARE(carried.value<MessageItem>(), pushed);
    const ErrorInfo reported(9, 4, QStringLiteral("77"));
    QCOMPARE(QVariant::fromValue(reported).value<ErrorInfo>(), reported);
}

void tst_Message::heartbeatFrame()
{
    QFETCH(bool, secure);
    // The heartbeat has id 0 and no body, so its frame is the header alone.
    QByteArray bytes;
    Message(formatOf(secure), cloud_notify::protocol::MSGTYPE_SYS_HEARTBEAT, 0, QByteArray())
        .serialize(bytes);
    if (secure) {
        QCOMPARE(bytes.size(), 25);
        QCOMPARE(bytes, hexBytes("0079834B 0300 1900 00000000 031c0000 0000000000000000 01"));
        // The secure format ends its header with one more byte at offset 24, the security flag,
        // which a constructed Message sets to 1.
        QCOMPARE(bytes.at(24), '\x01');
    } else {
        QCOMPARE(bytes.size(), 24);
        QCOMPARE(bytes, hexBytes("0079834B 0100 1800 00000000 031c0000 0000000000000000"));
    }
}

// The acknowledgement is written without a Message; the bytes are those the
// Message writes, appended to what the buffer holds.
void tst_Message::emptyFrameWithoutMessage_data()
{
    // Each row below streams just a type and an id. The first column, "secure", is filled by
    // newFormatRow(), so it has to stay first here.
    QTest::addColumn<bool>("secure");
    QTest::addColumn<quint32>("type");
    QTest::addColumn<quint64>("msgId");
    for (const bool secure : {false, true}) {
        newFormatRow(secure, "ack")
            << quint32(cloud_notify::protocol::MSGTYPE_SYS_ACK) << quint64(0x0102030405060708ull);
        newFormatRow(secure, "ack of id 0")
            << quint32(cloud_notify::protocol::MSGTYPE_SYS_ACK) << quint64(0);
        // With every bit set in both fields, a value cut to fewer bits or extended with a sign
        // would show.
        newFormatRow(secure, "highest id and type") << quint32(0xffffffffu) << ~quint64(0);
        newFormatRow(secure, "heartbeat")
            << quint32(cloud_notify::protocol::MSGTYPE_SYS_HEARTBEAT) << quint64(0);
    }
}

void tst_Message::emptyFrameWithoutMessage()
{
    QFETCH(bool, secure);
    QFETCH(quint32, type);
    QFETCH(quint64, msgId);
    // Both buffers start with the same six bytes, so a writer that clears or overwrites its buffer
    // is caught.
    QByteArray expected("before");
    Message(formatOf(secure), type, msgId, QByteArray()).serialize(expected);
    QByteArray written("before");
    Message::serializeEmpty(formatOf(secure), type, msgId, written);
    QCOMPARE(written, expected);
    // The size is checked against a number as well, because the comparison above would also hold
    // if both writers left out the same bytes: 6 + 25 = 31 in the secure format, 6 + 24 = 30 in
    // the plain one.
    QCOMPARE(written.size(), 6 + (secure ? 25 : 24));
}

void tst_Message::frameWithBody()
{
    QFETCH(bool, secure);
    QByteArray bytes;
    // The digits of the type and the id all differ, so a wrong byte order shows: 0x12345678 must
    // go out as 78 56 34 12, lowest byte first.
    Message(formatOf(secure), 0x12345678, Q_UINT64_C(0x0102030405060708), QByteArrayLiteral("hi"))
        .serialize(bytes);
    if (secure) {
        // The body length 02000000 counts the two bytes of "hi" and not the header. The flag byte
        // 01 stands between the id and the body.
        QCOMPARE(bytes, hexBytes("0079834B 0300 1900 02000000 78563412 0807060504030201 01 6869"));
    } else {
        QCOMPARE(bytes, hexBytes("0079834B 0100 1800 02000000 78563412 0807060504030201 6869"));
    }
}

void tst_Message::constructedHeader()
{
    QFETCH(bool, secure);
    const Message message(formatOf(secure), 5000, 77, QByteArrayLiteral("abc"));
    QCOMPARE(message.format(), formatOf(secure));
    QCOMPARE(message.m_header.m_magic, 0x4B837900u);
    QCOMPARE(message.m_header.m_version, quint16(secure ? 3 : 1));
    // The header length follows from the format, and it is what tells a reader where the body
    // begins.
    QCOMPARE(message.m_header.m_headerLen, quint16(secure ? 25 : 24));
    QCOMPARE(message.m_header.m_bodyLen, 3u);
    QCOMPARE(message.m_header.m_type, 5000u);
    QCOMPARE(message.m_header.m_msgId, quint64(77));
    // The flag is 1 in the plain format too, although serialize() writes no byte for it there.
    QCOMPARE(message.m_header.m_securityFlag, quint8(1));
    QCOMPARE(message.m_body, QByteArrayLiteral("abc"));

    // With the format alone the message is empty, with type and id 0. The deserialize tests start
    // from such an object, and the format then decides which version is accepted.
    const Message empty(formatOf(secure));
    QCOMPARE(empty.m_header.m_version, quint16(secure ? 3 : 1));
    QCOMPARE(empty.m_header.m_type, 0u);
    QCOMPARE(empty.m_header.m_msgId, quint64(0));
    QCOMPARE(empty.m_header.m_bodyLen, 0u);
    QVERIFY(empty.m_body.isEmpty());
}

void tst_Message::serializeAppendsStoredFields()
{
    QFETCH(bool, secure);
    Message message(formatOf(secure), 7168, 9, QByteArrayLiteral("xyz"));
    // The writer does not recompute the body length.
    message.m_header.m_bodyLen = 1;
    // The buffer already holds six bytes, which serialize() must keep, since it appends.
    QByteArray out = QByteArrayLiteral("prefix");
    message.serialize(out);
    QVERIFY(out.startsWith("prefix"));
    // The two -1 arguments leave header length and version at the values of the format, and the
    // last argument sets the length field to 1. The frame thus announces one body byte while all
    // three of "xyz" follow.
    const QByteArray expected =
        tcpFrame(secure, 7168, 9, QByteArrayLiteral("xyz"), -1, 0x4B837900, -1, 1);
    QCOMPARE(out.mid(6), expected);
}

void tst_Message::deserialize_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<quint32>("startOffset");
    QTest::addColumn<int>("result");
    QTest::addColumn<quint32>("endOffset");
    QTest::addColumn<QByteArray>("body");
    // The same rows are added for both formats, with offsets that follow from the smallest header
    // of each.
    for (const bool secure : {false, true}) {
        addDeserializeRows(secure);
    }
}

// Adds the rows of one format. A row gives the input, the start offset, the expected result, the
// offset afterwards and the body. In the rows that fail, the end offset equals the start offset,
// because a refused or incomplete frame consumes nothing.
void tst_Message::addDeserializeRows(bool secure)
{
    const int minimum = secure ? 25 : 24;
    // The return type is spelled out because a lambda with plain auto would return QTestData by
    // value, while the columns must be streamed into the row that Qt Test owns.
    const auto newRow = [secure](const char* name) -> QTestData& {
        return cloud_notify::test::newFormatRow(secure, name);
    };

    // The secure frame carries 00 as its flag here, unlike the 01 that the writer puts there, and
    // still parses: the reader does not insist on 1.
    const QByteArray heartbeat = secure ? hexBytes("0079834B 0300 1900 00000000 031c0000 "
                                                   "0000000000000000 00")
                                        : hexBytes("0079834B 0100 1800 00000000 031c0000 "
                                                   "0000000000000000");
    newRow("heartbeat") << heartbeat << 0u << int(Message::ParseOk) << quint32(minimum)
                        << QByteArray();
    // The offset ends right behind the body: 24 + 5 = 29 in the plain format, 25 + 5 = 30 in the
    // secure one.
    newRow("body") << tcpFrame(secure, 42, 7, "hello") << 0u << int(Message::ParseOk)
                   << quint32(minimum + 5) << QByteArray("hello");
    // A longer header is accepted; the extra bytes are skipped.
    newRow("header length +6") << tcpFrame(secure, 42, 7, "hello", minimum + 6) << 0u
                               << int(Message::ParseOk) << quint32(minimum + 6 + 5)
                               << QByteArray("hello");
    // Reading stops at the end of the announced body, at 26 or 27, so "next" stays for the
    // following call.
    newRow("trailing bytes stay") << tcpFrame(secure, 42, 7, "ab") + "next" << 0u
                                  << int(Message::ParseOk) << quint32(minimum + 2)
                                  << QByteArray("ab");
    // One byte short of a header, the result is incomplete although the bytes could never be a
    // magic: the length has to be checked before any field is read.
    newRow("short of a header, no magic") << QByteArray(minimum - 1, '\xff') << 0u
                                          << int(Message::ParseIncomplete) << 0u << QByteArray();
    newRow("empty") << QByteArray() << 0u << int(Message::ParseIncomplete) << 0u << QByteArray();
    // The offset lies past the 24 or 25 bytes. Computing the remaining length as an unsigned
    // difference would wrap to a huge number and read outside the buffer, so this has to end as
    // incomplete.
    newRow("offset past the end") << heartbeat << 30u << int(Message::ParseIncomplete) << 30u
                                  << QByteArray();
    newRow("bad magic") << tcpFrame(secure, 42, 7, "x", -1, 0x4B837901) << 0u
                        << int(Message::ParseBadMagic) << 0u << QByteArray();
    // Version 1 belongs to the plain format and 3 to the secure one. A Message accepts the version
    // of its own format and does not switch to the other.
    newRow("other variant's version")
        << tcpFrame(secure, 42, 7, "x", -1, 0x4B837900, secure ? 1 : 3) << 0u
        << int(Message::ParseBadVersion) << 0u << QByteArray();
    newRow("udp version") << tcpFrame(secure, 42, 7, "x", -1, 0x4B837900, 2) << 0u
                          << int(Message::ParseBadVersion) << 0u << QByteArray();
    // With 23 or 24 as the header length the body would begin inside the fixed fields, so the
    // frame is refused instead of waiting for more bytes.
    newRow("header length below minimum") << tcpFrame(secure, 42, 7, "x", minimum - 1) + "pad" << 0u
                                          << int(Message::ParseBadHeaderLen) << 0u << QByteArray();
    newRow("header length 0") << tcpFrame(secure, 42, 7, "x", 0) << 0u
                              << int(Message::ParseBadHeaderLen) << 0u << QByteArray();
    // The header is complete but the last body byte is missing. The offset stays at 0, so the
    // caller can try again from the same place when more bytes have arrived.
    newRow("body short") << tcpFrame(secure, 42, 7, "hello").chopped(1) << 0u
                         << int(Message::ParseIncomplete) << 0u << QByteArray();
    // The header length sits at offset 6, behind four bytes of magic and two of version. Its
    // largest value is still accepted, so the parser waits for the bytes instead of reporting an
    // error.
    newRow("header length 65535") << tcpFrame(secure, 42, 7, "x", minimum).replace(6, 2, "\xff\xff")
                                  << 0u << int(Message::ParseIncomplete) << 0u << QByteArray();
    // Only the length field names the limit; no body follows. A length equal to the limit is
    // allowed, so the frame counts as incomplete.
    newRow("body at the limit, incomplete")
        << tcpFrame(secure, 42, 7, "", -1, 0x4B837900, -1, maxFrameBodyLength()) << 0u
        << int(Message::ParseIncomplete) << 0u << QByteArray();
    // One byte above the limit is refused from the header alone, without waiting for a body. The
    // cast to qint64 does the addition in 64 bits.
    newRow("body too large") << tcpFrame(secure, 42, 7, "", -1, 0x4B837900, -1,
                                         qint64(maxFrameBodyLength()) + 1)
                             << 0u << int(Message::ParseBodyTooLarge) << 0u << QByteArray();
    // In 32 bits, header plus body would wrap: 24 + 4294967295 gives 23, which looks like a frame
    // that has already arrived. The limit has to catch the length before such a sum is trusted.
    newRow("body length 4 GiB - 1") << tcpFrame(secure, 42, 7, "", -1, 0x4B837900, -1, 0xffffffffLL)
                                    << 0u << int(Message::ParseBodyTooLarge) << 0u << QByteArray();
    // Offsets count from the start of the buffer and not of the frame: 3 + 24 + 2 = 29 in the
    // plain format, 30 in the secure one.
    newRow("second frame") << QByteArray("abc") + tcpFrame(secure, 42, 7, "xy") << 3u
                           << int(Message::ParseOk) << quint32(3 + minimum + 2) << QByteArray("xy");
}

void tst_Message::deserialize()
{
    QFETCH(bool, secure);
    QFETCH(QByteArray, data);
    QFETCH(quint32, startOffset);
    QFETCH(int, result);
    QFETCH(quint32, endOffset);
    QFETCH(QByteArray, body);

    Message message(formatOf(secure));
    quint32 offset = startOffset;
    // Without a third argument the body is copied out of data.
    QCOMPARE(message.deserialize(data, offset), result);
    QCOMPARE(offset, endOffset);
    // After a failure only the result and the offset are compared here;
    // deserializeKeepsFieldsOfIncompleteFrame() covers what the header then holds.
    if (result == Message::ParseOk) {
        QCOMPARE(message.m_body, body);
        QCOMPARE(message.m_header.m_bodyLen, quint32(body.size()));
        QCOMPARE(message.m_header.m_magic, 0x4B837900u);
        QCOMPARE(message.m_header.m_version, quint16(secure ? 3 : 1));
    }
    // Borrowing parses alike, its body in the bytes of data; the copy's is
    // its own.
    Message borrowing(formatOf(secure));
    quint32 borrowedOffset = startOffset;
    // With true as the third argument the body refers to the bytes of data, so data has to stay
    // alive and unchanged for as long as that body is used.
    QCOMPARE(borrowing.deserialize(data, borrowedOffset, true), result);
    QCOMPARE(borrowedOffset, endOffset);
    if (result == Message::ParseOk) {
        QCOMPARE(borrowing.m_body, body);
        QCOMPARE(borrowing.m_header.m_bodyLen, message.m_header.m_bodyLen);
        // An empty body has no bytes to point at, so its address says nothing about borrowing.
        if (!body.isEmpty()) {
            const char* begin = data.constData();
            const char* end = begin + data.size();
            QVERIFY(borrowing.m_body.constData() >= begin && borrowing.m_body.constData() < end);
            QVERIFY(message.m_body.constData() < begin || message.m_body.constData() >= end);
        }
    }
}

void tst_Message::deserializeKeepsFieldsOfIncompleteFrame()
{
    QFETCH(bool, secure);
    const QByteArray data = tcpFrame(secure, 4242, Q_UINT64_C(0x1122334455667788), "hello");
    Message message(formatOf(secure));
    quint32 offset = 0;
    // The header is whole and two body bytes are missing. The type, the id and the length are
    // stored all the same, so a caller can tell which frame is on its way.
    QCOMPARE(message.deserialize(data.left(data.size() - 2), offset),
             int(Message::ParseIncomplete));
    QCOMPARE(offset, 0u);
    QCOMPARE(message.m_header.m_type, 4242u);
    QCOMPARE(message.m_header.m_msgId, Q_UINT64_C(0x1122334455667788));
    QCOMPARE(message.m_header.m_bodyLen, 5u);

    Message tooLarge(formatOf(secure));
    const QByteArray huge =
        tcpFrame(secure, 4243, 99, "", -1, 0x4B837900, -1, qint64(maxFrameBodyLength()) + 1);
    // The offset is still 0 from the call before. The fields are filled in before the length is
    // refused, so the caller can still name the frame that was too large.
    QCOMPARE(tooLarge.deserialize(huge, offset), int(Message::ParseBodyTooLarge));
    QCOMPARE(tooLarge.m_header.m_type, 4243u);
    QCOMPARE(tooLarge.m_header.m_msgId, quint64(99));
}

void tst_Message::deserializeConsecutiveFrames()
{
    QFETCH(bool, secure);
    const QByteArray data = tcpFrame(secure, 1, 10, "first") + tcpFrame(secure, 2, 11, "") +
                            tcpFrame(secure, 3, 12, "third");
    // One offset runs through the three calls, each starting where the last one stopped: 0, 29,
    // 53, 82 in the plain format and 0, 30, 55, 85 in the secure one.
    quint32 offset = 0;
    Message a(formatOf(secure));
    QCOMPARE(a.deserialize(data, offset), int(Message::ParseOk));
    Message b(formatOf(secure));
    // The middle frame has no body, so the offset must move by exactly one header for the third
    // frame to be found.
    QCOMPARE(b.deserialize(data, offset), int(Message::ParseOk));
    Message c(formatOf(secure));
    QCOMPARE(c.deserialize(data, offset), int(Message::ParseOk));
    QCOMPARE(offset, quint32(data.size()));
    QCOMPARE(a.m_body, QByteArrayLiteral("first"));
    QCOMPARE(b.m_header.m_msgId, quint64(11));
    QVERIFY(b.m_body.isEmpty());
    QCOMPARE(c.m_header.m_type, 3u);
    QCOMPARE(c.m_body, QByteArrayLiteral("third"));
}

// A class with Q_OBJECT defined in a .cpp file needs its moc output included in the same file,
// after the class; without the include below, the meta-object would be missing at link time.
CLOUDNOTIFY_TEST_MAIN(tst_Message)
#include "tst_message.moc"
