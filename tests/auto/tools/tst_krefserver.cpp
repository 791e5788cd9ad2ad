// SPDX-License-Identifier: Apache-2.0
// The reference server's HTTP side: login answers, scripted failures, the
// cookie check, the CDN documents, HTTPS, the HTTP front end's limits, and the
// settings that point a client at the server.

#include "discovery/kcookieencryptor.h"
#include "host/kcommonsettings.h"
#include "host/klumcloudsettings.h"
#include "tools/refserver/kcdnendpoint.h"
#include "tools/refserver/kcookiekeypair.h"
#include "tools/refserver/khttpserver.h"
#include "tools/refserver/kloginendpoint.h"
#include "tools/refserver/kpushserver.h"
#include "tools/refserver/kredeliverystore.h"
#include "tools/refserver/krefserver.h"
#include "tools/refserver/kudppushserver.h"

#include "formatrows.h"
#include "testmain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

using namespace cloud_notify::refserver;

namespace {

// Snapshot of one finished request, copied out so that fetch can release the QNetworkReply. The
// defaults describe a request that got nowhere: `status` stays 0 when no HTTP status line arrived,
// as after a refused TLS handshake, and `finished` stays false after a time-out.
struct Reply
{
    bool finished = false;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QByteArray body;
};

// The time-out leaves room for a TLS handshake on a busy machine.
Reply fetch(QNetworkAccessManager& manager, QNetworkRequest request, int timeoutMs = 10000)
{
    Reply result;
    QNetworkReply* reply = manager.get(request);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // The order matters: the spy is attached after the request started, so a reply that has
    // already finished would not signal again and the wait would run to its time-out. The wait
    // also runs the event loop, which the server on this thread needs to answer at all.
    result.finished = reply->isFinished() || finished.wait(timeoutMs);
    result.error = reply->error();
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    // Error, status and body are read before this, because aborting a running reply changes its
    // error to a cancelled operation. On a finished reply the call does nothing; after a time-out
    // it ends the request, so that it does not linger into later steps.
    reply->abort();
    reply->deleteLater();
    return result;
}

// Builds a request whose CA list holds only the given certificate, which lets the self-signed
// server pass for this request without touching the process default. On a plain HTTP URL the TLS
// configuration has no effect, so callers can use it for both schemes.
QNetworkRequest trustedRequest(const QUrl& url, const QSslCertificate& certificate)
{
    QNetworkRequest request(url);
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates({certificate});
    request.setSslConfiguration(configuration);
    return request;
}

QUrl withQuery(QUrl url, const QString& query)
{
    url.setQuery(query);
    return url;
}

// One raw HTTP exchange on the event loop (the server runs on this thread):
// returns what the server sent until it closed the connection or
// `timeoutMs` passed.
QByteArray rawExchange(quint16 port, const QByteArray& bytes, int timeoutMs = 5000)
{
    QTcpSocket socket;
    QByteArray received;
    // Bytes are gathered as they arrive, because the wait for the disconnect below spans many
    // reads when the answer is large.
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { received += socket.readAll(); });
    QSignalSpy connected(&socket, &QTcpSocket::connected);
    QSignalSpy closed(&socket, &QTcpSocket::disconnected);
    socket.connectToHost(QHostAddress::LocalHost, port);
    // Waiting through the spy keeps the event loop turning. A failed connection returns an empty
    // array, which fails the callers' checks on the status line.
    if (!connected.wait(timeoutMs)) {
        return QByteArray();
    }
    socket.write(bytes);
    // write() only queues the bytes; they leave while this wait runs the loop. The result is
    // ignored on purpose: on a time-out the caller still gets what arrived. A request that leaves
    // the connection open therefore costs the whole time-out, which is why requests answered in
    // keep-alive style carry "Connection: close".
    closed.wait(timeoutMs);
    return received + socket.readAll();
}

} // namespace

class TestKRefServer : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void loginAnswer_data();
    void loginAnswer();
    void loginReplySequence();
    void loginReplyParsing_data();
    void loginReplyParsing();
    void cookieCheck_data();
    void cookieCheck();
    void issuedTokensReachThePushServer();
    void cdnDocuments();
    void cdnScriptedStatusAndKeys();
    void cdnStreamedDocuments();
    void httpsNeedsTheCertificate();
    void httpFrontEndLimits_data();
    void httpFrontEndLimits();
    void keepAliveRequestsInOrder();
    void clientSettingsPointAtTheServer_data() { cloud_notify::test::addFormatRows(); }
    void clientSettingsPointAtTheServer();
    void busyPortFailsTheStart();
    void redeliveryStoreBounds();
    void udpClientSettings_data() { cloud_notify::test::addFormatRows(); }
    void udpClientSettings();

private:
    std::unique_ptr<KRefServer> m_server;
    // Declared after the server, so it is also destroyed first if cleanup() did not run.
    std::unique_ptr<QNetworkAccessManager> m_manager;
};

// Starts a server with the default configuration. The ports are read back from the running server
// and the tests build their URLs from them. A failure here makes Qt Test skip the test function,
// so the tests use m_server without checking it for null.
void TestKRefServer::init()
{
    m_server = std::make_unique<KRefServer>();
    QString error;
    QVERIFY2(m_server->start(RefServerConfig(), &error), qPrintable(error));
    QVERIFY(m_server->pushPort() != 0);
    QVERIFY(m_server->httpPort() != 0);
    QVERIFY(m_server->httpsPort() != 0);
    m_manager = std::make_unique<QNetworkAccessManager>();
}

void TestKRefServer::cleanup()
{
    // The manager goes first, so that its replies and open connections end while the server still
    // exists.
    m_manager.reset();
    m_server.reset();
}

