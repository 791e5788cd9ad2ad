// SPDX-License-Identifier: Apache-2.0
#include "discovery/kcdnrecheckpolicy.h"
#include "discovery/kcdnservice.h"

#include "fakehttpserver.h"
#include "kcdnservicetestaccess.h"
#include "logcapture.h"
#include "testmain.h"
#include "testrsa.h"
#include "testsettings.h"

#include "common/config.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include <memory>

using cloud_notify::KCdnService;
using cloud_notify::KCdnServiceTestAccess;
using cloud_notify::PublicKeyItem;
using cloud_notify::ReportDCItem;
using cloud_notify::refserver::HttpRequest;
using cloud_notify::refserver::HttpResponse;
using cloud_notify::test::debugLogLevel;
using cloud_notify::test::FakeHttpServer;
using cloud_notify::test::LogCapture;
using cloud_notify::test::readTestFile;
using cloud_notify::test::writeSetting;

namespace {

// Tests the CDN service against local HTTP servers: the check that either releases the caller or
// arms a re-check timer, and the download of public keys. Test functions choose the answers by
// assigning the response members that the server handlers return, and point the service at a
// server through settings. Each test then drives a fresh service and reads the outcome from signal
// spies. Settings have to be written before the first request of a service, which keeps its
// address afterwards. Long waits are not sat out: the timer's interval is checked and its slot is
// then called directly.
constexpr int kBodyLimit = 65536;
// Streamed bodies: far beyond what the loopback socket buffers hold.
constexpr qint64 kStreamedSize = 64 * 1024 * 1024;

void setLookup(const QString& key, const QString& value)
{
    writeSetting(QStringLiteral("vevavivodova/key_/") + key, value);
}

// Builds the document the service downloads. The element at position i holds its key under a field
// numbered from 1, so the second one uses "pkey2", and the value is the Base64 form of the whole
// PEM text.
QByteArray keysDocument(const QList<QByteArray>& pems)
{
    QJsonArray keys;
    for (int i = 0; i < pems.size(); ++i) {
        keys.append(QJsonObject{
            {QStringLiteral("pkey%1").arg(i + 1), QString::fromLatin1(pems.at(i).toBase64())}});
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("keys"), keys}}).toJson();
}

// A valid JSON document padded with spaces to `size` bytes.
QByteArray padded(const QByteArray& json, int size)
{
    QByteArray body = json;
    // JSON allows white space after the value, so the padding changes only the length. The size
    // should not be below that of the document, which is never shortened.
    body.append(QByteArray(size - body.size(), ' '));
    return body;
}

QByteArray pemOf(int n)
{
    return readTestFile(QStringLiteral("cookie%1.pub.pem").arg(n));
}

// Gives an address at which nothing listens. The probe takes a free port from the system and
// releases it on return, so a connection to it is refused at once instead of timing out.
QUrl refusedUrl()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return QUrl(QStringLiteral("http://127.0.0.1:%1/params/x.json").arg(probe.serverPort()));
}

// A CDN service on its own network manager, with spies on its signals.
struct Cdn
{
    // Member order matters here: the manager is declared before the service and so outlives it,
    // and the spies come after the service they connect to. Settings for the address must be in
    // place before the first check or key download.
    explicit Cdn(bool isTcp = true)
    {
        service.setNetworkAccessManager(&manager);
        service.setTcp(isTcp);
    }
    QNetworkAccessManager manager;
    KCdnService service;
    QSignalSpy finished{&service, &KCdnService::cdnFinished};
    QSignalSpy keys{&service, &KCdnService::loadPubKeyFinished};
    QSignalSpy reports{&service, &KCdnService::requestReportData};
    QSignalSpy lookups{&service, &KCdnService::requestLookupUrlHost};
    QSignalSpy demotes{&service, &KCdnService::requestDemote};
    QTimer* timer() { return KCdnServiceTestAccess::recheckTimer(service); }
    // The armed re-check comes due: the timer is spent as it would be on
    // firing, then its slot runs the next check.
    void recheckNow()
    {
        timer()->stop();
        KCdnServiceTestAccess::onTimeout(service);
    }
    // Needs at least one report, because last() must not be called on an empty spy; tests wait for
    // the count first.
    ReportDCItem lastReport() const { return reports.last().at(0).value<ReportDCItem>(); }
    QList<PublicKeyItem> lastKeys() const
    {
        return keys.last().at(0).value<QList<PublicKeyItem>>();
    }
};

} // namespace

