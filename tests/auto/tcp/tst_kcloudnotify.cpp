// SPDX-License-Identifier: Apache-2.0
#include "checked.h"
#include "eventcapture.h"
#include "fakehttpserver.h"
#include "fakepushserver.h"
#include "formatrows.h"
#include "frameutil.h"
#include "kcloudnotifytestaccess.h"
#include "kconnectiontestaccess.h"
#include "logcapture.h"
#include "samplelogininfo.h"
#include "statisticsrequest.h"
#include "testmain.h"
#include "testsettings.h"

#include "common/config.h"
#include "crypto/kaescbcencrypt.h"
#include "host/kcoreapplication.h"
#include "host/kdomainmgr.h"
#include "protocol/messagetypes.h"
#include "protocol/msgdata_types.h"
#include "protocol/thriftserialization.h"
#include "tcp/kcloudnotify.h"
#include "tcp/kconnection.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

#include <algorithm>
#include <memory>

// Drives one push channel against two servers inside the test process: an HTTP server that answers
// logins and takes statistics, and a push server that records frames and sends what a test tells
// it to. init() copies the global row into g_settings and starts a new push server; a test then
// adjusts g_settings and the login-answer members before it builds the channel. startChannel()
// stops where the authentication request has arrived, and authenticate() goes on to answer it.
// Signal spies, the recorded frames and the HTTP requests are what the tests compare. cleanup()
// ends the channel before its server, so that no test inherits a live connection.
Q_DECLARE_METATYPE(cloud_notify::ChannelSettings)

using cloud_notify::ChannelSettings;
using cloud_notify::KCloudNotify;
using cloud_notify::KCloudNotifyBase;
using cloud_notify::KCloudNotifyTestAccess;
using cloud_notify::KConnection;
using cloud_notify::KConnectionTestAccess;
using cloud_notify::KLoginService;
using cloud_notify::LoginInfo;
using cloud_notify::protocol::ChannelStatus;
using cloud_notify::protocol::ErrorInfo;
using cloud_notify::protocol::Message;
using cloud_notify::protocol::MessageItem;
using cloud_notify::protocol::StatusAuthenticated;
using cloud_notify::protocol::StatusAuthenticating;
using cloud_notify::protocol::StatusConnecting;
using cloud_notify::protocol::StatusNotConnected;
using cloud_notify::refserver::HttpRequest;
using cloud_notify::refserver::HttpResponse;
using cloud_notify::test::addFormatRows;
using cloud_notify::test::debugLogLevel;
using cloud_notify::test::EventCapture;
using cloud_notify::test::FakeHttpServer;
using cloud_notify::test::FakePushServer;
using cloud_notify::test::formatOf;
using cloud_notify::test::LogCapture;
using cloud_notify::test::newFormatRow;
using cloud_notify::test::rowIsSecure;
using cloud_notify::test::statisticsRecords;
using cloud_notify::test::storedInt;
using cloud_notify::test::tcpFrame;
using cloud_notify::test::waitUntilQuiet;
using cloud_notify::test::writeSetting;

using Header = QMap<QByteArray, QByteArray>;

namespace {

// Sixteen bytes, which makes it an AES-128 key. The login answers carry the same value through
// m_cipherKey, so the test can encrypt pushes and decrypt sent bodies on its own, without asking
// the channel.
const QByteArray kKey("0123456789abcdef");
// Sixteen bytes as well, one AES block, as CBC needs. It stays the same in every login answer;
// only the key differs between kKey and kOtherKey.
const QByteArray kIv("fedcba9876543210");
// The key of a later login answer.
const QByteArray kOtherKey("abcdefghijklmnop");
// The handler in initTestCase() treats a request as a login only on an exact match with this path,
// and loginRequests() counts by the same test.
const QString kLoginPath = QStringLiteral("/api/v1/connectors");

// The settings of the channels a test makes: those of the global row, with
// what the test changes.
ChannelSettings g_settings;

// Adds the row's frame format to a copy, so g_settings itself never holds it. createChannel()
// hands the result to the constructor, which is why a test has to finish its changes to g_settings
// before it creates the channel.
ChannelSettings settingsFor(bool secure)
{
    ChannelSettings settings = g_settings;
    settings.frameFormat = formatOf(secure);
    return settings;
}

// Meaningful only once init() has copied the global row into g_settings; before that it tells the
// default of the settings type. Data functions therefore add their rows without asking it, and
// tests that need one mode skip in their bodies.
bool loginServiceOn()
{
    return g_settings.tcp.useLoginService;
}

// The info collector's sampling, read once per process at the store.
bool sampling()
{
    // A store without this setting yields the default 0, so sampling counts as off and the tests
    // leave out their checks of statistics records.
    return storedInt(QStringLiteral("vevavivodova/key_/infoSample"), 0) > 0;
}

// Runs the cipher with the fixed IV and turns any failure into an empty array. A body that cannot
// be decrypted thus shows up as a failed comparison in the test. Empty input is kept away by
// wireBody() and plainBody(), so that an empty result is not mistaken for an empty body.
QByteArray aes(bool encrypting, const QByteArray& input, const QByteArray& key = kKey)
{
    cloud_notify::KEncrypt::KAesCbcEncrypt cipher;
    QByteArray output;
    const cloud_notify::KEncrypt::CipherError code = encrypting
                                                         ? cipher.encrypt(input, key, kIv, output)
                                                         : cipher.decrypt(input, key, kIv, output);
    return code == cloud_notify::KEncrypt::CipherError::None ? output : QByteArray();
}

// The "3" given here is the user type: it comes back as "usertype" in the login query and in the
// cipher reports, where tests compare it. The other expected values, such as "user-1" or "dev-1",
// come from the shared sample.
LoginInfo sampleLogin()
{
    LoginInfo info = cloud_notify::test::sampleLoginInfo(QStringLiteral("3"));
    info.relateOtherCompany = true;
    return info;
}

// Answers every lookup with the same address, whatever domain is asked for. initTestCase() sets
// that address to the local HTTP server, which is how the login request ends up there.
class FakeDomainMgr : public KDomainMgr
{
public:
    bool isIntranet() const override { return false; }
    QString getDomainUrl(const QString&) const override { return url; }
    QString url;
};

// The statistics records received so far whose field `index` equals `value`.
QList<QStringList> recordsWith(const FakeHttpServer& server, int index, const QString& value)
{
    QList<QStringList> result;
    const QList<QStringList> records = statisticsRecords(server);
    for (const QStringList& record : records) {
        // The size is tested first because records differ in length and at() must not be called
        // past the end; a record too short for the field counts as no match.
        if (record.size() > index && record.at(index) == value) {
            result.append(record);
        }
    }
    return result;
}

// Takes one argument from each emission, in the order of emission. The argument must exist in the
// spied signal and convert to int; a value that does not convert would read as 0.
QList<int> intsOf(const QSignalSpy& spy, int argument = 0)
{
    QList<int> values;
    for (const QList<QVariant>& args : spy) {
        values.append(args.at(argument).toInt());
    }
    return values;
}

// The statuses a spy on sigStatusChanged saw.
QList<ChannelStatus> statusesOf(const QSignalSpy& spy)
{
    QList<ChannelStatus> values;
    for (const QList<QVariant>& args : spy) {
        // Relies on the status type being known to the meta-type system, since a spy stores
        // arguments as QVariant.
        values.append(args.at(0).value<ChannelStatus>());
    }
    return values;
}

// The statuses a channel reports from its first init(): with the login
// service the status 1 comes first, once the login has begun.
QList<ChannelStatus> fromStart(const QList<ChannelStatus>& statuses)
{
    // Puts the extra status in front once, whatever the list holds: {StatusConnecting,
    // StatusNotConnected} becomes {StatusNotConnected, StatusConnecting, StatusNotConnected} with
    // the login service and stays as it is without it.
    return loginServiceOn() ? QList<ChannelStatus>{StatusNotConnected} + statuses : statuses;
}

} // namespace

// Every data table has the column "secure" first: the frame format of the
// channel and of the push server in that row. Tests without a table check
// nothing that depends on the format and run with the plain one.
class TestKCloudNotify : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before initTestCase() and repeats the tests for each row added here.
    // init() and cleanup() then run around each test function and each of its own data rows, so
    // the rows of both tables multiply.
    void initTestCase_data();
    void initTestCase();
    void init();
    void cleanup();

    // Qt Test finds the rows of a test in the slot with the same name plus "_data". A test that is
    // renamed without its data slot would lose the column "secure" and run in the plain format
    // alone.
    void signalsBySignature_data() { addFormatRows(); }
    void signalsBySignature();
    void authFrameFields_data();
    void authFrameFields();
    void authOkFlushesCacheBeforeStatus5_data() { addFormatRows(); }
    void authOkFlushesCacheBeforeStatus5();
    void authAnswerRejected_data();
    void authAnswerRejected();
    void authAnswerCutAtZero_data() { addFormatRows(); }
    void authAnswerCutAtZero();
    void secureChannelName_data();
    void secureChannelName();
    void authTimeout_data() { addFormatRows(); }
    void authTimeout();
    void authTimeoutAfterOkChangesNothing_data() { addFormatRows(); }
    void authTimeoutAfterOkChangesNothing();
    void authTimerStopsWithConnection_data() { addFormatRows(); }
    void authTimerStopsWithConnection();
    void heartbeats_data();
    void heartbeats();
    void heartbeatsOffByDefault_data() { addFormatRows(); }
    void heartbeatsOffByDefault();
    void pushedFramesAcked_data() { addFormatRows(); }
    void pushedFramesAcked();
    void ackOnlyFrameNotDelivered_data() { addFormatRows(); }
    void ackOnlyFrameNotDelivered();
    void repeatedPushDeliveredOnce_data() { addFormatRows(); }
    void repeatedPushDeliveredOnce();
    void responseDelivered_data() { addFormatRows(); }
    void responseDelivered();
    void responseWithEmptyBody_data() { addFormatRows(); }
    void responseWithEmptyBody();
    void outOfStepStream_data();
    void outOfStepStream();
    void outOfStepBurstGivesUpConnection_data() { addFormatRows(); }
    void outOfStepBurstGivesUpConnection();
    void undecodableBody_data() { addFormatRows(); }
    void undecodableBody();
    void slowFrameReported_data() { addFormatRows(); }
    void slowFrameReported();
    void sendWhileAuthenticated_data();
    void sendWhileAuthenticated();
    void needAckCachedAcrossReconnects_data() { addFormatRows(); }
    void needAckCachedAcrossReconnects();
    void cacheKeptOverUninit_data() { addFormatRows(); }
    void cacheKeptOverUninit();
    void noNeedAckDropped_data() { addFormatRows(); }
    void noNeedAckDropped();
    void serverListParsing_data();
    void serverListParsing();
    void serverListEmptyUsesDefault();
    void secondInitOnlyLogs();
    void uninitThenInitReconnects_data() { addFormatRows(); }
    void uninitThenInitReconnects();
    void destroyClosesConnection_data() { addFormatRows(); }
    void destroyClosesConnection();
    void connectFailure();
    void cachedSendThrottlesReconnect();
    void loginRequest_data() { addFormatRows(); }
    void statusReportedOnceLoginBegins_data() { addFormatRows(); }
    void loginRequest();
    void statusReportedOnceLoginBegins();
    void failureBeforeConnecting_data();
    void failureBeforeConnecting();
    void expiredRecordRenewsLogin_data();
    void expiredRecordRenewsLogin();
    // The tests with this single row also skip themselves in the direct runs, since without a
    // login answer there are no cipher parameters to test.
    void encryptResultsReported_data() { secureRowOnly(); }
    void encryptResultsReported();
    void decryptFailurePolicy_data() { secureRowOnly(); }
    void decryptFailurePolicy();
    void newerLoginAnswerTakenAtNextAuth_data() { secureRowOnly(); }
    void newerLoginAnswerTakenAtNextAuth();
    void encryptionKeptWhileLoginFails_data() { secureRowOnly(); }
    void encryptionKeptWhileLoginFails();

