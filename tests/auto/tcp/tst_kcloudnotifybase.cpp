/*
 * Tests what KCloudNotifyBase gives its subclasses: signal signatures, cipher set-up, sampled
 * encryption reports and the policy for repeated encryption failures. A stub channel overrides the
 * virtual methods, exposes the inherited counters and keeps the results handed to it. Limits and
 * ratios are recomputed from the stored settings, so the checks follow the configuration of the
 * process. The cipher is one instance for the process, so a row of the cipher test replaces what
 * the row before it set up, while the channel itself is built anew in each test.
 */
#include "testmain.h"
#include "testsettings.h"

#include "channel/kcloudnotifybase.h"
#include "crypto/kcloudchannelencrypt.h"

#include <QSignalSpy>

using cloud_notify::KCloudNotifyBase;
using cloud_notify::LoginInfo;
using cloud_notify::test::debugLogLevel;
using cloud_notify::test::storedBool;
using cloud_notify::test::storedInt;

namespace {

// A channel that only records what the base hands it.
class RecordingChannel : public KCloudNotifyBase
{
public:
    void init(const LoginInfo&) override {}
    void uninit() override {}
    bool sendData(quint32, quint64, const QByteArray&, bool) override { return false; }
    int connectionStatus() override { return StatusNotConnected; }
    QString channelName() override { return QString(); }
    // Kept in call order. initCloudChannelEncrypt() in the test below relies on one entry per
    // call, so a second notification for the same set-up would fail it.
    void handleEncryptResult(EncryptErrorInfo& info) override { results.append(info); }
    bool isEncryptChannel() override { return false; }

    // Writes the inherited members directly. Call it before initCloudChannelEncrypt(), which takes
    // no arguments and works from these members.
    void setEncryptParameters(int type, const QString& key, const QString& iv)
    {
        m_encryptType = type;
        m_encryptKey = key;
        m_encryptIv = iv;
    }
    bool unencryptFallback() const { return m_unencryptFallback; }
    int encryptFailTimes() const { return m_encryptFailTimes; }
    int reloginTimes() const { return m_reloginTimes; }

    QList<EncryptErrorInfo> results;
};

// The limits this process runs with, from the stored settings.
int maxReportTimes()
{
    // A negative value falls back to the default as a whole, while 0 is kept: -1 gives 5000, 0
    // stays 0. With 0 or 1 the first failure of a round already reaches the limit.
    const int value = storedInt(QStringLiteral("vevavivodova/maxReportTimesForEncryptFail"), 5000);
    return value < 0 ? 5000 : value;
}

int maxReloginTimes()
{
    // Values outside 0 to 29 are replaced, not clamped: 29 stays 29, but 30 gives 5.
    const int value = storedInt(QStringLiteral("vevavivodova/maxReloginTimesForEncryptFail"), 5);
    return value < 0 || value > 29 ? 5 : value;
}

int ratio(bool ok)
{
    // Successes and failures are sampled by separate settings. reportFields() takes 1000 or more
    // as "always reports" and 0 as "never reports", so by default failures are certain to be
    // reported and successes are not.
    const int value = ok ? storedInt(QStringLiteral("vevavivodova/encryptInfoOkRatio"), 1)
                         : storedInt(QStringLiteral("vevavivodova/encryptInfoFailRatio"), 1000);
    // Only the lower end is limited. A stored 1500 stays 1500, and the report is expected to carry
    // it unchanged as "samplerate".
    return std::max(value, 0);
}

bool reportingOn()
{
    return storedBool(QStringLiteral("vevavivodova/enableReportEncryptInfo"), true);
}

// The four fixed fields differ from their defaults and from each other, so a field that is dropped
// or swapped on the way into the report shows up in reportFields().
EncryptErrorInfo filledInfo(int errorType, int msgType, int errorCode)
{
    EncryptErrorInfo info(errorType, msgType, errorCode);
    info.encrypttype = 3;
    info.linktype = QStringLiteral("tcp");
    info.userid = QStringLiteral("u-1");
    info.usertype = QStringLiteral("7");
    return info;
}

} // namespace

class TestKCloudNotifyBase : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void signalSignatures();
    void encryptErrorInfoMetaType();
    void initialState();
    void initCloudChannelEncrypt_data();
    void initCloudChannelEncrypt();
    void reportFields_data();
    void reportFields();
    void failurePolicy();
};

void TestKCloudNotifyBase::initTestCase()
{
    // QSignalSpy stores signal arguments as variants, so the map type carried by sigReportDcData
    // has to be known to the meta-type system before reportFields() spies on it.
    qRegisterMetaType<QMap<QString, QString>>();
}