// In these rows EncryptInfo is expected only when the query has use_encrypt=1 and the cipher type
// is not 0. The type number is handed to CipherSpec::random and must come back as AlgorithmType.
void TestKRefServer::loginAnswer_data()
{
    QTest::addColumn<bool>("https");
    QTest::addColumn<QString>("query");
    QTest::addColumn<int>("cipherType");
    QTest::addColumn<bool>("expectEncryptInfo");
    QTest::addColumn<QString>("expectProtocol");

    QTest::newRow("plain, cookie mode")
        << false << "protocol=tcp&usertype=0" << 1 << false << "tcp";
    QTest::newRow("https, aes") << true << "protocol=tcp&usertype=0&use_encrypt=1" << 1 << true
                                << "tcp";
    QTest::newRow("https, rc4") << true << "protocol=tcp&usertype=0&use_encrypt=1" << 2 << true
                                << "tcp";
    QTest::newRow("https, 3des") << true << "protocol=tcp&usertype=0&use_encrypt=1" << 3 << true
                                 << "tcp";
    // The same query as the encrypted rows, but type 0 leaves nothing to announce, so the client
    // has to get an answer without EncryptInfo.
    QTest::newRow("https, no cipher set")
        << true << "protocol=tcp&usertype=0&use_encrypt=1" << 0 << false << "tcp";
    // A cipher is configured here, yet the client did not ask for it; the query alone turns the
    // encryption off.
    QTest::newRow("https, fallback without use_encrypt")
        << true << "protocol=tcp&usertype=0" << 1 << false << "tcp";
    QTest::newRow("plain, udp") << false << "protocol=udp&usertype=10" << 1 << false << "udp";
    QTest::newRow("https, udp, aes")
        << true << "protocol=udp&usertype=10&use_encrypt=1" << 1 << true << "udp";
}

// Sets up the login endpoint, fetches one answer and checks that four views agree: the JSON the
// client sees, the configured cipher, the tokenIssued signal and the request record the endpoint
// keeps.
void TestKRefServer::loginAnswer()
{
    QFETCH(bool, https);
    QFETCH(QString, query);
    QFETCH(int, cipherType);
    QFETCH(bool, expectEncryptInfo);
    QFETCH(QString, expectProtocol);

    const CipherSpec cipher = CipherSpec::random(cipherType);
    m_server->login()->setCipher(cipher);
    m_server->login()->setAnswerTimeout(120);
    // The spy has to exist before the request, or the emission during the fetch would be missed.
    QSignalSpy issued(m_server->login(), &KLoginEndpoint::tokenIssued);

    const QUrl url = withQuery(m_server->loginUrl(https), query);
    const Reply reply = fetch(*m_manager, trustedRequest(url, m_server->certificate()));
    QVERIFY(reply.finished);
    QCOMPARE(reply.error, QNetworkReply::NoError);
    QCOMPARE(reply.status, 200);

    QJsonParseError parseError;
    const QJsonObject answer = QJsonDocument::fromJson(reply.body, &parseError).object();
    QCOMPARE(parseError.error, QJsonParseError::NoError);
    const QJsonArray connectors = answer.value(QStringLiteral("Connectors")).toArray();
    QCOMPARE(connectors.size(), 1);
    const QJsonObject connector = connectors.at(0).toObject();
    // One login endpoint serves both transports; the protocol in the query decides whether the
    // connector names the UDP or the TCP push port.
    const quint16 port =
        expectProtocol == QLatin1String("udp") ? m_server->udpPort() : m_server->pushPort();
    QCOMPARE(connector.value(QStringLiteral("Addr")).toString(),
             QStringLiteral("127.0.0.1:%1").arg(port));
    QCOMPARE(connector.value(QStringLiteral("Protocol")).toString(), expectProtocol);
    QVERIFY(connector.value(QStringLiteral("Weight")).toInt() > 0);
    QCOMPARE(answer.value(QStringLiteral("Timeout")).toInt(), 120);
    const QString token = answer.value(QStringLiteral("Token")).toString();
    QCOMPARE(token.size(), 32);

    // Comparing the two flags also catches an EncryptInfo object in an answer that should have
    // none.
    QCOMPARE(answer.contains(QStringLiteral("EncryptInfo")), expectEncryptInfo);
    if (expectEncryptInfo) {
        const QJsonObject info = answer.value(QStringLiteral("EncryptInfo")).toObject();
        QCOMPARE(info.value(QStringLiteral("AlgorithmType")).toInt(), cipherType);
        // Key and IV travel as plain JSON text, not Base64 or hex, so their bytes must survive the
        // trip through UTF-8 unchanged.
        QCOMPARE(info.value(QStringLiteral("Key")).toString().toUtf8(), cipher.key);
        QCOMPARE(info.value(QStringLiteral("Iv")).toString().toUtf8(), cipher.iv);
    }
    QCOMPARE(issued.count(), 1);
    // The signal carries the token and whether it was issued for an encrypted channel; both must
    // match what the client was told.
    QCOMPARE(issued.at(0).at(0).toString(), token);
    QCOMPARE(issued.at(0).at(1).toBool(), expectEncryptInfo);

    const QList<LoginRequestRecord> records = m_server->login()->requests();
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.at(0).overTls, https);
    QCOMPARE(records.at(0).method, QByteArray("GET"));
    QCOMPARE(records.at(0).query.queryItemValue(QStringLiteral("protocol")), expectProtocol);
    QCOMPARE(records.at(0).encryptInfoGiven, expectEncryptInfo);
}