class tst_KCdnService : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void release_data();
    void release();
    void recheckWaits();
    void recheckWaitsFollowPolicy_data();
    void recheckWaitsFollowPolicy();
    void replyProperties();
    void loginParametersFile_data();
    void loginParametersFile();
    void urlKeptPerInstance();
    void keys_data();
    void keys();
    void demotionAfterThreeDownloads();
    void withoutNetworkManager();

private:
    // Serves the login parameters and the public keys; any other path gets a 404.
    FakeHttpServer m_server;
    // Answers every request with m_streamed: streamed, without Content-Length.
    FakeHttpServer m_streaming;
    HttpResponse m_streamed;
    // Captures the log over all test functions, so that cleanupTestCase can search everything they
    // caused.
    std::unique_ptr<LogCapture> m_log;
    // This and m_keys are read anew for each request, so a test can change the answer between two
    // checks of the same service.
    HttpResponse m_params;
    HttpResponse m_keys;
};

void tst_KCdnService::initTestCase()
{
    writeSetting(debugLogLevel());
    writeSetting(QStringLiteral("vevavivodova/maxHttpBodyLength"), kBodyLimit);
    m_log = std::make_unique<LogCapture>();
    // Makes sure the limit was taken from the setting, since the sizes in the data rows are
    // multiples of it.
    QCOMPARE(cloud_notify::maxHttpBodyLength(), qint64(kBodyLimit));

    QVERIFY(m_server.listen());
    QVERIFY(m_streaming.listen());
    m_streaming.setHandler([this](const HttpRequest&) { return m_streamed; });
    m_server.setHandler([this](const HttpRequest& request) {
        // A prefix match, so that the TCP and UDP variants of the file get the same answer.
        if (request.path.startsWith(QLatin1String("/params/login_params"))) {
            return m_params;
        }
        if (request.path == QLatin1String("/params/public_keys.json")) {
            return m_keys;
        }
        return HttpResponse::json("{}", 404);
    });
}

// QtTest calls this before each data row as well, so every row starts with an empty request list,
// default answers and addresses that point to m_server.
void tst_KCdnService::init()
{
    m_server.clearRequests();
    m_params = HttpResponse::json("{}");
    m_keys = HttpResponse::json(keysDocument({pemOf(1)}));
    setLookup(QStringLiteral("cdnServiceUrl"),
              m_server.baseUrl().toString() + QStringLiteral("/params/login_params_tcp.json"));
    setLookup(QStringLiteral("authPubKeyUrl"),
              m_server.baseUrl().toString() + QStringLiteral("/params/public_keys.json"));
}

void tst_KCdnService::cleanupTestCase()
{
    // Public keys are not secrets, yet their text stays out of the log too.
    QVERIFY(m_log->lines().size() > 10);
    QVERIFY(m_log->contains(QStringLiteral("entrance")));
    for (int n = 1; n <= 3; ++n) {
        const QByteArray pem = pemOf(n);
        const QList<QByteArray> lines = pem.split('\n');
        // Forty Base64 characters stand for the first 30 bytes of the PEM text, enough to find the
        // downloaded form in the log.
        QVERIFY(!m_log->contains(QString::fromLatin1(pem.toBase64().left(40))));
        // The line after the PEM header is the first one with key data, which covers the decoded
        // form.
        QVERIFY(!m_log->contains(QString::fromLatin1(lines.at(1))));
    }
    m_log.reset();
}

