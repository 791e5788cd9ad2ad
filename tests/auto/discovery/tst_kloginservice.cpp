// SPDX-License-Identifier: Apache-2.0
#include "discovery/kcdnservice.h"
#include "discovery/kloginservice.h"
#include "discovery/kpublickeycontrolobj.h"
#include "discovery/kretrycontroller.h"

#include "fakehttpsserver.h"
#include "kcdnservicetestaccess.h"
#include "kloginservicetestaccess.h"
#include "logcapture.h"
#include "statisticsrequest.h"
#include "testmain.h"
#include "testrsa.h"
#include "testsettings.h"

#include "common/config.h"
#include "common/log.h"
#include "report/infocollector.h"

#include "host/featsw.h"
#include "host/iauthprovider.h"
#include "host/kaccountsdkproxy.h"
#include "host/kcommonsettings.h"
#include "host/kcoreapplication.h"
#include "host/kdomainmgr.h"
#include "host/kfpccomb.h"
#include "host/nvolite.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QUrlQuery>
#include <QtTest>

#include <functional>
#include <limits>
#include <memory>

using cloud_notify::ConnectionHost;
using cloud_notify::InfoCollector;
using cloud_notify::KCdnServiceTestAccess;
using cloud_notify::KLoginService;
using cloud_notify::KLoginServiceTestAccess;
using cloud_notify::KPublicKeyControlObj;
using cloud_notify::KRetryStrategy::KRetryController;
using cloud_notify::refserver::HttpRequest;
using cloud_notify::refserver::HttpResponse;
using cloud_notify::test::debugLogLevel;
using cloud_notify::test::decryptCookieValue;
using cloud_notify::test::FakeHttpServer;
using cloud_notify::test::FakeHttpsServer;
using cloud_notify::test::LogCapture;
using cloud_notify::test::readTestFile;
using cloud_notify::test::statisticsRecords;
using cloud_notify::test::waitUntilQuiet;
using cloud_notify::test::writeSetting;

namespace {

// The channel security switch each service is created with: plain (cookie)
// mode, or secure mode with the account's authorization over HTTPS.
constexpr bool kPlain = false;
constexpr bool kSecure = true;

const char* variantTag(bool secure)
{
    return secure ? "secure" : "plain";
}

// The two variants as rows of a "secure" column, for tests that take nothing
// else from their table.
void addVariantRows()
{
    QTest::addColumn<bool>("secure");
    for (const bool secure : {kPlain, kSecure}) {
        QTest::newRow(variantTag(secure)) << secure;
    }
}

constexpr int kBodyLimit = 65536;

// Read-once values, stored before their first use. The process-wide channel
// security switch stays off: the services are told their variant.
cloud_notify::test::SettingList readOnceSettings()
{
    return {{QStringLiteral("vevavivodova/enableCloudChannelSecurity"), false},
            {QStringLiteral("vevavivodova/maxHttpBodyLength"), kBodyLimit},
            debugLogLevel(),
            {QStringLiteral("usercenter/rpcokrv"), QStringLiteral("1000")},
            {QStringLiteral("usercenter/rpcerrrv"), QStringLiteral("1000")},
            {QStringLiteral("vevavivodova/key_/infoSample"), 1000}};
}

const QString kSid = QStringLiteral("SID-7f3a9c2e-session-one");
const QString kSids = QStringLiteral("SIDS-b81d44f0-session-two");
const QByteArray kBearer = "Bearer acct-secret-7781";

// Values served by the fake login service; none may reach the log.
const QString kToken = QStringLiteral("TOKEN-c0ffee-55aa");
const QString kCipherKey = QStringLiteral("KEY-0123456789abcdef");
const QString kCipherIv = QStringLiteral("IV-fedcba9876543210");

QByteArray answer(const QJsonArray& connectors, const QJsonValue& timeout = 600,
                  bool withSecrets = true, bool withEncryptInfo = true)
{
    QJsonObject object{{QStringLiteral("Connectors"), connectors}};
    if (!timeout.isUndefined()) {
        object.insert(QStringLiteral("Timeout"), timeout);
    }
    if (withSecrets) {
        object.insert(QStringLiteral("Token"), kToken);
        if (withEncryptInfo) {
            object.insert(QStringLiteral("EncryptInfo"),
                          QJsonObject{{QStringLiteral("AlgorithmType"), 1},
                                      {QStringLiteral("Key"), kCipherKey},
                                      {QStringLiteral("Iv"), kCipherIv}});
        }
    }
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QJsonArray oneConnector()
{
    return QJsonArray{QJsonObject{{QStringLiteral("Addr"), QStringLiteral("10.0.0.1:443")},
                                  {QStringLiteral("Weight"), 5},
                                  {QStringLiteral("Protocol"), QStringLiteral("udp")}}};
}

QJsonObject addr(const QString& text)
{
    return QJsonObject{{QStringLiteral("Addr"), text}};
}

QByteArray pemOf(int n)
{
    return readTestFile(QStringLiteral("cookie%1.pub.pem").arg(n));
}

QByteArray keysDocument()
{
    QJsonArray keys;
    for (int i = 0; i < 3; ++i) {
        keys.append(QJsonObject{
            {QStringLiteral("pkey%1").arg(i + 1), QString::fromLatin1(pemOf(i + 1).toBase64())}});
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("keys"), keys}}).toJson();
}

void setLookup(const QString& key, const QString& value)
{
    writeSetting(QStringLiteral("vevavivodova/key_/") + key, value);
}

class TestDomainMgr : public KDomainMgr
{
public:
    bool isIntranet() const override { return intranet; }
    QString getDomainUrl(const QString& key) const override { return urls.value(key); }
    bool intranet = false;
    QHash<QString, QString> urls;
};

class TestAuthProvider : public acctgate::IAuthProvider
{
public:
    bool authorizeRequest(QNetworkRequest& request, const QString& method, const QUrl& url) override
    {
        request.setRawHeader("Authorization", kBearer);
        calls.append(method + QLatin1Char(' ') + url.toString());
        return true;
    }
    QStringList calls;
};

// While it exists, hands every timer event the application delivers to
// `take` before its receiver sees it; an event taken goes no further.
class TimerEventTap : public QObject
{
public:
    explicit TimerEventTap(std::function<bool(QObject*, QTimerEvent*)> take)
        : m_take(std::move(take))
    {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~TimerEventTap() override { QCoreApplication::instance()->removeEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        return event->type() == QEvent::Timer && m_take(watched, static_cast<QTimerEvent*>(event));
    }

private:
    std::function<bool(QObject*, QTimerEvent*)> m_take;
};

// While it exists, calls `made` with every network manager `service` makes,
// before any of its replies can end: the manager is made in the middle of a
// request, so it is taken up on the next turn of the event loop, which comes
// before any of its replies is answered.
class NetworkManagerTap : public QObject
{
public:
    NetworkManagerTap(QObject* service, std::function<void(QNetworkAccessManager*)> made)
        : m_made(std::move(made))
    {
        service->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::ChildAdded) {
            // Still being made while it is added.
            QPointer<QObject> child = static_cast<QChildEvent*>(event)->child();
            QMetaObject::invokeMethod(
                this,
                [this, child] {
                    if (auto* manager = qobject_cast<QNetworkAccessManager*>(child.data())) {
                        m_made(manager);
                    }
                },
                Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void(QNetworkAccessManager*)> m_made;
};

// The variants of the services created since the current test began.
struct CreatedServices
{
    int plain = 0;
    int secure = 0;
};
CreatedServices g_created;

// One login service under test with spies, and what its network manager saw.
struct Service
{
    Service(bool isTcp, bool secure, QObject* owner = nullptr)
        : service(std::make_unique<KLoginService>(owner, isTcp, secure)),
          finished(service.get(), &KLoginService::finished),
          unusable(service.get(), &KLoginService::answerUnusable),
          reports(service.get(), &KLoginService::reportDcData)
    {
        ++(secure ? g_created.secure : g_created.plain);
        service->setSid(kSid);
        service->setSids(kSids);
        service->setUserType(QStringLiteral("3"));
        service->setUserId(QStringLiteral("user-42"));
    }
    // Every login reply as a manager of the service reports it, also an
    // abandoned one.
    void watchManager(QNetworkAccessManager* manager)
    {
        ++managersMade;
        QObject::connect(
            manager, &QNetworkAccessManager::finished, manager, [this](QNetworkReply* reply) {
                if (reply->property("token").toString() != QLatin1String("cdn")) {
                    loginUrls.append(reply->url());
                    loginProperties.append({reply->property("HttpMethod"),
                                            reply->property("RequestKey"), int(reply->error())});
                }
            });
    }
    QNetworkAccessManager* networkManager() const
    {
        return KLoginServiceTestAccess::networkManager(*service);
    }
    QTimer* releaseTimer() const { return KLoginServiceTestAccess::releaseTimer(*service); }
    QTimer* requestTimer() const { return KLoginServiceTestAccess::requestTimer(*service); }
    QTimer* retryTimer() const
    {
        KRetryController* controller = service->retryController();
        return controller ? controller->retryTimer() : nullptr;
    }
    bool retryArmed() const { return retryTimer() && retryTimer()->isActive(); }
    // The wait the controller drew, also while the retry is held.
    int retryWait() const
    {
        const int interval = retryTimer()->interval();
        return interval == kHeldWait ? drawnWait : interval;
    }
    bool settled() const { return finished.count() > 0 || retryArmed(); }
    // An armed retry may be drawn to come due within milliseconds and send a
    // request of its own while the test goes on. Held, it stays armed, but far
    // out, until retryNow() takes it; the service still sees its timer running
    // and may stop or restart it. A retry whose timer fires is held then (see
    // holdDueRetry()); a test may hold one sooner.
    void holdRetry()
    {
        QTimer* timer = retryTimer();
        if (timer && timer->isActive() && timer->interval() != kHeldWait) {
            drawnWait = timer->interval();
            timer->start(kHeldWait);
        }
    }
    // The retry timer firing: held instead of delivered.
    bool holdDueRetry(QObject* watched, QTimerEvent* event)
    {
        QTimer* timer = retryTimer();
        if (!timer || watched != timer || event->timerId() != timer->timerId()) {
            return false;
        }
        holdRetry();
        return true;
    }
    // The armed retry comes due and the CDN check it starts answers: the
    // timer is spent as it would be on firing, then the next request goes.
    bool retryNow()
    {
        if (!retryArmed()) {
            return false;
        }
        retryTimer()->stop();
        KLoginServiceTestAccess::onCdnFinished(*service);
        return true;
    }
    // The 30 s request time-out comes due: its timer is spent as on firing,
    // and the retry it arms is held.
    void timeoutNow()
    {
        requestTimer()->stop();
        KLoginServiceTestAccess::onRequestTimeout(*service);
        holdRetry();
    }

    static constexpr int kHeldWait = 24 * 3600 * 1000;
    int drawnWait = -1;

    std::unique_ptr<KLoginService> service;
    QSignalSpy finished;
    QSignalSpy unusable;
    QSignalSpy reports;
    QList<QUrl> loginUrls;
    QList<QVariantList> loginProperties;
    int managersMade = 0;
    NetworkManagerTap managerTap{service.get(),
                                 [this](QNetworkAccessManager* manager) { watchManager(manager); }};
    // Last, so that it goes first.
    TimerEventTap dueRetries{
        [this](QObject* watched, QTimerEvent* event) { return holdDueRetry(watched, event); }};
};

} // namespace

class tst_KLoginService : public QObject
{
    Q_OBJECT
public:
    // The event fields of the performance records, recorded by QSignalSpy.
    tst_KLoginService() { qRegisterMetaType<QMap<QString, QString>>(); }

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void answerHandling_data();
    void answerHandling();
    void cookieIsTheEncryptedSessionIds();
    void unusableCachedKey();
    void requestItems_data();
    void requestItems();
    void endpointChoice_data();
    void endpointChoice();
    void untrustedCertificate();
    void secureModeNeedsHttps_data();
    void secureModeNeedsHttps();
    void signedRequest_data();
    void signedRequest();
    void retryThroughCdnCheck_data() { addVariantRows(); }
    void retryThroughCdnCheck();
    void requestAfterFailureBacksOff_data() { addVariantRows(); }
    void requestAfterFailureBacksOff();
    void requestRightNowSpacing_data() { addVariantRows(); }
    void requestRightNowSpacing();
    void breakerStretchesWaits_data() { addVariantRows(); }
    void breakerStretchesWaits();
    void breakerWaitsStayInRange_data();
    void breakerWaitsStayInRange();
    void silentServerDoesNotBlockLaterRequests_data() { addVariantRows(); }
    void silentServerDoesNotBlockLaterRequests();
    void withoutDomainManager_data() { addVariantRows(); }
    void withoutDomainManager();
    void destroyedWhileWaiting_data() { addVariantRows(); }
    void destroyedWhileWaiting();
    void cdnRepliesGoBeforeTheirManager_data() { addVariantRows(); }
    void cdnRepliesGoBeforeTheirManager();
    void networkManagerOnlyWhileNeeded_data();
    void networkManagerOnlyWhileNeeded();
    void cdnRequestsAfterRelease_data();
    void cdnRequestsAfterRelease();

private:
    HttpResponse loginAnswer(const HttpRequest& request, bool tls);
    QList<QStringList> records() const;
    QStringList lastRecord() const;
    QList<HttpRequest> plainLoginRequests() const;