// Each login request takes one entry from the front of the scripted list. The running count of
// loginRequestReceived shows the place: three statuses, the time-out as the 4th, an added raw
// time-out as the 5th, then malformed, noconnectors and zerotimeout as 6 to 8, and a normal answer
// as the 9th. Adding or removing a request shifts all the counts after it.
void TestKRefServer::loginReplySequence()
{
    QList<LoginReply> replies;
    QVERIFY(LoginReply::parseList(
        QStringLiteral("500,429,401,timeout,malformed,noconnectors,zerotimeout"), replies));
    m_server->login()->setReplySequence(replies);
    QSignalSpy received(m_server->login(), &KLoginEndpoint::loginRequestReceived);
    const QUrl url = withQuery(m_server->loginUrl(false), QStringLiteral("protocol=tcp"));

    for (int status : {500, 429, 401}) {
        const Reply reply = fetch(*m_manager, QNetworkRequest(url));
        QVERIFY(reply.finished);
        QCOMPARE(reply.status, status);
    }

    // The time-out: the request is taken and never answered.
    QNetworkReply* held = m_manager->get(QNetworkRequest(url));
    // The signal comes even for a request that gets no answer, so it tells when the server has
    // taken the request. Index 3 below is this fourth request, and its second argument is the text
    // of the scripted reply.
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 4, 5000);
    QCOMPARE(received.at(3).at(1).toString(), QStringLiteral("timeout"));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->httpServer()->heldConnectionCount(), 1, 5000);
    QVERIFY(!held->isFinished());
    // The client gives up; the server lets the connection go.
    held->abort();
    // The reply is deleted later, from the event loop that the next line runs. The held count
    // returns to 0 only once the server has seen the disconnect, hence the polling.
    held->deleteLater();
    QTRY_COMPARE_WITH_TIMEOUT(m_server->httpServer()->heldConnectionCount(), 0, 5000);

    // A held connection can also be closed by the server.
    m_server->login()->setReplySequence(QList<LoginReply>{LoginReply::ofKind(LoginReply::TimeOut)} +
                                        m_server->login()->remainingReplies());
    // A raw socket shows exactly what is sent, which a QNetworkReply would hide. The sequence was
    // just replaced by one more time-out followed by the three entries still unused, so the later
    // checks find malformed, noconnectors and zerotimeout in place.
    QTcpSocket raw;
    QByteArray rawAnswer;
    connect(&raw, &QTcpSocket::readyRead, this, [&] { rawAnswer += raw.readAll(); });
    QSignalSpy rawClosed(&raw, &QTcpSocket::disconnected);
    raw.connectToHost(QHostAddress::LocalHost, m_server->httpPort());
    // Blocking works here although the server shares the thread: the operating system completes a
    // loopback connection to a listening port before the server accepts it. The answer, by
    // contrast, needs the event loop, so the following steps poll.
    QVERIFY(raw.waitForConnected(5000));
    raw.write("GET /api/v1/connectors?protocol=tcp HTTP/1.1\r\nHost: a\r\n\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 5, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->httpServer()->heldConnectionCount(), 1, 5000);
    m_server->httpServer()->closeHeldConnections();
    QVERIFY(rawClosed.wait(5000));
    // Closing a held connection sends nothing first, not even a status line, so the client sees a
    // bare disconnect.
    QVERIFY(rawAnswer.isEmpty());

    // The malformed entry: the HTTP level reports success and only the JSON parser can notice the
    // fault.
    Reply reply = fetch(*m_manager, QNetworkRequest(url));
    QCOMPARE(reply.status, 200);
    QJsonParseError parseError;
    QJsonDocument::fromJson(reply.body, &parseError);
    QVERIFY(parseError.error != QJsonParseError::NoError);

    reply = fetch(*m_manager, QNetworkRequest(url));
    QCOMPARE(reply.status, 200);
    QVERIFY(QJsonDocument::fromJson(reply.body)
                .object()
                .value(QStringLiteral("Connectors"))
                .toArray()
                .isEmpty());

    reply = fetch(*m_manager, QNetworkRequest(url));
    QCOMPARE(reply.status, 200);
    QJsonObject answer = QJsonDocument::fromJson(reply.body).object();
    // The default of -1 tells a Timeout that is really 0 from one that is missing or not a number,
    // since a plain toInt() would give 0 for all of these.
    QCOMPARE(answer.value(QStringLiteral("Timeout")).toInt(-1), 0);
    QCOMPARE(answer.value(QStringLiteral("Connectors")).toArray().size(), 1);

    // The sequence is used up: normal answers from now on.
    QVERIFY(m_server->login()->remainingReplies().isEmpty());
    reply = fetch(*m_manager, QNetworkRequest(url));
    QCOMPARE(reply.status, 200);
    answer = QJsonDocument::fromJson(reply.body).object();
    QVERIFY(answer.value(QStringLiteral("Timeout")).toInt() > 0);
    // Four requests went through the manager up to the time-out, one through the raw socket, and
    // four more followed: 4 + 1 + 4 = 9. A normal answer reports itself as "200".
    QCOMPARE(received.count(), 9);
    QCOMPARE(received.last().at(1).toString(), QStringLiteral("200"));
}

void TestKRefServer::loginReplyParsing_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("roundTrip");
    // Blanks around the entries are dropped, so the text that comes back is the tidy form and not
    // the input.
    QTest::newRow("statuses") << "500, 429,401" << true << "500,429,401";
    // Names are matched without regard to case and written back in lower case.
    QTest::newRow("kinds") << "TimeOut,malformed,noconnectors,zerotimeout" << true
                           << "timeout,malformed,noconnectors,zerotimeout";
    QTest::newRow("200 is a normal answer") << "200" << true << "200";
    // An empty text is valid and means no scripted replies; it is not an error.
    QTest::newRow("empty") << "" << true << "";
    // One bad entry rejects the whole list, including the valid 500 before it.
    QTest::newRow("not a status") << "500,abc" << false << "";
    QTest::newRow("out of range") << "99" << false << "";
}

