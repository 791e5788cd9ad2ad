// SPDX-License-Identifier: Apache-2.0
#include "report/infocollector.h"

#include "common/identity.h"
#include "protocol/errorinfo.h"

#include "fakehttpserver.h"
#include "logcapture.h"
#include "reportsettings.h"
#include "statisticsrequest.h"
#include "testmain.h"

#include "host/klumcloudsettings.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

using cloud_notify::InfoCollector;
using cloud_notify::test::FakeHttpServer;
using cloud_notify::test::LogCapture;
using cloud_notify::test::StatisticsRequest;

namespace {

// Checks InfoCollector from the encoding of its payload up to the HTTP request that reaches a
// local fake server. runOperation() maps each Operation to one collector call with fixed inputs,
// and records_data() holds the fields that call must produce, so the two have to change together.
// The collector is a process-wide singleton whose sampling rate is fixed before the tests start,
// so one process cannot cover both outcomes. At rate 1000 records() and redirectIsNotFollowed()
// run, at rate 0 rejectedRecords() runs, and the others skip themselves. The encoding and
// percentage tests use static functions and run at either rate.
enum Operation
{
    OpRecord,
    OpRecordWith,
    OpEvent,
    OpErrorInfo,
    OpRequest,
    OpAck,
};

// Runs one record operation with fixed inputs; `built` counts the calls of
// the item builder of sendRecordWith.
void runOperation(int operation, int* built)
{
    InfoCollector* collector = InfoCollector::instance();
    const QString userId = QStringLiteral("u1");
    const QString userType = QStringLiteral("10");
    switch (operation) {
    case OpRecord:
        // The last two items are chosen for the text format: "k=v" holds the separator between a
        // parameter's name and value, and the other has a non-ASCII letter and a space. The parser
        // splits at the first "=", so "p9=k=v" still yields "k=v".
        collector->sendRecord(userId, userType,
                              QStringList{QStringLiteral("notify"), QStringLiteral("udp"),
                                          QStringLiteral("k=v"), QStringLiteral("\u00fc b")});
        break;
    case OpRecordWith:
        // The lambda keeps the caller's pointer, so the counter has to outlive any call of the
        // builder. The count shows whether the items were built at all: once for a record that is
        // sent, never for one that sampling rejects.
        collector->sendRecordWith(userId, userType, [built] {
            ++*built;
            return QStringList{QStringLiteral("loginService"), QStringLiteral("udp"),
                               QStringLiteral("send"), QStringLiteral("0"), QStringLiteral("1")};
        });
        break;
    case OpEvent:
        // The argument order is not the field order: "tcp" is passed before 7168 but arrives after
        // "42", as the sendEvent row of records_data() lists it.
        collector->sendEvent(cloud_notify::protocol::StatusAuthenticated, 3, 3,
                             QStringLiteral("10.0.0.1:443"), userId, userType,
                             QStringLiteral("tcp"), 7168u, 4, QStringLiteral("msgPush"),
                             QStringLiteral("42"), QStringLiteral("x"));
        break;
    case OpErrorInfo:
        collector->sendErrorInfo(cloud_notify::protocol::ErrorInfo(13, 2, QStringLiteral("77"), 1),
                                 userId, userType, QStringLiteral("udp"));
        break;
    case OpRequest:
        collector->sendRequest(99, 2049, userId, userType, QStringLiteral("tcp"));
        break;
    case OpAck:
        // The first number needs more than 32 bits (the 32-bit limit is 4294967295), so a
        // narrowing on the way to the text would change the field.
        collector->sendAck(Q_UINT64_C(123456789012), 6000, userId, userType, 2,
                           QStringLiteral("udp"));
        break;
    }
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and calls a slot named with the
// suffix _data first to fill the rows of its test. Because Q_OBJECT stands in a .cpp file, the
// .moc include at the end of the file is required.
class tst_InfoCollector : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void encodingLength_data();
    void encodingLength();
    void encodingBitOrder_data();
    void encodingBitOrder();
    void alphabetIsUrlSafe();
    void sampleRatePercent_data();
    void sampleRatePercent();

    void records_data();
    void records();
    void rejectedRecords();
    void redirectIsNotFollowed();

private:
    // One server serves all tests, because its port is written into the settings just once; init()
    // resets what a test leaves behind in it.
    FakeHttpServer m_server;
};

void tst_InfoCollector::initTestCase()
{
    // The port is known only after listen() succeeds, so this has to come before the report host
    // is stored.
    QVERIFY(m_server.listen());
    KLUMCloudSettings settings;
    // The value is host, port and path without a scheme. records() expects the same path,
    // "/lumv6internet/v2", in the request that arrives.
    settings.setValue(QStringLiteral("vevavivodova/key_/reportHost"),
                      QStringLiteral("127.0.0.1:%1/lumv6internet/v2").arg(m_server.port()));
    settings.sync();
    // The first use of the collector in this class comes after the host is stored. Comparing its
    // rate with the stored one also guards the skips below, which rely on the stored value alone.
    QCOMPARE(InfoCollector::instance()->sampleRate(), cloud_notify::test::testSampleRate());
    QCOMPARE(InfoCollector::instance()->isSampling(), cloud_notify::test::testSampleRate() != 0);
}

// Runs before every test function and every data row. records() expects exactly one request per
// row, so requests left from the row before would break its count.
void tst_InfoCollector::init()
{
    m_server.clearRequests();
    m_server.setHandler(nullptr);
}

// Each character carries 6 bits, so the length is size * 8 / 6 rounded up, with no padding
// characters. For 4 bytes, 32 bits need 6 characters; for 100 bytes, 800 bits need 134.
void tst_InfoCollector::encodingLength_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("length");
    QTest::newRow("empty") << 0 << 0;
    QTest::newRow("1 byte") << 1 << 2;
    QTest::newRow("2 bytes") << 2 << 3;
    QTest::newRow("3 bytes") << 3 << 4;
    QTest::newRow("4 bytes") << 4 << 6;
    QTest::newRow("100 bytes") << 100 << 134;
    QTest::newRow("4096 bytes") << 4096 << 5462;
}