    FakeHttpServer m_login;
    FakeHttpsServer m_tls;
    FakeHttpsServer m_untrusted;
    FakeHttpServer m_cdn;
    FakeHttpServer m_stats;
    std::unique_ptr<LogCapture> m_log;
    std::unique_ptr<TestDomainMgr> m_domainMgr;
    QSharedPointer<TestAuthProvider> m_auth;

    // Behaviour of the fake login service for the current test.
    int m_status = 200;
    QByteArray m_body;
    bool m_silent = false;
    QStringList m_acceptedKeys;
    int m_keysStatus = 200;
    QByteArray m_loginParams;
    bool m_cdnSilent = false;
    QStringList m_cookieValues;   // every encrypted value seen, for the log check
    int m_cookieValuesBefore = 0; // those seen before the current test
};

// The fake login service. Plain requests must carry a cookie that the private
// key named by "auth-key" decrypts to both session ids; TLS requests the
// account's authorization.
HttpResponse tst_KLoginService::loginAnswer(const HttpRequest& request, bool tls)
{
    if (m_silent) {
        return HttpResponse::held();
    }
    if (request.headers.contains("authorization")) {
        // Secure mode: the account's authorization.
        if (request.header("authorization") != kBearer) {
            return HttpResponse::json("{}", 401);
        }
    } else if (tls) {
        return HttpResponse::json("{}", 401);
    } else {
        const QString keyName = QString::fromUtf8(request.header("auth-key"));
        const QString cookie = QString::fromUtf8(request.header("cookie"));
        const QString sidPart = QStringLiteral("lum_sid_auth=");
        const QString sidsPart = QStringLiteral(";lum_sids_auth=");
        const int middle = cookie.indexOf(sidsPart);
        if (!m_acceptedKeys.contains(keyName) || !cookie.startsWith(sidPart) || middle < 0) {
            return HttpResponse::json("{}", 403);
        }
        const QString x = cookie.mid(sidPart.size(), middle - sidPart.size());
        const QString y = cookie.mid(middle + sidsPart.size());
        m_cookieValues << x << y;
        const QByteArray privateKey =
            readTestFile(QStringLiteral("cookie%1.key").arg(keyName.mid(4)));
        if (decryptCookieValue(privateKey, x) != kSid ||
            decryptCookieValue(privateKey, y) != kSids) {
            return HttpResponse::json("{}", 403);
        }
    }
    HttpResponse response = HttpResponse::json(m_body, m_status);
    if (m_status / 100 == 3) {
        // Where a client that follows redirects would ask next (the same
        // answer again).
        response.headers.append(qMakePair(QByteArray("Location"), QByteArray("/moved")));
    }
    return response;
}

void tst_KLoginService::initTestCase()
{
    m_log = std::make_unique<LogCapture>();
    QVERIFY(cloud_notify::logEnabled(cloud_notify::LogDebug));
    QVERIFY(!cloud_notify::channelSecurityEnabled());
    cloud_notify::test::trustTestCa();

    QVERIFY(m_login.listen());
    QVERIFY(m_cdn.listen());
    QVERIFY(m_stats.listen());
    QVERIFY(m_tls.listenTls(QStringLiteral(CLOUDNOTIFY_TEST_DATA_DIR "/server.pem"),
                            QStringLiteral(CLOUDNOTIFY_TEST_DATA_DIR "/server.key")));
    QVERIFY(m_untrusted.listenTls(QStringLiteral(CLOUDNOTIFY_TEST_DATA_DIR "/untrusted.pem"),
                                  QStringLiteral(CLOUDNOTIFY_TEST_DATA_DIR "/untrusted.key")));
    m_login.setHandler([this](const HttpRequest& r) { return loginAnswer(r, false); });
    m_tls.setHandler([this](const HttpRequest& r) { return loginAnswer(r, true); });
    m_untrusted.setHandler([this](const HttpRequest& r) { return loginAnswer(r, true); });
    m_cdn.setHandler([this](const HttpRequest& request) {
        if (m_cdnSilent) {
            return HttpResponse::held();
        }
        if (request.path == QLatin1String("/params/public_keys.json")) {
            return HttpResponse::json(keysDocument(), m_keysStatus);
        }
        return HttpResponse::json(m_loginParams);
    });

    setLookup(QStringLiteral("cdnServiceUrl"),
              m_cdn.baseUrl().toString() + QStringLiteral("/params/login_params_udp.json"));
    setLookup(QStringLiteral("authPubKeyUrl"),
              m_cdn.baseUrl().toString() + QStringLiteral("/params/public_keys.json"));
    setLookup(QStringLiteral("reportHost"),
              QStringLiteral("127.0.0.1:%1/lumv6internet/v2").arg(m_stats.port()));
    QCOMPARE(InfoCollector::instance()->sampleRate(), 1000);

    m_domainMgr = std::make_unique<TestDomainMgr>();
    KCoreApplication::current()->setDomainMgr(m_domainMgr.get());
    m_auth = QSharedPointer<TestAuthProvider>::create();
    KCoreApplication::current()->getAccountSDK()->setAuthProvider(m_auth);
}

void tst_KLoginService::init()
{
    g_created = CreatedServices();
    m_cookieValuesBefore = m_cookieValues.size();
    m_status = 200;
    m_body = answer(oneConnector());
    m_silent = false;
    m_acceptedKeys = QStringList{QStringLiteral("pkey1")};
    m_keysStatus = 200;
    m_loginParams = "{}";
    m_cdnSilent = false;
    m_login.clearRequests();
    m_tls.clearRequests();
    m_cdn.clearRequests();
    m_stats.clearRequests();
    m_auth->calls.clear();
    m_domainMgr->intranet = false;
    m_domainMgr->urls.clear();
    m_domainMgr->urls.insert(QStringLiteral("nvopush-login"), m_login.baseUrl().toString());
    m_domainMgr->urls.insert(QStringLiteral("nvopush-login-tcp"), m_login.baseUrl().toString());
    for (const char* key : {"login-psvr", "logintcp", "logintcpnv"}) {
        m_domainMgr->urls.insert(QLatin1String(key), m_tls.baseUrl().toString());
    }
    setLookup(QStringLiteral("loginServiceUrlHttps"), QString());
    // The key that worked last time is pkey1, unless a test says otherwise.
    QFile::remove(KPublicKeyControlObj::cacheFilePath());
    KPublicKeyControlObj().saveKey(QStringLiteral("pkey1"), QString::fromLatin1(pemOf(1)));
}

void tst_KLoginService::cleanup()
{
    // Requests still on their way from this test (statistics go out
    // asynchronously, an aborted request may already have been sent) must not
    // count for the next one: wait until every server has been quiet a while.
    waitUntilQuiet({&m_login, &m_tls, &m_untrusted, &m_cdn, &m_stats});
    KCoreApplication::current()->setDomainMgr(m_domainMgr.get());
    // Remote items a test set: the merge flag and the breaker's numbers.
    KFpccomb::getInstance()->removeData(60, 64708);
    KFpccomb::getInstance()->removeData(60, 65915);
    featsw::setResolver(nullptr);
    nvolite::setSigner(nullptr);
    nvolite::setDecryptor(nullptr);
    KCoreApplication::current()->getAccountSDK()->setEnabled(QStringLiteral("UnreadMsgNotify"),
                                                             false);
    // Secure mode never sends a cookie: a test of secure services only has
    // let none through. Checked last, so that a failure leaves nothing behind.
    if (g_created.plain == 0) {
        QCOMPARE(m_cookieValues.size(), m_cookieValuesBefore);
    }
}

void tst_KLoginService::cleanupTestCase()
{
    QFile::remove(KPublicKeyControlObj::cacheFilePath());
    KCoreApplication::current()->restoreDefaultServices();
    const QList<LogCapture::Line> lines = m_log->lines();
    QVERIFY(lines.size() > 50);
    QVERIFY(m_log->contains(QStringLiteral("start query udp host")));
    QStringList secrets{kToken,
                        kCipherKey,
                        kCipherIv,
                        kSid,
                        kSids,
                        QString::fromLatin1(kBearer),
                        QStringLiteral("lum_sid_auth"),
                        QStringLiteral("signature-SECRET")};
    // Plain mode sent cookies; their encrypted values are secrets as well.
    QVERIFY(!m_cookieValues.isEmpty());
    for (const QString& value : qAsConst(m_cookieValues)) {
        secrets << value.left(48);
    }
    for (const LogCapture::Line& line : lines) {
        for (const QString& secret : qAsConst(secrets)) {
            QVERIFY2(!line.message.contains(secret), qPrintable(line.message));
        }
    }
    m_log.reset();
}

QList<QStringList> tst_KLoginService::records() const
{
    QList<QStringList> result;
    const QList<QStringList> records = statisticsRecords(m_stats);
    for (const QStringList& fields : records) {
        // The common fields, the user id and the user type come first.
        if (fields.value(7) != QLatin1String("loginService") ||
            fields.value(8) != QLatin1String("udp")) {
            continue;
        }
        if (fields.value(5) != QLatin1String("user-42") || fields.value(6) != QLatin1String("3")) {
            result.append(QStringList{QStringLiteral("wrong user")});
            continue;
        }
        result.append(fields.mid(9));
    }
    return result;
}

QStringList tst_KLoginService::lastRecord() const
{
    const QList<QStringList> all = records();
    return all.isEmpty() ? QStringList() : all.last();
}

QList<HttpRequest> tst_KLoginService::plainLoginRequests() const
{
    return m_login.requests();
}

void tst_KLoginService::answerHandling_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("silent");
    QTest::addColumn<bool>("seedCache");
    QTest::addColumn<QStringList>("acceptedKeys");
    QTest::addColumn<int>("keysStatus");
    // Expected: 0 a retry is armed, 1 finished(true, 0), 2 finished(false, code).
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("connectors");
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("encryptInfoValid");
    QTest::addColumn<QStringList>("outcomeRecord"); // empty: none after "send"
    QTest::addColumn<QStringList>("plainKeys");     // auth-key of each plain request
    QTest::addColumn<int>("tlsRequests");