void TestKCloudNotifyBase::signalSignatures()
{
    // The manager connects by these texts.
    const QMetaObject& meta = KCloudNotifyBase::staticMetaObject;
    // indexOfSignal() matches normalized text, so these carry no spaces, no const and no reference
    // signs. Keep that form when adding one, and keep the list in declaration order.
    const char* const signatures[] = {
        "sigMessageReceived(quint64,quint32,cloud_notify::protocol::MessageItem)",
        "sigError(cloud_notify::protocol::ErrorInfo)",
        "sigConnectError(int)",
        "sigStatusChanged(int)",
        "sigReportDcData(QString,QMap<QString,QString>)",
    };
    int previous = -1;
    for (const char* signature : signatures) {
        const int index = meta.indexOfSignal(signature);
        QVERIFY2(index >= 0, signature);
        // Only the relative order counts. Another signal declared between two of these passes;
        // swapping two of them does not.
        QVERIFY2(index > previous, "signals out of order");
        previous = index;
    }
}

void TestKCloudNotifyBase::encryptErrorInfoMetaType()
{
    // The registered name has no namespace, although the type can also be reached through
    // cloud_notify, as the last check shows.
    QCOMPARE(QMetaType::typeName(qMetaTypeId<EncryptErrorInfo>()), "EncryptErrorInfo");
    const EncryptErrorInfo info;
    QCOMPARE(info.errortype, 0);
    QCOMPARE(info.encrypttype, 0);
    QVERIFY(info.linktype.isEmpty());
    QVERIFY(info.userid.isEmpty());
    QVERIFY(info.usertype.isEmpty());
    QCOMPARE(info.msgtype, 0);
    QCOMPARE(info.errorcode, 0);
    // The same type under the library's namespace.
    QVERIFY((std::is_same_v<cloud_notify::EncryptErrorInfo, EncryptErrorInfo>));
}

void TestKCloudNotifyBase::initialState()
{
    // failurePolicy() counts up from these zeros on a channel of its own.
    RecordingChannel channel;
    QVERIFY(!channel.unencryptFallback());
    QCOMPARE(channel.encryptFailTimes(), 0);
    QCOMPARE(channel.reloginTimes(), 0);
    QVERIFY(channel.channelName().isEmpty());
}

void TestKCloudNotifyBase::initCloudChannelEncrypt_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("iv");
    QTest::addColumn<int>("code");
    // Types 1 and 2 must succeed; 4 and 0 must give code 6. The row for type 4 has the same key as
    // this one, so its failure comes from the type and not from the key.
    QTest::newRow("aes") << 1 << QStringLiteral("0123456789abcdef") << QStringLiteral("fedcba98")
                         << 0;
    // A key of a single character is enough for this type.
    QTest::newRow("rc4") << 2 << QStringLiteral("k") << QString() << 0;
    QTest::newRow("unknown type") << 4 << QStringLiteral("0123456789abcdef") << QString() << 6;
    QTest::newRow("no type") << 0 << QString() << QString() << 6;
}

void TestKCloudNotifyBase::initCloudChannelEncrypt()
{
    QFETCH(int, type);
    QFETCH(QString, key);
    QFETCH(QString, iv);
    QFETCH(int, code);
    RecordingChannel channel;
    channel.setEncryptParameters(type, key, iv);
    // The return value and the recorded result have to agree: true goes with code 0, false with
    // any other.
    QCOMPARE(channel.initCloudChannelEncrypt(), code == 0);
    QCOMPARE(channel.results.size(), 1);
    const EncryptErrorInfo& info = channel.results.first();
    // An error type of 1 marks a failed set-up. For the "unknown type" row the result is error
    // type 1 with error code 6; for "aes" both are 0.
    QCOMPARE(info.errortype, code == 0 ? 0 : 1);
    QCOMPARE(info.errorcode, code);
    QCOMPARE(info.msgtype, 0);
    // The result does not carry the channel's own type: this stays 0 even in the "aes" row, where
    // the type was set to 1.
    QCOMPARE(info.encrypttype, 0);
    QVERIFY(info.linktype.isEmpty());
    QVERIFY(info.userid.isEmpty());
    QVERIFY(info.usertype.isEmpty());

    // The process-wide cipher now runs with exactly these parameters.
    QByteArray output;
    // Goes through the shared instance rather than the channel, which shows that the set-up
    // reached the cipher the rest of the process uses.
    const int encryptCode =
        cloud_notify::KEncrypt::KCloudChannelEncrypt::instance().encrypt("plain", output);
    if (code == 0) {
        QCOMPARE(encryptCode, 0);
        // The round trip shows that both directions use matching parameters. It does not pin the
        // encrypted bytes.
        QByteArray plain;
        QCOMPARE(cloud_notify::KEncrypt::KCloudChannelEncrypt::instance().decrypt(output, plain),
                 0);
        QCOMPARE(plain, QByteArrayLiteral("plain"));
    } else {
        // The working rows run first, so this also shows that a failed set-up does not leave the
        // previous row's key in use.
        QCOMPARE(encryptCode, 2);
    }
}