private:
    // The one row of a test that needs the secure format.
    static void secureRowOnly();

    // Whether bodies run encrypted in this row: in the secure format the
    // channel's login service asks for the cipher parameters.
    bool encrypted() const { return loginServiceOn() && m_secure; }
    // Frame bytes written field by field, in the format of this row.
    QByteArray frameBytes(quint32 type, quint64 msgId, const QByteArray& body) const;
    // A body as the server sends it on this channel.
    QByteArray wireBody(const QByteArray& plain) const;
    // A body the channel sent, made plain again.
    QByteArray plainBody(const QByteArray& body) const;

    // These helpers contain Qt Test checks, and a failed check returns only from the function it
    // stands in. Callers wrap them in CHECKED for that reason and do not call them bare.
    void createChannel();
    void destroyChannel();
    void startChannel();
    void authenticate();
    // The authentication request's type in the format of this row.
    quint32 authType() const { return cloud_notify::protocol::authMessageType(formatOf(m_secure)); }
    Message authFrame() const;
    QByteArray authOkBody() const;
    KConnection* connection() const;
    QTimer* reconnectTimer() const;
    QByteArray loginAnswer(bool withEncryptInfo) const;
    int loginRequests() const;
    QList<Message> framesAfterAuth(quint32 type) const;

    // Lives as long as the test object and collects requests from all tests; init() empties its
    // list, so counts such as loginRequests() start from zero in each test.
    FakeHttpServer m_http;
    FakeDomainMgr* m_domainMgr = nullptr;
    // The frame format of the current row.
    bool m_secure = false;
    // The channel is declared after the server and the spies after the channel. Members are
    // destroyed in reverse order, so spies go before the channel they watch and the channel before
    // its server, the same order cleanup() follows.
    std::unique_ptr<FakePushServer> m_server;
    std::unique_ptr<KCloudNotify> m_channel;
    std::unique_ptr<QSignalSpy> m_status;
    std::unique_ptr<QSignalSpy> m_messages;
    std::unique_ptr<QSignalSpy> m_errors;
    std::unique_ptr<QSignalSpy> m_connectErrors;
    std::unique_ptr<QSignalSpy> m_reports;
    // The HTTP handler reads this and the other login-answer members when a request arrives. A
    // test changes the next answer by assigning them, even with a channel already running, and
    // init() puts the usual values back.
    int m_loginStatus = 200;
    int m_algorithmType = 1;
    // The port that login answers name. It is kept apart from the port of m_server so that a test
    // can send the channel's next connection to a second push server while the first still runs.
    quint16 m_pushPort = 0;
    // Validity of a login answer in seconds. 3600 outlasts any test, so a second login happens
    // only where a test causes it.
    int m_loginTimeout = 3600;
    // Token and cipher key of the login answers.
    QString m_token;
    // The key put into login answers. wireBody() and plainBody() do not follow it but use kKey, so
    // a test that changes it must pass the new key to aes() itself.
    QByteArray m_cipherKey;
};

// Adds the column "secure" by hand with one row, because addFormatRows() would add the plain
// format too. init() depends on this column to choose the format.
void TestKCloudNotify::secureRowOnly()
{
    QTest::addColumn<bool>("secure");
    QTest::newRow("secure") << true;
}

QByteArray TestKCloudNotify::frameBytes(quint32 type, quint64 msgId, const QByteArray& body) const
{
    return tcpFrame(m_secure, type, msgId, body);
}

// Leaves an empty body empty even on an encrypted channel, which matches the channel's own
// sending: sendWhileAuthenticated() expects an empty body to go out without being encrypted. It
// decides by the row, so it still encrypts after a channel has fallen back to clear text.
QByteArray TestKCloudNotify::wireBody(const QByteArray& plain) const
{
    return encrypted() && !plain.isEmpty() ? aes(true, plain) : plain;
}

// The reverse of wireBody(), always with kKey. If the channel had sent something not encrypted
// with that key, the result would be empty or different and the caller's comparison would fail.
QByteArray TestKCloudNotify::plainBody(const QByteArray& body) const
{
    return encrypted() && !body.isEmpty() ? aes(false, body) : body;
}

void TestKCloudNotify::initTestCase()
{
    // The spies connect by signature and keep arguments as QVariant, so these types must be
    // registered by name first. Without that, a spy on a signal that carries them could not store
    // its arguments.
    qRegisterMetaType<MessageItem>();
    qRegisterMetaType<ErrorInfo>();
    qRegisterMetaType<QMap<QString, QString>>();
    // Has to come before the addresses are written below, because the port is known only once the
    // server listens.
    QVERIFY(m_http.listen());
    // Captures the test object and not copies of its members, so each answer is made from the
    // values that hold when the request comes in.
    m_http.setHandler([this](const HttpRequest& request) {
        if (request.path == kLoginPath) {
            // A refusal has the set status and an empty JSON object, with no connector in it, so
            // the channel learns no server to connect to.
            if (m_loginStatus != 200) {
                return HttpResponse::json("{}", m_loginStatus);
            }
            // The cipher goes only to a client that asks for it. Plain channels therefore run
            // unencrypted, and so does a secure one once it leaves out the parameter, as at the
            // end of decryptFailurePolicy().
            const bool askedForCipher =
                request.query.queryItemValue(QStringLiteral("use_encrypt")) == QLatin1String("1");
            return HttpResponse::json(loginAnswer(askedForCipher));
        }
        HttpResponse response;
        // Statistics requests succeed; anything else, including the "/cdn" and "/keys" addresses
        // set below, gets 404. Those lookups then end quickly on the local server.
        response.status = request.path.startsWith(QLatin1String("/lumv6internet")) ? 200 : 404;
        return response;
    });
    const QString base = m_http.baseUrl().toString();
    // Holds host, port and path without a scheme, unlike the two addresses after it, which are
    // built from the full base URL. The path has to begin as the handler above expects, or the
    // records would be answered with 404.
    writeSetting(QStringLiteral("vevavivodova/key_/reportHost"),
                 QStringLiteral("127.0.0.1:%1/lumv6internet/v2").arg(m_http.port()));
    writeSetting(QStringLiteral("vevavivodova/key_/cdnServiceUrl"),
                 QString(base + QStringLiteral("/cdn")));
    writeSetting(QStringLiteral("vevavivodova/key_/authPubKeyUrl"),
                 QString(base + QStringLiteral("/keys")));
    m_domainMgr = new FakeDomainMgr;
    // Makes the test object the owner, so the manager is deleted with it and stays alive for every
    // channel the tests create.
    m_domainMgr->setParent(this);
    m_domainMgr->url = base;
    KCoreApplication::current()->setDomainMgr(m_domainMgr);
}

// Every test runs once per set of channel settings: with the login service
// and with the configured server list. The info collector's sampling
// ("infoSample") is read once per process at the store, so the process that
// CTest runs with it on takes the server list only.
void TestKCloudNotify::initTestCase_data()
{
    QTest::addColumn<ChannelSettings>("settings");
    ChannelSettings direct;
    direct.tcp.useLoginService = false;
    if (sampling()) {
        QTest::newRow("direct") << direct;
        return;
    }
    // Counts on default settings having the login service switched on. If that default changed,
    // both rows would run the direct mode and the login tests would all be skipped.
    QTest::newRow("login service") << ChannelSettings();
    QTest::newRow("direct") << direct;
}

// The order matters: the row's settings come first, then the frame format, then a push server in
// that format, and last the server list, which needs the port the server got from listen(). No
// channel is made here, so the test can still alter settings.
void TestKCloudNotify::init()
{
    QFETCH_GLOBAL(ChannelSettings, settings);
    g_settings = settings;
    m_secure = rowIsSecure();
    m_server = std::make_unique<FakePushServer>(formatOf(m_secure));
    QVERIFY(m_server->listen());
    m_pushPort = m_server->port();
    m_loginStatus = 200;
    m_loginTimeout = 3600;
    m_algorithmType = 1;
    m_token = QStringLiteral("tok-1");
    m_cipherKey = kKey;
    // Requests of earlier tests would otherwise count in loginRequests() and in the searches for
    // records.
    m_http.clearRequests();
    // Used in the direct runs only; with the login service the address comes from the login
    // answer. Both name the same server, so most tests need not care which way the channel found
    // it.
    g_settings.tcpServerList = QStringLiteral("127.0.0.1:%1").arg(m_server->port());
}

void TestKCloudNotify::cleanup()
{
    // The channel goes first. If the server went before it, the channel could take that for a lost
    // connection and report it or arm a reconnect during the clean-up.
    destroyChannel();
    m_server.reset();
    // Statistics go out asynchronously: let those of this test arrive before
    // the next one starts counting.
    waitUntilQuiet({&m_http}, 100);
}

// Builds the answer from the members at the time of the call. There is a single connector, so the
// channel has no choice of server and tests can say which port it must use.
QByteArray TestKCloudNotify::loginAnswer(bool withEncryptInfo) const
{
    QJsonObject connector;
    connector.insert(QStringLiteral("Addr"), QStringLiteral("127.0.0.1:%1").arg(m_pushPort));
    connector.insert(QStringLiteral("Protocol"), QStringLiteral("tcp"));
    connector.insert(QStringLiteral("Weight"), 1);
    QJsonObject answer;
    answer.insert(QStringLiteral("Connectors"), QJsonArray{connector});
    answer.insert(QStringLiteral("Timeout"), m_loginTimeout);
    answer.insert(QStringLiteral("Token"), m_token);
    if (withEncryptInfo) {
        QJsonObject cipher;
        cipher.insert(QStringLiteral("AlgorithmType"), m_algorithmType);
        cipher.insert(QStringLiteral("Key"), QString::fromLatin1(m_cipherKey));
        cipher.insert(QStringLiteral("Iv"), QString::fromLatin1(kIv));
        answer.insert(QStringLiteral("EncryptInfo"), cipher);
    }
    return QJsonDocument(answer).toJson(QJsonDocument::Compact);
}

// Counts refused logins too, since it looks at the path and not at the answer given.
int TestKCloudNotify::loginRequests() const
{
    int count = 0;
    const QList<HttpRequest> requests = m_http.requests();
    for (const HttpRequest& request : requests) {
        count += request.path == kLoginPath ? 1 : 0;
    }
    return count;
}

// The owner connects to the channel after init(), as the manager does. With
// the login service it learns the status 1 at once, while the login is still
// unanswered (refused here, so that the channel stays there); without one the
// status 2 of the attempt begun inside init() is not repeated.
void TestKCloudNotify::statusReportedOnceLoginBegins()
{
    m_loginStatus = 500;
    // A channel of its own instead of m_channel, because createChannel() would connect its spies
    // before init(), and this test needs one spy connected before and one after.
    KCloudNotify channel(settingsFor(m_secure));
    QSignalSpy early(&channel, SIGNAL(sigStatusChanged(cloud_notify::protocol::ChannelStatus)));
    channel.init(sampleLogin());
    QSignalSpy late(&channel, SIGNAL(sigStatusChanged(cloud_notify::protocol::ChannelStatus)));
    // wait() succeeds only on an emission that comes after the call, so it proves that something
    // is reported after init() has returned to the owner.
    QVERIFY(late.wait(5000));
    if (loginServiceOn()) {
        QCOMPARE(late.first().first().value<ChannelStatus>(), StatusNotConnected);
        // Once the refused request has reached the server, the count below shows that the status
        // was reported a single time, when the login began, and not again on the way to the
        // refusal.
        QTRY_VERIFY_WITH_TIMEOUT(loginRequests() >= 1, 5000);
        QCOMPARE(early.count(), 1);
        QCOMPARE(channel.connectionStatus(), StatusNotConnected);
    } else {
        // The early spy has the status sent from inside init(), which the late one missed. The
        // first thing the late spy sees is therefore the next step, the authentication.
        QCOMPARE(early.first().first().value<ChannelStatus>(), StatusConnecting);
        QCOMPARE(late.first().first().value<ChannelStatus>(), StatusAuthenticating);
    }
}

// Creates the channel and its spies but does not start it, so that a test can still change the
// login data or close the server before init(). The settings are handed over here; later changes
// to g_settings do not belong to this channel's setup.
void TestKCloudNotify::createChannel()
{
    m_channel = std::make_unique<KCloudNotify>(settingsFor(m_secure));
    // By signature, as a host connecting by signature would: the base's signal is found.
    m_status = std::make_unique<QSignalSpy>(
        m_channel.get(), SIGNAL(sigStatusChanged(cloud_notify::protocol::ChannelStatus)));
    m_messages = std::make_unique<QSignalSpy>(
        m_channel.get(),
        SIGNAL(sigMessageReceived(quint64, quint32, cloud_notify::protocol::MessageItem)));
    m_errors = std::make_unique<QSignalSpy>(m_channel.get(),
                                            SIGNAL(sigError(cloud_notify::protocol::ErrorInfo)));
    m_connectErrors = std::make_unique<QSignalSpy>(m_channel.get(), SIGNAL(sigConnectError(int)));
    m_reports = std::make_unique<QSignalSpy>(
        m_channel.get(), SIGNAL(sigReportDcData(QString, QMap<QString, QString>)));
    // An invalid spy just stays empty. Tests that expect no message or no error would then pass
    // without having watched anything, so the connections are checked here.
    QVERIFY(m_status->isValid());
    QVERIFY(m_messages->isValid());
    QVERIFY(m_errors->isValid());
    QVERIFY(m_connectErrors->isValid());
    QVERIFY(m_reports->isValid());
}