    const QStringList pkey1{QStringLiteral("pkey1")};
    const QStringList none;
    const QStringList recvOk{QStringLiteral("recvOk")};

    for (const bool secure : {false, true}) {
        const char* const variant = variantTag(secure);
        const QString token = secure ? kToken : QString();
        // Plain requests use the cached key; secure ones go over TLS.
        const QStringList onePlain = secure ? none : pkey1;
        const int oneTls = secure ? 1 : 0;

        QTest::addRow("%s: connector filtering", variant)
            << secure << 200
            << answer(QJsonArray{
                   QJsonObject{{QStringLiteral("Addr"), QStringLiteral("10.0.0.1:443")},
                               {QStringLiteral("Weight"), 5},
                               {QStringLiteral("Protocol"), QStringLiteral("udp")}},
                   addr(QStringLiteral("10.0.0.2")), addr(QStringLiteral("h:0")),
                   addr(QStringLiteral("fe80::1:443")), addr(QStringLiteral("[::1]:443")),
                   addr(QStringLiteral("10.0.0.3:70000")), addr(QStringLiteral("10.0.0.4:44a")),
                   addr(QStringLiteral("10.0.0.5:+44")), addr(QStringLiteral("10.0.0.6:")),
                   QJsonObject(), QStringLiteral("10.0.0.7:80")})
            << false << true << pkey1 << 200 << 1 << 0
            << QStringList{QStringLiteral("10.0.0.1:443")} << token << secure << recvOk << onePlain
            << oneTls;
        QTest::addRow("%s: several connectors in order", variant)
            << secure << 200
            << answer(QJsonArray{addr(QStringLiteral("b.example:1")),
                                 addr(QStringLiteral("a.example:65535")),
                                 addr(QStringLiteral("10.0.0.9:0443"))})
            << false << true << pkey1 << 200 << 1 << 0
            << QStringList{QStringLiteral("b.example:1"), QStringLiteral("a.example:65535"),
                           QStringLiteral("10.0.0.9:443")}
            << token << secure << recvOk << onePlain << oneTls;
        QTest::addRow("%s: Timeout 0", variant)
            << secure << 200 << answer(oneConnector(), 0) << false << true << pkey1 << 200 << 0 << 0
            << QStringList() << QString() << false
            << QStringList{QStringLiteral("recvErr"), QStringLiteral("0"), QStringLiteral("200"),
                           QStringLiteral("timeoutErr")}
            << onePlain << oneTls;
        QTest::addRow("%s: Timeout missing", variant)
            << secure << 200 << answer(oneConnector(), QJsonValue::Undefined) << false << true
            << pkey1 << 200 << 0 << 0 << QStringList() << QString() << false
            << QStringList{QStringLiteral("recvErr"), QStringLiteral("0"), QStringLiteral("200"),
                           QStringLiteral("timeoutErr")}
            << onePlain << oneTls;
        QTest::addRow("%s: no usable connector", variant)
            << secure << 200 << answer(QJsonArray{addr(QStringLiteral("10.0.0.2"))}) << false
            << true << pkey1 << 200 << 0 << 0 << QStringList() << QString() << false
            << QStringList{QStringLiteral("recvErr"), QStringLiteral("0"), QStringLiteral("200"),
                           QStringLiteral("addrEmpty")}
            << onePlain << oneTls;
        if (secure) {
            QTest::addRow("%s: missing EncryptInfo", variant)
                << secure << 200 << answer(oneConnector(), 600, true, false) << false << true
                << pkey1 << 200 << 1 << 0 << QStringList{QStringLiteral("10.0.0.1:443")} << kToken
                << false << recvOk << none << 1;
            QTest::addRow("%s: 403", variant)
                << secure << 403 << QByteArray("{}") << false << true << pkey1 << 200 << 0 << 0
                << QStringList() << QString() << false << QStringList() << none << 1;
        } else {
            QTest::addRow("%s: Token ignored", variant)
                << secure << 200 << answer(oneConnector()) << false << true << pkey1 << 200 << 1
                << 0 << QStringList{QStringLiteral("10.0.0.1:443")} << QString() << false << recvOk
                << pkey1 << 0;
            // The built-in key is refused; the downloaded pkey1 too; pkey2 works.
            QTest::addRow("%s: 403, key download, next key", variant)
                << secure << 200 << answer(oneConnector()) << false << false
                << QStringList{QStringLiteral("pkey2")} << 200 << 1 << 0
                << QStringList{QStringLiteral("10.0.0.1:443")} << QString() << false << recvOk
                << QStringList{QStringLiteral("buildin"), QStringLiteral("pkey1"),
                               QStringLiteral("pkey2")}
                << 0;
            QTest::addRow("%s: three failed downloads, demotion, HTTPS", variant)
                << secure << 200 << answer(oneConnector()) << false << false << none << 500 << 1
                << 0 << QStringList{QStringLiteral("10.0.0.1:443")} << QString() << false << recvOk
                << QStringList{QStringLiteral("buildin")} << 1;
        }
        QTest::addRow("%s: not JSON", variant)
            << secure << 200 << QByteArray("<html>") << false << true << pkey1 << 200 << 0 << 0
            << QStringList() << QString() << false << QStringList() << onePlain << oneTls;
        QTest::addRow("%s: empty answer", variant)
            << secure << 200 << QByteArray() << false << true << pkey1 << 200 << 0 << 0
            << QStringList() << QString() << false << QStringList() << onePlain << oneTls;
        QTest::addRow("%s: JSON array", variant)
            << secure << 200 << QByteArray("[{}]") << false << true << pkey1 << 200 << 0 << 0
            << QStringList() << QString() << false << QStringList() << onePlain << oneTls;
        QTest::addRow("%s: too long", variant)
            << secure << 200 << answer(oneConnector()) + QByteArray(2 * kBodyLimit, ' ') << false
            << true << pkey1 << 200 << 0 << 0 << QStringList() << QString() << false
            << QStringList{QStringLiteral("recvErr"), QStringLiteral("5"), QStringLiteral("0")}
            << onePlain << oneTls;
        QTest::addRow("%s: 400", variant)
            << secure << 400 << QByteArray("{}") << false << true << pkey1 << 200 << 2 << 400
            << QStringList() << QString() << false
            << QStringList{QStringLiteral("recvErr"), QStringLiteral("302"), QStringLiteral("400")}
            << onePlain << oneTls;
        QTest::addRow("%s: 401", variant)
            << secure << 401 << answer(oneConnector()) << false << true << pkey1 << 200 << 2 << 401
            << QStringList() << QString() << false
            << QStringList{QStringLiteral("recvErr"), QStringLiteral("204"), QStringLiteral("401")}
            << onePlain << oneTls;
        // A redirect is an answer like any other failed status, never followed.
        QTest::addRow("%s: 302", variant)
            << secure << 302 << answer(oneConnector()) << false << true << pkey1 << 200 << 0 << 0
            << QStringList() << QString() << false
            << QStringList{QStringLiteral("recvErr"), QStringLiteral("0"), QStringLiteral("302")}
            << onePlain << oneTls;
        QTest::addRow("%s: 500", variant)
            << secure << 500 << answer(oneConnector()) << false << true << pkey1 << 200 << 0 << 0
            << QStringList() << QString() << false
            << QStringList{QStringLiteral("recvErr"), QStringLiteral("401"), QStringLiteral("500")}
            << onePlain << oneTls;
        QTest::addRow("%s: time-out", variant)
            << secure << 200 << QByteArray() << true << true << pkey1 << 200 << 0 << 0
            << QStringList() << QString() << false
            << QStringList{QStringLiteral("timeout"), QStringLiteral("0"), QStringLiteral("0")}
            << onePlain << oneTls;
    }
}

void tst_KLoginService::answerHandling()
{
    QFETCH(bool, secure);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, silent);
    QFETCH(bool, seedCache);
    QFETCH(QStringList, acceptedKeys);
    QFETCH(int, keysStatus);
    QFETCH(int, outcome);
    QFETCH(int, code);
    QFETCH(QStringList, connectors);
    QFETCH(QString, token);
    QFETCH(bool, encryptInfoValid);
    QFETCH(QStringList, outcomeRecord);
    QFETCH(QStringList, plainKeys);
    QFETCH(int, tlsRequests);