void TestKCloudNotifyBase::reportFields_data()
{
    QTest::addColumn<int>("errorType");
    QTest::addColumn<int>("msgType");
    QTest::addColumn<int>("errorCode");
    // This is the only row with error code 0 and so the only one sampled with the success ratio.
    QTest::newRow("success") << 0 << 3001 << 0;
    QTest::newRow("init failed") << 1 << 0 << 6;
    QTest::newRow("encrypt failed") << 2 << 3002 << 3;
    QTest::newRow("decrypt failed") << 3 << 3003 << 7;
}

void TestKCloudNotifyBase::reportFields()
{
    QFETCH(int, errorType);
    QFETCH(int, msgType);
    QFETCH(int, errorCode);
    RecordingChannel channel;
    QSignalSpy reports(&channel, &KCloudNotifyBase::sigReportDcData);
    const int used = ratio(errorCode == 0);
    // With the default settings a failure has ratio 1000 and is always reported, while a success
    // has ratio 1, which is neither case, so that row is skipped.
    const bool always = reportingOn() && used >= 1000;
    const bool never = !reportingOn() || used == 0;
    if (!always && !never) {
        QSKIP("sampling neither always nor never reports in this configuration");
    }
    // Draws within one millisecond give the same answer, so one report tells.
    channel.reportEncryptInfo(filledInfo(errorType, msgType, errorCode));
    if (never) {
        QCOMPARE(reports.count(), 0);
        return;
    }
    // No event loop runs between the call and this check, so the signal has to be emitted before
    // reportEncryptInfo() returns.
    QCOMPARE(reports.count(), 1);
    QCOMPARE(reports.first().at(0).toString(), QStringLiteral("cloud_push_encrypt"));
    const auto fields = reports.first().at(1).value<QMap<QString, QString>>();
    QMap<QString, QString> expected;
    expected.insert(QStringLiteral("errortype"), QString::number(errorType));
    expected.insert(QStringLiteral("encrypttype"), QStringLiteral("3"));
    expected.insert(QStringLiteral("linktype"), QStringLiteral("tcp"));
    expected.insert(QStringLiteral("userid"), QStringLiteral("u-1"));
    expected.insert(QStringLiteral("usertype"), QStringLiteral("7"));
    expected.insert(QStringLiteral("samplerate"), QString::number(used));
    expected.insert(QStringLiteral("msgtype"), QString::number(msgType));
    expected.insert(QStringLiteral("errorcode"), QString::number(errorCode));
    // Comparing whole maps also catches an extra field, not just a missing or wrong one.
    QCOMPARE(fields, expected);
}

void TestKCloudNotifyBase::failurePolicy()
{
    RecordingChannel channel;
    // With the defaults of 5000 and 5 there are rounds 0 to 6. In each, 4999 calls return true and
    // the 5000th returns false and sets the failure count back to 0.
    const int reportLimit = maxReportTimes();
    const int reloginLimit = maxReloginTimes();
    // Each round: failures below the limit are only reported; the one that
    // reaches it asks for a new login. After `reloginLimit` new logins the next
    // round falls back to an unencrypted channel, and stays there.
    for (int round = 0; round <= reloginLimit + 1; ++round) {
        for (int failure = 1; failure < reportLimit; ++failure) {
            QVERIFY2(channel.doForEncryptFail(),
                     qPrintable(QStringLiteral("round %1, failure %2").arg(round).arg(failure)));
            QCOMPARE(channel.encryptFailTimes(), failure);
        }
        QVERIFY(!channel.doForEncryptFail());
        QCOMPARE(channel.encryptFailTimes(), 0);
        // With a limit of 5, rounds 0 to 4 bring the count to 1 to 5, and later rounds leave it at
        // 5.
        QCOMPARE(channel.reloginTimes(), std::min(round + 1, reloginLimit));
        // The fallback comes one round after the last new login: with a limit of 5, round 4 still
        // leaves it off and round 5 turns it on. With a limit of 0 the very first round turns it
        // on.
        QCOMPARE(channel.unencryptFallback(), round >= reloginLimit);
    }
    QVERIFY(channel.unencryptFallback());
}

CLOUDNOTIFY_TEST_MAIN_WITH_SETTINGS(TestKCloudNotifyBase, {debugLogLevel()})
#include "tst_kcloudnotifybase.moc"