// The spies go first: they watch the channel.
void TestKCloudNotify::destroyChannel()
{
    m_status.reset();
    m_messages.reset();
    m_errors.reset();
    m_connectErrors.reset();
    m_reports.reset();
    m_channel.reset();
}

// Null without a channel, and also while the channel has not made a connection, for example when
// its login was refused. Callers check it before use where that can happen.
KConnection* TestKCloudNotify::connection() const
{
    return m_channel ? KCloudNotifyTestAccess::connection(*m_channel) : nullptr;
}

// The reconnect timer of the channel's connection.
QTimer* TestKCloudNotify::reconnectTimer() const
{
    KConnection* current = connection();
    return current ? KConnectionTestAccess::reconnectTimer(*current) : nullptr;
}

// Returns the newest request, so after a reconnect it is the one of the current connection, whose
// id the answer must carry. Called too early, it gives an empty message in the server's format,
// and the test fails on a comparison rather than on an access past the end.
Message TestKCloudNotify::authFrame() const
{
    const QList<Message> frames = m_server->framesOfType(authType());
    return frames.isEmpty() ? Message(m_server->format()) : frames.last();
}

// An answer each format accepts. The secure one wraps the text in a payload that also names the
// channel "c1"; the plain one is the bare text.
QByteArray TestKCloudNotify::authOkBody() const
{
    return m_secure ? FakePushServer::payload({{"channel_name", "c1"}}, "OK")
                    : QByteArrayLiteral("OK");
}

// Leaves the channel waiting: the tests answer the authentication request themselves, so this
// state holds until one does. The ten seconds cover the login round trip that precedes the
// connection in the login-service runs.
void TestKCloudNotify::startChannel()
{
    CHECKED(createChannel());
    m_channel->init(sampleLogin());
    QTRY_VERIFY_WITH_TIMEOUT(!m_server->framesOfType(authType()).isEmpty(), 10000);
    QCOMPARE(m_channel->connectionStatus(), StatusAuthenticating);
}

void TestKCloudNotify::authenticate()
{
    // The answer repeats the id of the request, as an acknowledgement does. When this helper
    // returns, the server has recorded one frame, the authentication request, plus whatever the
    // channel had cached and sent on success.
    CHECKED(startChannel());
    m_server->sendFrame(cloud_notify::protocol::MSGTYPE_SYS_ACK, authFrame().m_header.m_msgId,
                        authOkBody());
    QTRY_COMPARE_WITH_TIMEOUT(m_channel->connectionStatus(), StatusAuthenticated, 5000);
}

void TestKCloudNotify::signalsBySignature()
{
    CHECKED(createChannel());
    // A connection by signature and one by the base's pointer to member see
    // the same emissions.
    QSignalSpy baseStatus(static_cast<KCloudNotifyBase*>(m_channel.get()),
                          &KCloudNotifyBase::sigStatusChanged);
    QSignalSpy baseConnectError(static_cast<KCloudNotifyBase*>(m_channel.get()),
                                &KCloudNotifyBase::sigConnectError);
    // Closed before init(), so the connection attempt is refused and both the status and the error
    // signal are emitted.
    m_server->close();
    m_channel->init(sampleLogin());
    // With the login service an HTTP exchange comes before the attempt, so the count is polled
    // with a longer limit. Without it the failure has to arrive after init() returns, because
    // wait() does not count emissions made before it was called.
    if (loginServiceOn()) {
        QTRY_VERIFY_WITH_TIMEOUT(m_connectErrors->count() >= 1, 10000);
    } else {
        QVERIFY(m_connectErrors->wait(5000));
    }
    QCOMPARE(statusesOf(baseStatus), statusesOf(*m_status));
    QCOMPARE(intsOf(baseConnectError), intsOf(*m_connectErrors));
    // Besides agreeing with each other, the spies must hold the exact sequence; two empty lists
    // would otherwise also be equal.
    QCOMPARE(statusesOf(*m_status), fromStart({StatusConnecting, StatusNotConnected}));
}

void TestKCloudNotify::authFrameFields_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<QString>("appId");
    QTest::addColumn<QString>("deviceId");
    QTest::addColumn<QByteArray>("expectedAppId");
    QTest::addColumn<QByteArray>("expectedDeviceId");
    for (const bool secure : {false, true}) {
        newFormatRow(secure, "all fields") << QStringLiteral("app-1") << QStringLiteral("dev-1")
                                           << QByteArray("app-1") << QByteArray("dev-1");
        // A login without an application id is sent with the fallback "lum-office" and not with an
        // empty field.
        newFormatRow(secure, "no application id")
            << QString() << QStringLiteral("dev-1") << QByteArray("lum-office")
            << QByteArray("dev-1");
        // The string holds "dev", a zero character and "tail"; only "dev" may reach the server, so
        // text fields end at the first zero.
        newFormatRow(secure, "cut at zero")
            << QStringLiteral("app-1")
            << (QStringLiteral("dev") + QChar(0) + QStringLiteral("tail")) << QByteArray("app-1")
            << QByteArray("dev");
        // The fields travel as UTF-8: the five characters become six bytes, since the umlaut takes
        // two.
        newFormatRow(secure, "non-ascii")
            << QStringLiteral("app-1") << QStringLiteral("Gerät") << QByteArray("app-1")
            << QStringLiteral("Gerät").toUtf8();
    }
}

void TestKCloudNotify::authFrameFields()
{
    QFETCH(QString, appId);
    QFETCH(QString, deviceId);
    QFETCH(QByteArray, expectedAppId);
    QFETCH(QByteArray, expectedDeviceId);
    CHECKED(createChannel());
    LoginInfo info = sampleLogin();
    info.appId = appId;
    info.deviceId = deviceId;
    m_channel->init(info);
    QTRY_VERIFY_WITH_TIMEOUT(!m_server->framesOfType(authType()).isEmpty(), 10000);
    // The authentication request must be the first and only frame; nothing may be sent ahead of it
    // on a new connection.
    QCOMPARE(m_server->frames().size(), 1);
    const Message frame = authFrame();
    // The two formats differ in the type of this request, in the version and in the header length:
    // type 7173, version 3 and 25 bytes in the secure one, type 1, version 1 and 24 bytes in the
    // plain one.
    QCOMPARE(frame.m_header.m_type, m_secure ? 7173u : 1u);
    QCOMPARE(int(frame.m_header.m_version), m_secure ? 3 : 1);
    QCOMPARE(int(frame.m_header.m_headerLen), m_secure ? 25 : 24);
    QCOMPARE(int(frame.m_header.m_bodyLen), frame.m_body.size());
    // A positive id is needed to match the server's answer to this request; heartbeats, which need
    // no such match, carry the id 0.
    QVERIFY(frame.m_header.m_msgId > 0);
    // The authentication body is never encrypted.
    cloudnotify::apps::notifyapp::msg::protocol::msgdata::Auth auth;
    QVERIFY(cloud_notify::protocol::deserializeThriftStruct(frame.m_body, auth));
    // The secure request leaves the session id empty and identifies the user by the token of the
    // login answer, which is missing in a direct run. The plain request does the opposite: it
    // sends the session id and never a token.
    if (m_secure) {
        QCOMPARE(QByteArray::fromStdString(auth.sid), QByteArray());
        QCOMPARE(QByteArray::fromStdString(auth.authToken),
                 loginServiceOn() ? QByteArray("tok-1") : QByteArray());
    } else {
        QCOMPARE(QByteArray::fromStdString(auth.sid), QByteArray("sid-1"));
        QCOMPARE(QByteArray::fromStdString(auth.authToken), QByteArray());
    }
    QCOMPARE(QByteArray::fromStdString(auth.deviceid), expectedDeviceId);
    QCOMPARE(QByteArray::fromStdString(auth.appid), expectedAppId);
    QCOMPARE(QByteArray::fromStdString(auth.clientType), QByteArray("pc"));
    QCOMPARE(QByteArray::fromStdString(auth.clientChannel), QByteArray("chan-1"));
    QCOMPARE(QByteArray::fromStdString(auth.clientVersion), QByteArray("12.1.0"));
    QVERIFY(auth.extend.empty());
    QCOMPARE(QByteArray::fromStdString(auth.accountDeviceId), QByteArray("adev-1"));
    QCOMPARE(QByteArray::fromStdString(auth.accountDeviceName), QByteArray("Desk 1"));
    QCOMPARE(QByteArray::fromStdString(auth.roamingDeviceId), QByteArray("roam-1"));

    QCOMPARE(statusesOf(*m_status), fromStart({StatusConnecting, StatusAuthenticating}));
    QCOMPARE(m_channel->connectionStatus(), StatusAuthenticating);
    QVERIFY(m_channel->channelName().isEmpty());
    // The wait for the answer has begun: one shot of 60 seconds, started together with the
    // request. authTimeout() tests what happens when it runs out.
    QTimer* authTimer = KCloudNotifyTestAccess::authTimer(*m_channel);
    QVERIFY(authTimer);
    QVERIFY(authTimer->isActive());
    QVERIFY(authTimer->isSingleShot());
    QCOMPARE(authTimer->interval(), 60000);
}

void TestKCloudNotify::authOkFlushesCacheBeforeStatus5()
{
    CHECKED(startChannel());
    // Before authentication sendData() returns false in both cases. The last argument decides what
    // becomes of the data: the two messages with true are cached, the third is dropped, hence the
    // count of 2.
    QVERIFY(!m_channel->sendData(3001, 101, "first", true));
    QVERIFY(!m_channel->sendData(3002, 102, "second", true));
    QVERIFY(!m_channel->sendData(3003, 103, "dropped", false));
    QCOMPARE(m_channel->cachedCount(), 2);

    // Starts at -1 so that a status that never came is told apart from a cache found empty.
    int cachedAtStatus5 = -1;
    // Reads the cache at the moment of the signal. A check after the fact could not tell whether
    // the cache was flushed before or after the owner heard that the channel is ready.
    connect(m_channel.get(), &KCloudNotify::sigStatusChanged, this, [&](ChannelStatus status) {
        if (status == StatusAuthenticated) {
            cachedAtStatus5 = m_channel->cachedCount();
        }
    });
    m_server->sendFrame(7168, authFrame().m_header.m_msgId, authOkBody());
    QTRY_COMPARE_WITH_TIMEOUT(m_channel->connectionStatus(), StatusAuthenticated, 5000);
    QCOMPARE(cachedAtStatus5, 0);
    QCOMPARE(statusesOf(*m_status),
             fromStart({StatusConnecting, StatusAuthenticating, StatusAuthenticated}));
    QVERIFY(!KCloudNotifyTestAccess::authTimer(*m_channel)->isActive());
    QCOMPARE(m_channel->channelName(), m_secure ? QStringLiteral("c1") : QString());

    // Sent at once now.
    QVERIFY(m_channel->sendData(3004, 104, "third", false));
    // Four frames: the authentication request, the two cached messages and the one sent just now.
    // The dropped message would make it five.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->frames().size(), 4, 5000);
    const QList<Message> frames = m_server->frames();
    // Cached messages go out in the order they were given and ahead of anything sent after
    // authentication, with type and id unchanged.
    QCOMPARE(frames.at(1).m_header.m_type, 3001u);
    QCOMPARE(frames.at(1).m_header.m_msgId, quint64(101));
    QCOMPARE(plainBody(frames.at(1).m_body), QByteArray("first"));
    QCOMPARE(frames.at(2).m_header.m_type, 3002u);
    QCOMPARE(plainBody(frames.at(2).m_body), QByteArray("second"));
    QCOMPARE(frames.at(3).m_header.m_type, 3004u);
    QCOMPARE(plainBody(frames.at(3).m_body), QByteArray("third"));
    // plainBody() alone would not show that the body had really been encrypted on the wire, so the
    // raw bytes are compared too.
    if (encrypted()) {
        QVERIFY(frames.at(1).m_body != QByteArray("first"));
    }
    QVERIFY(m_server->framesOfType(3003).isEmpty());
    QCOMPARE(m_channel->cachedCount(), 0);
    if (sampling()) {
        QTRY_COMPARE_WITH_TIMEOUT(recordsWith(m_http, 15, QStringLiteral("authSucc")).size(), 1,
                                  5000);
        const QStringList record = recordsWith(m_http, 15, QStringLiteral("authSucc")).first();
        // The record names the type of the answer, the id of the request it belongs to and the
        // kind of link.
        QCOMPARE(record.at(13), QStringLiteral("7168"));
        QCOMPARE(record.at(16), QString::number(authFrame().m_header.m_msgId));
        QCOMPARE(record.at(17), QStringLiteral("tcp"));
    }
}

