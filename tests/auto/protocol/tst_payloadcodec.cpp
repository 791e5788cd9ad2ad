// SPDX-License-Identifier: Apache-2.0
#include "protocol/payloadcodec.h"

#include "protocol/eventpayload_constants.h"
#include "protocol/eventpayload_types.h"
#include "protocol/msgdata_types.h"
#include "protocol/thriftserialization.h"

#include "formatrows.h"
#include "testmain.h"

#include <QtTest>

using cloud_notify::protocol::AuthFields;
using cloud_notify::protocol::MessageItem;
using cloud_notify::protocol::parseAuth;
using cloud_notify::protocol::parseEventPayload;
using cloud_notify::protocol::parseUdpAuth;
using cloud_notify::protocol::serializeAuth;
using cloud_notify::protocol::serializeEventPayload;
using cloud_notify::protocol::serializeUdpAuth;
using cloud_notify::test::hexBytes;

namespace msgdata = cloudnotify::apps::notifyapp::msg::protocol::msgdata;
namespace clouddisk = cloudnotify::proto::clouddisk;

// Checks the conversion between the plain structs AuthFields and MessageItem and their Thrift
// compact encoding, in both directions. Written bytes are compared with literal hex and with what
// the generated Thrift structs write; for pushed payloads, the verdict and the values of the
// Thrift reader also serve as the measure for parseEventPayload(). Malformed input must be refused
// without touching the caller's object and without allocating what a forged length claims.
// Payloads are also parsed one after another, because the parser hands out the previous header map
// again when a short header repeats, and that must not show in the values.
class tst_PayloadCodec : public QObject
{
    Q_OBJECT
private slots:
    void emptyAuthCarriesAllFields();
    void authWithValues();
    void authAndUdpAuthEncodeAlike();
    void authReadsBack();

    void eventPayload_data();
    void eventPayload();
    void everyTruncationFails();
    void failureLeavesItemAlone();
    void headersInARow_data();
    void headersInARow();
    void hostileLengthsFailFast_data();
    void hostileLengthsFailFast();
    void readsAsTheThriftReader_data();
    void readsAsTheThriftReader();
    void afterTheSameHeader_data();
    void afterTheSameHeader();
    void payloadConstants();

    // The server's direction: writing EventPayload, reading Auth and UdpAuth.
    void writeEventPayload_data();
    void writeEventPayload();
    void writtenEventPayloadReadsBack();
    void parseAuthBytes_data();
    void parseAuthBytes();
    void authRoundTrip();
    void everyAuthFieldAtItsId();
    void malformedAuth_data();
    void malformedAuth();
    void everyAuthTruncationFails();

private:
    static AuthFields letterFields();
    static AuthFields textFields(); // non-ASCII text and two extend entries
    static void compareFields(const AuthFields& actual, const AuthFields& expected);
};

namespace {

// Lets a test run the same bytes through either reader, since both request types share one
// encoding and one AuthFields struct.
bool parseAuthAs(bool udp, const QByteArray& body, AuthFields& fields)
{
    return udp ? parseUdpAuth(body, fields) : parseAuth(body, fields);
}

} // namespace

// Because each value names its field number, two swapped fields cannot go unnoticed.
// everyAuthFieldAtItsId() spells out the matching bytes, so a change here has to be made there
// too.
AuthFields tst_PayloadCodec::letterFields()
{
    // Field n holds the letter 'a' + n - 1; extend (field 8) is {"h": "8"}.
    AuthFields fields;
    fields.sid = QStringLiteral("a");
    fields.deviceid = QStringLiteral("b");
    fields.appid = QStringLiteral("c");
    fields.clientType = QStringLiteral("d");
    fields.clientChannel = QStringLiteral("e");
    fields.clientVersion = QStringLiteral("f");
    fields.authToken = QStringLiteral("g");
    fields.extend.insert(QStringLiteral("h"), QStringLiteral("8"));
    fields.accountDeviceId = QStringLiteral("i");
    fields.accountDeviceName = QStringLiteral("j");
    fields.roamingDeviceId = QStringLiteral("k");
    return fields;
}

AuthFields tst_PayloadCodec::textFields()
{
    AuthFields fields = letterFields();
    fields.sid = QStringLiteral("session-with-a-longer-value");
    // The key and the value are not ASCII, so their length in UTF-8 bytes differs from their
    // length in characters: the value is one character of three bytes.
    fields.extend.insert(QString::fromUtf8("cl\xc3\xa9"), QString::fromUtf8("\xe2\x82\xac"));
    // A hex escape in a C++ string takes in every hex digit that follows. The "s" after \xa9 is
    // none, so the escape ends there; a letter from a to f would need the literal to be split.
    fields.accountDeviceName = QString::fromUtf8("r\xc3\xa9seau");
    return fields;
}