void tst_InfoCollector::encodingLength()
{
    QFETCH(int, size);
    QFETCH(int, length);
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        // The step 37 is odd, so the pattern goes through all 256 byte values before it repeats;
        // the 4096-byte row therefore encodes every value.
        data[i] = char((i * 37 + 11) & 0xff);
    }
    const QByteArray encoded = InfoCollector::encodeData(data);
    QCOMPARE(encoded.size(), length);
    bool ok = false;
    // Decodes with the test's own decoder, so a mistake in the encoder is not mirrored here. `ok`
    // also turns false when the unused bits of the last character are not zero.
    QCOMPARE(cloud_notify::test::decodeStatisticsData(encoded, &ok), data);
    QVERIFY(ok);
}

void tst_InfoCollector::encodingBitOrder_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("encoded");
    // Bit 0 of byte 0 comes first: 0xff is the group 111111 and then 11 padded.
    QTest::newRow("ff") << QByteArray("\xff", 1) << QByteArray("_3");
    QTest::newRow("01") << QByteArray("\x01", 1) << QByteArray("10");
    // Bit 6 is the lowest bit of the second group, so the first character is "0" and the second is
    // "1".
    QTest::newRow("40") << QByteArray("\x40", 1) << QByteArray("01");
    QTest::newRow("01 00 00") << QByteArray("\x01\x00\x00", 3) << QByteArray("1000");
    // The six high bits of the last byte fill the fourth group completely, which gives 63, the
    // last character of the alphabet.
    QTest::newRow("00 00 fc") << QByteArray("\x00\x00\xfc", 3) << QByteArray("000_");
    // Bytes 0x61 0x62 0x63 split into the groups 33, 9, 54 and 24, which are "X", "9", "s" and
    // "O". The middle two groups each combine bits of two neighbouring bytes.
    QTest::newRow("abc") << QByteArray("abc") << QByteArray("X9sO");
}

void tst_InfoCollector::encodingBitOrder()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, encoded);
    QCOMPARE(InfoCollector::encodeData(data), encoded);
}

// With 64 distinct characters each 6-bit value has its own character and decodes to one value
// only. None may change under percent-encoding, so the data can stand in the query as it is.
void tst_InfoCollector::alphabetIsUrlSafe()
{
    const QByteArray alphabet(InfoCollector::encodingAlphabet());
    QCOMPARE(alphabet, cloud_notify::test::statisticsAlphabet());
    QCOMPARE(alphabet.size(), 64);
    for (const char c : alphabet) {
        QCOMPARE(alphabet.count(c), 1);
        QCOMPARE(QUrl::toPercentEncoding(QString(QLatin1Char(c))), QByteArray(1, c));
    }
}

// The rate counts in thousandths and the text is a percentage that keeps one decimal even when it
// is zero: 1 gives "0.1" and 1000 gives "100.0".
void tst_InfoCollector::sampleRatePercent_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<QString>("text");
    QTest::newRow("1000") << 1000 << QStringLiteral("100.0");
    QTest::newRow("10") << 10 << QStringLiteral("1.0");
    QTest::newRow("1") << 1 << QStringLiteral("0.1");
    QTest::newRow("0") << 0 << QStringLiteral("0.0");
}

void tst_InfoCollector::sampleRatePercent()
{
    QFETCH(int, rate);
    QFETCH(QString, text);
    QCOMPARE(InfoCollector::sampleRatePercent(rate), text);
}