void TestKCloudNotify::authAnswerRejected_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<QByteArray>("answer");
    for (const bool secure : {false, true}) {
        // The comparison is exact: a different case, other text, a trailing space and no text at
        // all must each be refused, and a payload is judged by the text inside it. "OK " with its
        // space fails just as "ok" does.
        newFormatRow(secure, "lower case") << QByteArray("ok");
        newFormatRow(secure, "other text") << QByteArray("NO");
        newFormatRow(secure, "trailing space") << QByteArray("OK ");
        newFormatRow(secure, "empty") << QByteArray();
        newFormatRow(secure, "payload ok") << FakePushServer::payload({}, "ok");
    }
}

void TestKCloudNotify::authAnswerRejected()
{
    QFETCH(QByteArray, answer);
    // Set up before the channel exists, so that no event of the attempt is missed.
    EventCapture events;
    CHECKED(startChannel());
    m_server->sendFrame(7168, authFrame().m_header.m_msgId, answer);
    QTRY_COMPARE_WITH_TIMEOUT(m_channel->connectionStatus(), StatusNotConnected, 5000);
    QCOMPARE(statusesOf(*m_status),
             fromStart({StatusConnecting, StatusAuthenticating, StatusNotConnected}));
    // The refusal closes the socket but keeps the connection object, which carries the reconnect
    // timer and will try again.
    QVERIFY(connection());
    QVERIFY(reconnectTimer()->isActive());
    QTRY_COMPARE_WITH_TIMEOUT(m_server->hasClient(), false, 5000);
    const auto failures = events.named(QStringLiteral("cloud_push_connectfail"));
    QCOMPARE(failures.size(), 1);
    // The pair of fields tells the failures apart: 2 and 2 for a refused authentication, 2 and 1
    // for one that timed out, 1 and the socket error for a connection that could not be made.
    QCOMPARE(failures.first().fields.value(QStringLiteral("errortype")), QStringLiteral("2"));
    QCOMPARE(failures.first().fields.value(QStringLiteral("errorcode")), QStringLiteral("2"));
    QVERIFY(m_messages->isEmpty());
    // The host hears of the refusal, as from a refused UDP authentication.
    QCOMPARE(m_errors->size(), 1);
    // The error carries the id and type of the refused request, so a host can tell which attempt
    // it concerns.
    QCOMPARE(m_errors->first().at(0).value<ErrorInfo>(),
             ErrorInfo(cloud_notify::protocol::ErrorAuthRefused, 0,
                       QString::number(authFrame().m_header.m_msgId), int(authType())));
}

void TestKCloudNotify::authAnswerCutAtZero()
{
    CHECKED(startChannel());
    // The explicit length of 7 is needed because the text has a zero inside; without it the array
    // would end after "OK" and the test would send an ordinary answer. The channel must ignore
    // what follows the zero.
    m_server->sendFrame(7168, authFrame().m_header.m_msgId, QByteArray("OK\0junk", 7));
    QTRY_COMPARE_WITH_TIMEOUT(m_channel->connectionStatus(), StatusAuthenticated, 5000);
}

void TestKCloudNotify::secureChannelName_data()
{
    // The secure format reads the answer as an EventPayload when it is one;
    // the plain format never has a channel name.
    QTest::addColumn<bool>("secure");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("channelName");
    // The further header "x" shows that the name is looked up by its key and that unknown headers
    // do no harm.
    newFormatRow(true, "with channel name")
        << FakePushServer::payload({{"channel_name", "c1"}, {"x", "y"}}, "OK")
        << QStringLiteral("c1");
    // A payload without the key still authenticates; only the name stays empty.
    newFormatRow(true, "without channel name")
        << FakePushServer::payload({{"x", "y"}}, "OK") << QString();
    newFormatRow(true, "plain text") << QByteArray("OK") << QString();
    newFormatRow(false, "plain text") << QByteArray("OK") << QString();
}

void TestKCloudNotify::secureChannelName()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, channelName);
    CHECKED(startChannel());
    // The name must come from the answer, so it has to be empty while the answer is outstanding.
    QVERIFY(m_channel->channelName().isEmpty());
    m_server->sendFrame(7168, authFrame().m_header.m_msgId, answer);
    QTRY_COMPARE_WITH_TIMEOUT(m_channel->connectionStatus(), StatusAuthenticated, 5000);
    QCOMPARE(m_channel->channelName(), channelName);
}

void TestKCloudNotify::authTimeout()
{
    EventCapture events;
    CHECKED(startChannel());
    QTimer* authTimer = KCloudNotifyTestAccess::authTimer(*m_channel);
    QVERIFY(authTimer->isActive());
    QCOMPARE(authTimer->interval(), 60000);
    // Calls the handler directly rather than waiting out the 60 seconds. The timer is therefore
    // still active at this point, and the check that it is inactive afterwards shows that the
    // handler stops it.
    KCloudNotifyTestAccess::onAuthTimeout(*m_channel);
    QCOMPARE(m_channel->connectionStatus(), StatusNotConnected);
    QVERIFY(!authTimer->isActive());
    QVERIFY(reconnectTimer()->isActive());
    const auto failures = events.named(QStringLiteral("cloud_push_connectfail"));
    QCOMPARE(failures.size(), 1);
    QCOMPARE(failures.first().fields.value(QStringLiteral("errortype")), QStringLiteral("2"));
    QCOMPARE(failures.first().fields.value(QStringLiteral("errorcode")), QStringLiteral("1"));

    // A late answer to the old request does not authenticate.
    QTRY_VERIFY_WITH_TIMEOUT(!m_server->hasClient(), 5000);
    QCOMPARE(m_channel->connectionStatus(), StatusNotConnected);
}

void TestKCloudNotify::authTimeoutAfterOkChangesNothing()
{
    EventCapture events;
    CHECKED(authenticate());
    QVERIFY(!KCloudNotifyTestAccess::authTimer(*m_channel)->isActive());
    // Forgets the statuses of the start, so that the spy being empty below means that the late
    // timeout changed nothing.
    m_status->clear();
    // Stands for a timeout that was already on its way when the answer came. In the authenticated
    // state the handler must do nothing: no status, no failure event, and the one event for the
    // first successful connection stays single.
    KCloudNotifyTestAccess::onAuthTimeout(*m_channel);
    QCOMPARE(m_channel->connectionStatus(), StatusAuthenticated);
    QVERIFY(m_status->isEmpty());
    QVERIFY(events.named(QStringLiteral("cloud_push_connectfail")).isEmpty());
    QCOMPARE(events.named(QStringLiteral("cloud_push_firstconnect")).size(), 1);
}

void TestKCloudNotify::authTimerStopsWithConnection()
{
    CHECKED(startChannel());
    QVERIFY(KCloudNotifyTestAccess::authTimer(*m_channel)->isActive());
    // The server hangs up while the authentication is still open, which is neither a refusal nor a
    // timeout. The host hears of it as a connect error with the socket's own code.
    m_server->closeClient();
    QTRY_COMPARE_WITH_TIMEOUT(m_channel->connectionStatus(), StatusNotConnected, 5000);
    // The answer wait of the lost connection cannot fail a later attempt.
    QVERIFY(!KCloudNotifyTestAccess::authTimer(*m_channel)->isActive());
    QCOMPARE(intsOf(*m_connectErrors), (QList<int>{int(QAbstractSocket::RemoteHostClosedError)}));
}

void TestKCloudNotify::heartbeats_data()
{
    // The heartbeat settings in seconds and tries (how the store's values
    // are raised to at least 30 s and 5 tries is the settings reader's test).
    QTest::addColumn<bool>("secure");
    QTest::addColumn<int>("elapse");
    QTest::addColumn<int>("maxCount");
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("tries");
    // A default-constructed settings object feeds the first row, so that row also fixes the
    // defaults themselves: 60 seconds and 5 tries. The intervals are in milliseconds, so 45
    // seconds must give 45000.
    const ChannelSettings defaults;
    for (const bool secure : {false, true}) {
        newFormatRow(secure, "defaults") << defaults.heartbeatCheckElapseSeconds
                                         << defaults.heartbeatMaxCheckCount << 60000 << 5;
        newFormatRow(secure, "30 s, 5 tries") << 30 << 5 << 30000 << 5;
        newFormatRow(secure, "45 s, 7 tries") << 45 << 7 << 45000 << 7;
    }
}

void TestKCloudNotify::heartbeats()
{
    QFETCH(int, elapse);
    QFETCH(int, maxCount);
    QFETCH(int, interval);
    QFETCH(int, tries);
    // Set before authenticate(), because the channel receives its settings when it is created
    // there.
    g_settings.heartbeatSwitch = 1;
    g_settings.heartbeatCheckElapseSeconds = elapse;
    g_settings.heartbeatMaxCheckCount = maxCount;
    CHECKED(authenticate());
    QTimer* heartbeat = KCloudNotifyTestAccess::heartbeatTimer(*m_channel);
    // The timer exists and repeats only after authentication with the switch on;
    // heartbeatsOffByDefault() expects no timer at all without it.
    QVERIFY(heartbeat);
    QVERIFY(heartbeat->isActive());
    QVERIFY(!heartbeat->isSingleShot());
    QCOMPARE(heartbeat->interval(), interval);

    // A tick as the repeating timer gives it: the next one is a whole
    // interval away.
    const auto tick = [this, heartbeat] {
        // Restarting the timer pushes its own next shot a full interval away, at least 30 seconds
        // here, so that the ticks given by hand are the only ones counted.
        heartbeat->start();
        KCloudNotifyTestAccess::onSendHeartbeat(*m_channel);
    };
    // The channel may stay silent for this many ticks and still answer each with a heartbeat. With
    // 5 tries that makes 5 frames and no disconnect.
    for (int i = 0; i < tries; ++i) {
        tick();
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_server->framesOfType(7171).size(), tries, 5000);
    for (const Message& frame : m_server->framesOfType(7171)) {
        QCOMPARE(frame.m_header.m_msgId, quint64(0));
        QVERIFY(frame.m_body.isEmpty());
    }
    // Any data is a sign of life and starts the count again.
    QSignalSpy data(connection(), &KConnection::dataRecieved);
    // The answer type 7172. It must come in as data on the connection before the next ticks, or
    // the count would not have been reset and the loop below would end in a disconnect.
    m_server->sendFrame(7172, 0, QByteArray());
    QVERIFY(data.wait(5000));
    QVERIFY(heartbeat->isActive());
    for (int i = 0; i < tries; ++i) {
        tick();
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_server->framesOfType(7171).size(), 2 * tries, 5000);
    QCOMPARE(m_channel->connectionStatus(), StatusAuthenticated);
    // The heartbeat answer was neither acknowledged nor delivered.
    QVERIFY(m_server->framesOfType(7168).isEmpty());
    QVERIFY(m_messages->isEmpty());

    // One more silent interval gives the connection up.
    QSignalSpy gone(m_server.get(), &FakePushServer::clientDisconnected);
    // With 5 tries this is the eleventh tick: 5 before the answer, 5 after it, and now one too
    // many. The status changes within the call, the connection is dropped, and no further
    // heartbeat is sent, so the total stays at 10.
    tick();
    QCOMPARE(m_channel->connectionStatus(), StatusNotConnected);
    QVERIFY(!heartbeat->isActive());
    QTRY_VERIFY_WITH_TIMEOUT(!gone.isEmpty(), 5000);
    QVERIFY(reconnectTimer()->isActive());
    QCOMPARE(m_server->framesOfType(7171).size(), 2 * tries);
    if (sampling()) {
        QTRY_VERIFY_WITH_TIMEOUT(!recordsWith(m_http, 7, QStringLiteral("errorInfo")).isEmpty(),
                                 5000);
        const QStringList record = recordsWith(m_http, 7, QStringLiteral("errorInfo")).last();
        QCOMPARE(record.at(8), QStringLiteral("13"));
        QCOMPARE(record.at(5), QStringLiteral("user-1"));
        QCOMPARE(record.at(13), QStringLiteral("tcp"));
    }
}