void TestKRefServer::loginReplyParsing()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(QString, roundTrip);
    // The list starts with one entry to show both outcomes. On success it must be replaced, not
    // appended to: "500,429,401" comes back without a leading 503, and the empty text leaves
    // nothing. On failure the entry must still be there.
    QList<LoginReply> replies{LoginReply::httpStatus(503)};
    QString error;
    QCOMPARE(LoginReply::parseList(text, replies, &error), ok);
    if (!ok) {
        QVERIFY(!error.isEmpty());
        QCOMPARE(replies.size(), 1); // unchanged on failure
        return;
    }
    QStringList texts;
    for (const LoginReply& reply : qAsConst(replies)) {
        texts.append(reply.text());
    }
    QCOMPARE(texts.join(QLatin1Char(',')), roundTrip);
}

void TestKRefServer::cookieCheck_data()
{
    QTest::addColumn<QString>("cookie"); // "good", "wrongkey", "garbage", "none", "wrongsid"
    QTest::addColumn<bool>("https");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("readable");

    QTest::newRow("cookie under the published key") << "good" << false << 200 << true;
    // `readable` tells whether the server could decrypt the cookie, apart from whether it accepted
    // the login. Here decryption fails, so both the status and the flag show it.
    QTest::newRow("cookie under another key") << "wrongkey" << false << 403 << false;
    QTest::newRow("garbage") << "garbage" << false << 403 << false;
    QTest::newRow("no cookie") << "none" << false << 403 << false;
    // The only refused row with a readable cookie: it decrypts correctly, but the session id in it
    // is not the required one.
    QTest::newRow("another user's session id") << "wrongsid" << false << 403 << true;
    // The policy requires a cookie, yet a login over HTTPS without one still gets 200.
    QTest::newRow("https is not cookie-checked") << "none" << true << 200 << false;
}

void TestKRefServer::cookieCheck()
{
    QFETCH(QString, cookie);
    QFETCH(bool, https);
    QFETCH(int, status);
    QFETCH(bool, readable);

    m_server->login()->setCookiePolicy(KLoginEndpoint::CookieRequired, QStringLiteral("sid-1"));
    // The client library's own cookie encryption under the key the CDN publishes.
    QString publishedPem = QString::fromLatin1(m_server->cookieKey()->publicKeyPem());
    QString otherPem;
    // A second key pair is generated only for the row that needs it. In the other rows `otherPem`
    // stays empty, which selects the published key below.
    if (cookie == QLatin1String("wrongkey")) {
        const auto other = KCookieKeyPair::generate(2048);
        QVERIFY(other);
        otherPem = QString::fromLatin1(other->publicKeyPem());
    }
    const QString pem = otherPem.isEmpty() ? publishedPem : otherPem;
    QString sidText;
    QString sidsText;
    const QString sid =
        cookie == QLatin1String("wrongsid") ? QStringLiteral("sid-2") : QStringLiteral("sid-1");
    // Both values are encrypted in every row, also where the cookie is not sent, so a failure of
    // the client's encryption shows in each of them.
    QVERIFY(cloud_notify::KCookieEncryptor::encryptForCookie(pem, sid, sidText));
    QVERIFY(
        cloud_notify::KCookieEncryptor::encryptForCookie(pem, QStringLiteral("sids-1"), sidsText));

    QNetworkRequest request =
        trustedRequest(withQuery(m_server->loginUrl(https), QStringLiteral("protocol=tcp")),
                       m_server->certificate());
    // This text has no name=value pair, so the header counts as present but nothing readable can
    // be taken from it.
    if (cookie == QLatin1String("garbage")) {
        request.setRawHeader("Cookie", "authError");
    } else if (cookie != QLatin1String("none")) {
        // The header is written by hand, so the request carries exactly these two cookies and does
        // not depend on the manager's cookie jar.
        request.setRawHeader(
            "Cookie",
            QStringLiteral("lum_sid_auth=%1;lum_sids_auth=%2").arg(sidText, sidsText).toLatin1());
    }
    const Reply reply = fetch(*m_manager, request);
    QVERIFY(reply.finished);
    QCOMPARE(reply.status, status);

    const QList<LoginRequestRecord> records = m_server->login()->requests();
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.at(0).cookiePresent, cookie != QLatin1String("none"));
    QCOMPARE(records.at(0).cookieReadable, readable);
    if (readable) {
        QCOMPARE(records.at(0).sid, sid.toUtf8());
        QCOMPARE(records.at(0).sids, QByteArray("sids-1"));
    }
    // The record holds the answer that was really given, so a refusal by the cookie policy shows
    // up as 403 here too.
    QCOMPARE(records.at(0).reply.status, status);
}