    m_status = status;
    m_body = body;
    m_silent = silent;
    m_acceptedKeys = acceptedKeys;
    m_keysStatus = keysStatus;
    if (!seedCache) {
        QFile::remove(KPublicKeyControlObj::cacheFilePath());
    }

    QObject owner;
    Service s(false, secure, &owner);
    const qint64 sent = QDateTime::currentSecsSinceEpoch();
    s.service->request();
    QCOMPARE(s.requestTimer()->interval(), 30000);
    QVERIFY(s.requestTimer()->isSingleShot());
    if (silent) {
        QTRY_COMPARE_WITH_TIMEOUT(m_login.requests().size() + m_tls.requests().size(), 1, 5000);
        QVERIFY(s.requestTimer()->isActive());
        QVERIFY(!s.retryArmed());
        // The 30 s time-out, taken at once.
        s.timeoutNow();
    }
    QTRY_VERIFY_WITH_TIMEOUT(s.settled(), 10000);

    if (outcome == 1) {
        QCOMPARE(s.finished.count(), 1);
        QCOMPARE(s.finished.at(0).at(0).toBool(), true);
        QCOMPARE(s.finished.at(0).at(1).toInt(), 0);
        QVERIFY(!s.retryArmed());
        QVERIFY(s.service->isValid());
        QCOMPARE(s.service->failTimes(), 0);
        ConnectionHost host;
        QVERIFY(s.service->getHost(host));
        QStringList got;
        for (const auto& item : qAsConst(host.connectors)) {
            got << item.ip + QLatin1Char(':') + QString::number(item.port);
        }
        QCOMPARE(got, connectors);
        if (connectors.size() == 1 && connectors.first() == QLatin1String("10.0.0.1:443") &&
            body.contains("\"Weight\"")) {
            QCOMPARE(host.connectors.first().weight, 5);
            QCOMPARE(host.connectors.first().protocol, QStringLiteral("udp"));
        }
        // 600 s after the answer, which came between the request and now.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QVERIFY(qint64(host.expireTime) >= sent + 600 && qint64(host.expireTime) <= now + 600);
        QCOMPARE(host.token, token);
        QCOMPARE(s.service->token(), token);
        QCOMPARE(s.service->isEncryptInfoValid(), encryptInfoValid);
        int algorithm = -1;
        QString key;
        QString iv;
        QVERIFY(s.service->getEncryptInfo(algorithm, key, iv));
        QCOMPARE(key, encryptInfoValid ? kCipherKey : QString());
        QCOMPARE(iv, encryptInfoValid ? kCipherIv : QString());
        QCOMPARE(algorithm, encryptInfoValid ? 1 : 0);
    } else if (outcome == 2) {
        QCOMPARE(s.finished.count(), 1);
        QCOMPARE(s.finished.at(0).at(0).toBool(), false);
        QCOMPARE(s.finished.at(0).at(1).toInt(), code);
        QVERIFY(!s.retryArmed());
        QVERIFY(!s.service->isValid());
    } else {
        QCOMPARE(s.finished.count(), 0);
        QVERIFY(s.retryArmed());
        QVERIFY(!s.service->isValid());
        ConnectionHost untouched;
        untouched.token = QStringLiteral("kept");
        QVERIFY(!s.service->getHost(untouched));
        QCOMPARE(untouched.token, QStringLiteral("kept"));
        QCOMPARE(s.service->failTimes(), 1);
        // The first retry waits inside the first Fibonacci step.
        QVERIFY(s.retryWait() >= 0 && s.retryWait() <= 60000);
    }
    // A 200 answer that cannot be used is told as such (and retried); a
    // failed exchange or a refusal is not.
    int fault = 0;
    if (outcome == 0 && status == 200 && !silent) {
        if (outcomeRecord.isEmpty()) {
            fault = KLoginService::AnswerNotJson;
        } else if (outcomeRecord.last() == QLatin1String("addrEmpty")) {
            fault = KLoginService::AnswerNoConnector;
        } else if (outcomeRecord.last() == QLatin1String("timeoutErr")) {
            fault = KLoginService::AnswerNoTimeout;
        }
    }
    QCOMPARE(s.unusable.count(), fault ? 1 : 0);
    if (fault) {
        QCOMPARE(s.unusable.first().at(0).toInt(), fault);
    }
    if (!silent) {
        QVERIFY(!s.requestTimer()->isActive());
    }

    // Statistics: "send" for each request, then the outcome's record.
    // The servers may still be reading a request the client has already
    // counted, so the expected number is taken afresh on every look.
    const auto expectedRecords = [this, &outcomeRecord] {
        return m_login.requests().size() + m_tls.requests().size() +
               (outcomeRecord.isEmpty() ? 0 : 1);
    };
    QTRY_COMPARE_WITH_TIMEOUT(records().size(), expectedRecords(), 5000);
    QTest::qWait(50);
    const QList<QStringList> all = records();
    QCOMPARE(all.size(), expectedRecords());
    QCOMPARE(all.first(),
             (QStringList{QStringLiteral("send"), QStringLiteral("0"), QStringLiteral("0")}));
    if (!outcomeRecord.isEmpty()) {
        QCOMPARE(all.last(), outcomeRecord);
    }

    QStringList keys;
    for (const HttpRequest& request : m_login.requests()) {
        keys << QString::fromUtf8(request.header("auth-key"));
    }
    QCOMPARE(keys, plainKeys);
    QCOMPARE(m_tls.requests().size(), tlsRequests);
    for (const HttpRequest& request : m_tls.requests()) {
        // Secure mode carries the account's authorization and no cookie.
        QCOMPARE(request.header("authorization"), kBearer);
        QVERIFY(!request.headers.contains("cookie"));
        QVERIFY(!request.headers.contains("auth-key"));
    }
    if (tlsRequests > 0 && !secure) {
        QVERIFY(s.service->isDemoted());
        QCOMPARE(s.service->cdnService()->pubKeyAttempts(), 3);
    }
    if (qstrcmp(QTest::currentDataTag(), "plain: 403, key download, next key") == 0) {
        // Two refusals, no record for either; the working key is cached.
        QCOMPARE(s.service->cdnService()->pubKeyAttempts(), 1);
        QCOMPARE(KPublicKeyControlObj().currentKey().first, QStringLiteral("pkey2"));
    }
}

void tst_KLoginService::cookieIsTheEncryptedSessionIds()
{
    // Cookies are sent in plain mode only.
    Service s(true, kPlain);
    s.service->request();
    QTRY_COMPARE_WITH_TIMEOUT(s.finished.count(), 1, 5000);
    QCOMPARE(m_login.requests().size(), 1);
    const HttpRequest request = m_login.requests().first();
    QCOMPARE(request.header("auth-key"), QByteArray("pkey1"));
    const QString cookie = QString::fromUtf8(request.header("cookie"));
    const QRegularExpression form(
        QStringLiteral("^lum_sid_auth=([A-Za-z0-9/=%]+);lum_sids_auth=([A-Za-z0-9/=%]+)$"));
    const QRegularExpressionMatch match = form.match(cookie);
    QVERIFY2(match.hasMatch(), qPrintable(cookie));
    for (int part = 1; part <= 2; ++part) {
        QString base64 = match.captured(part);
        base64.replace(QStringLiteral("%2B"), QStringLiteral("+"));
        QCOMPARE(base64.size(), 344);
    }
    const QByteArray key = readTestFile(QStringLiteral("cookie1.key"));
    QCOMPARE(decryptCookieValue(key, match.captured(1)), kSid);
    QCOMPARE(decryptCookieValue(key, match.captured(2)), kSids);

    // The cookie is kept: a later request sends the same text.
    s.service->requestRightNow(); // within the spacing: nothing
    KLoginServiceTestAccess::onCdnFinished(*s.service);
    QTRY_COMPARE_WITH_TIMEOUT(s.finished.count(), 2, 5000);
    QCOMPARE(m_login.requests().size(), 2);
    QCOMPARE(QString::fromUtf8(m_login.requests().at(1).header("cookie")), cookie);

    // Changing the session ids does not clear the kept cookie.
    s.service->setSid(QStringLiteral("SID-other"));
    KLoginServiceTestAccess::onCdnFinished(*s.service);
    QTRY_COMPARE_WITH_TIMEOUT(s.finished.count(), 3, 5000);
    QCOMPARE(QString::fromUtf8(m_login.requests().at(2).header("cookie")), cookie);

    // Without a session id there is no cookie; both headers are still sent.
    for (int empty = 0; empty < 2; ++empty) {
        Service fresh(true, kPlain);
        if (empty == 0) {
            fresh.service->setSid(QString());
        } else {
            fresh.service->setSids(QString());
        }
        m_login.clearRequests();
        fresh.service->request();
        QTRY_VERIFY_WITH_TIMEOUT(!m_login.requests().isEmpty(), 5000);
        const HttpRequest bare = m_login.requests().first();
        QVERIFY(bare.headers.contains("cookie"));
        QVERIFY(bare.header("cookie").isEmpty());
        QVERIFY(bare.headers.contains("auth-key"));
        QVERIFY(bare.header("auth-key").isEmpty());
        // Refused: through every key to secure mode, which the account's
        // authorization passes. Nothing is left in flight for the next test.
        QTRY_COMPARE_WITH_TIMEOUT(fresh.finished.count(), 1, 10000);
        QVERIFY(fresh.service->isDemoted());
    }
}

void tst_KLoginService::unusableCachedKey()
{
    // Cookies are sent in plain mode only.
    // A cached key that cannot encrypt: "authError" goes out, the refusal
    // leads to a download, and pkey1 then works.
    QFile::remove(KPublicKeyControlObj::cacheFilePath());
    KPublicKeyControlObj().saveKey(QStringLiteral("pkey9"), QStringLiteral("not a key"));
    Service s(true, kPlain);
    s.service->request();
    QTRY_COMPARE_WITH_TIMEOUT(s.finished.count(), 1, 10000);
    const QList<HttpRequest> requests = m_login.requests();
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests.at(0).header("auth-key"), QByteArray("pkey9"));
    QCOMPARE(requests.at(0).header("cookie"), QByteArray("authError"));
    QCOMPARE(requests.at(1).header("auth-key"), QByteArray("pkey1"));
    QCOMPARE(KPublicKeyControlObj().currentKey().first, QStringLiteral("pkey1"));
}

