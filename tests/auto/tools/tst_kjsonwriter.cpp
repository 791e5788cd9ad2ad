// SPDX-License-Identifier: Apache-2.0
// The JSON writer of cloudnotify-cli: every string it writes parses back, with
// QJsonDocument, to what QString::fromUtf8() makes of all the bytes, whatever the
// bytes; timestamps, Base64 and ids as Qt writes them; lines keep their
// fields in order.

#include "tools/cli/kjsonwriter.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QtTest>

using cloud_notify::cli::KJsonWriter;

namespace {

// All the bytes as a QString (QString::fromUtf8(QByteArray) of Qt 5 stops at
// a NUL).
QString decoded(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes.constData(), bytes.size());
}

// What the writer must agree with: the bytes survive a QString unchanged.
bool roundTrips(const QByteArray& bytes)
{
    // Each invalid sequence decodes to U+FFFD, which encodes as EF BF BD: the single byte FF comes
    // back as three bytes and the comparison fails. A real U+FFFD in the input does survive.
    return decoded(bytes).toUtf8() == bytes;
}

// printableField() checks and writes in one pass: it must agree with
// isPrintableText() and, when it writes, write what key() and appendString()
// write; when it does not, the line is as it was.
bool printableFieldAgrees(const QByteArray& bytes)
{
    // A field already stands before the one under test, so an accepted field has to bring its own
    // comma, and a refused one must leave neither a comma nor half a key behind.
    KJsonWriter writer;
    writer.beginObject();
    writer.key("before");
    writer.number(1);
    // A copy, taken before the call, to compare with after a refusal.
    const std::string line = writer.text();
    const bool written = writer.printableField("data", bytes.constData(), bytes.size());
    if (written != KJsonWriter::isPrintableText(bytes.constData(), bytes.size())) {
        return false;
    }
    std::string expected = line;
    if (written) {
        expected += ",\"data\":";
        KJsonWriter::appendString(expected, bytes.constData(), bytes.size());
    }
    // The next key follows with a comma either way.
    writer.key("after");
    expected += ",\"after\":";
    return writer.text() == expected;
}

// The slow, plain definition that isPrintableText() is held to: valid UTF-8 with no character
// below 0x20 other than tab, line feed and carriage return. DEL (0x7F) passes, ESC (0x1B) does
// not. Validity is tested first, because decoding would turn bad bytes into U+FFFD, which the loop
// would accept.
bool printableReference(const QByteArray& bytes)
{
    if (!roundTrips(bytes)) {
        return false;
    }
    for (const QChar c : decoded(bytes)) {
        if (c.unicode() < 0x20 && c != QLatin1Char('\t') && c != QLatin1Char('\n') &&
            c != QLatin1Char('\r')) {
            return false;
        }
    }
    return true;
}

// The string as the writer writes it, read back by QJsonDocument; a null
// QString with the parser's complaint in `error` when it does not parse.
QString parsedBack(const QByteArray& bytes, QString* error)
{
    // Wrapped in an array because QJsonDocument of Qt 5 takes only an array or an object at the
    // top level.
    std::string json = "[";
    KJsonWriter::appendString(json, bytes.constData(), bytes.size());
    json += ']';
    QJsonParseError parseError;
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray(json.data(), int(json.size())), &parseError);
    // The bytes go into the message as hex, since they may be control characters or broken UTF-8.
    // Callers look at `error` and not at the returned string, as an empty input rightly gives an
    // empty string too.
    if (parseError.error != QJsonParseError::NoError || !document.isArray()) {
        *error = parseError.errorString() + QStringLiteral(" in ") +
                 QString::fromLatin1(QByteArray(json.data(), int(json.size())).toHex(' '));
        return QString();
    }
    return document.array().at(0).toString();
}

} // namespace

// Most expectations come from Qt at run time (its UTF-8 decoder, JSON parser, date format and
// Base64), so the writer is compared with a second implementation. The ids and the start of a line
// are compared with literal JSON instead, because their exact form matters to a reader.
class TestKJsonWriter : public QObject
{
    Q_OBJECT
private slots:
    void strings_data();
    void strings();
    void everyByteAndRandomBytes();
    void timestamps_data();
    void timestamps();
    void base64_data();
    void base64();
    void ids_data();
    void ids();
    void lineKeepsItsFields();
};