void TestKRefServer::issuedTokensReachThePushServer()
{
    // With a cipher set, one login asks for encryption and one does not, so that the push servers
    // get one token of each kind. Both go over plain HTTP: the encrypted mark follows the query,
    // not the transport.
    m_server->login()->setCipher(CipherSpec::random(1));
    Reply reply = fetch(*m_manager, QNetworkRequest(withQuery(m_server->loginUrl(false),
                                                              QStringLiteral("use_encrypt=1"))));
    const QString encryptedToken =
        QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("Token")).toString();
    reply = fetch(*m_manager, QNetworkRequest(m_server->loginUrl(false)));
    const QString plainToken =
        QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("Token")).toString();
    QVERIFY(!encryptedToken.isEmpty());
    QVERIFY(encryptedToken != plainToken);

    bool encrypted = false;
    // lookupToken returns whether the token is known and writes the encryption mark through the
    // pointer. The lookups go from the encrypted to the plain token, so the flag has to change
    // from false to true and back; a lookup that left it untouched would be caught.
    QVERIFY(m_server->push()->lookupToken(encryptedToken, &encrypted));
    QVERIFY(encrypted);
    QVERIFY(m_server->push()->lookupToken(plainToken, &encrypted));
    QVERIFY(!encrypted);
    QVERIFY(!m_server->push()->lookupToken(QStringLiteral("never-issued"), &encrypted));
    // A null token must be unknown as well, so that a client that sends none is not taken for one
    // that logged in.
    QVERIFY(!m_server->push()->lookupToken(QString(), &encrypted));
    // The UDP push server knows the same tokens.
    QVERIFY(m_server->udp()->lookupToken(encryptedToken, &encrypted));
    QVERIFY(encrypted);
    QVERIFY(m_server->udp()->lookupToken(plainToken, &encrypted));
    QVERIFY(!encrypted);

    // A fixed token replaces the generated one in later answers, but it must still be handed to
    // the push server like any other.
    m_server->login()->setFixedToken(QStringLiteral("fixed"));
    reply = fetch(*m_manager, QNetworkRequest(m_server->loginUrl(false)));
    QCOMPARE(QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("Token")).toString(),
             QStringLiteral("fixed"));
    QVERIFY(m_server->push()->lookupToken(QStringLiteral("fixed"), &encrypted));
}

void TestKRefServer::cdnDocuments()
{
    Reply reply =
        fetch(*m_manager, QNetworkRequest(m_server->cdnUrl(KCdnEndpoint::kTcpParamsPath)));
    QCOMPARE(reply.status, 200);
    QCOMPARE(QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("login_retry_rate")),
             QJsonValue(100));

    // One rate feeds both parameter documents: it is set once and read here from the UDP document,
    // while the check above used the TCP one.
    m_server->cdn()->setLoginRetryRate(30);
    reply = fetch(*m_manager, QNetworkRequest(m_server->cdnUrl(KCdnEndpoint::kUdpParamsPath)));
    QCOMPARE(QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("login_retry_rate")),
             QJsonValue(30));
    // A rate of -1 removes the entry, so the document becomes an empty object and does not carry a
    // negative number.
    m_server->cdn()->setLoginRetryRate(-1);
    reply = fetch(*m_manager, QNetworkRequest(m_server->cdnUrl(KCdnEndpoint::kTcpParamsPath)));
    QVERIFY(QJsonDocument::fromJson(reply.body).object().isEmpty());

    // The key list: "pkey1" holds Base64 of the PEM text of the cookie key, and
    // what the client library encrypts under it the server reads back.
    reply = fetch(*m_manager, QNetworkRequest(m_server->cdnUrl(KCdnEndpoint::kPublicKeysPath)));
    QCOMPARE(reply.status, 200);
    const QJsonArray keys =
        QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("keys")).toArray();
    QCOMPARE(keys.size(), 1);
    const QByteArray pem = QByteArray::fromBase64(
        keys.at(0).toObject().value(QStringLiteral("pkey1")).toString().toLatin1());
    QVERIFY(pem.startsWith("-----BEGIN PUBLIC KEY-----"));
    QCOMPARE(pem, m_server->cookieKey()->publicKeyPem());
    QString text;
    QVERIFY(cloud_notify::KCookieEncryptor::encryptForCookie(QString::fromLatin1(pem),
                                                             QStringLiteral("a"), text));
    // The length follows the key and not the one-character text: 256 bytes, or 2048 bits, become
    // 86 Base64 groups of 4 characters, which makes 344.
    QCOMPARE(text.size() >= 344, true);
    QByteArray plain;
    QVERIFY(m_server->cookieKey()->decryptCookieValue(text, plain));
    QCOMPARE(plain, QByteArray("a"));

    // The same documents over HTTPS.
    QUrl secureUrl = m_server->httpsBaseUrl();
    // cdnUrl() is used for the plain HTTP addresses, so the HTTPS one is put together from the
    // base URL and the path.
    secureUrl.setPath(KCdnEndpoint::kPublicKeysPath);
    reply = fetch(*m_manager, trustedRequest(secureUrl, m_server->certificate()));
    QCOMPARE(reply.status, 200);
    // One CDN endpoint stands behind both front ends and records every request: TCP, UDP and TCP
    // parameters, then the key list over HTTP and again over HTTPS, which makes 5.
    QCOMPARE(m_server->cdn()->requestedPaths().size(), 5);
}

void TestKRefServer::cdnScriptedStatusAndKeys()
{
    // The first key is not usable, yet it is published as given, so a client can be shown a bad
    // key ahead of a good one. Entries are named by position: pkey1, then pkey2.
    m_server->cdn()->setPublicKeys({"-----BEGIN PUBLIC KEY-----\nAAA\n-----END PUBLIC KEY-----\n",
                                    m_server->cookieKey()->publicKeyPem()});
    Reply reply =
        fetch(*m_manager, QNetworkRequest(m_server->cdnUrl(KCdnEndpoint::kPublicKeysPath)));
    const QJsonArray keys =
        QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("keys")).toArray();
    QCOMPARE(keys.size(), 2);
    QVERIFY(keys.at(0).toObject().contains(QStringLiteral("pkey1")));
    QVERIFY(keys.at(1).toObject().contains(QStringLiteral("pkey2")));

    // An empty list is published as empty; the endpoint does not fall back to the server's own
    // cookie key.
    m_server->cdn()->setPublicKeys({});
    reply = fetch(*m_manager, QNetworkRequest(m_server->cdnUrl(KCdnEndpoint::kPublicKeysPath)));
    QVERIFY(QJsonDocument::fromJson(reply.body)
                .object()
                .value(QStringLiteral("keys"))
                .toArray()
                .isEmpty());

    m_server->cdn()->setStatus(500);
    // Created after the two key-list fetches, so it counts only the request below. The second
    // signal argument is the status that was sent.
    QSignalSpy requested(m_server->cdn(), &KCdnEndpoint::documentRequested);
    reply = fetch(*m_manager, QNetworkRequest(m_server->cdnUrl(KCdnEndpoint::kTcpParamsPath)));
    QCOMPARE(reply.status, 500);
    QCOMPARE(requested.count(), 1);
    QCOMPARE(requested.at(0).at(1).toInt(), 500);
}

