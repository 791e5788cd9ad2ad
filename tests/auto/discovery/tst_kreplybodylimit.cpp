// SPDX-License-Identifier: Apache-2.0
#include "discovery/kcdnservice.h"
#include "discovery/kloginservice.h"
#include "discovery/kretrycontroller.h"

#include "fakehttpserver.h"
#include "kcdnservicetestaccess.h"
#include "kloginservicetestaccess.h"
#include "logcapture.h"
#include "testmain.h"
#include "testsettings.h"

#include "common/config.h"

#include "host/kcoreapplication.h"
#include "host/kdomainmgr.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using cloud_notify::KCdnService;
using cloud_notify::KCdnServiceTestAccess;
using cloud_notify::KLoginService;
using cloud_notify::KLoginServiceTestAccess;
using cloud_notify::PublicKeyItem;
using cloud_notify::refserver::HttpRequest;
using cloud_notify::refserver::HttpResponse;
using cloud_notify::test::FakeHttpServer;
using cloud_notify::test::LogCapture;
using cloud_notify::test::writeSetting;

// Answers without a Content-Length, streamed by a server that offers far
// more than the body limit ("maxHttpBodyLength", here its default of 1 MiB):
// the login service and the CDN service share the limit and its watcher.
// With pieces that are large next to the limit, bytes left unread in a reply
// used to fill its read buffer short of the limit and stall the download
// until the request timed out; now the reply is cut off once it passes the
// limit, and a body below the limit is still read whole.