void tst_KLoginService::requestItems_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<bool>("isTcp");
    QTest::addColumn<bool>("unreadMsgNotify");
    QTest::addColumn<bool>("noEncrypt");
    QTest::addColumn<QString>("distSrc");

    for (const bool secure : {kPlain, kSecure}) {
        const char* const variant = variantTag(secure);
        QTest::addRow("%s: tcp", variant) << secure << true << false << false << QString();
        QTest::addRow("%s: tcp, company flag", variant)
            << secure << true << true << false << QStringLiteral("chan-9");
        QTest::addRow("%s: udp", variant)
            << secure << false << false << false << QStringLiteral("chan-9");
        QTest::addRow("%s: udp, company flag, no encryption", variant)
            << secure << false << true << true << QString();
    }
}

void tst_KLoginService::requestItems()
{
    QFETCH(bool, secure);
    QFETCH(bool, isTcp);
    QFETCH(bool, unreadMsgNotify);
    QFETCH(bool, noEncrypt);
    QFETCH(QString, distSrc);

    KCoreApplication::current()->getAccountSDK()->setEnabled(QStringLiteral("UnreadMsgNotify"),
                                                             unreadMsgNotify);
    {
        KCommonSettings common;
        common.setValue(QStringLiteral("Version"), QString::fromUtf8("9.2.0.\xe4\xb8\x80"));
        if (distSrc.isEmpty()) {
            common.remove(QStringLiteral("DistSrc"));
        } else {
            common.setValue(QStringLiteral("DistSrc"), distSrc);
        }
    }
    QObject owner;
    Service s(isTcp, secure, isTcp ? nullptr : &owner);
    s.service->setUserType(QStringLiteral("a b"));
    s.service->setRelateOtherCompany(true);
    s.service->setNoEncrypt(noEncrypt);
    m_log->clear();
    s.service->request();
    QTRY_COMPARE_WITH_TIMEOUT(s.finished.count(), 1, 5000);

    const QList<HttpRequest> requests = secure ? m_tls.requests() : m_login.requests();
    QCOMPARE(requests.size(), 1);
    const HttpRequest request = requests.first();
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.path, QStringLiteral("/api/v1/connectors"));
    QList<QPair<QString, QString>> expected{
        {QStringLiteral("protocol"), isTcp ? QStringLiteral("tcp") : QStringLiteral("udp")},
        {QStringLiteral("usertype"), QStringLiteral("a b")}};
    if (unreadMsgNotify) {
        expected.append({QStringLiteral("relate_other_company"), QStringLiteral("1")});
    }
    if (secure && !noEncrypt) {
        expected.append({QStringLiteral("use_encrypt"), QStringLiteral("1")});
    }
    QCOMPARE(request.query.queryItems(QUrl::FullyDecoded), expected);
    QCOMPARE(m_log->contains(QStringLiteral("swtich to noencrypt.")), secure && noEncrypt);

    QCOMPARE(request.header("client-type"), QByteArray("lum-pc"));
    QCOMPARE(request.header("client-ver"), QByteArray("9.2.0.\xe4\xb8\x80"));
    QCOMPARE(request.header("client-chan"),
             distSrc.isEmpty() ? QByteArray("unknown") : distSrc.toUtf8());
    if (secure) {
        QCOMPARE(m_auth->calls.size(), 1);
        QVERIFY(m_auth->calls.first().startsWith(QLatin1String("GET https://127.0.0.1:")));
        QVERIFY(m_auth->calls.first().contains(QLatin1String("/api/v1/connectors?protocol=")));
    } else {
        QVERIFY(m_auth->calls.isEmpty());
    }

    // The reply properties, and the performance record of the exchange.
    QCOMPARE(s.loginProperties.size(), 1);
    QCOMPARE(s.loginProperties.first().at(0), QVariant(2));
    QCOMPARE(s.loginProperties.first().at(1).toString(), QStringLiteral("cloudPushLogin"));
    QCOMPARE(s.reports.count(), 1);
    QCOMPARE(s.reports.first().at(0).toString(), QStringLiteral("cloud_perf_velarpc"));
    const auto fields = s.reports.first().at(1).value<QMap<QString, QString>>();
    QCOMPARE(fields.value(QStringLiteral("uri")), QStringLiteral("%2Fapi%2Fv1%2Fconnectors"));
    QCOMPARE(fields.value(QStringLiteral("api")), QStringLiteral("cloudPushLogin"));
    QCOMPARE(fields.value(QStringLiteral("httpmethod")), QStringLiteral("2"));
    QCOMPARE(fields.value(QStringLiteral("httpcode")), QStringLiteral("200"));
    QCOMPARE(fields.value(QStringLiteral("resulttype")), QStringLiteral("1"));
    QCOMPARE(fields.value(QStringLiteral("requestcount")), QStringLiteral("1"));
    QCOMPARE(fields.value(QStringLiteral("host")), QStringLiteral("127.0.0.1"));
    QCOMPARE(fields.value(QStringLiteral("ip")), QStringLiteral("127.0.0.1"));
    QCOMPARE(fields.value(QStringLiteral("samplerate")), QStringLiteral("1000"));

    // Only the UDP owner sends statistics records; they go out
    // asynchronously, so the UDP case waits for both.
    if (!isTcp) {
        QTRY_COMPARE_WITH_TIMEOUT(records().size(), 2, 5000);
    }
    QTest::qWait(50);
    QCOMPARE(records().size(), isTcp ? 0 : 2);
    KCommonSettings().remove(QStringLiteral("Version"));
    KCommonSettings().remove(QStringLiteral("DistSrc"));
}

void tst_KLoginService::endpointChoice_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<bool>("isTcp");
    QTest::addColumn<QString>("userType");
    QTest::addColumn<bool>("intranet");
    QTest::addColumn<bool>("merge");       // the feature switch
    QTest::addColumn<bool>("remoteMerge"); // the remote flag
    QTest::addColumn<QStringList>("drop"); // domain keys without a URL
    QTest::addColumn<QString>("override"); // "loginServiceUrlHttps", path on the TLS server
    QTest::addColumn<QString>("expected"); // "<server>:<path>", server login/tls/default

    const QString login = QStringLiteral("/api/v1/connectors");
    const QString merged = QStringLiteral("/office/v5/message/link_connect/api/v1/connectors");
    QTest::newRow("plain: udp") << kPlain << false << QStringLiteral("3") << false << false << true
                                << QStringList() << QString() << QStringLiteral("login:") + login;
    QTest::newRow("plain: tcp") << kPlain << true << QStringLiteral("3") << false << false << true
                                << QStringList() << QString() << QStringLiteral("login:") + login;
    QTest::newRow("plain: merge") << kPlain << true << QStringLiteral("3") << false << true << true
                                  << QStringList() << QString()
                                  << QStringLiteral("login:") + merged;
    QTest::newRow("plain: merge switched off remotely")
        << kPlain << true << QStringLiteral("3") << false << true << false << QStringList()
        << QString() << QStringLiteral("login:") + login;
    QTest::newRow("plain: built-in") << kPlain << false << QStringLiteral("3") << false << false
                                     << true << QStringList{QStringLiteral("nvopush-login")}
                                     << QString() << QStringLiteral("default:") + login;
    QTest::newRow("plain: built-in merged")
        << kPlain << true << QStringLiteral("3") << false << true << true
        << QStringList{QStringLiteral("nvopush-login-tcp")} << QString()
        << QStringLiteral("secure:") + merged;
    QTest::newRow("plain: intranet, signing refused")
        << kPlain << true << QStringLiteral("3") << true << false << true << QStringList()
        << QString() << QStringLiteral("login:") + login;

    // The TLS server is known under "login-psvr", "logintcp" and
    // "logintcpnv", each with its own prefix here.
    QTest::newRow("secure: udp") << kSecure << false << QStringLiteral("3") << false << false
                                 << true << QStringList() << QString()
                                 << QStringLiteral("tls:/psvr") + login;
    QTest::newRow("secure: tcp") << kSecure << true << QStringLiteral("3") << false << false << true
                                 << QStringList() << QString()
                                 << QStringLiteral("tls:/tcp") + login;
    QTest::newRow("secure: tcp, privileged for udp")
        << kSecure << true << QStringLiteral("10") << false << false << true << QStringList()
        << QString() << QStringLiteral("tls:/nv") + login;
    QTest::newRow("secure: tcp, merge")
        << kSecure << true << QStringLiteral("3") << false << true << true << QStringList()
        << QString() << QStringLiteral("tls:/tcp") + merged;
    QTest::newRow("secure: tcp, intranet")
        << kSecure << true << QStringLiteral("3") << true << false << true << QStringList()
        << QString() << QStringLiteral("login:") + login;
    QTest::newRow("secure: udp, built-in")
        << kSecure << false << QStringLiteral("3") << false << false << true
        << QStringList{QStringLiteral("login-psvr")} << QString()
        << QStringLiteral("secure:") + login;
    QTest::newRow("secure: tcp, built-in merged")
        << kSecure << true << QStringLiteral("3") << false << true << true
        << QStringList{QStringLiteral("logintcp")} << QString()
        << QStringLiteral("secure:") + merged;
    QTest::newRow("secure: override")
        << kSecure << true << QStringLiteral("3") << false << false << true << QStringList()
        << QStringLiteral("/other/path") << QStringLiteral("tls:/other/path");
}