void TestKCloudNotify::heartbeatsOffByDefault()
{
    CHECKED(authenticate());
    // Off means that the timer was not even created, which says more than the short wait for
    // frames below.
    QVERIFY(!KCloudNotifyTestAccess::heartbeatTimer(*m_channel));
    QTest::qWait(100);
    QVERIFY(m_server->framesOfType(7171).isEmpty());
}

void TestKCloudNotify::pushedFramesAcked()
{
    CHECKED(authenticate());
    // Started after authentication, so the lines counted later belong to the pushes and not to the
    // start of the channel.
    LogCapture log;
    const QByteArray first = FakePushServer::payload({{"event_type", "file_create"}}, "data-1");
    const QByteArray second = FakePushServer::payload({}, QByteArray("data\0-2", 7));
    // Both frames go out in one write, so the channel has to split them by the lengths in their
    // headers even if they arrive in a single read.
    m_server->sendRaw(frameBytes(3001, 901, wireBody(first)) +
                      frameBytes(3002, 902, wireBody(second)));
    QTRY_COMPARE_WITH_TIMEOUT(m_messages->size(), 2, 5000);
    QCOMPARE(m_messages->at(0).at(0).toULongLong(), 901ull);
    QCOMPARE(m_messages->at(0).at(1).toUInt(), 3001u);
    const MessageItem item1 = m_messages->at(0).at(2).value<MessageItem>();
    // Headers and data are taken out of the payload separately. The second push has no headers and
    // a zero byte inside its 7 bytes of data, and that data must arrive whole, unlike an
    // authentication answer, which is cut at a zero.
    QCOMPARE(item1.header, (Header{{"event_type", "file_create"}}));
    QCOMPARE(item1.data, QByteArray("data-1"));
    QCOMPARE(m_messages->at(1).at(0).toULongLong(), 902ull);
    QCOMPARE(m_messages->at(1).at(1).toUInt(), 3002u);
    const MessageItem item2 = m_messages->at(1).at(2).value<MessageItem>();
    QVERIFY(item2.header.isEmpty());
    QCOMPARE(item2.data, QByteArray("data\0-2", 7));

    QTRY_COMPARE_WITH_TIMEOUT(m_server->framesOfType(7168).size(), 2, 5000);
    const QList<Message> acks = m_server->framesOfType(7168);
    // Each push gets its own acknowledgement with its id and without a body, in the order of the
    // pushes.
    QCOMPARE(acks.at(0).m_header.m_msgId, quint64(901));
    QCOMPARE(acks.at(1).m_header.m_msgId, quint64(902));
    QVERIFY(acks.at(0).m_body.isEmpty());
    QVERIFY(acks.at(1).m_body.isEmpty());
    QVERIFY(m_errors->isEmpty());
    // The acknowledgement record's debug lines, one per push whether or not
    // a record is sent (a sampled-out one says so).
    const QStringList lines = log.messages();
    const auto linesWith = [&lines](const QString& text) {
        return std::count_if(lines.begin(), lines.end(),
                             [&text](const QString& line) { return line.contains(text); });
    };
    QCOMPARE(linesWith(QStringLiteral("send Ack info.")), 2);
    if (!sampling()) {
        // Other records drawn meanwhile may say so too.
        QVERIFY(linesWith(QStringLiteral("ignore send data: ")) >= 2);
    }
    if (sampling()) {
        QTRY_COMPARE_WITH_TIMEOUT(recordsWith(m_http, 7, QStringLiteral("ackInfo")).size(), 2,
                                  5000);
        QList<QStringList> records = recordsWith(m_http, 7, QStringLiteral("ackInfo"));
        // The records are separate HTTP requests and may arrive in any order, so they are sorted
        // by field 10, a running number. It is compared as text, which is enough for "1" and "2".
        std::sort(records.begin(), records.end(),
                  [](const QStringList& a, const QStringList& b) { return a.at(10) < b.at(10); });
        QCOMPARE(records.at(0).at(8), QStringLiteral("901"));
        QCOMPARE(records.at(0).at(9), QStringLiteral("3001"));
        QCOMPARE(records.at(0).at(10), QStringLiteral("1"));
        QCOMPARE(records.at(1).at(8), QStringLiteral("902"));
        QCOMPARE(records.at(1).at(10), QStringLiteral("2"));
        QCOMPARE(records.at(1).at(13), QStringLiteral("tcp"));
        QTRY_COMPARE_WITH_TIMEOUT(recordsWith(m_http, 15, QStringLiteral("msgPush")).size(), 2,
                                  5000);
        // Two frame starts in one read.
        QTRY_VERIFY_WITH_TIMEOUT(!recordsWith(m_http, 8, QStringLiteral("12")).isEmpty(), 5000);
    }
}

void TestKCloudNotify::ackOnlyFrameNotDelivered()
{
    CHECKED(authenticate());
    // A frame of type 8193 is for the channel alone: it is acknowledged, but neither delivered nor
    // reported as an error.
    m_server->sendFrame(8193, 933, wireBody(FakePushServer::payload({}, "counted")));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->framesOfType(7168).size(), 1, 5000);
    QCOMPARE(m_server->framesOfType(7168).first().m_header.m_msgId, quint64(933));
    // A frame behind it is delivered, so the first was handled by then.
    m_server->sendFrame(3001, 934, wireBody(FakePushServer::payload({}, "next")));
    QTRY_COMPARE_WITH_TIMEOUT(m_messages->size(), 1, 5000);
    QCOMPARE(m_messages->first().at(0).toULongLong(), 934ull);
    QVERIFY(m_errors->isEmpty());
}

// A push that comes again with its id and body is acknowledged again and
// not delivered; another body under the same id is new. The host reads the
// id from the item.
void TestKCloudNotify::repeatedPushDeliveredOnce()
{
    CHECKED(authenticate());
    const QByteArray first = wireBody(FakePushServer::payload({}, "first"));
    const QByteArray other = wireBody(FakePushServer::payload({}, "other"));
    // Four frames and three deliveries: 901 with the first body is delivered, its repeat is not,
    // 901 with the other body is, and 902 with the first body is. Neither the id nor the body
    // alone makes a repeat; both must match.
    m_server->sendRaw(frameBytes(3001, 901, first) + frameBytes(3001, 901, first) +
                      frameBytes(3001, 901, other) + frameBytes(3001, 902, first));
    // All four are acknowledged, including the repeat, since a server without an acknowledgement
    // would have no sign that its push arrived. With the acknowledgements in, every frame has been
    // handled and the deliveries can be counted at once.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->framesOfType(7168).size(), 4, 5000);
    QCOMPARE(m_messages->size(), 3);
    const QList<quint64> ids{m_messages->at(0).at(0).toULongLong(),
                             m_messages->at(1).at(0).toULongLong(),
                             m_messages->at(2).at(0).toULongLong()};
    QCOMPARE(ids, (QList<quint64>{901, 901, 902}));
    QCOMPARE(m_messages->at(1).at(2).value<MessageItem>().data, QByteArray("other"));
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(m_messages->at(i).at(2).value<MessageItem>().messageId(), ids.at(i));
    }
    QVERIFY(m_errors->isEmpty());
    if (sampling()) {
        QTRY_COMPARE_WITH_TIMEOUT(recordsWith(m_http, 15, QStringLiteral("msgRepeat")).size(), 1,
                                  5000);
    }
}

void TestKCloudNotify::responseDelivered()
{
    CHECKED(authenticate());
    // After authentication a frame of this type is an ordinary response: it is handed to the host
    // and no longer read as the answer to the authentication. It is not acknowledged, as the
    // single acknowledgement for 5556 shows.
    m_server->sendFrame(7168, 5555, wireBody(FakePushServer::payload({{"k", "v"}}, "answer")));
    m_server->sendFrame(3001, 5556, wireBody(FakePushServer::payload({}, "push")));
    QTRY_COMPARE_WITH_TIMEOUT(m_messages->size(), 2, 5000);
    QCOMPARE(m_messages->at(0).at(0).toULongLong(), 5555ull);
    QCOMPARE(m_messages->at(0).at(1).toUInt(), 7168u);
    QCOMPARE(m_messages->at(0).at(2).value<MessageItem>().data, QByteArray("answer"));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->framesOfType(7168).size(), 1, 5000);
    // Only the pushed frame is acknowledged.
    QCOMPARE(m_server->framesOfType(7168).first().m_header.m_msgId, quint64(5556));
}

void TestKCloudNotify::responseWithEmptyBody()
{
    LogCapture log;
    CHECKED(authenticate());
    // An empty body holds no payload to decode, so the host gets the error 11 instead of a
    // message. The connection itself is in order and stays authenticated.
    m_server->sendFrame(7168, 5557, QByteArray());
    QTRY_COMPARE_WITH_TIMEOUT(m_errors->size(), 1, 5000);
    const ErrorInfo error = m_errors->first().at(0).value<ErrorInfo>();
    QCOMPARE(error.type, 11);
    QCOMPARE(error.code, 0);
    QVERIFY(m_messages->isEmpty());
    QVERIFY(log.contains(QStringLiteral("emit fail:")));
    QCOMPARE(m_channel->connectionStatus(), StatusAuthenticated);
}

void TestKCloudNotify::outOfStepStream_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("code");
    for (const bool secure : {false, true}) {
        const int version = secure ? 3 : 1;
        const int headerLen = secure ? 25 : 24;
        // In each row a single header field is wrong and the others are right for the row's
        // format, so the expected code belongs to that field: 1 for the magic number, 3 for the
        // version of the other format, 4 for a header length of 10.
        newFormatRow(secure, "bad magic")
            << tcpFrame(secure, 3001, 7, "body", headerLen, 0x12345678, version) << 1;
        newFormatRow(secure, "other header variant")
            << tcpFrame(secure, 3001, 7, "body", headerLen, 0x4B837900, secure ? 1 : 3) << 3;
        newFormatRow(secure, "short header length")
            << tcpFrame(secure, 3001, 7, "body", 10, 0x4B837900, version) << 4;
    }
}

void TestKCloudNotify::outOfStepStream()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, code);
    CHECKED(authenticate());
    m_server->sendRaw(bytes);
    QTRY_COMPARE_WITH_TIMEOUT(m_errors->size(), 1, 5000);
    const ErrorInfo error = m_errors->first().at(0).value<ErrorInfo>();
    QCOMPARE(error.type, 10);
    QCOMPARE(error.code, code);
    // A header that cannot be trusted gives no usable id, so nothing is acknowledged.
    QVERIFY(m_server->framesOfType(7168).isEmpty());
    // The stream starts again with the next read.
    QTest::qWait(50);
    // Sent after a pause so that it is not read together with the bad bytes, which are discarded.
    // It must be delivered without another error, showing that one bad header does not cost the
    // connection.
    m_server->sendFrame(3001, 8, wireBody(FakePushServer::payload({}, "after")));
    QTRY_COMPARE_WITH_TIMEOUT(m_messages->size(), 1, 5000);
    QCOMPARE(m_messages->first().at(0).toULongLong(), 8ull);
    QCOMPARE(m_channel->connectionStatus(), StatusAuthenticated);
    QCOMPARE(m_errors->size(), 1);
    if (sampling()) {
        QTRY_COMPARE_WITH_TIMEOUT(recordsWith(m_http, 15, QStringLiteral("unknown")).size(), 1,
                                  5000);
    }
}