namespace {

constexpr qint64 kLimit = 1024 * 1024;
// At 64 times the limit, this leaves a wide gap between a download cut off near 1 MiB and one read
// to the end, so checkCutOff() can use a loose bound.
constexpr qint64 kOffered = 64 * 1024 * 1024;
constexpr qint64 kBelowLimit = 900 * 1024;

// Resolves domains from a plain hash, so the login service is sent to the local server. A key
// missing from urls gives an empty string.
class TestDomainMgr : public KDomainMgr
{
public:
    bool isIntranet() const override { return false; }
    QString getDomainUrl(const QString& key) const override { return urls.value(key); }
    QHash<QString, QString> urls;
};

void setLookup(const QString& key, const QString& value)
{
    writeSetting(QStringLiteral("vevavivodova/key_/") + key, value);
}

// The document is far shorter than the bodies under test. It goes to HttpResponse::streamed()
// together with bodySize, which sets how many bytes the server offers in total.
QByteArray loginAnswer()
{
    const QJsonObject object{
        {QStringLiteral("Connectors"),
         QJsonArray{QJsonObject{{QStringLiteral("Addr"), QStringLiteral("10.0.0.1:443")}}}},
        {QStringLiteral("Timeout"), 600}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray keysAnswer()
{
    const QJsonObject key{{QStringLiteral("pkey1"), QStringLiteral("UEVNLVRFWFQ=")}}; // "PEM-TEXT"
    return QJsonDocument(QJsonObject{{QStringLiteral("keys"), QJsonArray{key}}})
        .toJson(QJsonDocument::Compact);
}

} // namespace

// One server and one log serve all rows. The server's counters keep growing from row to row, so
// init() notes where they stand and the checks compare differences.
class tst_KReplyBodyLimit : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void loginAnswerWithoutLength_data();
    void loginAnswerWithoutLength();
    void cdnDocumentWithoutLength_data();
    void cdnDocumentWithoutLength();

private:
    void addRows();
    // After a cut-off: the client went away long before the end of the body.
    void checkCutOff();

    // Answers every request with m_streamed: streamed, without Content-Length.
    FakeHttpServer m_streaming;
    // Returned by the handler for whatever request arrives, so a test must fill it in before its
    // service sends anything.
    HttpResponse m_streamed;
    // The application is given this member's address, so cleanupTestCase() restores the default
    // services while the member still exists.
    TestDomainMgr m_domainMgr;
    std::unique_ptr<LogCapture> m_log;
    int m_connectionsBefore = 0;
    qint64 m_writtenBefore = 0;
};

void tst_KReplyBodyLimit::initTestCase()
{
    // QSignalSpy can only record arguments whose type the meta-object system knows;
    // loadPubKeyFinished carries this list.
    qRegisterMetaType<QList<PublicKeyItem>>();
    m_log = std::make_unique<LogCapture>();
    // The row sizes are chosen around this value. With another limit in force, "over" and "below"
    // would no longer describe the rows.
    QCOMPARE(cloud_notify::maxHttpBodyLength(), kLimit);
    QVERIFY(m_streaming.listen());
    m_streaming.setHandler([this](const HttpRequest&) { return m_streamed; });
    m_domainMgr.urls.insert(QStringLiteral("nvopush-login"), m_streaming.baseUrl().toString());
    KCoreApplication::current()->setDomainMgr(&m_domainMgr);
    // Both lookups lead to the same server. The paths may be arbitrary because the handler ignores
    // the request.
    setLookup(QStringLiteral("cdnServiceUrl"),
              m_streaming.baseUrl().toString() + QStringLiteral("/params/p.json"));
    setLookup(QStringLiteral("authPubKeyUrl"),
              m_streaming.baseUrl().toString() + QStringLiteral("/params/k.json"));
}

// Qt Test runs this before each data row, so the log and the counter baselines belong to a single
// row.
void tst_KReplyBodyLimit::init()
{
    m_log->clear();
    m_connectionsBefore = m_streaming.server().connectionsAccepted();
    m_writtenBefore = m_streaming.server().streamedBytesWritten();
}

void tst_KReplyBodyLimit::cleanupTestCase()
{
    KCoreApplication::current()->restoreDefaultServices();
    m_log.reset();
}

void tst_KReplyBodyLimit::addRows()
{
    QTest::addColumn<int>("pieceSize");
    QTest::addColumn<qint64>("bodySize");
    // A 256 KiB piece is a quarter of the limit, a 16 KiB piece a 64th. The 900 KiB body needs
    // four of the large pieces, the last one partly filled.
    for (const int piece : {16 * 1024, 256 * 1024}) {
        QTest::addRow("over the limit, %d KiB pieces", piece / 1024) << piece << kOffered;
        QTest::addRow("below the limit, %d KiB pieces", piece / 1024) << piece << kBelowLimit;
    }
}

// Runs after the service has reported its failure. A check that fails here returns from this
// helper but not from the calling test, which goes on to its remaining lines.
void tst_KReplyBodyLimit::checkCutOff()
{
    QVERIFY(m_log->contains(QStringLiteral("reply body too long")));
    // Exactly one connection since init(): the cut-off must not lead to an immediate second
    // request.
    QCOMPARE(m_streaming.server().connectionsAccepted(), m_connectionsBefore + 1);
    // The server learns of the closed connection through the event loop, hence the polling instead
    // of a single comparison.
    QTRY_COMPARE_WITH_TIMEOUT(m_streaming.server().connectionsClosed(),
                              m_streaming.server().connectionsAccepted(), 5000);
    const qint64 written = m_streaming.server().streamedBytesWritten() - m_writtenBefore;
    // The server's count may run ahead of what the client has read, since written bytes can wait
    // in buffers. The bound is therefore 16 MiB, not the 1 MiB limit itself.
    QVERIFY2(written < kOffered / 4, qPrintable(QString::number(written)));
}

void tst_KReplyBodyLimit::loginAnswerWithoutLength_data()
{
    addRows();
}

// Sends one login request and waits for either outcome: the finished signal or an armed retry. The
// size of the body decides which of the two is the right one.
void tst_KReplyBodyLimit::loginAnswerWithoutLength()
{
    QFETCH(int, pieceSize);
    QFETCH(qint64, bodySize);
    m_streamed = HttpResponse::streamed(200, loginAnswer(), bodySize);
    m_streamed.headers.append(
        qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    m_streamed.streamPieceSize = pieceSize;

    QObject owner;
    KLoginService service(&owner, false, false);
    QSignalSpy finished(&service, &KLoginService::finished);
    service.request();
    QTimer* requestTimer = KLoginServiceTestAccess::requestTimer(service);
    // The poll below gives up after 10 s. A stalled download would need these 30 s to end in a
    // retry, so it fails the test instead of passing as a cut-off.
    QCOMPARE(requestTimer->interval(), 30000);
    // Checks the controller and its timer for null first, because the poll also runs before a
    // retry has been armed.
    const auto retryArmed = [&service] {
        return service.retryController() && service.retryController()->retryTimer() &&
               service.retryController()->retryTimer()->isActive();
    };
    // Well before the 30 s request time-out.
    QTRY_VERIFY_WITH_TIMEOUT(finished.count() > 0 || retryArmed(), 10000);
    QVERIFY(!requestTimer->isActive());

    if (bodySize > kLimit) {
        // As after any failed exchange: a retry, nothing signalled.
        QCOMPARE(finished.count(), 0);
        QVERIFY(retryArmed());
        QCOMPARE(service.failTimes(), 1);
        QVERIFY(!service.isValid());
        // The service and its controller keep separate counts, and a single cut-off must raise
        // both by one only.
        QCOMPARE(service.retryController()->failCount(), 1);
        checkCutOff();
    } else {
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().at(0).toBool(), true);
        QVERIFY(service.isValid());
        QVERIFY(!m_log->contains(QStringLiteral("reply body too long")));
        // The server got rid of the whole body, so the client did not hang up early after finding
        // a usable document at its start.
        QCOMPARE(m_streaming.server().streamedBytesWritten() - m_writtenBefore, bodySize);
    }
    // Reached from both branches, so the controller must exist after a success too. After a
    // cut-off this disarms the pending retry.
    service.retryController()->stopRetry();
}

void tst_KReplyBodyLimit::cdnDocumentWithoutLength_data()
{
    QTest::addColumn<bool>("keys");
    QTest::addColumn<int>("pieceSize");
    QTest::addColumn<qint64>("bodySize");
    for (const bool keys : {false, true}) {
        for (const int piece : {16 * 1024, 256 * 1024}) {
            const char* document = keys ? "keys" : "login parameters";
            QTest::addRow("%s over the limit, %d KiB pieces", document, piece / 1024)
                << keys << piece << kOffered;
            QTest::addRow("%s below the limit, %d KiB pieces", document, piece / 1024)
                << keys << piece << kBelowLimit;
        }
    }
}

// Covers both documents of the CDN service. The key request ends in loadPubKeyFinished on success
// and failure alike, whereas check() ends in cdnFinished or in a running recheck timer.
void tst_KReplyBodyLimit::cdnDocumentWithoutLength()
{
    QFETCH(bool, keys);
    QFETCH(int, pieceSize);
    QFETCH(qint64, bodySize);
    m_streamed = HttpResponse::streamed(
        200, keys ? keysAnswer() : QByteArray(R"({"login_retry_rate":0})"), bodySize);
    m_streamed.streamPieceSize = pieceSize;

    // Declared before the service, so it is destroyed after it and outlives its user.
    QNetworkAccessManager manager;
    KCdnService cdn;
    cdn.setNetworkAccessManager(&manager);
    QSignalSpy released(&cdn, &KCdnService::cdnFinished);
    QSignalSpy loaded(&cdn, &KCdnService::loadPubKeyFinished);
    QTimer* recheck = KCdnServiceTestAccess::recheckTimer(cdn);
    if (keys) {
        cdn.getPubKeys();
        QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), 1, 10000);
    } else {
        cdn.check();
        QTRY_VERIFY_WITH_TIMEOUT(released.count() > 0 || recheck->isActive(), 10000);
    }

    const bool cutOff = bodySize > kLimit;
    if (keys) {
        // A cut-off key document still signals once, with an empty list, so callers are not left
        // waiting.
        const auto items = loaded.first().at(0).value<QList<PublicKeyItem>>();
        QCOMPARE(items.size(), cutOff ? 0 : 1);
        if (!cutOff) {
            QCOMPARE(items.first().pem, QStringLiteral("PEM-TEXT"));
        }
    } else {
        // An unreadable document does not hold the login back; a rate of 0
        // read from the whole body does.
        QCOMPARE(released.count(), cutOff ? 1 : 0);
        QCOMPARE(recheck->isActive(), !cutOff);
        // The rate of 0 has armed this timer; stopping it keeps a recheck from sending another
        // request during the checks below.
        recheck->stop();
    }
    if (cutOff) {
        checkCutOff();
    } else {
        QVERIFY(!m_log->contains(QStringLiteral("reply body too long")));
        QCOMPARE(m_streaming.server().streamedBytesWritten() - m_writtenBefore, bodySize);
    }
    // A reply left as a child would stay until the service goes. The check polls because the
    // deletion may need another turn of the event loop.
    QTRY_VERIFY(!cdn.findChild<QNetworkReply*>());
}

CLOUDNOTIFY_TEST_MAIN(tst_KReplyBodyLimit)
#include "tst_kreplybodylimit.moc"
