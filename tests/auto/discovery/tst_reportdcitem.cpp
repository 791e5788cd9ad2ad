// SPDX-License-Identifier: Apache-2.0
#include "discovery/kloginservice.h"
#include "discovery/reportdcitem.h"

#include "fakehttpserver.h"
#include "kloginservicetestaccess.h"
#include "testmain.h"
#include "testsettings.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include <memory>

using cloud_notify::KLoginService;
using cloud_notify::KLoginServiceTestAccess;
using cloud_notify::ReportDCItem;
using cloud_notify::refserver::HttpResponse;
using cloud_notify::test::FakeHttpServer;

namespace {

// The two sampling rates, stored by the main before their first read:
// "1000", unless the command line stores others (CTest runs the test once
// more with both at "0").
cloud_notify::test::SettingList sampleRates()
{
    return {{QStringLiteral("usercenter/rpcokrv"), QStringLiteral("1000")},
            {QStringLiteral("usercenter/rpcerrrv"), QStringLiteral("1000")}};
}

// The stored rate that records of a success (HTTP 200) or of a failure pass.
QString storedRate(bool success)
{
    const QString path =
        success ? QStringLiteral("usercenter/rpcokrv") : QStringLiteral("usercenter/rpcerrrv");
    // The number is returned as text because callers compare it with the samplerate field, which
    // is text, and with "0", which means that no record is expected.
    return QString::number(cloud_notify::test::storedInt(path, -1));
}

// Builds an item without any network traffic. The defaults describe a request with no Qt error and
// no count, and a count of 0 makes eventFields leave requestcount out.
ReportDCItem makeItem(const QString& url, int httpCode, int qtCode = 0, int requestCount = 0,
                      const QString& key = QStringLiteral("cloudPushLogin"))
{
    ReportDCItem item;
    item.url = QUrl(url);
    item.requestKey = key;
    item.httpMethod = 2;
    item.qtCode = qtCode;
    item.httpCode = httpCode;
    item.requestCount = requestCount;
    return item;
}

} // namespace

// Qt Test runs each test slot once per row of the _data slot with the same name, so the two names
// must stay paired. The class is declared in a .cpp file, which is why the generated .moc is
// included at the end.
class tst_ReportDCItem : public QObject
{
    Q_OBJECT
public:
    // The event fields of the reported signal, recorded by QSignalSpy.
    tst_ReportDCItem() { qRegisterMetaType<QMap<QString, QString>>(); }

private slots:
    void resultType_data();
    void resultType();
    void fields_data();
    void fields();
    void fromReply_data();
    void fromReply();
    void sampling_data();
    void sampling();
    void ipFromLookup();
};

// Only status 200 counts as success (1). Status 0 means no HTTP answer arrived (2), and any other
// code here is a failure (3), including 204, although HTTP itself treats that as a success.
void tst_ReportDCItem::resultType_data()
{
    QTest::addColumn<int>("httpCode");
    QTest::addColumn<int>("resultType");
    QTest::newRow("200") << 200 << 1;
    QTest::newRow("no status") << 0 << 2;
    QTest::newRow("404") << 404 << 3;
    QTest::newRow("500") << 500 << 3;
    QTest::newRow("204") << 204 << 3;
}

void tst_ReportDCItem::resultType()
{
    QFETCH(int, httpCode);
    QFETCH(int, resultType);
    QCOMPARE(makeItem(QStringLiteral("http://h/"), httpCode).resultType(), resultType);
}

// The host field drops the port, and the uri field holds the path without the query.
void tst_ReportDCItem::fields_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("requestCount");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("uri");

    QTest::newRow("login") << QStringLiteral("http://127.0.0.1:8080/api/v1/connectors?protocol=tcp")
                           << 3 << QStringLiteral("127.0.0.1")
                           << QStringLiteral("%2Fapi%2Fv1%2Fconnectors");
    QTest::newRow("merged domain")
        << QStringLiteral("https://login.example/office/v5/message/link_connect/api/v1/connectors")
        << 1 << QStringLiteral("login.example")
        << QStringLiteral("%2Foffice%2Fv5%2Fmessage%2Flink_connect%2Fapi%2Fv1%2Fconnectors");
    // The path is encoded once more on top of its own encoding: the slash becomes %2F, and the
    // percent sign of a%20b becomes %25, giving a%2520b. The count of 0 covers the record without
    // requestcount.
    QTest::newRow("encoded path, no count")
        << QStringLiteral("http://cdn.example/params/a%20b.json") << 0
        << QStringLiteral("cdn.example") << QStringLiteral("%2Fparams%2Fa%2520b.json");
}