void TestKCloudNotify::outOfStepBurstGivesUpConnection()
{
    // Bad headers in a row, with no valid frame between them, are one burst:
    // reported once; at "maxOutOfStepErrors" (3 by default) the connection is
    // given up and made again after the back-off.
    const int limit = g_settings.tcp.maxOutOfStepErrors;
    CHECKED(authenticate());
    QSignalSpy reads(connection(), &KConnection::dataRecieved);
    QSignalSpy gone(m_server.get(), &FakePushServer::clientDisconnected);
    // Correct in everything but the magic number, so each of these counts as a header out of step,
    // with the code 1.
    const QByteArray bad =
        tcpFrame(m_secure, 3001, 7, "body", m_secure ? 25 : 24, 0x12345678, m_secure ? 3 : 1);
    // Each piece as a read of its own.
    const auto sendRead = [&](const QByteArray& bytes) {
        // The count is taken before sending, and the helper returns only after a new read has
        // happened. Without that, several pieces could arrive in one read and count as a single
        // bad header.
        const int before = reads.count();
        m_server->sendRaw(bytes);
        QTRY_VERIFY_WITH_TIMEOUT(reads.count() > before, 5000);
    };
    CHECKED(sendRead(bad));
    QCOMPARE(m_errors->size(), 1);
    // A valid frame ends the burst, so the count starts from zero again and the next bad header is
    // reported anew.
    CHECKED(sendRead(frameBytes(3001, 8, wireBody(FakePushServer::payload({}, "between")))));
    QCOMPARE(m_messages->size(), 1);
    // With the limit of 3 these are two bad headers. The first starts a new burst and is the
    // second error reported; the second is silent, and the connection still holds.
    for (int i = 0; i < limit - 1; ++i) {
        CHECKED(sendRead(bad));
    }
    QCOMPARE(m_errors->size(), 2);
    QCOMPARE(m_channel->connectionStatus(), StatusAuthenticated);
    QVERIFY(gone.isEmpty());

    // The third in a row reaches the limit. No error is added; instead the status falls to not
    // connected and the server loses its client.
    CHECKED(sendRead(bad));
    QCOMPARE(m_errors->size(), 2);
    for (const QList<QVariant>& args : qAsConst(*m_errors)) {
        QCOMPARE(args.at(0).value<ErrorInfo>().type, 10);
        QCOMPARE(args.at(0).value<ErrorInfo>().code, 1);
    }
    QCOMPARE(m_channel->connectionStatus(), StatusNotConnected);
    QTRY_VERIFY_WITH_TIMEOUT(!gone.isEmpty(), 5000);
    QVERIFY(reconnectTimer()->isActive());
    // Stopping the timer and calling its handler skips the back-off. If the timer were left
    // running, it could fire later and begin another attempt that the counts below do not allow
    // for.
    reconnectTimer()->stop();
    KConnectionTestAccess::onReconnectTimeout(*connection());
    QTRY_COMPARE_WITH_TIMEOUT(m_server->connectionCount(), 2, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->framesOfType(authType()).size(), 2, 10000);
    m_server->sendFrame(7168, authFrame().m_header.m_msgId, authOkBody());
    QTRY_COMPARE_WITH_TIMEOUT(m_channel->connectionStatus(), StatusAuthenticated, 5000);
    // The new connection starts with a clean stream, so the frame is delivered and the number of
    // errors stays at two.
    m_server->sendFrame(3001, 9, wireBody(FakePushServer::payload({}, "in step")));
    QTRY_COMPARE_WITH_TIMEOUT(m_messages->size(), 2, 5000);
    QCOMPARE(m_errors->size(), 2);
}

void TestKCloudNotify::undecodableBody()
{
    CHECKED(authenticate());
    // The explicit length of 9 fixes the size of the body whatever its bytes are. On an encrypted
    // channel it is encrypted first, so decryption succeeds and it is the decoding of the payload
    // that fails.
    m_server->sendFrame(3001, 940, wireBody(QByteArray("\x0b\x01garbage", 9)));
    QTRY_COMPARE_WITH_TIMEOUT(m_errors->size(), 1, 5000);
    const ErrorInfo error = m_errors->first().at(0).value<ErrorInfo>();
    QCOMPARE(error.type, 11);
    QCOMPARE(error.code, 0);
    QVERIFY(m_messages->isEmpty());
    // Acknowledged all the same.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->framesOfType(7168).size(), 1, 5000);
    QCOMPARE(m_server->framesOfType(7168).first().m_header.m_msgId, quint64(940));
}

void TestKCloudNotify::slowFrameReported()
{
    CHECKED(authenticate());
    const QByteArray bytes =
        frameBytes(3001, 950, wireBody(FakePushServer::payload({}, QByteArray(64, 'z'))));
    QSignalSpy reads(connection(), &KConnection::dataRecieved);
    // Together 24 bytes: the whole header in the plain format, one byte short of it in the secure
    // one. In both the body is missing, so each of the four reads leaves the frame incomplete.
    const int pieces[] = {6, 6, 6, 6};
    int offset = 0;
    for (int size : pieces) {
        m_server->sendRaw(bytes.mid(offset, size));
        offset += size;
        const int before = reads.count();
        QTRY_VERIFY_WITH_TIMEOUT(reads.count() > before, 5000);
    }
    // The fourth read still leaves the frame incomplete.
    QTRY_COMPARE_WITH_TIMEOUT(m_errors->size(), 1, 5000);
    const ErrorInfo error = m_errors->first().at(0).value<ErrorInfo>();
    QCOMPARE(error.type, 9);
    QCOMPARE(error.code, 4);
    // The report is only a notice. The bytes read so far are kept, and the rest completes the
    // frame, which is then delivered as usual.
    m_server->sendRaw(bytes.mid(offset));
    QTRY_COMPARE_WITH_TIMEOUT(m_messages->size(), 1, 5000);
    QCOMPARE(m_messages->first().at(0).toULongLong(), 950ull);
    QCOMPARE(m_messages->first().at(2).value<MessageItem>().data, QByteArray(64, 'z'));
}

void TestKCloudNotify::sendWhileAuthenticated_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<QByteArray>("body");
    for (const bool secure : {false, true}) {
        newFormatRow(secure, "body") << QByteArray("hello");
        newFormatRow(secure, "empty body") << QByteArray();
    }
}

void TestKCloudNotify::sendWhileAuthenticated()
{
    QFETCH(QByteArray, body);
    CHECKED(authenticate());
    // Returns true because the channel is authenticated, so the data is sent at once and the
    // choice not to ask for an acknowledgement does not matter.
    QVERIFY(m_channel->sendData(3005, 105, body, false));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->framesOfType(3005).size(), 1, 5000);
    const Message frame = m_server->framesOfType(3005).first();
    QCOMPARE(frame.m_header.m_msgId, quint64(105));
    QCOMPARE(int(frame.m_header.m_bodyLen), frame.m_body.size());
    QCOMPARE(plainBody(frame.m_body), body);
    if (body.isEmpty()) {
        // An empty body goes out as it is, also on an encrypted channel.
        QVERIFY(frame.m_body.isEmpty());
    } else if (encrypted()) {
        // AES in CBC mode works in blocks of 16 bytes, so the five bytes of "hello" are padded to
        // one block. The length in the header must be that of the encrypted body.
        QCOMPARE(frame.m_body.size(), 16);
    } else {
        QCOMPARE(frame.m_body, body);
    }
}

void TestKCloudNotify::needAckCachedAcrossReconnects()
{
    CHECKED(startChannel());
    QVERIFY(!m_channel->sendData(3001, 77, "keep", true));
    QCOMPARE(m_channel->cachedCount(), 1);
    // The connection is lost before the message could go out. It stays in the cache, and nothing
    // of it may have reached the server yet.
    m_server->closeClient();
    QTRY_COMPARE_WITH_TIMEOUT(m_channel->connectionStatus(), StatusNotConnected, 5000);
    QCOMPARE(m_channel->cachedCount(), 1);
    QVERIFY(m_server->framesOfType(3001).isEmpty());

    const int authFrames = m_server->framesOfType(authType()).size();
    QVERIFY(connection());
    // The armed attempt is spent as its firing would.
    QTimer* armed = reconnectTimer();
    QVERIFY(armed->isActive());
    // The timer is stopped before its handler is called, so the attempt happens once and without
    // the back-off.
    armed->stop();
    KConnectionTestAccess::onReconnectTimeout(*connection());
    QTRY_COMPARE_WITH_TIMEOUT(m_server->framesOfType(authType()).size(), authFrames + 1, 10000);
    QCOMPARE(m_server->connectionCount(), 2);
    m_server->sendFrame(7168, authFrame().m_header.m_msgId, authOkBody());
    // The cache is flushed by the authentication on the second connection. Id and body are those
    // of the original call, and the cache is empty afterwards, so the message is not sent again.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->framesOfType(3001).size(), 1, 5000);
    QCOMPARE(m_server->framesOfType(3001).first().m_header.m_msgId, quint64(77));
    QCOMPARE(plainBody(m_server->framesOfType(3001).first().m_body), QByteArray("keep"));
    QCOMPARE(m_channel->cachedCount(), 0);
}

void TestKCloudNotify::cacheKeptOverUninit()
{
    CHECKED(startChannel());
    QVERIFY(!m_channel->sendData(3001, 78, "kept", true));
    // Ends the connection but not the channel object. The cache belongs to the object, so the
    // message is sent after the next init() and its authentication.
    m_channel->uninit();
    QCOMPARE(m_channel->cachedCount(), 1);
    m_channel->init(sampleLogin());
    QTRY_COMPARE_WITH_TIMEOUT(m_server->connectionCount(), 2, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->framesOfType(authType()).size(), 2, 10000);
    m_server->sendFrame(7168, authFrame().m_header.m_msgId, authOkBody());
    QTRY_COMPARE_WITH_TIMEOUT(m_server->framesOfType(3001).size(), 1, 5000);
    QCOMPARE(plainBody(m_server->framesOfType(3001).first().m_body), QByteArray("kept"));
}

void TestKCloudNotify::noNeedAckDropped()
{
    CHECKED(createChannel());
    m_channel->init(sampleLogin());
    // Called right after init(), before the connection can be authenticated. Data that needs no
    // acknowledgement is dropped here and again below while the authentication is under way; it is
    // neither cached nor sent later.
    QVERIFY(!m_channel->sendData(3001, 1, "dropped", false));
    QCOMPARE(m_channel->cachedCount(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!m_server->framesOfType(authType()).isEmpty(), 10000);
    QVERIFY(!m_channel->sendData(3001, 2, "dropped too", false));
    m_server->sendFrame(7168, authFrame().m_header.m_msgId, authOkBody());
    QTRY_COMPARE_WITH_TIMEOUT(m_channel->connectionStatus(), StatusAuthenticated, 5000);
    QVERIFY(m_channel->sendData(3002, 3, "sent", false));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->framesOfType(3002).size(), 1, 5000);
    QVERIFY(m_server->framesOfType(3001).isEmpty());
}

void TestKCloudNotify::serverListParsing_data()
{
    // The list is read the same in both formats: plain rows only.
    using Servers = QList<QPair<QString, quint16>>;
    QTest::addColumn<bool>("secure");
    QTest::addColumn<QString>("setting");
    QTest::addColumn<Servers>("servers");
    // Servers are separated by "|" and the port follows a colon. A server without a port gets 80.
    newFormatRow(false, "default port")
        << QStringLiteral("a:1|b") << Servers{{QStringLiteral("a"), 1}, {QStringLiteral("b"), 80}};
    // A port that is given but unreadable becomes 0, not the default 80, and the server stays in
    // the list.
    newFormatRow(false, "port not a number")
        << QStringLiteral("127.0.0.1:x") << Servers{{QStringLiteral("127.0.0.1"), 0}};
    // 70000 does not fit into 16 bits. It must become 0 like any unreadable port, and not wrap
    // around to 4464.
    newFormatRow(false, "port out of range")
        << QStringLiteral("127.0.0.1:70000") << Servers{{QStringLiteral("127.0.0.1"), 0}};
    // Empty parts are dropped at both levels: between the bars they make no server, and in "b::2"
    // the gap between the colons is skipped, so the port is 2.
    newFormatRow(false, "empty parts dropped")
        << QStringLiteral("|a:1||b::2|")
        << Servers{{QStringLiteral("a"), 1}, {QStringLiteral("b"), 2}};
}

void TestKCloudNotify::serverListParsing()
{
    if (loginServiceOn()) {
        QSKIP("the server list is used without the login service");
    }
    using Servers = QList<QPair<QString, quint16>>;
    QFETCH(QString, setting);
    QFETCH(Servers, servers);
    g_settings.tcpServerList = setting;
    CHECKED(createChannel());
    m_channel->init(sampleLogin());
    // The list is read inside init(), so it can be compared without waiting. No host here has to
    // be reachable; the test does not wait for a connection.
    QCOMPARE(m_channel->serverList(), servers);
    QVERIFY(connection());
    bool known = false;
    for (const auto& server : servers) {
        // The channel may begin with any server of the list, so the test accepts whichever it has
        // picked.
        known = known ||
                (connection()->host() == server.first && connection()->port() == server.second);
    }
    QVERIFY(known);
    QVERIFY(m_errors->isEmpty());
}