// The released column says whether the service signals cdnFinished or arms a re-check. Only a
// readable, non-empty JSON object without a usable rate holds the caller back; an empty object, a
// failed request or an unreadable body lets it go.
void tst_KCdnService::release_data()
{
    QTest::addColumn<int>("source"); // 0 fake server, 1 streaming server, 2 refused
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("released");

    QTest::newRow("empty object") << 0 << 200 << QByteArray("{}") << true;
    QTest::newRow("rate 100") << 0 << 200 << QByteArray(R"({"login_retry_rate":100})") << true;
    QTest::newRow("rate 150") << 0 << 200 << QByteArray(R"({"login_retry_rate":150})") << true;
    QTest::newRow("rate 0") << 0 << 200 << QByteArray(R"({"login_retry_rate":0})") << false;
    QTest::newRow("rate missing") << 0 << 200 << QByteArray(R"({"other":1})") << false;
    // A number inside a string does not count as a rate, so this is treated like a missing one.
    QTest::newRow("rate as text") << 0 << 200 << QByteArray(R"({"login_retry_rate":"100"})")
                                  << false;
    QTest::newRow("not JSON") << 0 << 200 << QByteArray("<html>") << true;
    QTest::newRow("array") << 0 << 200 << QByteArray("[0]") << true;
    // The body alone would hold the caller back, which shows that the status is looked at first.
    QTest::newRow("500") << 0 << 500 << QByteArray(R"({"login_retry_rate":0})") << true;
    QTest::newRow("refused") << 2 << 0 << QByteArray() << true;
    // A document over the size limit is not read: the brake does not apply.
    QTest::newRow("too long") << 0 << 200 << padded(R"({"login_retry_rate":0})", 2 * kBodyLimit)
                              << true;
    // Four times the limit and sent without Content-Length, so the service can notice the excess
    // only while data arrives.
    QTest::newRow("too long, no length")
        << 1 << 200 << padded(R"({"login_retry_rate":0})", 4 * kBodyLimit) << true;
    // The body has exactly 65536 bytes. A document of that size is still read, so its rate of 0
    // takes effect.
    QTest::newRow("just below the limit")
        << 0 << 200 << padded(R"({"login_retry_rate":0})", kBodyLimit) << false;
}

// Runs one check per row and compares the signal, the timer and the report with the expected
// outcome.
void tst_KCdnService::release()
{
    QFETCH(int, source);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, released);

    m_params = HttpResponse::json(body, status);
    if (source == 1) {
        m_streamed = HttpResponse::json(body);
        // The size of 64 MiB makes sure that the transfer cannot end in socket buffers before the
        // client has a chance to stop it.
        m_streamed.streamedSize = kStreamedSize;
        setLookup(QStringLiteral("cdnServiceUrl"),
                  m_streaming.baseUrl().toString() + QStringLiteral("/params/p.json"));
    } else if (source == 2) {
        setLookup(QStringLiteral("cdnServiceUrl"), refusedUrl().toString());
    }
    Cdn cdn;
    cdn.service.check();
    QCOMPARE(cdn.service.checkCount(), 1);
    // A report is sent in both outcomes, while cdnFinished comes only with a release, so the
    // report is the event to wait for.
    QTRY_COMPARE_WITH_TIMEOUT(cdn.reports.count(), 1, 5000);
    QCOMPARE(cdn.finished.count(), released ? 1 : 0);
    QCOMPARE(cdn.timer()->isActive(), !released);
    if (!released) {
        // The first re-check waits the plain base interval, as the first Fibonacci factor is 1.
        QCOMPARE(cdn.timer()->interval(), cdn.service.baseInterval());
        QCOMPARE(cdn.service.recheckCount(), 1);
    } else {
        QCOMPARE(cdn.service.recheckCount(), 0);
    }
    QCOMPARE(cdn.lastReport().requestKey, QStringLiteral("loginRetryRate"));
    QCOMPARE(cdn.lastReport().requestCount, 1);
    QCOMPARE(cdn.lastReport().httpMethod, 2);
    if (source == 1) {
        // The client went away near the limit instead of reading to the end.
        QTRY_COMPARE_WITH_TIMEOUT(m_streaming.server().connectionsClosed(),
                                  m_streaming.server().connectionsAccepted(), 5000);
        // Half of the stream, 32 MiB, leaves ample room for data already in buffers when the
        // client closes the connection.
        QVERIFY(m_streaming.server().streamedBytesWritten() < kStreamedSize / 2);
    }
    // The reply is released.
    QTRY_VERIFY(!cdn.service.findChild<QNetworkReply*>());
}