// Compares member by member, so that a failure names the field that differs. A member added to
// AuthFields has to be added here, or the tests that rely on this helper would not look at it.
void tst_PayloadCodec::compareFields(const AuthFields& actual, const AuthFields& expected)
{
    QCOMPARE(actual.sid, expected.sid);
    QCOMPARE(actual.deviceid, expected.deviceid);
    QCOMPARE(actual.appid, expected.appid);
    QCOMPARE(actual.clientType, expected.clientType);
    QCOMPARE(actual.clientChannel, expected.clientChannel);
    QCOMPARE(actual.clientVersion, expected.clientVersion);
    QCOMPARE(actual.authToken, expected.authToken);
    QCOMPARE(actual.extend, expected.extend);
    QCOMPARE(actual.accountDeviceId, expected.accountDeviceId);
    QCOMPARE(actual.accountDeviceName, expected.accountDeviceName);
    QCOMPARE(actual.roamingDeviceId, expected.roamingDeviceId);
}

void tst_PayloadCodec::emptyAuthCarriesAllFields()
{
    // Fields 1-7 empty strings, 8 an empty map, 9-11 empty strings, stop.
    const QByteArray expected =
        hexBytes("1800 1800 1800 1800 1800 1800 1800 1b00 1800 1800 1800 00");
    // Empty values are sent as empty fields instead of being left out: 11 fields of two bytes each
    // and the stop byte make 23 bytes.
    QCOMPARE(serializeAuth(AuthFields()), expected);
    QCOMPARE(serializeUdpAuth(AuthFields()), expected);

    // A generated struct that nobody has filled in writes the same bytes, so the hand-made mapping
    // neither adds nor drops a field.
    msgdata::Auth bare;
    QCOMPARE(cloud_notify::protocol::serializeThriftStruct(bare), expected);
}

void tst_PayloadCodec::authWithValues()
{
    AuthFields fields;
    fields.sid = QStringLiteral("S");
    fields.deviceid = QStringLiteral("dev");
    // One character, but two bytes in UTF-8. The length on the wire counts bytes, hence 1802 c3a9
    // below.
    fields.authToken = QString::fromUtf8("\xc3\xa9");
    fields.extend.insert(QStringLiteral("k"), QStringLiteral("v"));
    fields.roamingDeviceId = QStringLiteral("r");
    // The high half of a field's first byte is the step from the field id before it. As no field
    // is left out, each step is 1, and the strings start with 18 and the map with 1b. The length
    // follows and then the bytes.
    const QByteArray expected = hexBytes("1801 53"             // 1 sid
                                         "1803 646576"         // 2 deviceid
                                         "1800 1800 1800 1800" // 3-6
                                         "1802 c3a9"           // 7 authToken, UTF-8
                                         "1b01 88 016b 0176"   // 8 extend {"k": "v"}
                                         "1800 1800"           // 9, 10
                                         "1801 72"             // 11 roamingDeviceId
                                         "00");
    QCOMPARE(serializeAuth(fields), expected);
}

void tst_PayloadCodec::authAndUdpAuthEncodeAlike()
{
    AuthFields fields = letterFields();
    // A second map entry makes the order of the entries part of the comparison.
    fields.extend.insert(QStringLiteral("a"), QStringLiteral("1"));
    const QByteArray tcp = serializeAuth(fields);
    // Two empty results would compare equal, so the first one is checked to hold something.
    QVERIFY(!tcp.isEmpty());
    QCOMPARE(serializeUdpAuth(fields), tcp);
}

void tst_PayloadCodec::authReadsBack()
{
    // The server's view: a reader of the struct gets the values back.
    AuthFields fields;
    fields.sid = QStringLiteral("s");
    fields.accountDeviceName = QStringLiteral("name");
    // Bytes written as Auth are read as UdpAuth, which works only while both structs use the same
    // field ids and types.
    msgdata::UdpAuth read;
    QVERIFY(cloud_notify::protocol::deserializeThriftStruct(serializeAuth(fields), read));
    QCOMPARE(read.sid, std::string("s"));
    QCOMPARE(read.accountDeviceName, std::string("name"));
    QVERIFY(read.extend.empty());
}