void tst_InfoCollector::records_data()
{
    QTest::addColumn<int>("operation");
    // After the five common fields; "<time>" and "<ms>" stand for the time.
    QTest::addColumn<QStringList>("expected");
    // The user id and type come first in every row, ahead of the items that were passed.
    QTest::newRow("sendRecord") << int(OpRecord)
                                << QStringList{
                                       QStringLiteral("u1"),     QStringLiteral("10"),
                                       QStringLiteral("notify"), QStringLiteral("udp"),
                                       QStringLiteral("k=v"),    QStringLiteral("\u00fc b")};
    QTest::newRow("sendRecordWith")
        << int(OpRecordWith)
        << QStringList{
               QStringLiteral("u1"),  QStringLiteral("10"),   QStringLiteral("loginService"),
               QStringLiteral("udp"), QStringLiteral("send"), QStringLiteral("0"),
               QStringLiteral("1")};
    // The leading "5" is the text expected for StatusAuthenticated.
    QTest::newRow("sendEvent") << int(OpEvent)
                               << QStringList{
                                      QStringLiteral("u1"),      QStringLiteral("10"),
                                      QStringLiteral("5"),       QStringLiteral("10.0.0.1:443"),
                                      QStringLiteral("<time>"),  QStringLiteral("<ms>"),
                                      QStringLiteral("3"),       QStringLiteral("3"),
                                      QStringLiteral("7168"),    QStringLiteral("4"),
                                      QStringLiteral("msgPush"), QStringLiteral("42"),
                                      QStringLiteral("tcp"),     QStringLiteral("x")};
    // The last constructor argument of ErrorInfo, 1, ends up behind the time and the transport,
    // not next to "77".
    QTest::newRow("sendErrorInfo")
        << int(OpErrorInfo) << QStringList{QStringLiteral("u1"),        QStringLiteral("10"),
                                           QStringLiteral("errorInfo"), QStringLiteral("13"),
                                           QStringLiteral("2"),         QStringLiteral("77"),
                                           QStringLiteral("<time>"),    QStringLiteral("<ms>"),
                                           QStringLiteral("udp"),       QStringLiteral("1")};
    QTest::newRow("sendRequest") << int(OpRequest)
                                 << QStringList{QStringLiteral("u1"),   QStringLiteral("10"),
                                                QStringLiteral("send"), QStringLiteral("99"),
                                                QStringLiteral("2049"), QStringLiteral("<time>"),
                                                QStringLiteral("<ms>"), QStringLiteral("tcp")};
    QTest::newRow("sendAck") << int(OpAck)
                             << QStringList{
                                    QStringLiteral("u1"),      QStringLiteral("10"),
                                    QStringLiteral("ackInfo"), QStringLiteral("123456789012"),
                                    QStringLiteral("6000"),    QStringLiteral("2"),
                                    QStringLiteral("<time>"),  QStringLiteral("<ms>"),
                                    QStringLiteral("udp")};
}

// Sends one record per row and checks the request as the server sees it: path, version, the order
// of the data text, then each field.
void tst_InfoCollector::records()
{
    if (cloud_notify::test::testSampleRate() != 1000) {
        QSKIP("sent records are checked in the run with \"infoSample\" 1000");
    }
    QFETCH(int, operation);
    QFETCH(QStringList, expected);

    LogCapture log;
    int built = 0;
    // Taken before the operation, as the lower end of the range that the record's time must fall
    // in.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    runOperation(operation, &built);
    // Sending is asynchronous; this macro keeps the event loop running until the request arrives
    // or 5 seconds have passed.
    QTRY_COMPARE_WITH_TIMEOUT(m_server.requests().size(), 1, 5000);
    QCOMPARE(built, operation == OpRecordWith ? 1 : 0);
    QVERIFY(!log.contains(QStringLiteral("ignore send data: ")));

    const cloud_notify::refserver::HttpRequest request = m_server.requests().at(0);
    QCOMPARE(request.method, QByteArray("GET"));
    const StatisticsRequest record = cloud_notify::test::parseStatisticsRequest(request);
    // `valid` covers the decoding, a "=" in every part, and fields p0 up to pnum - 1 without a gap
    // or an extra one. The decoded text is printed on failure.
    QVERIFY2(record.valid, qPrintable(record.text));
    QCOMPARE(record.path, QStringLiteral("/lumv6internet/v2"));
    QCOMPARE(record.version, QStringLiteral("D1S1E2"));
    // The start and end are compared as text because the parsed parameters sit in a map, which
    // loses their order.
    QVERIFY(
        record.text.startsWith(QStringLiteral("dm=/lum/client/plugin&action=vevavivodova&pnum=")));
    QVERIFY(record.text.endsWith(QStringLiteral("&sr=100.0&ver=1")));
    // pnum includes the five common fields: sendRecord has 6 expected entries, so it must be 11.
    QCOMPARE(record.params.value(QStringLiteral("pnum")).toInt(), 5 + expected.size());

    const QStringList common{cloud_notify::localDeviceId(), QStringLiteral("8.1.0.X"),
                             QStringLiteral("0.0"), cloud_notify::executableName(),
                             QStringLiteral("pc")};
    QCOMPARE(record.fields.mid(0, 5), common);
    QVERIFY(common.at(0).startsWith(QStringLiteral("UUID-")));

    const QStringList fields = record.fields.mid(5);
    // Must precede the loop, which indexes `fields` with the positions of `expected`.
    QCOMPARE(fields.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        if (expected.at(i) == QLatin1String("<time>")) {
            // Matches text such as "2024.01.31.09.05.07": four digits, then five groups of a dot
            // and two digits.
            QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}(\\.\\d\\d){5}$"))
                        .match(fields.at(i))
                        .hasMatch());
            QCOMPARE(expected.value(i + 1), QStringLiteral("<ms>"));
            const qint64 ms = fields.value(i + 1).toLongLong();
            QVERIFY(ms >= before - 1000 && ms <= QDateTime::currentMSecsSinceEpoch());
            // Both fields must name the same moment. The conversion yields local time and "hh"
            // counts 24 hours, so the record's text has to be in local time too.
            QCOMPARE(
                QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy.MM.dd.hh.mm.ss")),
                fields.at(i));
        } else if (expected.at(i) != QLatin1String("<ms>")) {
            // "<ms>" entries do not get here, as they were checked together with the "<time>"
            // before them.
            QCOMPARE(fields.at(i), expected.at(i));
        }
    }
}