void TestKCloudNotify::serverListEmptyUsesDefault()
{
    if (loginServiceOn()) {
        QSKIP("the server list is used without the login service");
    }
    // Holds nothing but empty parts. The list stays empty, and the connection falls back to the
    // default host and port 10001.
    g_settings.tcpServerList = QStringLiteral("|");
    CHECKED(createChannel());
    m_channel->init(sampleLogin());
    QVERIFY(m_channel->serverList().isEmpty());
    QVERIFY(connection());
    QCOMPARE(connection()->host(), cloud_notify::defaultPushHost());
    QCOMPARE(connection()->port(), quint16(10001));
}

void TestKCloudNotify::secondInitOnlyLogs()
{
    if (loginServiceOn()) {
        QSKIP("with the login service every init asks it again");
    }
    LogCapture log;
    CHECKED(startChannel());
    KConnection* first = connection();
    // A second init() on a running channel must leave it alone: the same connection object, one
    // connection at the server and an unchanged status. The log line is its only trace.
    m_channel->init(sampleLogin());
    QVERIFY(log.contains(QStringLiteral("m_initFlag=1")));
    QCOMPARE(connection(), first);
    QTest::qWait(50);
    QCOMPARE(m_server->connectionCount(), 1);
    QCOMPARE(m_channel->connectionStatus(), StatusAuthenticating);
}

void TestKCloudNotify::uninitThenInitReconnects()
{
    CHECKED(authenticate());
    QSignalSpy gone(m_server.get(), &FakePushServer::clientDisconnected);
    // Closes the connection on purpose, so no reconnect is expected from it; the next connection
    // comes from the init() below.
    m_channel->uninit();
    QTRY_VERIFY_WITH_TIMEOUT(!gone.isEmpty(), 5000);
    // The status is left as it was.
    QCOMPARE(m_channel->connectionStatus(), StatusAuthenticated);
    m_channel->init(sampleLogin());
    QTRY_COMPARE_WITH_TIMEOUT(m_server->connectionCount(), 2, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->framesOfType(authType()).size(), 2, 10000);
    m_server->sendFrame(7168, authFrame().m_header.m_msgId, authOkBody());
    QTRY_COMPARE_WITH_TIMEOUT(m_channel->connectionStatus(), StatusAuthenticated, 5000);
    // fromStart() adds the leading status once, for the first init(). The second run begins with
    // connecting in both modes, so a repeated init() does not report the missing connection first.
    QCOMPARE(statusesOf(*m_status),
             fromStart({StatusConnecting, StatusAuthenticating, StatusAuthenticated,
                        StatusConnecting, StatusAuthenticating, StatusAuthenticated}));
}

void TestKCloudNotify::destroyClosesConnection()
{
    EventCapture events;
    CHECKED(authenticate());
    QSignalSpy gone(m_server.get(), &FakePushServer::clientDisconnected);
    // Destroying the object must close the socket and send the exit event once. cleanup() will
    // call this helper again, which is harmless, as it only resets empty pointers by then.
    destroyChannel();
    QTRY_VERIFY_WITH_TIMEOUT(!gone.isEmpty(), 5000);
    QCOMPARE(events.named(QStringLiteral("cloud_push_appexit")).size(), 1);
}

void TestKCloudNotify::connectFailure()
{
    if (loginServiceOn()) {
        QSKIP("uses the server list");
    }
    EventCapture events;
    m_server->close();
    CHECKED(createChannel());
    m_channel->init(sampleLogin());
    QVERIFY(m_connectErrors->wait(5000));
    // The socket's own error code is passed on unchanged, both in the signal and in the event
    // below.
    QCOMPARE(intsOf(*m_connectErrors), (QList<int>{int(QAbstractSocket::ConnectionRefusedError)}));
    QCOMPARE(statusesOf(*m_status), fromStart({StatusConnecting, StatusNotConnected}));
    QVERIFY(reconnectTimer()->isActive());
    const auto failures = events.named(QStringLiteral("cloud_push_connectfail"));
    QCOMPARE(failures.size(), 1);
    QCOMPARE(failures.first().fields.value(QStringLiteral("errortype")), QStringLiteral("1"));
    QCOMPARE(failures.first().fields.value(QStringLiteral("errorcode")),
             QString::number(int(QAbstractSocket::ConnectionRefusedError)));
    if (sampling()) {
        QTRY_COMPARE_WITH_TIMEOUT(recordsWith(m_http, 15, QStringLiteral("connFail")).size(), 1,
                                  5000);
        QCOMPARE(recordsWith(m_http, 15, QStringLiteral("conn")).size(), 1);
    }
}

void TestKCloudNotify::cachedSendThrottlesReconnect()
{
    if (loginServiceOn()) {
        QSKIP("the login service spaces its own requests");
    }
    m_server->close();
    CHECKED(createChannel());
    m_channel->init(sampleLogin());
    QVERIFY(m_connectErrors->wait(5000));
    // Created after the first attempt has failed, so it sees only attempts that the calls below
    // might cause.
    QSignalSpy begin(connection(), &KConnection::sigBeginConnect);
    // Within a minute of the last attempt: cached, no new attempt.
    QVERIFY(!m_channel->sendData(3001, 60, "one", true));
    QVERIFY(!m_channel->sendData(3001, 61, "two", true));
    QCOMPARE(begin.count(), 0);
    QCOMPARE(m_channel->cachedCount(), 2);
}

void TestKCloudNotify::loginRequest()
{
    if (!loginServiceOn()) {
        QSKIP("needs the login service");
    }
    CHECKED(startChannel());
    // One login is enough to get to the authentication; the request examined below is therefore
    // the one that brought the server address.
    QCOMPARE(loginRequests(), 1);
    HttpRequest login;
    for (const HttpRequest& request : m_http.requests()) {
        if (request.path == kLoginPath) {
            login = request;
        }
    }
    const QUrlQuery& query = login.query;
    QCOMPARE(query.queryItemValue(QStringLiteral("protocol")), QStringLiteral("tcp"));
    QCOMPARE(query.queryItemValue(QStringLiteral("usertype")), QStringLiteral("3"));
    // The secure format asks for the cipher parameters.
    QCOMPARE(query.hasQueryItem(QStringLiteral("use_encrypt")), m_secure);
    QCOMPARE(connection()->port(), m_server->port());
}

void TestKCloudNotify::failureBeforeConnecting_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<int>("loginStatus");
    QTest::addColumn<int>("algorithmType");
    QTest::addColumn<int>("errorType");
    QTest::addColumn<int>("errorCode");
    // The login service refuses: no connection is made, the service retries.
    for (const bool secure : {false, true}) {
        // The algorithm type is a valid one here, so the refusal with 401 is the only cause of the
        // error 16, which passes the HTTP status on as its code.
        newFormatRow(secure, "login refused") << 401 << 1 << 16 << 401;
    }
    // The login answer names an unknown cipher: the connection is never
    // started. Only the secure format takes the cipher.
    newFormatRow(true, "cipher initialisation") << 200 << 9 << 17 << 0;
}

void TestKCloudNotify::failureBeforeConnecting()
{
    QFETCH(int, loginStatus);
    QFETCH(int, algorithmType);
    QFETCH(int, errorType);
    QFETCH(int, errorCode);
    // A direct run never asks the login service, so no refusal can occur there. The cipher row
    // needs the login service as well, as only its answer names an algorithm.
    if (errorType == 16 && !loginServiceOn()) {
        QSKIP("needs the login service");
    }
    if (errorType == 17 && !encrypted()) {
        QSKIP("needs the login service");
    }
    m_loginStatus = loginStatus;
    m_algorithmType = algorithmType;
    CHECKED(createChannel());
    m_channel->init(sampleLogin());
    QTRY_COMPARE_WITH_TIMEOUT(m_errors->size(), 1, 10000);
    const ErrorInfo error = m_errors->first().at(0).value<ErrorInfo>();
    QCOMPARE(error.type, errorType);
    QCOMPARE(error.code, errorCode);
    if (errorType == 16) {
        // Checked for the refused login only. When the cipher fails, a connection object may
        // exist, and what counts is that the server never saw a client.
        QVERIFY(!connection());
    }
    QTest::qWait(100);
    QCOMPARE(m_server->connectionCount(), 0);
    QCOMPARE(m_channel->connectionStatus(), StatusNotConnected);
}

void TestKCloudNotify::expiredRecordRenewsLogin_data()
{
    // The renewal does not depend on the format, and each row waits for the
    // expiry: plain rows only.
    QTest::addColumn<bool>("secure");
    QTest::addColumn<bool>("connectionLost");
    newFormatRow(false, "connection lost") << true;
    newFormatRow(false, "connected after expiry") << false;
}

void TestKCloudNotify::expiredRecordRenewsLogin()
{
    if (!loginServiceOn()) {
        QSKIP("needs the login service");
    }
    QFETCH(bool, connectionLost);
    // The answer is valid for three seconds only: it runs out between two and
    // three seconds after it came (whole seconds), so the channel has two to
    // authenticate on it.
    m_loginTimeout = 3;
    CHECKED(authenticate());
    // Taken after the answer came, so three seconds from here are enough for its validity to have
    // run out.
    const qint64 answered = QDateTime::currentSecsSinceEpoch();
    QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentSecsSinceEpoch() >= answered + 3, 5000);
    // The running out alone does not start a new login; it is noticed when the channel is about to
    // connect or authenticate again.
    QCOMPARE(loginRequests(), 1);
    const int authFrames = m_server->framesOfType(authType()).size();
    // Set before the renewal is triggered. Otherwise the second answer would be valid for three
    // seconds too and could run out during the checks.
    m_loginTimeout = 3600;
    if (connectionLost) {
        m_server->closeClient();
    } else {
        // As the connection reports a successful attempt.
        KCloudNotifyTestAccess::onConnectResult(*m_channel, true, 0);
    }
    // No authentication on the expired record: the connection is dropped and
    // the login service asked again, whose answer brings a new connection.
    QTRY_COMPARE_WITH_TIMEOUT(loginRequests(), 2, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->connectionCount(), 2, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->framesOfType(authType()).size(), authFrames + 1, 10000);
    // The connection made under the expired login has been deleted and not merely replaced, so a
    // single one is left below the channel.
    QCOMPARE(m_channel->findChildren<KConnection*>().size(), 1);
}

void TestKCloudNotify::encryptResultsReported()
{
    if (!encrypted()) {
        QSKIP("needs the login service");
    }
    // Every successful cipher result reported.
    g_settings.encryptInfoOkRatio = 1000;
    CHECKED(authenticate());
    m_server->sendFrame(3001, 960, wireBody(FakePushServer::payload({}, "secret")));
    QVERIFY(m_channel->sendData(3002, 961, "upstream", false));
    // The push has to be decrypted and the sent frame encrypted before the reports are complete,
    // so both are awaited before they are collected.
    QTRY_COMPARE_WITH_TIMEOUT(m_messages->size(), 1, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->framesOfType(3002).size(), 1, 5000);
    QList<QMap<QString, QString>> reports;
    for (const QList<QVariant>& args : qAsConst(*m_reports)) {
        // The signal carries other reports too, such as those of the connection, so they are
        // filtered by name.
        if (args.at(0).toString() == QLatin1String("cloud_push_encrypt")) {
            reports.append(args.at(1).value<QMap<QString, QString>>());
        }
    }
    // The cipher initialisation, the decryption and the encryption.
    QCOMPARE(reports.size(), 3);
    // Sorted by message type, since the push and the sent frame may be handled in either order. As
    // text the values are "0", "3001" and "3002", and "0", from the initialisation, belongs to no
    // message.
    std::sort(reports.begin(), reports.end(), [](const auto& a, const auto& b) {
        return a.value(QStringLiteral("msgtype")) < b.value(QStringLiteral("msgtype"));
    });
    const QStringList msgTypes = {QStringLiteral("0"), QStringLiteral("3001"),
                                  QStringLiteral("3002")};
    for (int i = 0; i < reports.size(); ++i) {
        QCOMPARE(reports.at(i).value(QStringLiteral("errortype")), QStringLiteral("0"));
        QCOMPARE(reports.at(i).value(QStringLiteral("errorcode")), QStringLiteral("0"));
        QCOMPARE(reports.at(i).value(QStringLiteral("encrypttype")), QStringLiteral("1"));
        QCOMPARE(reports.at(i).value(QStringLiteral("linktype")), QStringLiteral("tcp"));
        QCOMPARE(reports.at(i).value(QStringLiteral("userid")), QStringLiteral("user-1"));
        QCOMPARE(reports.at(i).value(QStringLiteral("usertype")), QStringLiteral("3"));
        QCOMPARE(reports.at(i).value(QStringLiteral("msgtype")), msgTypes.at(i));
    }
}