// An empty headerKey stands for a payload without header entries. In the rows with ok false the
// last three columns are not looked at.
void tst_PayloadCodec::eventPayload_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("headerKey");
    QTest::addColumn<QByteArray>("headerValue");
    QTest::addColumn<QByteArray>("data");

    // Both fields are present and empty, which is enough to be accepted; the rows "no event_data"
    // and "no header" show that leaving one out is not.
    QTest::newRow("empty") << hexBytes("1b00 1800 00") << true << QByteArray() << QByteArray()
                           << QByteArray();
    // One map entry with a key of 0a = 10 bytes, "event_type", and a value of three, "nop"; then
    // three data bytes, "abc", and the stop byte. "cut one byte short" uses the same bytes again.
    const QByteArray full = hexBytes("1b01 88 0a6576656e745f74797065 036e6f70 1803 616263 00");
    QTest::newRow("header and data")
        << full << true << QByteArray("event_type") << QByteArray("nop") << QByteArray("abc");
    // An integer in field 3 is skipped, so a sender can add fields without breaking this reader.
    QTest::newRow("unknown field 3")
        << hexBytes("1b01 88 0a6576656e745f74797065 036e6f70 1803 616263 152a 00") << true
        << QByteArray("event_type") << QByteArray("nop") << QByteArray("abc");
    // Skipping a struct means following its fields to its own stop byte. The first 00 at the end
    // closes the inner struct and the second one the payload.
    QTest::newRow("unknown struct field 3")
        << hexBytes("1b00 1803 616263 1c 1502 1801 78 00 00") << true << QByteArray()
        << QByteArray() << QByteArray("abc");
    // Field 2 comes first, reached by a step of 2 in 28. As a step cannot go backwards, field 1
    // follows with its id written out: 02 is 1 in zigzag form.
    QTest::newRow("fields in reverse order") << hexBytes("2801 7a 0b02 00 00") << true
                                             << QByteArray() << QByteArray() << QByteArray("z");
    // Reading ends at the stop byte, and what comes after it is neither read nor an error.
    QTest::newRow("bytes after the struct")
        << hexBytes("1b00 1800 00 ffffff") << true << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("no event_data")
        << hexBytes("1b00 00") << false << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("no header") << hexBytes("2800 00") << false << QByteArray() << QByteArray()
                               << QByteArray();
    // Field 1 holds an integer here, which does not count as the header.
    QTest::newRow("header of another type")
        << hexBytes("1502 1800 00") << false << QByteArray() << QByteArray() << QByteArray();
    // Just the stop byte is missing. Both fields have been read by then, yet the payload is
    // refused.
    QTest::newRow("cut one byte short")
        << full.chopped(1) << false << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("empty body") << QByteArray() << false << QByteArray() << QByteArray()
                                << QByteArray();
    // The five bytes ffffffff0f are 32 one-bits, which is -1 as a signed length.
    QTest::newRow("negative string length") << hexBytes("1b00 18 ffffffff0f 00") << false
                                            << QByteArray() << QByteArray() << QByteArray();
    // The type 13 in 1d does not exist in the encoding. Its size is unknown, so it cannot be
    // skipped, and the payload is refused although two valid fields follow.
    QTest::newRow("invalid field type")
        << hexBytes("1d00 1b00 1800 00") << false << QByteArray() << QByteArray() << QByteArray();
}

void tst_PayloadCodec::eventPayload()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, ok);
    QFETCH(QByteArray, headerKey);
    QFETCH(QByteArray, headerValue);
    QFETCH(QByteArray, data);

    MessageItem item;
    // The verdict is compared first; the contents of the item matter only when the payload was
    // accepted.
    QCOMPARE(parseEventPayload(body, item), ok);
    if (ok) {
        QCOMPARE(item.data, data);
        if (headerKey.isEmpty()) {
            QVERIFY(item.header.isEmpty());
        } else {
            QCOMPARE(item.header.size(), 1);
            QCOMPARE(item.header.value(headerKey), headerValue);
        }
    }
}

void tst_PayloadCodec::everyTruncationFails()
{
    // 19 bytes with two entries and data, so the cuts fall into lengths, keys, values, data and
    // the place before the stop byte.
    const QByteArray full = hexBytes("1b02 88 0161 0131 0162 0132 1805 6461746121 00");
    MessageItem item;
    QVERIFY(parseEventPayload(full, item));
    QCOMPARE(item.header.value("b"), QByteArray("2"));
    QCOMPARE(item.data, QByteArray("data!"));
    // Tries each proper prefix, from 0 to 18 bytes. The whole body was accepted above, so a
    // refusal here comes from the cut and not from the contents.
    for (int size = 0; size < full.size(); ++size) {
        MessageItem cut;
        QVERIFY2(!parseEventPayload(full.left(size), cut), qPrintable(QString::number(size)));
    }
}

void tst_PayloadCodec::failureLeavesItemAlone()
{
    MessageItem item;
    item.header.insert("kept", "yes");
    item.data = "before";
    // The header is complete, but event_data and the stop byte are missing. The parser must
    // therefore not store the header in the item before the whole struct has been read.
    QVERIFY(!parseEventPayload(hexBytes("1b01 88 0161 0131"), item));
    QCOMPARE(item.header.value("kept"), QByteArray("yes"));
    QCOMPARE(item.data, QByteArray("before"));
}