// Follows one series of held-back checks through the growing waits, over the ceiling and into the
// next series, and ends it with a release.
void tst_KCdnService::recheckWaits()
{
    m_params = HttpResponse::json(R"({"login_retry_rate":0})");
    Cdn cdn;
    const int base = cdn.service.baseInterval();
    // The base differs between services but is a whole number of seconds from 5 to 9, so the
    // expected waits have to be computed from it.
    QVERIFY(base >= 5000 && base <= 9000 && base % 1000 == 0);

    // F(n) x base, until that reaches the ceiling of 600 s; then base again.
    QList<int> expected;
    for (int n = 1;; ++n) {
        const qint64 wait = qint64(cloud_notify::fibonacci(n)) * base;
        // With a base of 5000 ms, factor 89 gives 445000 and is kept, while 144 gives 720000 and
        // is replaced by 5000. With 9000 ms the last wait kept is 55 x 9000 = 495000.
        if (wait >= 600000) {
            expected << base;
            break;
        }
        expected << int(wait);
    }
    expected << base; // the count starts again

    cdn.service.check();
    for (int i = 0; i < expected.size(); ++i) {
        QTRY_COMPARE_WITH_TIMEOUT(cdn.reports.count(), i + 1, 5000);
        QVERIFY(cdn.timer()->isActive());
        QCOMPARE(cdn.timer()->interval(), expected.at(i));
        // Every check in the series counts, so the report of the first one carries 1 and that of
        // the first re-check 2.
        QCOMPARE(cdn.lastReport().requestCount, i + 1);
        QCOMPARE(cdn.finished.count(), 0);
        // The re-check is taken at once instead of after its wait.
        cdn.recheckNow();
    }
    // One explicit check plus one re-check for each pass of the loop.
    QCOMPARE(cdn.service.checkCount(), expected.size() + 1);

    // The CDN lets the request go: the count of re-checks is cleared.
    m_params = HttpResponse::json(R"({"login_retry_rate":100})");
    // No further check is started here: the last pass of the loop left one under way, and its
    // answer is made from the new m_params.
    QTRY_COMPARE_WITH_TIMEOUT(cdn.finished.count(), 1, 5000);
    QCOMPARE(cdn.service.recheckCount(), 0);
    QVERIFY(!cdn.timer()->isActive() || cdn.timer()->interval() == base);
}

// The armed re-check waits are those of the CDN policy for the service's
// base wait, over a release that starts the count again.
void tst_KCdnService::recheckWaitsFollowPolicy_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");
    QTest::newRow("3, release, 2") << 3 << 2;
    // Thirteen waits are enough to pass the ceiling with any base: with factors 1, 1, 2, 3 and so
    // on the twelfth is 144, and even 5 s x 144 exceeds 600 s.
    QTest::newRow("over the ceiling, release, 4") << 13 << 4;
}