void tst_InfoCollector::rejectedRecords()
{
    if (cloud_notify::test::testSampleRate() != 0) {
        QSKIP("rejected records are checked in the run with the default rate");
    }
    LogCapture log;
    int built = 0;
    for (int operation : {OpRecord, OpRecordWith, OpEvent, OpErrorInfo, OpRequest, OpAck}) {
        // Cleared for each operation so that the count of 1 below applies to that operation alone.
        log.clear();
        runOperation(operation, &built);
        // The spelling "s_sameple" is part of the log text being matched. The line is visible only
        // because reportTestSettings() lowers the log threshold.
        QCOMPARE(log.messages().filter(QStringLiteral("ignore send data: s_sameple=0")).size(), 1);
    }
    QCOMPARE(built, 0);
    // Nothing arrives, not even later.
    QTest::qWait(300);
    // The wait before this ran the event loop, so a request still on its way would have been
    // recorded by now.
    QCOMPARE(m_server.requests().size(), 0);
    // Nothing was sent, so nothing that could send (and run on its own) exists.
    QVERIFY(
        cloud_notify::InfoCollector::instance()->findChildren<QNetworkAccessManager*>().isEmpty());
}

void tst_InfoCollector::redirectIsNotFollowed()
{
    if (cloud_notify::test::testSampleRate() != 1000) {
        QSKIP("sent records are checked in the run with \"infoSample\" 1000");
    }
    // Every request is sent on, to the same answer again.
    m_server.setHandler([](const cloud_notify::refserver::HttpRequest&) {
        cloud_notify::refserver::HttpResponse response =
            cloud_notify::refserver::HttpResponse::text(302, QByteArray());
        // The target is on the same server, so a client that followed it would show up as a second
        // request.
        response.headers.append(qMakePair(QByteArray("Location"), QByteArray("/moved")));
        return response;
    });
    int built = 0;
    runOperation(OpRecord, &built);
    // The manager is a child of the collector and has to exist once a record was sent. `finished`
    // is delivered through the event loop, which this test runs only in the wait below, so
    // connecting after the send is early enough.
    auto* manager = InfoCollector::instance()->findChild<QNetworkAccessManager*>();
    QVERIFY(manager);
    // Read as the reply finishes (the collector deletes it later). A reply of
    // an earlier test may finish first.
    int redirects = 0;
    QObject context;
    // `context` is declared after `redirects` and so is destroyed first, which ends the connection
    // before the captured reference becomes invalid, even when a check returns early.
    connect(manager, &QNetworkAccessManager::finished, &context,
            [&redirects](QNetworkReply* reply) {
                // Counts only the 302 answers that this test's handler gives, so a late reply to
                // an earlier record is ignored.
                if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 302) {
                    ++redirects;
                }
            });
    QTRY_COMPARE_WITH_TIMEOUT(redirects, 1, 5000);
    QCOMPARE(m_server.requests().size(), 1);
}

// The macro stores the settings before the tests run, which initTestCase() depends on when it
// compares the collector's rate with the stored one.
CLOUDNOTIFY_TEST_MAIN_WITH_SETTINGS(tst_InfoCollector, cloud_notify::test::reportTestSettings())
#include "tst_infocollector.moc"