void tst_PayloadCodec::headersInARow_data()
{
    // Each row: header entries of payloads read one after another on one
    // thread, as "key=value" items joined by ";" and payloads by "|".
    QTest::addColumn<QString>("sequence");
    QTest::newRow("the same header again") << QStringLiteral("event_type=file_update|"
                                                             "event_type=file_update|"
                                                             "event_type=file_update");
    // One key with values of length 1, 2, 1 and 0, so a remembered value must not be taken for one
    // that is longer or shorter.
    QTest::newRow("the same key, other values")
        << QStringLiteral("event_type=a|event_type=bb|event_type=a|event_type=");
    // The lengths are the same throughout, so equality has to be decided by the bytes: "aa" and
    // "ab" differ only in the last one.
    QTest::newRow("other keys, same lengths") << QStringLiteral("aa=1|ab=1|aa=2|ba=2");
    // Going from five entries to a shifted five, then to two and to one, puts the same entries at
    // other positions and leaves fewer than before; none of the old ones may remain.
    QTest::newRow("several entries, moved about")
        << QStringLiteral("a=1;b=2;c=3;d=4;e=5|b=2;c=3;d=4;e=5;f=6|a=1;b=2|e=5");
    // The second value is the first 64 characters of the one before, so comparing only as far as
    // the shorter value reaches would wrongly find them equal.
    QTest::newRow("a long value, then its prefix")
        << (QStringLiteral("k=") + QString(100, QLatin1Char('v')) + QStringLiteral("|k=") +
            QString(64, QLatin1Char('v')) + QStringLiteral("|k=") + QString(100, QLatin1Char('v')));
    // The empty part between the two bars is a payload without any header. The one after it has to
    // get its entry back.
    QTest::newRow("no header between") << QStringLiteral("k=v||k=v|k=w");
    QTest::newRow("an entry more, then fewer") << QStringLiteral("k=v|k=v;l=w|k=v|k=v;l=w");
    // Six entries lie between two equal headers of two. The third payload follows a different
    // header, so sharing is not asked of it, while the fourth repeats the third and has to share
    // its map.
    QTest::newRow("many entries between")
        << QStringLiteral("a=1;b=2|a=1;b=2;c=3;d=4;e=5;f=6|a=1;b=2|a=1;b=2");
}

void tst_PayloadCodec::headersInARow()
{
    QFETCH(QString, sequence);
    MessageItem previous;
    QMap<QByteArray, QByteArray> previousWritten;
    QMap<QByteArray, QByteArray> previousRead;
    int serial = 0;
    // Empty parts are kept here, since they stand for payloads without a header. The split at ";"
    // below drops them, so such a payload gets no entry.
    const QStringList payloads = sequence.split(QLatin1Char('|'));
    for (const QString& payload : payloads) {
        MessageItem written;
        for (const QString& entry : payload.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            // The text is cut at the first "=", so a value may be empty, as in "event_type=".
            const int equals = entry.indexOf(QLatin1Char('='));
            written.header.insert(entry.left(equals).toLatin1(), entry.mid(equals + 1).toLatin1());
        }
        // The data differs in each payload, so two bodies are never equal as a whole and only the
        // header can repeat.
        written.data = QByteArray::number(++serial);
        MessageItem read;
        QVERIFY(parseEventPayload(serializeEventPayload(written), read));
        QCOMPARE(read.header, written.header);
        QCOMPARE(read.data, written.data);
        // A short header equal to the one before is that map again, not a new one.
        if (!read.header.isEmpty() && read.header.size() <= 4 && read.header == previousWritten) {
            // Equal contents would not prove that the map was reused; isSharedWith() asks whether
            // both maps refer to the same stored data. Above four entries nothing is demanded, so
            // a larger header may be built anew.
            QVERIFY(read.header.isSharedWith(previousRead));
        }
        previousWritten = written.header;
        previousRead = read.header;
        // What a receiver does with its copy leaves the next payload's alone.
        for (auto it = previous.header.begin(); it != previous.header.end(); ++it) {
            // The non-const begin() detaches the map, so the values change in this copy alone. If
            // the change reached the map the parser hands out again, the header comparison of a
            // later payload would fail.
            it.value().append("changed");
        }
        // The item is kept for one more round, so it is altered only after the next payload has
        // been read, when both may still share a map.
        previous = read;
    }
}

void tst_PayloadCodec::hostileLengthsFailFast_data()
{
    // A few bytes that claim far more than they carry. Thrift would allocate
    // what a string claims before checking it, so the reader must refuse
    // first (the sanitizer build caps allocations to catch a slip).
    QTest::addColumn<QByteArray>("body");
    // ffffffff07 is 2147483647, the largest signed 32-bit length, and three bytes follow it.
    QTest::newRow("2 GiB event_data") << hexBytes("1b00 18 ffffffff07 616263");
    QTest::newRow("2 GiB header key") << hexBytes("1b01 88 ffffffff07 61");
    QTest::newRow("2 GiB header value") << hexBytes("1b01 88 0161 ffffffff07 61");
    // 80897a is 2000000: 0, plus 9 times 128, plus 122 times 16384. Two bytes of keys and values
    // per entry would be the least, and one entry follows.
    QTest::newRow("2 million header entries") << hexBytes("1b 80897a 88 0161 0162 00");
    // Even an entry of two empty strings takes two length bytes, so five million of them need 10
    // MB. Six bytes are there, which shows that the count has to be measured against the bytes
    // left.
    QTest::newRow("5 million header entries, empty strings")
        << hexBytes("1b c096b102 88 0000 0000 0000");
    // The field is unknown and its contents are of no use, but skipping goes through the elements,
    // so a claimed count must not be able to keep the loop busy.
    QTest::newRow("a billion list entries in an unknown field")
        << hexBytes("1b00 1800 19 f8 8094ebdc03 00 00");
    QTest::newRow("a billion map entries in an unknown field")
        << hexBytes("1b00 1800 1b 8094ebdc03 11 0101 00");
    QTest::newRow("2 GiB string in an unknown field") << hexBytes("1b00 1800 18 ffffffff07 00");
    // Each 1c opens another struct inside the one before. Skipping them by recursion without a
    // depth limit would use up stack for 10000 levels.
    QByteArray deep = hexBytes("1b00 1800");
    for (int i = 0; i < 10000; ++i) {
        deep += hexBytes("1c");
    }
    QTest::newRow("deeply nested unknown structs") << deep;
}