void TestKRefServer::cdnStreamedDocuments()
{
    KHttpServer* http = m_server->httpServer();
    // Connection counts are compared with this starting value, since they add up over the server's
    // life.
    const int acceptedBefore = http->connectionsAccepted();
    QCOMPARE(http->streamedBytesWritten(), qint64(0));

    // Read to the end: no Content-Length, the document padded with spaces to
    // the size, then the server closes.
    constexpr qint64 kSize = 1024 * 1024;
    m_server->cdn()->setStreamedSize(kSize);
    // The request does not ask for the connection to be closed. The server does so on its own,
    // because without a Content-Length the close is the only mark of the document's end.
    const QByteArray answer = rawExchange(
        m_server->httpPort(), "GET /params/login_params_tcp.json HTTP/1.1\r\nHost: a\r\n\r\n");
    const int headEnd = answer.indexOf("\r\n\r\n");
    QVERIFY2(headEnd > 0, answer.left(80).constData());
    // Header names may come in any case, so the head is lowered once and then searched in lower
    // case.
    const QByteArray head = answer.left(headEnd).toLower();
    QVERIFY(head.startsWith("http/1.1 200 ok\r\n"));
    QVERIFY(head.contains("\r\ncontent-type: application/json"));
    QVERIFY(head.contains("\r\nconnection: close"));
    QVERIFY(!head.contains("content-length"));
    const QByteArray body = answer.mid(headEnd + 4);
    QCOMPARE(qint64(body.size()), kSize);
    const QByteArray document = R"({"login_retry_rate":100})";
    QVERIFY(body.startsWith(document));
    // The document takes 24 bytes, so 1048576 - 24 = 1048552 spaces must follow. White space after
    // the value keeps the whole body valid JSON.
    QCOMPARE(body.mid(document.size()), QByteArray(int(kSize) - document.size(), ' '));
    // Only the body is counted here, not the response head.
    QCOMPARE(http->streamedBytesWritten(), kSize);
    QTRY_COMPARE_WITH_TIMEOUT(http->connectionsClosed(), http->connectionsAccepted(), 5000);
    QCOMPARE(http->connectionsAccepted(), acceptedBefore + 1);

    // A client that goes away after the head: the stream stops far short of
    // a size beyond what the loopback buffers hold.
    constexpr qint64 kLarge = 256 * 1024 * 1024;
    m_server->cdn()->setStreamedSize(kLarge);
    QTcpSocket socket;
    QByteArray received;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { received += socket.readAll(); });
    socket.connectToHost(QHostAddress::LocalHost, m_server->httpPort());
    QVERIFY(socket.waitForConnected(5000));
    socket.write("GET /params/public_keys.json HTTP/1.1\r\nHost: a\r\n\r\n");
    // Waiting for the first bytes of the document makes sure that the stream is running when the
    // client leaves; an earlier abort would not exercise the stopping.
    QTRY_VERIFY_WITH_TIMEOUT(received.contains("\r\n\r\n{\"keys\""), 5000);
    socket.abort();
    QTRY_COMPARE_WITH_TIMEOUT(http->connectionsClosed(), http->connectionsAccepted(), 5000);
    QCOMPARE(http->connectionsAccepted(), acceptedBefore + 2);
    // The counter keeps the 1 MiB of the first stream. The second must have added something, but
    // less than half of its 256 MiB, so the total lies between 1 MiB and 129 MiB.
    QVERIFY(http->streamedBytesWritten() > kSize);
    QVERIFY(http->streamedBytesWritten() < kSize + kLarge / 2);

    // A status other than 200 is answered whole.
    m_server->cdn()->setStatus(503);
    // The streamed size is still set, so it is the status that brings back an ordinary answer with
    // a Content-Length. "Connection: close" lets the raw exchange end before its time-out.
    const QByteArray failed =
        rawExchange(m_server->httpPort(), "GET /params/login_params_udp.json HTTP/1.1\r\n"
                                          "Connection: close\r\n\r\n");
    QVERIFY2(failed.startsWith("HTTP/1.1 503"), failed.left(80).constData());
    QVERIFY(failed.toLower().contains("\r\ncontent-length: "));
}

void TestKRefServer::httpsNeedsTheCertificate()
{
    QSignalSpy handshakeFailed(m_server->httpsServer(), &KHttpServer::tlsHandshakeFailed);
    // Not trusted: the client refuses the self-signed certificate.
    QNetworkRequest untrusted(m_server->loginUrl(true));
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // An explicit empty list makes the refusal independent of what the process default trusts at
    // this point.
    configuration.setCaCertificates({});
    untrusted.setSslConfiguration(configuration);
    Reply reply = fetch(*m_manager, untrusted);
    QVERIFY(reply.finished);
    QCOMPARE(reply.error, QNetworkReply::SslHandshakeFailedError);
    // The refused handshake must keep the request from reaching the login endpoint, not merely
    // hide the answer from the client.
    QCOMPARE(m_server->login()->requestCount(), 0);
    // Polled, because the server may learn of the refusal only after the client has already
    // reported it.
    QTRY_COMPARE_WITH_TIMEOUT(handshakeFailed.count(), 1, 5000);

    // Trusted through the process's default configuration, as a host does.
    QVERIFY(m_server->certificate()
                .subjectAlternativeNames()
                .values(QSsl::IpAddressEntry)
                .contains(QStringLiteral("127.0.0.1")));
    // Changes the default TLS configuration of the whole process, and nothing here restores it.
    // The refusal above therefore has to come first. The address checked just before matters
    // because a client compares the host in the URL with the names in the certificate.
    m_server->trustCertificateInProcess();
    // A new manager carries no connection or TLS state over from the refused attempt.
    QNetworkAccessManager fresh;
    reply = fetch(fresh, QNetworkRequest(m_server->loginUrl(true)));
    QCOMPARE(reply.error, QNetworkReply::NoError);
    QCOMPARE(reply.status, 200);
    QCOMPARE(m_server->login()->requestCount(), 1);
    QVERIFY(m_server->login()->requests().at(0).overTls);
    QCOMPARE(handshakeFailed.count(), 1);
}