void tst_KLoginService::endpointChoice()
{
    QFETCH(bool, secure);
    QFETCH(bool, isTcp);
    QFETCH(QString, userType);
    QFETCH(bool, intranet);
    QFETCH(bool, merge);
    QFETCH(bool, remoteMerge);
    QFETCH(QStringList, drop);
    QFETCH(QString, override);
    QFETCH(QString, expected);

    m_domainMgr->intranet = intranet;
    m_domainMgr->urls.insert(QStringLiteral("login-psvr"),
                             m_tls.baseUrl().toString() + QStringLiteral("/psvr"));
    m_domainMgr->urls.insert(QStringLiteral("logintcp"),
                             m_tls.baseUrl().toString() + QStringLiteral("/tcp"));
    m_domainMgr->urls.insert(QStringLiteral("logintcpnv"),
                             m_tls.baseUrl().toString() + QStringLiteral("/nv"));
    for (const QString& key : qAsConst(drop)) {
        m_domainMgr->urls.remove(key);
    }
    if (!override.isEmpty()) {
        setLookup(QStringLiteral("loginServiceUrlHttps"), m_tls.baseUrl().toString() + override);
    }
    featsw::setResolver([merge](const char* name) {
        return merge && qstrcmp(name, "CloudPushSupportDomainMerge") == 0;
    });
    KFpccomb::getInstance()->setData(
        60, 64708,
        KFpccombData::fromVariantList(QVariantList{
            QVariantMap{{QStringLiteral("support_cloudpush_domain_merge"), remoteMerge}}}));

    QObject owner;
    Service s(isTcp, secure, isTcp ? nullptr : &owner);
    s.service->setUserType(userType);
    s.service->request();
    QTRY_COMPARE_WITH_TIMEOUT(s.loginUrls.size(), 1, 5000);
    const QUrl url = s.loginUrls.first().adjusted(QUrl::RemoveQuery);
    const QString server = expected.section(QLatin1Char(':'), 0, 0);
    const QString path = expected.section(QLatin1Char(':'), 1);
    QUrl base;
    if (server == QLatin1String("login")) {
        base = m_login.baseUrl();
    } else if (server == QLatin1String("tls")) {
        base = m_tls.baseUrl();
    } else if (server == QLatin1String("default")) {
        base = QUrl(cloud_notify::defaultLoginServiceUrl());
    } else {
        base = QUrl(cloud_notify::defaultLoginServiceUrlSecure());
    }
    QCOMPARE(url, QUrl(base.toString() + path));
    QCOMPARE(url.host(), QStringLiteral("127.0.0.1"));
}

void tst_KLoginService::untrustedCertificate()
{
    // Secure mode, the first to go over HTTPS.
    m_domainMgr->urls.insert(QStringLiteral("login-psvr"), m_untrusted.baseUrl().toString());
    QObject owner;
    Service s(false, kSecure, &owner);
    s.service->request();
    QTRY_VERIFY_WITH_TIMEOUT(s.settled(), 10000);
    // The handshake fails: a network error, retried; nothing reached the server.
    QCOMPARE(s.finished.count(), 0);
    QVERIFY(s.retryArmed());
    QVERIFY(m_untrusted.requests().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(m_untrusted.handshakeFailures() > 0, 5000);
    QCOMPARE(s.loginProperties.size(), 1);
    QCOMPARE(s.loginProperties.first().at(2).toInt(), int(QNetworkReply::SslHandshakeFailedError));
    QTRY_COMPARE_WITH_TIMEOUT(records().size(), 2, 5000);
    QCOMPARE(lastRecord(),
             (QStringList{QStringLiteral("recvErr"), QStringLiteral("6"), QStringLiteral("0")}));

    // The same request to the trusted server succeeds.
    m_domainMgr->urls.insert(QStringLiteral("login-psvr"), m_tls.baseUrl().toString());
    QVERIFY(s.retryNow());
    QTRY_COMPARE_WITH_TIMEOUT(s.finished.count(), 1, 10000);
    QVERIFY(s.finished.first().at(0).toBool());
}

// Secure mode sends nothing to a login URL that is not https, wherever the URL
// comes from (the domain manager, "loginServiceUrlHttps"), but to a loopback
// address: the attempt fails with finished(false, kInsecureLoginUrl) and is
// retried with the usual back-off. HTTPS still works, and plain mode still
// uses http.
void tst_KLoginService::secureModeNeedsHttps_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<bool>("isTcp");
    QTest::addColumn<bool>("intranet");
    QTest::addColumn<QString>("domainKey"); // given `url`; none when empty
    QTest::addColumn<QString>("url");       // "login", "tls" or a URL text
    QTest::addColumn<bool>("override");     // `url` given as "loginServiceUrlHttps" as well
    QTest::addColumn<bool>("demote");       // a plain service demoted to secure mode
    QTest::addColumn<QString>("expected");  // "refused", or the server that answers

    const QString outside = QStringLiteral("http://login.invalid:8080/base");
    const QString withSecrets =
        QStringLiteral("http://user:pw-SECRET@login.invalid/base?query-SECRET=1#frag");
    const QString none;
    const QString refused = QStringLiteral("refused");
    const QString login = QStringLiteral("login");
    const QString tls = QStringLiteral("tls");
    const QString psvr = QStringLiteral("login-psvr");
    const QString tcp = QStringLiteral("logintcp");
    const QString plainTcp = QStringLiteral("nvopush-login-tcp");
    // clang-format off
    QTest::newRow("secure: udp, http")             << kSecure << false << false << psvr << outside << false << false << refused;
    QTest::newRow("secure: tcp, http")             << kSecure << true  << false << tcp << outside << false << false << refused;
    QTest::newRow("secure: tcp privileged, http")  << kSecure << true  << false << QStringLiteral("logintcpnv") << outside << false << false << refused;
    QTest::newRow("secure: HTTP in capitals")      << kSecure << false << false << psvr << QStringLiteral("HTTP://login.invalid") << false << false << refused;
    QTest::newRow("secure: no scheme")             << kSecure << false << false << psvr << QStringLiteral("login.invalid/base") << false << false << refused;
    QTest::newRow("secure: ftp")                   << kSecure << false << false << psvr << QStringLiteral("ftp://login.invalid") << false << false << refused;
    QTest::newRow("secure: http setting")          << kSecure << true  << false << none << withSecrets << true << false << refused;
    QTest::newRow("secure: tcp, intranet, http")   << kSecure << true  << true  << plainTcp << outside << false << false << refused;
    QTest::newRow("plain, demoted: http")          << kPlain  << false << false << psvr << outside << false << true << refused;
    QTest::newRow("secure: udp, https")            << kSecure << false << false << psvr << tls << false << false << tls;
    QTest::newRow("secure: tcp, https")            << kSecure << true  << false << tcp << tls << false << false << tls;
    QTest::newRow("secure: HTTPS in capitals")     << kSecure << true  << false << tcp << QStringLiteral("HTTPS") << false << false << tls;
    QTest::newRow("secure: https setting")         << kSecure << true  << false << tcp << outside << true << false << tls;
    QTest::newRow("secure: http on loopback")      << kSecure << true  << false << tcp << login << false << false << login;
    QTest::newRow("plain, demoted: https")         << kPlain  << false << false << psvr << tls << false << true << tls;
    QTest::newRow("plain: udp, http")              << kPlain  << false << false << none << none << false << false << login;
    QTest::newRow("plain: tcp, http")              << kPlain  << true  << false << none << none << false << false << login;
    // clang-format on
}

void tst_KLoginService::secureModeNeedsHttps()
{
    QFETCH(bool, secure);
    QFETCH(bool, isTcp);
    QFETCH(bool, intranet);
    QFETCH(QString, domainKey);
    QFETCH(QString, url);
    QFETCH(bool, override);
    QFETCH(bool, demote);
    QFETCH(QString, expected);

    QString urlText = url;
    if (url == QLatin1String("login")) {
        urlText = m_login.baseUrl().toString();
    } else if (url == QLatin1String("tls")) {
        urlText = m_tls.baseUrl().toString();
    } else if (url == QLatin1String("HTTPS")) {
        urlText =
            m_tls.baseUrl().toString().replace(QLatin1String("https"), QLatin1String("HTTPS"));
    }
    m_domainMgr->intranet = intranet;
    if (!domainKey.isEmpty()) {
        m_domainMgr->urls.insert(domainKey, urlText);
    }
    if (override) {
        setLookup(QStringLiteral("loginServiceUrlHttps"),
                  domainKey.isEmpty() ? urlText : m_tls.baseUrl().toString());
    }
    if (demote) {
        // No key works and no download succeeds: after the third, secure mode.
        QFile::remove(KPublicKeyControlObj::cacheFilePath());
        m_acceptedKeys.clear();
        m_keysStatus = 500;
    }

    QObject owner;
    Service s(isTcp, secure, isTcp ? nullptr : &owner);
    if (domainKey == QLatin1String("logintcpnv")) {
        s.service->setUserType(QStringLiteral("10")); // privileged for UDP
    }
    m_log->clear();
    s.service->request();
    if (demote) {
        QTRY_VERIFY_WITH_TIMEOUT(s.service->isDemoted(), 10000);
    }
    QTRY_VERIFY_WITH_TIMEOUT(s.settled(), 10000);
    const QString warning = QStringLiteral("secure mode refuses a login URL that is not https");

    if (expected != QLatin1String("refused")) {
        QCOMPARE(s.finished.count(), 1);
        QCOMPARE(s.finished.first().at(0).toBool(), true);
        const FakeHttpServer& server = expected == QLatin1String("tls") ? m_tls : m_login;
        QVERIFY(!server.requests().isEmpty());
        QCOMPARE(s.loginUrls.last().scheme(), expected == QLatin1String("tls")
                                                  ? QStringLiteral("https")
                                                  : QStringLiteral("http"));
        QVERIFY(!m_log->contains(warning));
        return;
    }

    // Nothing sent, nothing waiting for an answer; a failed attempt, retried.
    const int sentBefore = s.service->requestCount();
    QTRY_COMPARE_WITH_TIMEOUT(s.finished.count(), 1, 5000);
    QCOMPARE(s.finished.first().at(0).toBool(), false);
    QCOMPARE(s.finished.first().at(1).toInt(), KLoginService::kInsecureLoginUrl);
    QCOMPARE(s.finished.first().at(1).toInt(), 1000);
    QVERIFY(s.retryArmed());
    QVERIFY(!s.requestTimer()->isActive());
    QVERIFY(!s.service->isValid());
    QCOMPARE(m_tls.requests().size(), 0);
    if (!demote) {
        QCOMPARE(sentBefore, 0);
        QCOMPARE(m_login.requests().size(), 0);
        QVERIFY(s.loginUrls.isEmpty());
        QCOMPARE(s.service->failTimes(), 1);
    }
    // The warning names the URL without its query or user information.
    const QStringList warnings = m_log->messages().filter(warning);
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.first().contains(QLatin1String("login.invalid")),
             qPrintable(warnings.first()));
    QVERIFY2(!warnings.first().contains(QLatin1String("SECRET")), qPrintable(warnings.first()));

    // Each retry is refused the same way, and the waits grow as after failed
    // answers: the third failure waits a minute or more.
    const int failures = s.service->retryController()->failCount();
    for (int retry = 1; retry <= 2; ++retry) {
        QVERIFY(s.retryNow());
        QTRY_COMPARE_WITH_TIMEOUT(s.finished.count(), 1 + retry, 5000);
        QCOMPARE(s.finished.last().at(1).toInt(), KLoginService::kInsecureLoginUrl);
        QVERIFY(s.retryArmed());
    }
    QCOMPARE(s.service->retryController()->failCount(), failures + 2);
    if (!demote) {
        QVERIFY2(s.retryWait() >= 60000, qPrintable(QString::number(s.retryWait())));
    }
    QCOMPARE(s.service->requestCount(), sentBefore);
    QCOMPARE(m_tls.requests().size(), 0);
}