void tst_PayloadCodec::hostileLengthsFailFast()
{
    QFETCH(QByteArray, body);
    MessageItem item;
    QVERIFY(!parseEventPayload(body, item));
    clouddisk::EventPayload payload;
    // The Thrift reader has to refuse the same bytes, as the Auth readers and the comparison tests
    // use it or are measured by it.
    QVERIFY(!cloud_notify::protocol::deserializeThriftStruct(body, payload));
    // After a refusal the string must not have grown to the claimed length; the few data bytes in
    // these rows stay well below 16.
    QVERIFY(payload.event_data.size() < 16);
}

// Pushed bodies are read without the Thrift library; what is accepted and
// what comes out is what the reader of the generated struct gives.
void tst_PayloadCodec::readsAsTheThriftReader_data()
{
    // There is no column for the expected result, because the Thrift reader supplies it while the
    // test runs. A row may therefore hold accepted or refused bytes.
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("unknown fields of every type")
        << QByteArray::fromHex("1b003c150419350204061a28017801791b026704000000000000000006010101010"
                               "10101011112137f16ac021700000000000000000028046461746100");
    // This row and the next one lie on both sides of the depth limit, so the two readers have to
    // give up at the same depth, not merely at some depth.
    QTest::newRow("nested 40 deep") << QByteArray::fromHex(
        "1b0018003c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c00"
        "00000000000000000000000000000000000000000000000000000000000000000000000000000000");
    QTest::newRow("nested past the depth limit") << QByteArray::fromHex(
        "1b0018003c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c"
        "3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c00000000000000000000000000000000"
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "00000000000000000000");
    // The map names a type for its entries that does not fit the strings that follow. Both readers
    // have to come to the same verdict about such a mismatch.
    QTest::newRow("header map announced as doubles")
        << QByteArray::fromHex("1b0577016b0176016b0176016b0176016b0176016b0176180000");
    QTest::newRow("header map of doubles beyond the budget") << QByteArray::fromHex(
        "1b2877016b0176016b0176016b0176016b0176016b0176016b0176016b0176016b0176016b0176016b0176016b"
        "0176016b0176016b0176016b0176016b0176016b0176016b0176016b0176016b0176016b0176016b0176016b01"
        "76016b0176016b0176016b0176016b0176016b0176016b0176016b0176016b0176016b0176016b0176016b0176"
        "016b0176016b0176016b0176016b0176016b0176016b0176016b0176180000");
    // The count 28 is 40 entries, far above the four up to which headersInARow() expects a
    // repeated header to share its map.
    QTest::newRow("forty header entries") << QByteArray::fromHex(
        "1b2888024161000242610002436100024461000245610002466100024761000248610002496100024a6100024b"
        "6100024c6100024d6100024e6100024f6100025061000251610002526100025361000254610002556100025661"
        "00025761000258610002596100025a610002416200024262000243620002446200024562000246620002476200"
        "0248620002496200024a6200024b6200024c6200024d6200024e620018647a7a7a7a7a7a7a7a7a7a7a7a7a7a7a"
        "7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a"
        "7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a00");
    // In a list a boolean takes a byte of its own, whereas a boolean field has its value in the
    // field's type. The five elements include bytes other than the usual 1 and 2, so skipping must
    // treat them as the Thrift reader does.
    QTest::newRow("booleans in a list") << QByteArray::fromHex("1b0018003951010200050900");
    // The ids are written out after the type instead of as a step: 02 is field 1 and 04 is field 2
    // in zigzag form.
    QTest::newRow("long field ids") << QByteArray::fromHex("0b0200080401017100");
    QTest::newRow("fields repeated")
        << QByteArray::fromHex("1b018801610131180178eb01880162013218017900");
    // The key "a" comes twice, with the values "1" and "2". Both readers have to keep the same
    // one.
    QTest::newRow("key repeated") << QByteArray::fromHex("1b0288016101310161013218017800");
    QTest::newRow("header as a list") << QByteArray::fromHex("1918016118017800");
    QTest::newRow("unknown compact type") << QByteArray::fromHex("1b0018001d00");
    // A 64-bit number fits into ten varint bytes, so a varint that has not ended by then cannot be
    // valid.
    QTest::newRow("varint of eleven bytes")
        << QByteArray::fromHex("1b0018ffffffffffffffffffff0100");
    // 8280808010 is 2^32 + 2. Cut to 32 bits it becomes 2, which is just the number of data bytes
    // that follow, so the width used for the length decides the outcome.
    QTest::newRow("length in the high bits of a long varint")
        << QByteArray::fromHex("1b00188280808010616200");
    // The list size is written as ffffffff0f, which is -1 as a signed number; a loop counting down
    // or an unsigned comparison would take it for a very large one.
    QTest::newRow("negative list size") << QByteArray::fromHex("1b00180039f5ffffffff0f00");
}