void tst_ReportDCItem::fields()
{
    QFETCH(QString, url);
    QFETCH(int, requestCount);
    QFETCH(QString, host);
    QFETCH(QString, uri);

    const ReportDCItem item = makeItem(url, 404, 203, requestCount, QStringLiteral("publicKey"));
    const QMap<QString, QString> fields = item.eventFields(QStringLiteral("10.1.2.3"), 10);
    QCOMPARE(fields.value(QStringLiteral("host")), host);
    QCOMPARE(fields.value(QStringLiteral("api")), QStringLiteral("publicKey"));
    QCOMPARE(fields.value(QStringLiteral("resulttype")), QStringLiteral("3"));
    QCOMPARE(fields.value(QStringLiteral("qtcode")), QStringLiteral("203"));
    QCOMPARE(fields.value(QStringLiteral("httpcode")), QStringLiteral("404"));
    QCOMPARE(fields.value(QStringLiteral("ip")), QStringLiteral("10.1.2.3"));
    // The item is given no duration, yet the field must still be present, as "0".
    QCOMPARE(fields.value(QStringLiteral("duration")), QStringLiteral("0"));
    QCOMPARE(fields.value(QStringLiteral("httpmethod")), QStringLiteral("2"));
    QCOMPARE(fields.value(QStringLiteral("uri")), uri);
    QCOMPARE(fields.value(QStringLiteral("samplerate")), QStringLiteral("10"));
    // The time is not passed in by the test, so only its shape of three two-digit groups can be
    // checked, not its value.
    QVERIFY(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d$"))
                .match(fields.value(QStringLiteral("requesttime")))
                .hasMatch());
    // requestcount is the one optional field. The exact sizes, 12 with it and 11 without, also
    // catch a field that is added or lost unnoticed.
    QCOMPARE(fields.contains(QStringLiteral("requestcount")), requestCount > 0);
    if (requestCount > 0) {
        QCOMPARE(fields.value(QStringLiteral("requestcount")), QString::number(requestCount));
        QCOMPARE(fields.size(), 12);
    } else {
        QCOMPARE(fields.size(), 11);
    }
}

void tst_ReportDCItem::fromReply_data()
{
    QTest::addColumn<int>("status"); // -1: nobody listens
    QTest::addColumn<int>("httpCode");
    QTest::addColumn<int>("resultType");
    QTest::newRow("200") << 200 << 200 << 1;
    QTest::newRow("404") << 404 << 404 << 3;
    QTest::newRow("refused") << -1 << 0 << 2;
}

void tst_ReportDCItem::fromReply()
{
    QFETCH(int, status);
    QFETCH(int, httpCode);
    QFETCH(int, resultType);

    FakeHttpServer server;
    QVERIFY(server.listen());
    server.setHandler([status](const cloud_notify::refserver::HttpRequest&) {
        return HttpResponse::json("{}", status);
    });
    QUrl url = server.baseUrl();
    if (status < 0) {
        // A port that was free a moment ago: the connection is refused.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        // Listening on port 0 lets the system pick a free port. It must be read before close(),
        // since a closed server reports port 0.
        url.setPort(probe.serverPort());
        probe.close();
    }
    url.setPath(QStringLiteral("/api/v1/connectors"));

    QNetworkAccessManager manager;
    QNetworkReply* reply = manager.get(QNetworkRequest(url));
    // fromReply takes the method and the key from these dynamic properties, so whoever sends a
    // request has to set them under exactly these names.
    reply->setProperty("HttpMethod", 2);
    reply->setProperty("RequestKey", QStringLiteral("cloudPushLogin"));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(5000));

    const ReportDCItem item = ReportDCItem::fromReply(reply, 4);
    QCOMPARE(item.url, url);
    QCOMPARE(item.requestKey, QStringLiteral("cloudPushLogin"));
    QCOMPARE(item.httpMethod, 2);
    QCOMPARE(item.qtCode, int(reply->error()));
    // Qt reports an error for the 404 as well as for the refused connection, so only the 200 row
    // leaves qtCode at 0.
    QCOMPARE(item.qtCode != 0, status != 200);
    QCOMPARE(item.httpCode, httpCode);
    QCOMPARE(item.requestCount, 4);
    QCOMPARE(item.resultType(), resultType);
    QCOMPARE(item.eventFields(QString(), 1).value(QStringLiteral("uri")),
             QStringLiteral("%2Fapi%2Fv1%2Fconnectors"));
    delete reply;

    // A null reply is accepted and yields an item that ignores the given count: 0 rather than 4.
    QCOMPARE(ReportDCItem::fromReply(nullptr, 4).requestCount, 0);
}