// Runs the policy function next to the service and compares them after each reply, first for one
// series, then for a second one after a release.
void tst_KCdnService::recheckWaitsFollowPolicy()
{
    QFETCH(int, before);
    QFETCH(int, after);
    using cloud_notify::KCdnRecheckPolicy;
    // The configured ceiling is in seconds, the timer in milliseconds; widening before the
    // multiplication keeps the product from overflowing an int.
    const qint64 maxMs = qint64(cloud_notify::getDefaultReconnectMaxInterval(
                             QStringLiteral("cdnReconnectMaxInterval"))) *
                         1000;
    m_params = HttpResponse::json(R"({"login_retry_rate":0})");
    Cdn cdn;
    const int base = cdn.service.baseInterval();
    int count = 0;
    int reports = 0;
    // Expects a check to be under way already. It compares the given number of replies and leaves
    // the last timer armed, so that the caller can change the answer before triggering the next
    // request.
    const auto rechecks = [&](int times) {
        for (int i = 0; i < times; ++i) {
            ++reports;
            QTRY_COMPARE_WITH_TIMEOUT(cdn.reports.count(), reports, 5000);
            QVERIFY(cdn.timer()->isActive());
            // The policy call also advances count, which is the test's own copy of the counter. It
            // must run once per reply, and before the comparison with recheckCount() below.
            QCOMPARE(qint64(cdn.timer()->interval()),
                     KCdnRecheckPolicy::recheckWait(count, base, maxMs));
            QCOMPARE(cdn.service.recheckCount(), count);
            if (i + 1 < times) {
                cdn.recheckNow();
            }
        }
    };
    cdn.service.check();
    rechecks(before);
    // A failed check inside the lambda returns only from the lambda, so the test has to stop here
    // by itself.
    if (QTest::currentTestFailed()) {
        return;
    }
    // A release: the count starts again.
    m_params = HttpResponse::json(R"({"login_retry_rate":100})");
    cdn.recheckNow();
    QTRY_COMPARE_WITH_TIMEOUT(cdn.finished.count(), 1, 5000);
    // The released check has sent a report too; without this step the next wait would be satisfied
    // by that old one.
    ++reports;
    count = 0;
    QCOMPARE(cdn.service.recheckCount(), 0);
    m_params = HttpResponse::json(R"({"login_retry_rate":0})");
    // A release arms no timer, so the second series has to be started by an explicit check.
    cdn.service.check();
    rechecks(after);
}

void tst_KCdnService::replyProperties()
{
    Cdn cdn;
    // The properties are read as the manager reports each reply; the service
    // releases its replies right after.
    QStringList functions;
    QList<QVariantList> properties;
    connect(&cdn.manager, &QNetworkAccessManager::finished, this, [&](QNetworkReply* reply) {
        functions << reply->property("function").toString();
        properties << QVariantList{reply->property("token"), reply->property("HttpMethod"),
                                   reply->property("RequestKey")};
    });
    cdn.service.check();
    cdn.service.getPubKeys();
    // The host lookups are requested during the two calls themselves, before any event loop runs,
    // so no waiting is needed.
    QCOMPARE(cdn.lookups.count(), 2);
    QCOMPARE(cdn.lookups.at(0).at(0).toString(), QStringLiteral("127.0.0.1"));
    QTRY_COMPARE_WITH_TIMEOUT(functions.size(), 2, 5000);
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(properties.at(i).at(0).toString(), QStringLiteral("cdn"));
        QCOMPARE(properties.at(i).at(1).toInt(), 2);
        // The two downloads may finish in either order. Each reply is therefore compared with its
        // own function name, and the names are sorted before the list is checked.
        QCOMPARE(properties.at(i).at(2).toString(), functions.at(i));
    }
    functions.sort();
    QCOMPARE(functions,
             (QStringList{QStringLiteral("loginRetryRate"), QStringLiteral("publicKey")}));
    QTRY_COMPARE(cdn.keys.count(), 1);
    // Only the login-parameters record carries the check count.
    QCOMPARE(cdn.reports.count(), 2);
    for (const QList<QVariant>& args : qAsConst(cdn.reports)) {
        const auto item = args.at(0).value<ReportDCItem>();
        QCOMPARE(item.requestCount, item.requestKey == QLatin1String("loginRetryRate") ? 1 : 0);
        QCOMPARE(item.httpCode, 200);
    }
}

void tst_KCdnService::loginParametersFile_data()
{
    QTest::addColumn<bool>("isTcp");
    QTest::addColumn<QString>("path");
    QTest::newRow("tcp") << true << QStringLiteral("/params/login_params_tcp.json");
    QTest::newRow("udp") << false << QStringLiteral("/params/login_params_udp.json");
}