void tst_KLoginService::signedRequest_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<bool>("signs");
    for (const bool secure : {kPlain, kSecure}) {
        QTest::addRow("%s: signed", variantTag(secure)) << secure << true;
        QTest::addRow("%s: signer declines", variantTag(secure)) << secure << false;
    }
}

void tst_KLoginService::signedRequest()
{
    QFETCH(bool, secure);
    QFETCH(bool, signs);
    m_domainMgr->intranet = true;
    // On an intranet the TCP channel signs against "nvopush-login-tcp", also
    // in secure mode.
    m_domainMgr->urls.insert(QStringLiteral("nvopush-login-tcp"),
                             m_login.baseUrl().toString() + QStringLiteral("/sign"));
    QList<QByteArrayList> inputs;
    nvolite::setSigner([&](const QByteArray& base, const QByteArray& path, const QByteArray& query,
                           const QByteArray& method, const QByteArray& body, QString& algorithm,
                           QByteArray& parameters, QByteArray& apiParameters, QByteArray& newBody) {
        inputs.append({base, path, query, method, body});
        algorithm = QStringLiteral("HMAC-TEST");
        parameters = "signature-SECRET-1";
        apiParameters = "api-params-2";
        newBody = "signed-body";
        return signs;
    });
    nvolite::setDecryptor([](const QByteArray& data) { return QByteArray::fromBase64(data); });
    m_body = signs ? answer(oneConnector()).toBase64() : answer(oneConnector());

    Service s(true, secure);
    s.service->request();
    QTRY_COMPARE_WITH_TIMEOUT(s.finished.count(), 1, 5000);
    QVERIFY(s.finished.first().at(0).toBool());
    QVERIFY(s.service->isValid());

    QCOMPARE(inputs.size(), 1);
    const QString base = m_login.baseUrl().toString() + QStringLiteral("/sign");
    QCOMPARE(inputs.first().at(0), base.toUtf8());
    // The path is taken from the first "/" after the length of the base.
    QCOMPARE(inputs.first().at(1), QByteArray("/api/v1/connectors"));
    QVERIFY(inputs.first().at(2).startsWith("protocol=tcp&usertype=3"));
    QCOMPARE(inputs.first().at(3), QByteArray("GET"));
    QVERIFY(inputs.first().at(4).isEmpty());

    const HttpRequest request = m_login.requests().first();
    if (signs) {
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, QByteArray("/sign"));
        QCOMPARE(request.body, QByteArray("signed-body"));
        QCOMPARE(request.header("encryption-algorithm"), QByteArray("HMAC-TEST"));
        QCOMPARE(request.header("encryption-parameters"), QByteArray("signature-SECRET-1"));
        QCOMPARE(request.header("api-parameters"), QByteArray("api-params-2"));
    } else {
        QCOMPARE(request.method, QByteArray("GET"));
        QVERIFY(request.target.startsWith("/sign/api/v1/connectors?protocol=tcp"));
        QVERIFY(!request.headers.contains("encryption-algorithm"));
    }
    QCOMPARE(s.loginProperties.first().at(0), QVariant(2));
    if (secure) {
        QCOMPARE(m_auth->calls.size(), 1);
        QVERIFY(m_auth->calls.first().startsWith(signs ? QLatin1String("POST ")
                                                       : QLatin1String("GET ")));
    }
}

void tst_KLoginService::retryThroughCdnCheck()
{
    QFETCH(bool, secure);
    m_status = 500;
    QObject owner;
    Service s(false, secure, &owner);
    s.service->request();
    QTRY_VERIFY_WITH_TIMEOUT(s.retryArmed(), 5000);
    const int loginRequests = m_login.requests().size() + m_tls.requests().size();
    QCOMPARE(loginRequests, 1);

    // The retry comes due (its timer spent as on firing) and first asks the
    // CDN; a rate of 0 holds the request back.
    m_loginParams = R"({"login_retry_rate":0})";
    s.retryTimer()->stop();
    emit s.service->retryController()->retryTimeout();
    QTRY_COMPARE_WITH_TIMEOUT(m_cdn.requests().size(), 1, 5000);
    QCOMPARE(m_cdn.requests().first().path, QStringLiteral("/params/login_params_udp.json"));
    QTimer* recheck = KCdnServiceTestAccess::recheckTimer(*s.service->cdnService());
    QTRY_VERIFY_WITH_TIMEOUT(recheck->isActive(), 5000);
    QCOMPARE(m_login.requests().size() + m_tls.requests().size(), 1);
    // The armed re-check keeps the network manager.
    KLoginServiceTestAccess::onReleaseTimeout(*s.service);
    QVERIFY(s.networkManager());

    // Released on the re-check, taken at once: the login request goes out
    // and succeeds.
    m_loginParams = R"({"login_retry_rate":100})";
    m_status = 200;
    recheck->stop();
    KCdnServiceTestAccess::onTimeout(*s.service->cdnService());
    QTRY_COMPARE_WITH_TIMEOUT(s.finished.count(), 1, 5000);
    QCOMPARE(m_login.requests().size() + m_tls.requests().size(), 2);
    QCOMPARE(s.service->failTimes(), 0);
    QCOMPARE(s.service->retryController()->failCount(), 0);
    // The CDN exchanges have performance records too.
    bool cdnRecord = false;
    for (const QList<QVariant>& report : qAsConst(s.reports)) {
        const auto fields = report.at(1).value<QMap<QString, QString>>();
        if (fields.value(QStringLiteral("api")) == QLatin1String("loginRetryRate")) {
            cdnRecord = true;
            QCOMPARE(fields.value(QStringLiteral("uri")),
                     QStringLiteral("%2Fparams%2Flogin_params_udp.json"));
        }
    }
    QVERIFY(cdnRecord);
}

void tst_KLoginService::requestAfterFailureBacksOff()
{
    QFETCH(bool, secure);
    m_status = 500;
    Service s(true, secure);
    s.service->request(); // the first one goes at once
    QTRY_VERIFY_WITH_TIMEOUT(s.retryArmed(), 5000);
    QCOMPARE(s.service->failTimes(), 1);
    s.service->request(); // after a failure: back-off first
    QCOMPARE(s.service->failTimes(), 2);
    QVERIFY(s.retryArmed());
    s.holdRetry();
    QTest::qWait(50);
    QCOMPARE(m_login.requests().size() + m_tls.requests().size(), 1);
    QVERIFY(!s.requestTimer()->isActive());
}

void tst_KLoginService::requestRightNowSpacing()
{
    QFETCH(bool, secure);
    m_silent = true;
    Service s(true, secure);
    m_log->clear();
    s.service->requestRightNow();
    s.service->requestRightNow();
    QTRY_COMPARE_WITH_TIMEOUT(m_login.requests().size() + m_tls.requests().size(), 1, 5000);
    QTest::qWait(100);
    QCOMPARE(m_login.requests().size() + m_tls.requests().size(), 1);
    QCOMPARE(s.service->requestCount(), 1);
    QVERIFY(m_log->contains(
        QStringLiteral("Last request interval less than 1min, not need to request now")));

    // A failed cycle does not make the forced one wait either, once the
    // spacing has passed; but within it nothing happens.
    s.timeoutNow();
    QVERIFY(s.retryArmed());
    s.service->requestRightNow();
    QVERIFY(s.retryArmed());
    QCOMPARE(s.service->requestCount(), 1);
}

void tst_KLoginService::breakerStretchesWaits()
{
    QFETCH(bool, secure);
    KFpccomb::getInstance()->setData(60, 65915,
                                     KFpccombData::fromVariantList(QVariantList{
                                         QVariantMap{{QStringLiteral("enable"), true},
                                                     {QStringLiteral("maxFailures"), 2.0},
                                                     {QStringLiteral("recoveryInterval"), 1000.0},
                                                     {QStringLiteral("recoverySpread"), 0.0}}}));
    m_status = 429;
    Service s(true, secure);
    s.service->request();
    QTRY_VERIFY_WITH_TIMEOUT(s.retryArmed(), 5000);
    QVERIFY(s.retryWait() <= 60000);
    QVERIFY(s.retryNow());
    QTRY_COMPARE_WITH_TIMEOUT(s.service->failTimes(), 2, 5000);
    QCOMPARE(s.retryWait(), 1000);
    QVERIFY(s.retryNow());
    QTRY_COMPARE_WITH_TIMEOUT(s.service->failTimes(), 3, 5000);
    QCOMPARE(s.retryWait(), 2000);
}

// Remote numbers out of range: the waits the login service arms while the
// breaker is open are still at least a second and valid timer intervals.
void tst_KLoginService::breakerWaitsStayInRange_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<QVariantMap>("numbers");
    QTest::addColumn<int>("firstWait");
    QTest::addColumn<int>("secondWait");

    const QString recovery = QStringLiteral("recoveryInterval");
    const QString maxRecovery = QStringLiteral("maxRecoveryInterval");
    constexpr int most = std::numeric_limits<int>::max();
    for (const bool secure : {kPlain, kSecure}) {
        const char* const variant = variantTag(secure);
        QTest::addRow("%s: recoveryInterval 0", variant)
            << secure << QVariantMap{{recovery, 0.0}} << 1000 << 2000;
        QTest::addRow("%s: recoveryInterval -1", variant)
            << secure << QVariantMap{{recovery, -1.0}} << 1000 << 2000;
        QTest::addRow("%s: maxRecoveryInterval -1", variant)
            << secure << QVariantMap{{recovery, 5000.0}, {maxRecovery, -1.0}} << 1000 << 1000;
        QTest::addRow("%s: both 1e20", variant)
            << secure << QVariantMap{{recovery, 1e20}, {maxRecovery, 1e20}} << most << most;
    }
}