void tst_ReportDCItem::sampling_data()
{
    QTest::addColumn<int>("httpCode");
    QTest::addColumn<int>("requestCount");
    QTest::newRow("success") << 200 << 2;
    QTest::newRow("no status") << 0 << 1;
    QTest::newRow("error") << 404 << 0;
}

// Expects all 20 records or none, so a stored rate that lets only some of them through would fail
// this test.
void tst_ReportDCItem::sampling()
{
    QFETCH(int, httpCode);
    QFETCH(int, requestCount);

    // Each row gets a new service with no lookup requested, so the ip field stays empty even
    // though the host is already an address.
    KLoginService service(nullptr, /*isTcp=*/true, /*channelSecurity=*/false);
    QSignalSpy events(&service, &KLoginService::reportDcData);
    for (int i = 0; i < 20; ++i) {
        const ReportDCItem item = makeItem(QStringLiteral("http://127.0.0.1:1/api/v1/connectors"),
                                           httpCode, 0, requestCount);
        KLoginServiceTestAccess::onReportDcData(service, item);
    }
    // Status 0 and 404 both fall under the failure rate; only 200 uses the success rate.
    const QString rate = storedRate(httpCode == 200);
    if (rate == QLatin1String("0")) {
        QCOMPARE(events.count(), 0);
        return;
    }
    QCOMPARE(events.count(), 20);
    for (const QList<QVariant>& event : qAsConst(events)) {
        QCOMPARE(event.at(0).toString(), QStringLiteral("cloud_perf_velarpc"));
        const auto fields = event.at(1).value<QMap<QString, QString>>();
        QCOMPARE(fields.value(QStringLiteral("samplerate")), rate);
        QCOMPARE(fields.value(QStringLiteral("api")), QStringLiteral("cloudPushLogin"));
        QCOMPARE(fields.value(QStringLiteral("uri")), QStringLiteral("%2Fapi%2Fv1%2Fconnectors"));
        QCOMPARE(fields.contains(QStringLiteral("requestcount")), requestCount > 0);
        // No lookup has answered for this host.
        QVERIFY(fields.contains(QStringLiteral("ip")));
        QVERIFY(fields.value(QStringLiteral("ip")).isEmpty());
    }
}

void tst_ReportDCItem::ipFromLookup()
{
    // The helper below reads the last recorded event, and with a rate of 0 that list would be
    // empty. The success rate is the one that matters, as the items carry status 200.
    if (storedRate(true) == QLatin1String("0")) {
        QSKIP("no records in this run");
    }
    KLoginService service(nullptr, /*isTcp=*/true, /*channelSecurity=*/false);
    QSignalSpy events(&service, &KLoginService::reportDcData);
    // Reports one item and reads the ip of the event it caused. This relies on the signal being
    // emitted before onReportDcData returns.
    auto ipOf = [&](const QString& url) {
        KLoginServiceTestAccess::onReportDcData(service, makeItem(url, 200));
        return events.last().at(1).value<QMap<QString, QString>>().value(QStringLiteral("ip"));
    };

    // An address needs no lookup.
    KLoginServiceTestAccess::onLookupUrlHost(service, QStringLiteral("127.0.0.1"));
    QCOMPARE(ipOf(QStringLiteral("http://127.0.0.1:9/api/v1/connectors")),
             QStringLiteral("127.0.0.1"));

    // A name is known once its lookup has answered.
    const QString url = QStringLiteral("http://localhost:9/api/v1/connectors");
    QVERIFY(ipOf(url).isEmpty());
    KLoginServiceTestAccess::onLookupUrlHost(service, QStringLiteral("localhost"));
    // Every call reports a fresh item, because an event already emitted keeps the ip it had.
    // Either loopback address is accepted, as localhost may resolve to IPv4 or IPv6.
    auto isLoopback = [&] {
        const QString ip = ipOf(url);
        return ip == QLatin1String("127.0.0.1") || ip == QLatin1String("::1");
    };
    // The lookup answers asynchronously. The macro runs the event loop between tries, which lets
    // the answer arrive.
    QTRY_VERIFY_WITH_TIMEOUT(isLoopback(), 5000);
}

CLOUDNOTIFY_TEST_MAIN_WITH_SETTINGS(tst_ReportDCItem, sampleRates())

#include "tst_reportdcitem.moc"