void TestKJsonWriter::strings_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("plain") << QByteArray("hello, world");
    QTest::newRow("quote and backslash") << QByteArray("say \"hi\" \\ back\\");
    QByteArray controls;
    // Starts at 0, so the run begins with a NUL; a writer that treats its input as a C string
    // would write nothing.
    for (char c = 0; c < 0x20; ++c) {
        controls += c;
    }
    QTest::newRow("every control character") << controls;
    // The size is given because the constructor would otherwise stop at the NUL and keep only "a".
    QTest::newRow("NUL inside") << QByteArray("a\0b", 3);
    QTest::newRow("DEL") << QByteArray("\x7f");
    QTest::newRow("two, three, four bytes") << QByteArray("\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
    QTest::newRow("U+10FFFF") << QByteArray("\xf4\x8f\xbf\xbf");
    QTest::newRow("U+FFFD") << QByteArray("\xef\xbf\xbd");
    QTest::newRow("noncharacter U+FFFE") << QByteArray("\xef\xbf\xbe");
    QTest::newRow("U+2028") << QByteArray("a\xe2\x80\xa8z");
    // QString::fromUtf8() drops a mark at the very start and keeps one further on. The first row
    // therefore does not survive the round trip, and isUtf8() has to say false for it; the second
    // row does survive.
    QTest::newRow("byte order mark first") << QByteArray("\xef\xbb\xbftext");
    QTest::newRow("byte order mark inside") << QByteArray("te\xef\xbb\xbfxt");
    QTest::newRow("lone continuation") << QByteArray("a\x80z");
    QTest::newRow("cut at the end, 2") << QByteArray("a\xc3");
    QTest::newRow("cut at the end, 3") << QByteArray("a\xe2\x82");
    QTest::newRow("cut at the end, 4") << QByteArray("a\xf0\x9f\x98");
    // The broken sequence must end before the z: a decoder that skipped a full three bytes would
    // lose it, and one that skipped more could miss the quote, which still needs its escape.
    QTest::newRow("cut before ASCII") << QByteArray("\xe2\x82z\"");
    // Longer forms than the code point needs, at both ends of each range: C0 80 would be U+0000
    // and C1 BF U+007F, E0 9F BF would be U+07FF, and F0 8F BF BF would be U+FFFF. All are
    // invalid.
    QTest::newRow("overlong 2") << QByteArray("\xc0\x80\xc1\xbf");
    QTest::newRow("overlong 3") << QByteArray("\xe0\x80\x80\xe0\x9f\xbf");
    QTest::newRow("overlong 4") << QByteArray("\xf0\x80\x80\x80\xf0\x8f\xbf\xbf");
    // U+D800 and U+DFFF, the first and last surrogate, which UTF-8 may not encode. The next row
    // spells U+1F600 as the pair D83D DE00, three bytes each; that is invalid too and must not be
    // joined into one character.
    QTest::newRow("surrogates") << QByteArray("\xed\xa0\x80\xed\xbf\xbf");
    QTest::newRow("surrogate pair as CESU") << QByteArray("\xed\xa0\xbd\xed\xb8\x80");
    // Would be U+110000, one past the last code point; F4 itself is a valid lead byte, so the
    // second byte has to be checked.
    QTest::newRow("above U+10FFFF") << QByteArray("\xf4\x90\x80\x80");
    QTest::newRow("F5 to FF") << QByteArray("\xf5\x80\x80\x80\xf8\xfc\xfe\xff");
    QTest::newRow("invalid then control") << QByteArray("\xff\n\x01\"");
    QTest::newRow("Latin-1 text") << QByteArray("caf\xe9 na\xefve");
    // Long enough to be read a word at a time, the odd byte anywhere.
    const QByteArray ascii("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    QTest::newRow("long ASCII") << ascii;
    // The positions sit around the edges of 8 and 16 byte blocks: 7 is the last byte of the first
    // word, 8 the first byte of the second, and 17 lies just inside the second block of sixteen.
    // Each row copies `ascii`, as insert() changes the array it is called on.
    QTest::newRow("long, quote at 17") << QByteArray(ascii).insert(17, '"');
    QTest::newRow("long, backslash at 8") << QByteArray(ascii).insert(8, '\\');
    QTest::newRow("long, control at 30") << QByteArray(ascii).insert(30, '\x1b');
    QTest::newRow("long, tab at 7") << QByteArray(ascii).insert(7, '\t');
    // Bytes 7 and 8, so the character is split between two words of eight. The four bytes of the
    // next row take 14 to 17 and cross the edge at 16.
    QTest::newRow("long, two bytes across a word") << QByteArray(ascii).insert(7, "\xc3\xa9");
    QTest::newRow("long, four bytes across a word")
        << QByteArray(ascii).insert(14, "\xf0\x9f\x98\x80");
    QTest::newRow("long, bad byte at 40") << QByteArray(ascii).insert(40, '\xff');
    // 62 characters and two bytes make 64: the unfinished sequence is the end of the last full
    // block, with no tail after it to notice the cut.
    QTest::newRow("long, cut at the end") << ascii + "\xe2\x82";
    QTest::newRow("long, NUL at 9") << QByteArray(ascii).insert(9, '\0');
}

void TestKJsonWriter::strings()
{
    QFETCH(QByteArray, bytes);
    QString error;
    const QString back = parsedBack(bytes, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(back, decoded(bytes));
    QCOMPARE(KJsonWriter::isUtf8(bytes.constData(), bytes.size()), roundTrips(bytes));
    QCOMPARE(KJsonWriter::isPrintableText(bytes.constData(), bytes.size()),
             printableReference(bytes));
    QVERIFY(printableFieldAgrees(bytes));
    // What is written is valid UTF-8 itself.
    std::string json;
    // This holds even when `bytes` is not valid UTF-8, so broken input cannot spoil the output
    // around it.
    KJsonWriter::appendString(json, bytes.constData(), bytes.size());
    QVERIFY(KJsonWriter::isUtf8(json.data(), int(json.size())));
}

void TestKJsonWriter::everyByteAndRandomBytes()
{
    QList<QByteArray> inputs;
    for (int b = 0; b < 256; ++b) {
        // Each byte alone, and again between an x and a continuation byte: C3 then makes a valid
        // two-byte character, while after an ASCII byte the A9 is a stray.
        inputs << QByteArray(1, char(b)) << QByteArray("x") + char(b) + "\xa9";
    }
    // Short runs from a small alphabet of lead, continuation and ASCII bytes,
    // where the decoders' corners are.
    static const char alphabet[] = "\x00\x1f\"\\a\x7f\x80\xa0\xbf\xc2\xdf\xe0\xed\xef\xf0\xf4\xf5";
    // A fixed seed gives the same inputs in each run, so a failure can be repeated.
    QRandomGenerator random(24);
    for (int i = 0; i < 8000; ++i) {
        QByteArray bytes;
        const int length = random.bounded(1, 25);
        for (int j = 0; j < length; ++j) {
            // sizeof counts the terminating NUL of the literal, hence the - 1. The NUL at the
            // front of the alphabet is meant and can still be drawn.
            bytes += alphabet[random.bounded(int(sizeof alphabet - 1))];
        }
        inputs << bytes;
    }
    // Longer runs of plain text with the same bytes sprinkled in: read sixteen
    // or eight bytes at a time up to an odd one anywhere in a block.
    for (int i = 0; i < 3000; ++i) {
        QByteArray bytes;
        const int length = random.bounded(16, 90);
        for (int j = 0; j < length; ++j) {
            // About one byte in twelve is an odd one, which leaves stretches of plain letters long
            // enough for the block reads.
            bytes += random.bounded(12) == 0 ? alphabet[random.bounded(int(sizeof alphabet - 1))]
                                             : char('a' + random.bounded(26));
        }
        inputs << bytes;
    }
    for (const QByteArray& bytes : qAsConst(inputs)) {
        QString error;
        const QString back = parsedBack(bytes, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // The inputs have no row names, so the failing bytes are given in hex.
        QVERIFY2(back == decoded(bytes), bytes.toHex(' ').constData());
        QVERIFY2(KJsonWriter::isUtf8(bytes.constData(), bytes.size()) == roundTrips(bytes),
                 bytes.toHex(' ').constData());
        QVERIFY2(KJsonWriter::isPrintableText(bytes.constData(), bytes.size()) ==
                     printableReference(bytes),
                 bytes.toHex(' ').constData());
        QVERIFY2(printableFieldAgrees(bytes), bytes.toHex(' ').constData());
    }
}

void TestKJsonWriter::timestamps_data()
{
    QTest::addColumn<qint64>("msecs");
    QTest::newRow("epoch") << qint64(0);
    QTest::newRow("now") << QDateTime::currentMSecsSinceEpoch();
    // The last millisecond of the added day. The next row is one millisecond into a year, where
    // each part of the time needs its leading zeros.
    QTest::newRow("leap day 2024")
        << QDateTime(QDate(2024, 2, 29), QTime(23, 59, 59, 999), Qt::UTC).toMSecsSinceEpoch();
    QTest::newRow("new year 2027")
        << QDateTime(QDate(2027, 1, 1), QTime(0, 0, 0, 1), Qt::UTC).toMSecsSinceEpoch();
    // 2100 divides by 100 but not by 400, so 1 March follows 28 February; a plain
    // every-fourth-year rule would be a day off.
    QTest::newRow("2100, no leap day")
        << QDateTime(QDate(2100, 3, 1), QTime(12, 0), Qt::UTC).toMSecsSinceEpoch();
    // Must give 1969-12-31T23:59:59.999Z. Division in C++ rounds towards zero, so -1 / 1000 is 0,
    // and days and seconds have to be rounded down instead.
    QTest::newRow("before the epoch") << qint64(-1);
    QTest::newRow("1900")
        << QDateTime(QDate(1900, 1, 1), QTime(1, 2, 3, 4), Qt::UTC).toMSecsSinceEpoch();
}

void TestKJsonWriter::timestamps()
{
    QFETCH(qint64, msecs);
    std::string text;
    KJsonWriter::appendTimestamp(text, msecs);
    QCOMPARE(QString::fromStdString(text),
             QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC).toString(Qt::ISODateWithMs));
}

void TestKJsonWriter::base64_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("empty") << QByteArray();
    // The lengths 1 to 5 go through each remainder of three: one byte left over ends in "==", two
    // end in "=", none has no padding.
    QTest::newRow("1") << QByteArray("\xff");
    QTest::newRow("2") << QByteArray("\x00\x01", 2);
    QTest::newRow("3") << QByteArray("abc");
    QTest::newRow("4") << QByteArray("abcd");
    // Uses both characters outside letters and digits: the row encodes as "+/+/ABA=".
    QTest::newRow("5") << QByteArray("\xfb\xff\xbf\x00\x10", 5);
    QByteArray all;
    for (int b = 0; b < 256; ++b) {
        all += char(b);
    }
    QTest::newRow("every byte") << all;
}

void TestKJsonWriter::base64()
{
    QFETCH(QByteArray, bytes);
    KJsonWriter writer;
    writer.base64(bytes);
    // base64() adds the quotes itself. The Base64 alphabet has no character that JSON must escape.
    QCOMPARE(QByteArray::fromStdString(writer.text()), '"' + bytes.toBase64() + '"');
}

void TestKJsonWriter::ids_data()
{
    QTest::addColumn<quint64>("id");
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("0") << quint64(0) << QByteArray("0");
    QTest::newRow("2^32") << quint64(4294967296ULL) << QByteArray("4294967296");
    QTest::newRow("2^53 - 1") << quint64((1ULL << 53) - 1) << QByteArray("9007199254740991");
    // Above 2^53 - 1 a reader that keeps numbers as doubles can no longer tell neighbours apart:
    // 2^53 + 1 reads as 2^53. From here on the id is written as a string, so its digits survive.
    QTest::newRow("2^53, text") << quint64(1ULL << 53) << QByteArray("\"9007199254740992\"");
    QTest::newRow("largest") << quint64(~0ULL) << QByteArray("\"18446744073709551615\"");
}

void TestKJsonWriter::ids()
{
    QFETCH(quint64, id);
    QFETCH(QByteArray, json);
    KJsonWriter writer;
    writer.id(id);
    QCOMPARE(QByteArray::fromStdString(writer.text()), json);
}

void TestKJsonWriter::lineKeepsItsFields()
{
    KJsonWriter writer;
    // Two lines without a clear() in between: the second must start afresh, with no comma carried
    // over from the first.
    for (int line = 0; line < 2; ++line) {
        writer.beginLine("message");
        writer.key("type");
        writer.number(-7);
        writer.key("header");
        writer.beginObject();
        // A key goes through the same escaping as a value; unescaped, this quote would end it
        // early.
        writer.key(QByteArray("b\"k"));
        writer.string(QByteArray("v\x01"));
        writer.key(QByteArray("a"));
        writer.string(QByteArray());
        writer.endObject();
        writer.key("data");
        writer.string(QByteArray("x"));
        writer.endLine();
    }
    const QList<QByteArray> lines = QByteArray::fromStdString(writer.text()).split('\n');
    QCOMPARE(lines.size(), 3); // two lines, each ended
    QVERIFY(lines.at(2).isEmpty());
    for (int i = 0; i < 2; ++i) {
        // Stops before the time, which is taken from the clock; further down it is only checked to
        // parse as a date.
        QVERIFY2(lines.at(i).startsWith("{\"event\":\"message\",\"ts\":\""), lines.at(i));
        // Checked on the raw text because QJsonObject does not keep the order of fields. The
        // fragment starts with the quote that closes the timestamp, so type follows ts directly.
        QVERIFY2(lines.at(i).contains("\",\"type\":-7,\"header\":{\"b\\\"k\":"), lines.at(i));
        QJsonParseError error;
        const QJsonObject object = QJsonDocument::fromJson(lines.at(i), &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(object.value(QLatin1String("type")).toInt(), -7);
        QCOMPARE(object.value(QLatin1String("header")).toObject().value(QLatin1String("b\"k")),
                 QJsonValue(QStringLiteral("v\x01")));
        QCOMPARE(object.value(QLatin1String("data")).toString(), QStringLiteral("x"));
        QVERIFY(
            QDateTime::fromString(object.value(QLatin1String("ts")).toString(), Qt::ISODateWithMs)
                .isValid());
    }
    writer.clear();
    QVERIFY(writer.isEmpty());
}

QTEST_GUILESS_MAIN(TestKJsonWriter)
#include "tst_kjsonwriter.moc"