void TestKRefServer::httpFrontEndLimits_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("statusLine");

    QTest::newRow("unknown path") << QByteArray("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n")
                                  << QByteArray("HTTP/1.1 404");
    QTest::newRow("bad Content-Length")
        << QByteArray("POST /api/v1/connectors HTTP/1.1\r\nContent-Length: -3\r\n\r\n")
        << QByteArray("HTTP/1.1 400");
    // Only the announced length is sent and no body, so the server has to refuse on the header
    // alone and must not wait for 2000000 bytes.
    QTest::newRow("body too large")
        << QByteArray("POST /api/v1/connectors HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n")
        << QByteArray("HTTP/1.1 413");
    QTest::newRow("chunked body")
        << QByteArray("POST /api/v1/connectors HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n")
        << QByteArray("HTTP/1.1 501");
    // The head never ends: 71680 filler bytes and no blank line. The server must give up while
    // still reading, or the client would wait for an answer until its time-out.
    QTest::newRow("head too large")
        << (QByteArray("GET / HTTP/1.1\r\nX: ") + QByteArray(70 * 1024, 'a'))
        << QByteArray("HTTP/1.1 431");
    QTest::newRow("malformed request line")
        << QByteArray("HELLO\r\n\r\n") << QByteArray("HTTP/1.1 400");
    // The path exists, so the answer is 405 and not the 404 of an unknown path.
    QTest::newRow("wrong method on the login path")
        << QByteArray("DELETE /api/v1/connectors HTTP/1.1\r\n\r\n") << QByteArray("HTTP/1.1 405");
}

void TestKRefServer::httpFrontEndLimits()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, statusLine);
    const QByteArray answer = rawExchange(m_server->httpPort(), request);
    QVERIFY2(answer.startsWith(statusLine), answer.left(80).constData());
}

void TestKRefServer::keepAliveRequestsInOrder()
{
    // Both requests go out in one write, so the second is already waiting while the first is
    // answered. The first leaves the connection open; the second closes it, which ends the
    // exchange.
    const QByteArray two = "GET /params/login_params_tcp.json HTTP/1.1\r\nHost: a\r\n\r\n"
                           "GET /api/v1/connectors?protocol=tcp HTTP/1.1\r\nHost: a\r\n"
                           "Connection: close\r\n\r\n";
    const QByteArray answer = rawExchange(m_server->httpPort(), two);
    const int first = answer.indexOf("login_retry_rate");
    const int second = answer.indexOf("Connectors");
    // A word that occurs only in each document marks its place, so the answers must come in
    // request order, although different endpoints produce them.
    QVERIFY2(first > 0 && second > first, answer.constData());
    QCOMPARE(answer.count("HTTP/1.1 200"), 2);
}

void TestKRefServer::clientSettingsPointAtTheServer()
{
    // The channel-security switch follows the push server's frame format.
    QFETCH(bool, secure);
    // The frame format is given at start, so the server from init() is replaced. It is destroyed
    // before the new one is started, which frees its ports.
    m_server.reset();
    m_server = std::make_unique<KRefServer>();
    RefServerConfig config;
    config.frameFormat = cloud_notify::test::formatOf(secure);
    QString error;
    QVERIFY2(m_server->start(config, &error), qPrintable(error));
    QCOMPARE(m_server->secure(), secure);
    QCOMPARE(m_server->push()->frameFormat(), config.frameFormat);
    m_server->writeClientSettings();
    // Created after the settings were written, so the checks read what a client starting now would
    // find.
    KLUMCloudSettings cloud;
    KCommonSettings common;
    QCOMPARE(cloud.value(QStringLiteral("vevavivodova/enableCloudChannelSecurity")).toBool(),
             secure);
    QVERIFY(cloud.value(QStringLiteral("vevavivodova/enableTcpLoginService")).toBool());
    QCOMPARE(cloud.value(QStringLiteral("vevavivodova/key_/CldntfyServerList")).toString(),
             QStringLiteral("127.0.0.1:%1").arg(m_server->pushPort()));
    QCOMPARE(QUrl(cloud.value(QStringLiteral("vevavivodova/key_/loginServiceUrlHttps")).toString()),
             m_server->loginUrl(true));
    QCOMPARE(QUrl(cloud.value(QStringLiteral("vevavivodova/key_/cdnServiceUrl")).toString()),
             m_server->cdnUrl(KCdnEndpoint::kTcpParamsPath));
    QCOMPARE(QUrl(cloud.value(QStringLiteral("vevavivodova/key_/authPubKeyUrl")).toString()),
             m_server->cdnUrl(KCdnEndpoint::kPublicKeysPath));
    // The plain login URL is the domain manager's base followed by the login path.
    QCOMPARE(QUrl(common.value(QStringLiteral("domain/urls/nvopush-login-tcp")).toString() +
                  KLoginEndpoint::kLoginPath),
             m_server->loginUrl(false));
    // The second domain entry leads to the HTTPS login, while the one above leads to the plain
    // one; both take the same login path.
    QCOMPARE(QUrl(common.value(QStringLiteral("domain/urls/logintcp")).toString() +
                  KLoginEndpoint::kLoginPath),
             m_server->loginUrl(true));

    m_server->writeClientSettings(false);
    // Passing false must write the switch as off, not leave the value from the earlier call
    // standing.
    KLUMCloudSettings again;
    QVERIFY(!again.value(QStringLiteral("vevavivodova/enableTcpLoginService")).toBool());
}