void tst_PayloadCodec::readsAsTheThriftReader()
{
    QFETCH(QByteArray, body);
    cloudnotify::proto::clouddisk::EventPayload payload;
    // Runs first because its verdict is the expected value for parseEventPayload() below.
    const bool thriftOk = cloud_notify::protocol::deserializeThriftStruct(body, payload);
    MessageItem item;
    QCOMPARE(parseEventPayload(body, item), thriftOk);
    if (thriftOk) {
        MessageItem expected;
        // The generated struct holds std::string values, so they are converted before the two
        // results can be compared as MessageItem objects.
        for (const auto& entry : payload.header) {
            expected.header.insert(cloud_notify::protocol::byteArrayOf(entry.first),
                                   cloud_notify::protocol::byteArrayOf(entry.second));
        }
        expected.data = cloud_notify::protocol::byteArrayOf(payload.event_data);
        QCOMPARE(item, expected);
    }
}

void tst_PayloadCodec::afterTheSameHeader_data()
{
    // Each body follows one with the header {a: 1}: what starts like the
    // usual push again but then differs reads as the Thrift reader reads it.
    QTest::addColumn<QByteArray>("body");
    // The first six bytes after 1b are those of the body read before, and only the data changes
    // from "x" to "y": the plain case in which the header repeats.
    QTest::newRow("the same again") << QByteArray::fromHex("1b018801610131180179"
                                                           "00");
    QTest::newRow("empty data") << QByteArray::fromHex("1b01880161013118"
                                                       "00"
                                                       "00");
    // 8101 is 1 + 128 = 129, the first kind of length that no longer fits into one varint byte. It
    // must not be read as 0x81 bytes followed by a stray 01.
    QTest::newRow("data of two-byte length")
        << QByteArray::fromHex("1b0188016101311881"
                               "01" +
                               QByteArray(129, 'z').toHex() + "00");
    QTest::newRow("another value") << QByteArray::fromHex("1b018801610132180179"
                                                          "00");
    // The value begins with the same "1" but is two bytes long, so the length byte has to take
    // part in the comparison with the old header.
    QTest::newRow("a longer value") << QByteArray::fromHex("1b01880161023131180179"
                                                           "00");
    // The low half of 10 is the type 0, which means stop, while the high half is not zero. Testing
    // the whole byte against 00 would judge it differently.
    QTest::newRow("stop with id bits") << QByteArray::fromHex("1b018801610131180179"
                                                              "10");
    QTest::newRow("a field after the data") << QByteArray::fromHex("1b018801610131180179"
                                                                   "150200");
    QTest::newRow("the data twice") << QByteArray::fromHex("1b018801610131180179"
                                                           "18017a00");
    QTest::newRow("the header twice") << QByteArray::fromHex("1b0188016101311b018801610132180179"
                                                             "00");
    // Only the byte with the entry types differs from the usual start, so that byte has to be
    // compared as well as the count and the strings.
    QTest::newRow("entries announced as doubles") << QByteArray::fromHex("1b017701610131180179"
                                                                         "00");
    QTest::newRow("entries of an unknown type") << QByteArray::fromHex("1b01dd01610131180179"
                                                                       "00");
    // The header is the same again, but 19 announces a list where 18 would announce the data
    // string.
    QTest::newRow("data as a list") << QByteArray::fromHex("1b018801610131190179"
                                                           "00");
    // Five data bytes are announced and two are there, so a repeated header must not lead past the
    // check of the length.
    QTest::newRow("cut in the data") << QByteArray::fromHex("1b0188016101311805"
                                                            "7a7a");
    QTest::newRow("no stop") << QByteArray::fromHex("1b018801610131180179");
    QTest::newRow("two entries") << QByteArray::fromHex("1b02880161013101620132180179"
                                                        "00");
    // 808001 is 16384, written in three bytes, with a single byte behind it.
    QTest::newRow("a three-byte length") << QByteArray::fromHex("1b01880161013118808001"
                                                                "00");
}

void tst_PayloadCodec::afterTheSameHeader()
{
    QFETCH(QByteArray, body);
    MessageItem first;
    // Reading this body first makes {a: 1} the previous header, so the body under test meets the
    // case in which the parser can compare with what it read before.
    QVERIFY(parseEventPayload(QByteArray::fromHex("1b018801610131180178"
                                                  "00"),
                              first));
    QCOMPARE(first.header.value("a"), QByteArray("1"));
    cloudnotify::proto::clouddisk::EventPayload payload;
    // The Thrift reader starts afresh with its own struct, so its result cannot depend on the body
    // read before.
    const bool thriftOk = cloud_notify::protocol::deserializeThriftStruct(body, payload);
    MessageItem item;
    QCOMPARE(parseEventPayload(body, item), thriftOk);
    if (thriftOk) {
        MessageItem expected;
        for (const auto& entry : payload.header) {
            expected.header.insert(cloud_notify::protocol::byteArrayOf(entry.first),
                                   cloud_notify::protocol::byteArrayOf(entry.second));
        }
        expected.data = cloud_notify::protocol::byteArrayOf(payload.event_data);
        QCOMPARE(item, expected);
    }
}