void tst_KLoginService::breakerWaitsStayInRange()
{
    QFETCH(bool, secure);
    QFETCH(QVariantMap, numbers);
    QFETCH(int, firstWait);
    QFETCH(int, secondWait);

    QVariantMap config = numbers;
    config.insert(QStringLiteral("enable"), true);
    config.insert(QStringLiteral("maxFailures"), 2.0);
    // The delays themselves, without the random spread around them.
    config.insert(QStringLiteral("recoverySpread"), 0.0);
    KFpccomb::getInstance()->setData(60, 65915,
                                     KFpccombData::fromVariantList(QVariantList{config}));
    m_status = 429;
    Service s(true, secure);
    s.service->request();
    QTRY_VERIFY_WITH_TIMEOUT(s.retryArmed(), 5000);
    QVERIFY(s.retryWait() <= 60000);
    for (const int expected : {firstWait, secondWait}) {
        const int failures = s.service->failTimes();
        QVERIFY(s.retryNow());
        QTRY_COMPARE_WITH_TIMEOUT(s.service->failTimes(), failures + 1, 5000);
        QVERIFY(s.retryArmed());
        QVERIFY(s.retryTimer()->isSingleShot());
        QCOMPARE(s.retryWait(), expected);
    }
    QCOMPARE(m_login.requests().size() + m_tls.requests().size(), 3);
}

void tst_KLoginService::silentServerDoesNotBlockLaterRequests()
{
    QFETCH(bool, secure);
    // Each attempt times out against a silent server; the one before is given
    // up when the next starts, so the connections per host never run out.
    m_silent = true;
    Service s(true, secure);
    s.service->request();
    for (int attempt = 1; attempt <= 8; ++attempt) {
        QTRY_COMPARE_WITH_TIMEOUT(m_login.requests().size() + m_tls.requests().size(), attempt,
                                  5000);
        s.timeoutNow();
        QVERIFY(s.retryArmed());
        QVERIFY(s.retryNow());
        // The attempt given up is no failed answer: no further failure, no
        // retry, the next attempt waiting.
        QCOMPARE(s.service->failTimes(), attempt);
        QVERIFY(!s.retryArmed());
        QVERIFY(s.requestTimer()->isActive());
    }
    m_silent = false;
    QTRY_COMPARE_WITH_TIMEOUT(s.finished.count(), 1, 5000);
    QCOMPARE(m_login.requests().size() + m_tls.requests().size(), 9);
    QCOMPARE(s.service->requestCount(), 9);
    // The abandoned attempts were not taken for answers, nor recorded.
    QCOMPARE(s.finished.count(), 1);
    QCOMPARE(s.reports.count(), 1);
}

void tst_KLoginService::withoutDomainManager()
{
    QFETCH(bool, secure);
    KCoreApplication::current()->setDomainMgr(nullptr);
    Service s(true, secure);
    s.service->request();
    s.service->requestRightNow();
    QTest::qWait(50);
    QCOMPARE(m_login.requests().size() + m_tls.requests().size(), 0);
    QVERIFY(!s.requestTimer()->isActive());
    QVERIFY(!s.retryArmed());
    QCOMPARE(s.service->requestCount(), 0);
    KCoreApplication::current()->setDomainMgr(m_domainMgr.get());
    // The next forced cycle (the spacing has not been used up) sends.
    s.service->request();
    QTRY_COMPARE_WITH_TIMEOUT(s.finished.count(), 1, 5000);
}

void tst_KLoginService::destroyedWhileWaiting()
{
    QFETCH(bool, secure);
    m_silent = true;
    {
        Service s(true, secure);
        s.service->request();
        QTRY_COMPARE_WITH_TIMEOUT(m_login.requests().size() + m_tls.requests().size(), 1, 5000);
        s.service->refresh();
        QTRY_COMPARE_WITH_TIMEOUT(m_cdn.requests().size(), 1, 5000);
    }
    QTest::qWait(50);
}

void tst_KLoginService::cdnRepliesGoBeforeTheirManager()
{
    QFETCH(bool, secure);
    m_silent = true;
    m_cdnSilent = true;
    auto s = std::make_unique<Service>(true, secure);
    s->service->request();
    QTRY_COMPARE_WITH_TIMEOUT(m_login.requests().size() + m_tls.requests().size(), 1, 5000);
    s->service->refresh();
    QTRY_COMPARE_WITH_TIMEOUT(m_cdn.requests().size(), 1, 5000);

    // Both requests are still waiting when the service goes.
    auto* manager = s->service->findChild<QNetworkAccessManager*>();
    QVERIFY(manager);
    auto* cdnReply = s->service->cdnService()->findChild<QNetworkReply*>();
    QVERIFY(cdnReply);
    QVERIFY(cdnReply->isRunning());
    QVERIFY(s->requestTimer()->isActive());
    QStringList destroyed;
    connect(cdnReply, &QObject::destroyed, this,
            [&destroyed] { destroyed << QStringLiteral("CDN reply"); });
    connect(manager, &QObject::destroyed, this,
            [&destroyed] { destroyed << QStringLiteral("network manager"); });
    s.reset();
    QCOMPARE(destroyed,
             (QStringList{QStringLiteral("CDN reply"), QStringLiteral("network manager")}));
}

void tst_KLoginService::networkManagerOnlyWhileNeeded_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("retry");
    for (const bool secure : {false, true}) {
        const char* const variant = variantTag(secure);
        QTest::addRow("%s: usable answer", variant) << secure << 200 << false;
        QTest::addRow("%s: 401", variant) << secure << 401 << false;
        QTest::addRow("%s: 500, retry armed", variant) << secure << 500 << true;
    }
}

void tst_KLoginService::networkManagerOnlyWhileNeeded()
{
    QFETCH(bool, secure);
    QFETCH(int, status);
    QFETCH(bool, retry);
    m_status = status;
    QObject owner;
    Service s(false, secure, &owner);
    QVERIFY(!s.networkManager());

    s.service->request();
    QVERIFY(s.networkManager());
    QTRY_VERIFY_WITH_TIMEOUT(s.settled(), 5000);
    QCOMPARE(s.retryArmed(), retry);
    if (retry) {
        // The armed retry keeps the manager, also when the grace ends.
        QCoreApplication::processEvents();
        QVERIFY(!s.releaseTimer()->isActive());
        KLoginServiceTestAccess::onReleaseTimeout(*s.service);
        QVERIFY(s.networkManager());
        m_status = 200;
        QVERIFY(s.retryNow());
        QTRY_COMPARE_WITH_TIMEOUT(s.finished.count(), 1, 5000);
        QCOMPARE(s.managersMade, 1);
    }

    // Nothing runs and nothing is armed: the manager goes after the grace.
    QTRY_VERIFY_WITH_TIMEOUT(s.releaseTimer()->isActive(), 5000);
    QVERIFY(s.releaseTimer()->isSingleShot());
    QCOMPARE(s.releaseTimer()->interval(), 2000);
    QPointer<QNetworkAccessManager> released = s.networkManager();
    s.releaseTimer()->stop();
    KLoginServiceTestAccess::onReleaseTimeout(*s.service);
    QVERIFY(!s.networkManager());
    QTRY_VERIFY_WITH_TIMEOUT(!released, 5000);

    // The next request makes a new one and is answered as before.
    const int finishedBefore = s.finished.count();
    m_status = 200;
    s.service->request();
    QTRY_COMPARE_WITH_TIMEOUT(s.finished.count(), finishedBefore + 1, 5000);
    QCOMPARE(s.finished.last(), (QVariantList{true, 0}));
    QCOMPARE(s.managersMade, 2);
    QCOMPARE(s.loginProperties.size(), retry ? 3 : 2);
    QCOMPARE(s.loginProperties.last().at(1).toString(), QStringLiteral("cloudPushLogin"));
    QTRY_VERIFY_WITH_TIMEOUT(s.releaseTimer()->isActive(), 5000);
}

void tst_KLoginService::cdnRequestsAfterRelease_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<bool>("keys");
    for (const bool secure : {false, true}) {
        const char* const variant = variantTag(secure);
        QTest::addRow("%s: login parameters", variant) << secure << false;
        QTest::addRow("%s: public keys", variant) << secure << true;
    }
}

void tst_KLoginService::cdnRequestsAfterRelease()
{
    QFETCH(bool, secure);
    QFETCH(bool, keys);
    m_loginParams = R"({"login_retry_rate":100})";
    QObject owner;
    Service s(false, secure, &owner);
    s.service->request();
    QTRY_COMPARE_WITH_TIMEOUT(s.finished.count(), 1, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(s.releaseTimer()->isActive(), 5000);
    s.releaseTimer()->stop();
    KLoginServiceTestAccess::onReleaseTimeout(*s.service);
    QVERIFY(!s.networkManager());

    // Either download of the CDN service makes a new manager and is
    // answered; the login request it leads to goes through the same one.
    cloud_notify::KCdnService* cdn = s.service->cdnService();
    QSignalSpy keyLists(cdn, &cloud_notify::KCdnService::loadPubKeyFinished);
    QSignalSpy released(cdn, &cloud_notify::KCdnService::cdnFinished);
    if (keys) {
        cdn->getPubKeys();
    } else {
        s.service->refresh();
    }
    QVERIFY(s.networkManager());
    QTRY_COMPARE_WITH_TIMEOUT(s.finished.count(), 2, 5000);
    QCOMPARE(s.finished.last(), (QVariantList{true, 0}));
    QCOMPARE(m_cdn.requests().size(), 1);
    QCOMPARE(m_cdn.requests().first().path, keys ? QStringLiteral("/params/public_keys.json")
                                                 : QStringLiteral("/params/login_params_udp.json"));
    if (keys) {
        QCOMPARE(keyLists.count(), 1);
        QVERIFY(!keyLists.first().first().value<QList<cloud_notify::PublicKeyItem>>().isEmpty());
    } else {
        QCOMPARE(released.count(), 1);
    }
    QCOMPARE(s.managersMade, 2);
    QTRY_VERIFY_WITH_TIMEOUT(s.releaseTimer()->isActive(), 5000);
}

CLOUDNOTIFY_TEST_MAIN_WITH_SETTINGS(tst_KLoginService, readOnceSettings())

#include "tst_kloginservice.moc"