void TestKRefServer::busyPortFailsTheStart()
{
    QTcpServer squatter;
    // Port 0 lets the system pick a free port, and the listener holds it until the test ends, so
    // the conflict is certain on any machine.
    QVERIFY(squatter.listen(QHostAddress::LocalHost, 0));
    // Runs beside the server from init(); only the HTTP port in its configuration is made to
    // collide.
    KRefServer second;
    RefServerConfig config;
    config.httpPort = squatter.serverPort();
    QString error;
    QVERIFY(!second.start(config, &error));
    // The message has to name the port, so that whoever starts the server can see which one is
    // taken.
    QVERIFY(error.contains(QString::number(squatter.serverPort())));
    QVERIFY(!second.isRunning());
    // A failed start must leave nothing half running: the push server may not keep listening when
    // the HTTP side could not start.
    QVERIFY(!second.push()->isListening());
}

// The redelivery store holds per client, in id order, drops the oldest
// beyond its bounds, forgets what is acknowledged, and holds nothing while
// off; describe() is what the console's "held" prints per client.
void TestKRefServer::redeliveryStoreBounds()
{
    using cloud_notify::refserver::KRedeliveryStore;
    KRedeliveryStore store;
    cloud_notify::protocol::MessageItem item;
    item.data = "held";
    store.keep(QStringLiteral("dev-1"), 1, 100, item);
    QCOMPARE(store.totalHeld(), 0);
    store.setEnabled(true);
    for (quint64 id = 1; id <= quint64(KRedeliveryStore::kMaxPushesPerClient) + 1; ++id) {
        store.keep(QStringLiteral("dev-1"), id, 100, item);
    }
    QCOMPARE(store.heldCount(QStringLiteral("dev-1")), KRedeliveryStore::kMaxPushesPerClient);
    QCOMPARE(store.droppedCount(), 1);
    QCOMPARE(store.heldFor(QStringLiteral("dev-1")).first().msgId, quint64(2));
    store.acknowledged(QStringLiteral("dev-1"), 2);
    QCOMPARE(store.heldFor(QStringLiteral("dev-1")).first().msgId, quint64(3));
    QVERIFY(store.describe().first().startsWith(QStringLiteral("dev-1: 999 held (3, 4, ")));
    QVERIFY(store.describe().first().endsWith(QStringLiteral(", ...)")));
    for (int client = 0; client < KRedeliveryStore::kMaxClients; ++client) {
        store.keep(QStringLiteral("other-%1").arg(client), 1, 100, item);
    }
    // The client seen least lately gave way with all it held.
    QCOMPARE(store.heldCount(QStringLiteral("dev-1")), 0);
    QCOMPARE(store.totalHeld(), KRedeliveryStore::kMaxClients);
    store.setEnabled(false);
    QCOMPARE(store.totalHeld(), 0);
}

void TestKRefServer::udpClientSettings()
{
    // The UDP part speaks the configured format and shares the cipher and the
    // channel name; the UDP settings switch "udpBiz" on and name the UDP CDN
    // document, which the CDN serves.
    QFETCH(bool, secure);
    m_server.reset();
    m_server = std::make_unique<KRefServer>();
    RefServerConfig config;
    config.frameFormat = cloud_notify::test::formatOf(secure);
    QString error;
    QVERIFY2(m_server->start(config, &error), qPrintable(error));
    QVERIFY(m_server->udpPort() != 0);
    QCOMPARE(m_server->udp()->frameFormat(), config.frameFormat);
    QCOMPARE(m_server->udp()->cipher().spec().key, config.cipher.key);
    QCOMPARE(m_server->udp()->channelName(), config.channelName);

    // The first argument keeps the TCP login service on and the second selects the UDP settings.
    m_server->writeClientSettings(true, true);
    KLUMCloudSettings cloud;
    KCommonSettings common;
    QVERIFY(cloud.value(QStringLiteral("vevavivodova/key_/udpBiz")).toBool());
    QCOMPARE(QUrl(cloud.value(QStringLiteral("vevavivodova/key_/cdnServiceUrl")).toString()),
             m_server->cdnUrl(KCdnEndpoint::kUdpParamsPath));
    // The default of true makes a missing entry fail, so the switch must really have been written
    // as off.
    QVERIFY(!common.value(QStringLiteral("featsw/EnablePrivilegeID"), true).toBool());
    QCOMPARE(KRefServer::kUdpUserType, QStringLiteral("10"));
    // The manager from init() still serves, since it is not tied to a server; the URL brings the
    // new server's port.
    const Reply reply =
        fetch(*m_manager, QNetworkRequest(m_server->cdnUrl(KCdnEndpoint::kUdpParamsPath)));
    QCOMPARE(reply.status, 200);
    QVERIFY(
        QJsonDocument::fromJson(reply.body).object().contains(QStringLiteral("login_retry_rate")));

    m_server->writeClientSettings();
    // Writing without arguments must switch the UDP setting off again, or it would leak into later
    // clients. The same settings object is asked a second time, so it has to see the new value.
    QVERIFY(!cloud.value(QStringLiteral("vevavivodova/key_/udpBiz")).toBool());
}

CLOUDNOTIFY_TEST_MAIN(TestKRefServer)
#include "tst_krefserver.moc"