void TestKCloudNotify::decryptFailurePolicy()
{
    if (!encrypted()) {
        QSKIP("needs the login service");
    }
    g_settings.encryptInfoOkRatio = 1000;
    // Small limits make the whole course short. The first failure is reported, the second causes a
    // new login that still asks for encryption; after it the third is reported again, and the
    // fourth leads to the login without encryption.
    g_settings.maxReportTimesForEncryptFail = 2;
    g_settings.maxReloginTimesForEncryptFail = 1;
    CHECKED(authenticate());
    // Counts the reports of failed decryption only; the reports of success, which this test has
    // switched on, have another error type.
    const auto failureReports = [this] {
        int count = 0;
        for (const QList<QVariant>& args : qAsConst(*m_reports)) {
            const auto fields = args.at(1).value<QMap<QString, QString>>();
            count += args.at(0).toString() == QLatin1String("cloud_push_encrypt") &&
                             fields.value(QStringLiteral("errortype")) == QLatin1String("3")
                         ? 1
                         : 0;
        }
        return count;
    };
    const auto pushUndecryptable = [this](quint64 msgId) {
        // Three bytes are no whole cipher block.
        m_server->sendFrame(3001, msgId, QByteArray("abc"));
    };

    // The first failure is reported; the frame is acknowledged, not delivered.
    pushUndecryptable(970);
    QTRY_COMPARE_WITH_TIMEOUT(m_errors->size(), 1, 5000);
    QCOMPARE(m_errors->last().at(0).value<ErrorInfo>().type, 19);
    QCOMPARE(failureReports(), 1);
    // The acknowledgement depends on the header, which is readable, so the server does not have to
    // repeat a frame that would fail again.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->framesOfType(7168).size(), 1, 5000);
    QVERIFY(m_messages->isEmpty());

    // The second reaches the limit: not reported, a new login instead. The
    // connection is given up and the status is 1 at once, so business data
    // sent meanwhile waits for the next authentication.
    QSignalSpy gone(m_server.get(), &FakePushServer::clientDisconnected);
    // Remembers where the spy stands, so that the next status can be picked out even if further
    // ones follow while the test waits.
    const int statusesBefore = m_status->size();
    pushUndecryptable(971);
    QTRY_COMPARE_WITH_TIMEOUT(m_errors->size(), 2, 5000);
    QCOMPARE(failureReports(), 1);
    QVERIFY(m_status->size() > statusesBefore);
    QCOMPARE(m_status->at(statusesBefore).at(0).value<ChannelStatus>(), StatusNotConnected);
    // The data goes to the cache because the status has already changed. If it were still
    // authenticated, the message would go to the connection being given up.
    QVERIFY(!m_channel->sendData(3002, 975, "kept", true));
    QCOMPARE(m_channel->cachedCount(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!gone.isEmpty(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(loginRequests(), 2, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->connectionCount(), 2, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->framesOfType(authType()).size(), 2, 10000);
    m_server->sendFrame(7168, authFrame().m_header.m_msgId, authOkBody());
    QTRY_COMPARE_WITH_TIMEOUT(m_channel->connectionStatus(), StatusAuthenticated, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->framesOfType(3002).size(), 1, 5000);
    QCOMPARE(m_server->framesOfType(3002).first().m_header.m_msgId, quint64(975));
    // The new login names the same key, so plainBody() can read the message sent after the second
    // authentication.
    QCOMPARE(plainBody(m_server->framesOfType(3002).first().m_body), QByteArray("kept"));
    QCOMPARE(m_channel->cachedCount(), 0);

    // After the allowed new logins the next one asks for an unencrypted channel.
    pushUndecryptable(972);
    QTRY_COMPARE_WITH_TIMEOUT(m_errors->size(), 3, 5000);
    // The new login has reset the count of failures: 972 is again a first failure and is reported,
    // as 970 was.
    QCOMPARE(failureReports(), 2);
    pushUndecryptable(973);
    // The host is told of the fallback to clear text, besides the failure.
    QTRY_COMPARE_WITH_TIMEOUT(m_errors->size(), 5, 5000);
    // Five errors by now: three from the earlier failures at the positions 0 to 2, then the notice
    // of the fallback, then the failure of 973. The notice comes before the error of the frame
    // that caused it.
    QCOMPARE(m_errors->at(3).at(0).value<ErrorInfo>(),
             ErrorInfo(cloud_notify::protocol::ErrorPlainFallback, 1, QStringLiteral("tcp")));
    QTRY_COMPARE_WITH_TIMEOUT(loginRequests(), 3, 10000);
    HttpRequest last;
    for (const HttpRequest& request : m_http.requests()) {
        if (request.path == kLoginPath) {
            last = request;
        }
    }
    // Leaving out the parameter is how the channel asks for clear text; the handler then sends no
    // cipher, and a login for encryption would have been the second allowed one.
    QVERIFY(!last.query.hasQueryItem(QStringLiteral("use_encrypt")));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->connectionCount(), 3, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->framesOfType(authType()).size(), 3, 10000);
    m_server->sendFrame(7168, authFrame().m_header.m_msgId, authOkBody());
    QTRY_COMPARE_WITH_TIMEOUT(m_channel->connectionStatus(), StatusAuthenticated, 5000);
    // Plain bodies from now on.
    QVERIFY(!m_channel->isEncryptChannel());
    // Sent as plain payload and not through wireBody(), which would still encrypt, because it goes
    // by the row and not by the state of the channel.
    m_server->sendFrame(3001, 974, FakePushServer::payload({}, "plain"));
    QTRY_COMPARE_WITH_TIMEOUT(m_messages->size(), 1, 5000);
    QCOMPARE(m_messages->first().at(2).value<MessageItem>().data, QByteArray("plain"));
}

void TestKCloudNotify::newerLoginAnswerTakenAtNextAuth()
{
    if (!encrypted()) {
        QSKIP("needs the login service");
    }
    // A login answer that comes while the connection exists (as one forced by
    // cached data does, once the login service's spacing allows; here the
    // service is asked directly while the authentication is under way) names
    // another server, token and key. The running session keeps what it
    // authenticated with; the next connection goes to the new server and
    // authenticates with the new token and key.
    FakePushServer second(formatOf(m_secure));
    QVERIFY(second.listen());
    CHECKED(startChannel());
    KLoginService* loginService = KCloudNotifyTestAccess::loginService(*m_channel);
    QVERIFY(loginService);
    QSignalSpy answers(loginService, &KLoginService::finished);
    // These three are read by the HTTP handler when the request below arrives; the login that
    // started the channel has already been answered with the old values.
    m_pushPort = second.port();
    m_token = QStringLiteral("tok-2");
    m_cipherKey = kOtherKey;
    QVERIFY(!m_channel->sendData(3001, 131, "cached", true));
    loginService->request();
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 10000);
    QVERIFY(answers.first().at(0).toBool());
    // The second answer must not disturb the attempt in progress: the connection is still there
    // and can be authenticated.
    QCOMPARE(loginRequests(), 2);
    QVERIFY(connection());

    m_server->sendFrame(7168, authFrame().m_header.m_msgId, authOkBody());
    QTRY_COMPARE_WITH_TIMEOUT(m_channel->connectionStatus(), StatusAuthenticated, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->framesOfType(3001).size(), 1, 5000);
    // Decrypted with the first key, although the newer answer was there before the authentication
    // finished. The key changes with the connection, not in the middle of it, in both directions
    // of traffic.
    QCOMPARE(aes(false, m_server->framesOfType(3001).first().m_body), QByteArray("cached"));
    m_server->sendFrame(3002, 132, aes(true, FakePushServer::payload({}, "old key")));
    QTRY_COMPARE_WITH_TIMEOUT(m_messages->size(), 1, 5000);
    QCOMPARE(m_messages->last().at(2).value<MessageItem>().data, QByteArray("old key"));

    m_server->closeClient();
    QTRY_VERIFY_WITH_TIMEOUT(reconnectTimer() && reconnectTimer()->isActive(), 5000);
    reconnectTimer()->stop();
    KConnectionTestAccess::onReconnectTimeout(*connection());
    QTRY_VERIFY_WITH_TIMEOUT(!second.framesOfType(authType()).isEmpty(), 10000);
    // The old server got no second connection, so the reconnect went to the address of the newer
    // answer.
    QCOMPARE(m_server->connectionCount(), 1);
    cloudnotify::apps::notifyapp::msg::protocol::msgdata::Auth auth;
    QVERIFY(cloud_notify::protocol::deserializeThriftStruct(
        second.framesOfType(authType()).last().m_body, auth));
    QCOMPARE(QByteArray::fromStdString(auth.authToken), QByteArray("tok-2"));
    second.sendFrame(7168, second.framesOfType(authType()).last().m_header.m_msgId, authOkBody());
    QTRY_COMPARE_WITH_TIMEOUT(m_channel->connectionStatus(), StatusAuthenticated, 5000);
    QVERIFY(m_channel->sendData(3001, 133, "new key", false));
    QTRY_COMPARE_WITH_TIMEOUT(second.framesOfType(3001).size(), 1, 5000);
    // Checked with the new key on the sending side, and by the push below on the receiving side.
    QCOMPARE(aes(false, second.framesOfType(3001).first().m_body, kOtherKey),
             QByteArray("new key"));
    second.sendFrame(3002, 134, aes(true, FakePushServer::payload({}, "pushed"), kOtherKey));
    QTRY_COMPARE_WITH_TIMEOUT(m_messages->size(), 2, 5000);
    QCOMPARE(m_messages->last().at(2).value<MessageItem>().data, QByteArray("pushed"));
    for (const QList<QVariant>& args : qAsConst(*m_errors)) {
        // The error type 19 is a failed decryption. None may appear, as every frame was encrypted
        // with the key its connection had taken.
        QVERIFY(args.at(0).value<ErrorInfo>().type != 19);
    }
}

void TestKCloudNotify::encryptionKeptWhileLoginFails()
{
    if (!encrypted()) {
        QSKIP("needs the login service");
    }
    // A new login request while the authentication is under way (as cached
    // data forces one) fails and is retried later: the channel keeps running
    // encrypted with the parameters it took.
    CHECKED(startChannel());
    // Changed after the channel has its cipher, so that only the second login is refused.
    m_loginStatus = 500;
    QVERIFY(!m_channel->sendData(3001, 141, "cached", true));
    KCloudNotifyTestAccess::loginService(*m_channel)->request();
    QTRY_COMPARE_WITH_TIMEOUT(loginRequests(), 2, 10000);
    // The refused login leaves the parameters in place. If it cleared them, the cached message
    // would go out readable after the authentication, which the comparison of the raw bytes below
    // would show.
    QVERIFY(m_channel->isEncryptChannel());

    m_server->sendFrame(7168, authFrame().m_header.m_msgId, authOkBody());
    QTRY_COMPARE_WITH_TIMEOUT(m_channel->connectionStatus(), StatusAuthenticated, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->framesOfType(3001).size(), 1, 5000);
    const QByteArray sent = m_server->framesOfType(3001).first().m_body;
    QVERIFY(sent != QByteArray("cached"));
    QCOMPARE(aes(false, sent), QByteArray("cached"));
    m_server->sendFrame(3002, 142, aes(true, FakePushServer::payload({}, "secret")));
    QTRY_COMPARE_WITH_TIMEOUT(m_messages->size(), 1, 5000);
    QCOMPARE(m_messages->first().at(2).value<MessageItem>().data, QByteArray("secret"));
    QVERIFY(m_channel->isEncryptChannel());
}

// Sets the log level to debug for this process. The tests that use LogCapture look for debug
// lines, which would not be written at a higher threshold.
CLOUDNOTIFY_TEST_MAIN_WITH_SETTINGS(TestKCloudNotify, {debugLogLevel()})
#include "tst_kcloudnotify.moc"