void tst_PayloadCodec::payloadConstants()
{
    // These strings travel in the payload header, as key and as value, so another spelling would
    // no longer match what the other side sends. The hex of "header and data" contains
    // "event_type" and "nop" in just this form.
    const auto& constants = clouddisk::g_eventpayload_constants;
    QCOMPARE(constants.EVENT_TYPE_NOP, std::string("nop"));
    QCOMPARE(constants.EVENT_TYPE_FILE_CREATE, std::string("file_create"));
    QCOMPARE(constants.EVENT_TYPE_FILE_UPDATE, std::string("file_update"));
    QCOMPARE(constants.EVENT_TYPE_FILE_DELETE, std::string("file_delete"));
    QCOMPARE(constants.EVENT_TYPE_FILE_RENAME, std::string("file_rename"));
    QCOMPARE(constants.EVENT_TYPE_FILE_MOVE, std::string("file_move"));
    QCOMPARE(constants.HEADER_EVENT_TYPE, std::string("event_type"));
    QCOMPARE(constants.HEADER_REVISION, std::string("revision"));
}

void tst_PayloadCodec::writeEventPayload_data()
{
    QTest::addColumn<MessageItem>("item");
    QTest::addColumn<QByteArray>("expected");

    // Both fields are always written, header first, even when empty.
    QTest::newRow("empty") << MessageItem() << hexBytes("1b00 1800 00");
    MessageItem nop;
    nop.header.insert("event_type", "nop");
    nop.data = "abc";
    QTest::newRow("header and data")
        << nop << hexBytes("1b01 88 0a6576656e745f74797065 036e6f70 1803 616263 00");
    // Header entries in key order; binary data as it is.
    MessageItem two;
    // "b" goes in before "a" on purpose: the map sorts by key, so the expected bytes still begin
    // with "a".
    two.header.insert("b", "2");
    two.header.insert("a", "1");
    // The size is given because the data contains a zero byte, where a plain C string would end
    // after "d".
    two.data = QByteArray("d\0\xff", 3);
    QTest::newRow("two entries, binary data")
        << two << hexBytes("1b02 88 0161 0131 0162 0132 1803 6400ff 00");
    MessageItem emptyValue;
    // A value without bytes is still an entry: its key is followed by the length 00.
    emptyValue.header.insert("k", QByteArray());
    QTest::newRow("empty header value") << emptyValue << hexBytes("1b01 88 016b 00 1800 00");
}

void tst_PayloadCodec::writeEventPayload()
{
    QFETCH(MessageItem, item);
    QFETCH(QByteArray, expected);
    const QByteArray body = serializeEventPayload(item);
    QCOMPARE(body, expected);
    // The same bytes as the generated struct writes.
    clouddisk::EventPayload payload;
    // The generated map is ordered by key as well, so the order in which entries are put in does
    // not influence the bytes compared below.
    for (auto it = item.header.constBegin(); it != item.header.constEnd(); ++it) {
        payload.header.emplace(it.key().toStdString(), it.value().toStdString());
    }
    // toStdString() keeps the length, so the zero byte of the binary row survives the copy.
    payload.event_data = item.data.toStdString();
    QCOMPARE(cloud_notify::protocol::serializeThriftStruct(payload), expected);
}

void tst_PayloadCodec::writtenEventPayloadReadsBack()
{
    MessageItem item;
    item.header.insert("event_type", "file_create");
    item.header.insert("revision", "42");
    // Zero bytes and bytes that are not valid UTF-8 must pass unchanged, both in keys and in
    // values; the explicit sizes keep the leading zero from ending the key.
    item.header.insert(QByteArray("\0key", 4), QByteArray("\x80\xff", 2));
    item.data = QByteArray(70000, '\x01'); // a length of three varint bytes
    MessageItem read;
    QVERIFY(parseEventPayload(serializeEventPayload(item), read));
    QCOMPARE(read, item);
}

void tst_PayloadCodec::parseAuthBytes_data()
{
    // The test runs once with each reader, as parseAuthAs() selects it from this column.
    QTest::addColumn<bool>("udp");
    QTest::newRow("Auth") << false;
    QTest::newRow("UdpAuth") << true;
}