// Examines only the address of the open reply. No event loop runs in between, so the result does
// not depend on anything answering there.
void tst_KCdnService::loginParametersFile()
{
    QFETCH(bool, isTcp);
    QFETCH(QString, path);
    // Without a setting (or with an empty one) the built-in CDN address is used.
    setLookup(QStringLiteral("cdnServiceUrl"), QString());
    Cdn cdn(isTcp);
    cdn.service.check();
    auto* reply = cdn.service.findChild<QNetworkReply*>();
    QVERIFY(reply);
    QCOMPARE(reply->url(), QUrl(cloud_notify::defaultCdnUrl() + path));
    QCOMPARE(reply->url().host(), QStringLiteral("127.0.0.1"));
}

// A service keeps the address it used first. Changing the setting affects only services that have
// not sent a request yet.
void tst_KCdnService::urlKeptPerInstance()
{
    Cdn cdn;
    cdn.service.check();
    QTRY_COMPARE_WITH_TIMEOUT(cdn.finished.count(), 1, 5000);
    setLookup(QStringLiteral("cdnServiceUrl"),
              m_server.baseUrl().toString() + QStringLiteral("/params/login_params_udp.json"));
    cdn.service.check();
    QTRY_COMPARE_WITH_TIMEOUT(cdn.finished.count(), 2, 5000);
    Cdn other;
    other.service.check();
    QTRY_COMPARE_WITH_TIMEOUT(other.finished.count(), 1, 5000);
    const QList<HttpRequest> requests = m_server.requests();
    QCOMPARE(requests.size(), 3);
    // The second check came after the change but still asks for the TCP file; the new service is
    // the first to ask for the UDP one.
    QCOMPARE(requests.at(1).path, QStringLiteral("/params/login_params_tcp.json"));
    QCOMPARE(requests.at(2).path, QStringLiteral("/params/login_params_udp.json"));
}

void tst_KCdnService::keys_data()
{
    QTest::addColumn<int>("source"); // 0 fake server, 1 streaming server, 2 refused
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QList<QByteArray>>("pems"); // expected, in order

    const QList<QByteArray> three{pemOf(1), pemOf(2), pemOf(3)};
    QTest::newRow("three keys") << 0 << 200 << keysDocument(three) << three;
    const QByteArray b64 = pemOf(2).toBase64();
    // Positions are kept: the second element has "pkey1" where "pkey2" is expected and the third
    // is no object, so both yield empty keys, and the fourth is still found as "pkey4".
    QTest::newRow("element without its field")
        << 0 << 200
        << QByteArray(R"({"keys":[{"pkey1":")" + b64 + R"("},{"pkey1":")" + b64 +
                      R"("},"text",{"pkey4":")" + b64 + R"("}]})")
        << QList<QByteArray>{pemOf(2), QByteArray(), QByteArray(), pemOf(2)};
    QTest::newRow("keys not an array")
        << 0 << 200 << QByteArray(R"({"keys":{"pkey1":"x"}})") << QList<QByteArray>();
    QTest::newRow("empty array") << 0 << 200 << QByteArray(R"({"keys":[]})") << QList<QByteArray>();
    QTest::newRow("empty object") << 0 << 200 << QByteArray("{}") << QList<QByteArray>();
    QTest::newRow("not JSON") << 0 << 200 << QByteArray("pkey1") << QList<QByteArray>();
    // The body is a complete key document, so the empty result comes from the status alone.
    QTest::newRow("404") << 0 << 404 << keysDocument(three) << QList<QByteArray>();
    QTest::newRow("refused") << 2 << 0 << QByteArray() << QList<QByteArray>();
    QTest::newRow("too long") << 0 << 200 << padded(keysDocument(three), 2 * kBodyLimit)
                              << QList<QByteArray>();
    QTest::newRow("too long, no length") << 1 << 200 << keysDocument(three) << QList<QByteArray>();
    QTest::newRow("just below the limit")
        << 0 << 200 << padded(keysDocument(three), kBodyLimit) << three;
}