void tst_PayloadCodec::parseAuthBytes()
{
    QFETCH(bool, udp);
    // The body of authWithValues(), read back field by field.
    const QByteArray body = hexBytes("1801 53 1803 646576 1800 1800 1800 1800 1802 c3a9"
                                     "1b01 88 016b 0176 1800 1800 1801 72 00");
    AuthFields expected;
    expected.sid = QStringLiteral("S");
    expected.deviceid = QStringLiteral("dev");
    expected.authToken = QString::fromUtf8("\xc3\xa9");
    expected.extend.insert(QStringLiteral("k"), QStringLiteral("v"));
    expected.roamingDeviceId = QStringLiteral("r");
    AuthFields fields;
    QVERIFY(parseAuthAs(udp, body, fields));
    compareFields(fields, expected);

    // Every field is optional: a bare stop byte is an empty request, and
    // fields the reader does not know are skipped.
    AuthFields empty = textFields();
    QVERIFY(parseAuthAs(udp, hexBytes("00"), empty));
    compareFields(empty, AuthFields());
    AuthFields unknown;
    // c5 is a step of 12 from field 1 with an integer type, so it is field 13, beyond the 11 that
    // exist. It is skipped, and the sid read before it is kept.
    QVERIFY(parseAuthAs(udp, hexBytes("1801 53 c5 2a 00"), unknown));
    QCOMPARE(unknown.sid, QStringLiteral("S"));
}

void tst_PayloadCodec::authRoundTrip()
{
    const AuthFields fields = textFields();
    // Each encoding is read by both readers, which covers all four combinations of writer and
    // reader with text that is not ASCII and two extend entries.
    for (const QByteArray& body : {serializeAuth(fields), serializeUdpAuth(fields)}) {
        AuthFields tcp;
        QVERIFY(parseAuth(body, tcp));
        compareFields(tcp, fields);
        AuthFields udp;
        QVERIFY(parseUdpAuth(body, udp));
        compareFields(udp, fields);
    }
}

void tst_PayloadCodec::everyAuthFieldAtItsId()
{
    // A field read from or written to the wrong id shows as a wrong letter.
    const QByteArray body = hexBytes("1801 61 1801 62 1801 63 1801 64 1801 65 1801 66 1801 67"
                                     "1b01 88 0168 0138"
                                     "1801 69 1801 6a 1801 6b 00");
    const AuthFields expected = letterFields();
    // The writers are checked against the literal bytes first. If only a round trip were tested,
    // an id that is wrong in the same way on both sides would pass.
    QCOMPARE(serializeAuth(expected), body);
    QCOMPARE(serializeUdpAuth(expected), body);
    for (bool udp : {false, true}) {
        AuthFields fields;
        QVERIFY(parseAuthAs(udp, body, fields));
        compareFields(fields, expected);
    }
}

void tst_PayloadCodec::malformedAuth_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("empty body") << QByteArray();
    QTest::newRow("no stop byte") << hexBytes("1801 53");
    // The length says five, but with the 00 that was meant as the stop byte only three bytes are
    // left.
    QTest::newRow("string cut short") << hexBytes("1805 5353 00");
    QTest::newRow("negative string length") << hexBytes("18 ffffffff0f 00");
    QTest::newRow("2 GiB string") << hexBytes("18 ffffffff07 616263");
    // 8b is a step of 8 with the map type and so leads straight to extend, where 80897a claims
    // 2000000 entries and one follows.
    QTest::newRow("2 million extend entries") << hexBytes("8b 80897a 88 0161 0162 00");
    QTest::newRow("invalid field type") << hexBytes("1d00 00");
}

void tst_PayloadCodec::malformedAuth()
{
    QFETCH(QByteArray, body);
    for (bool udp : {false, true}) {
        AuthFields fields;
        // The fields are filled beforehand, so a reader that writes or clears them before it has
        // seen the whole struct is found out.
        fields.sid = QStringLiteral("kept");
        fields.extend.insert(QStringLiteral("k"), QStringLiteral("v"));
        QVERIFY(!parseAuthAs(udp, body, fields));
        QCOMPARE(fields.sid, QStringLiteral("kept"));
        QCOMPARE(fields.extend.value(QStringLiteral("k")), QStringLiteral("v"));
    }
}

void tst_PayloadCodec::everyAuthTruncationFails()
{
    // The text fields put characters of several bytes and a map with two entries into the body, so
    // some cuts fall into the middle of a character or between a key and its value.
    const QByteArray full = serializeAuth(textFields());
    AuthFields fields;
    // Shows that the uncut body is valid, so that the refusals below are due to the missing bytes.
    QVERIFY(parseAuth(full, fields));
    // Runs up to one byte below the full size, where just the stop byte is missing. Although every
    // field is optional, a body without the stop byte is not accepted.
    for (int size = 0; size < full.size(); ++size) {
        AuthFields tcp;
        AuthFields udp;
        QVERIFY2(!parseAuth(full.left(size), tcp), qPrintable(QString::number(size)));
        QVERIFY2(!parseUdpAuth(full.left(size), udp), qPrintable(QString::number(size)));
    }
}

// As the class is defined in this .cpp file, the moc output has to be included below it; it holds
// the slot table from which Qt Test finds the tests.
CLOUDNOTIFY_TEST_MAIN(tst_PayloadCodec)
#include "tst_payloadcodec.moc"