// Downloads the keys once per row. Failures are not silent: loadPubKeyFinished also comes after a
// refused or oversized download, then with an empty list.
void tst_KCdnService::keys()
{
    QFETCH(int, source);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QList<QByteArray>, pems);

    m_keys = HttpResponse::json(body, status);
    if (source == 1) {
        m_streamed = HttpResponse::streamed(200, body, kStreamedSize);
        setLookup(QStringLiteral("authPubKeyUrl"),
                  m_streaming.baseUrl().toString() + QStringLiteral("/k.json"));
    } else if (source == 2) {
        setLookup(QStringLiteral("authPubKeyUrl"), refusedUrl().toString());
    }
    Cdn cdn;
    cdn.service.getPubKeys();
    QTRY_COMPARE_WITH_TIMEOUT(cdn.keys.count(), 1, 5000);
    QCOMPARE(cdn.service.pubKeyAttempts(), 1);
    const QList<PublicKeyItem> keys = cdn.lastKeys();
    QCOMPARE(keys.size(), pems.size());
    for (int i = 0; i < keys.size(); ++i) {
        QCOMPARE(keys.at(i).index, i);
        // The index counts from 0 and the name from 1, so the item with index 1 is called "pkey2".
        QCOMPARE(keys.at(i).name(), QStringLiteral("pkey%1").arg(i + 1));
        QCOMPARE(keys.at(i).pem, QString::fromUtf8(pems.at(i)));
    }
    QCOMPARE(cdn.reports.count(), 1);
    QCOMPARE(cdn.lastReport().requestKey, QStringLiteral("publicKey"));
    QCOMPARE(cdn.lastReport().requestCount, 0);
    // A key download must not release the caller; only the login parameters check does that.
    QCOMPARE(cdn.finished.count(), 0);
}

// A service downloads keys at most three times. Further requests ask for a demotion instead and
// send nothing, which the counts of server requests and key signals confirm.
void tst_KCdnService::demotionAfterThreeDownloads()
{
    m_keys = HttpResponse::json("{}", 500);
    Cdn cdn;
    for (int i = 1; i <= 3; ++i) {
        cdn.service.getPubKeys();
        QTRY_COMPARE_WITH_TIMEOUT(cdn.keys.count(), i, 5000);
        QCOMPARE(cdn.service.pubKeyAttempts(), i);
        QCOMPARE(cdn.demotes.count(), 0);
    }
    // Successful downloads count as well: any fourth request demotes.
    cdn.service.getPubKeys();
    // The signal comes during the call itself, and each further request repeats it.
    QCOMPARE(cdn.demotes.count(), 1);
    cdn.service.getPubKeys();
    QCOMPARE(cdn.demotes.count(), 2);
    QVERIFY(!cdn.service.findChild<QNetworkReply*>());
    QCOMPARE(m_server.requests().size(), 3);
    QCOMPARE(cdn.keys.count(), 3);
}

// Builds the service directly, because Cdn would give it a manager. Without one, both requests
// must do nothing at all: no signal, no count and no crash.
void tst_KCdnService::withoutNetworkManager()
{
    KCdnService service;
    QSignalSpy finished(&service, &KCdnService::cdnFinished);
    QSignalSpy keys(&service, &KCdnService::loadPubKeyFinished);
    QSignalSpy demotes(&service, &KCdnService::requestDemote);
    service.check();
    service.getPubKeys();
    {
        // A manager that goes away is not used either.
        QNetworkAccessManager manager;
        // The service does not own the manager and has to notice its destruction at the end of
        // this block; a pointer kept blindly would dangle in the calls below.
        service.setNetworkAccessManager(&manager);
    }
    service.check();
    service.getPubKeys();
    // Gives a signal or request that was wrongly queued time to show up before the counts are
    // compared with 0.
    QTest::qWait(50);
    QCOMPARE(finished.count(), 0);
    QCOMPARE(keys.count(), 0);
    QCOMPARE(demotes.count(), 0);
    // A check that could not be sent is not counted.
    QCOMPARE(service.checkCount(), 0);
    QCOMPARE(m_server.requests().size(), 0);
}

CLOUDNOTIFY_TEST_MAIN(tst_KCdnService)
#include "tst_kcdnservice.moc"
