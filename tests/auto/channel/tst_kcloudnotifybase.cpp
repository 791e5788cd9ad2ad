// SPDX-License-Identifier: Apache-2.0
// The channel base: what both transports share, through a concrete channel of
// the test that records what the base hands it. The cipher-failure limits and
// the report sampling come with the channel's settings: the tests of them run
// once per set of limits (the rows of addLimitRows).

#include "formatrows.h"
#include "testmain.h"
#include "testsettings.h"

#include "channel/kcloudnotifybase.h"
#include "crypto/kcloudchannelencrypt.h"
#include "discovery/connectionhost.h"

#include <QDateTime>
#include <QPointer>
#include <QSignalSpy>

#include <algorithm>
#include <memory>
#include <type_traits>

using cloud_notify::ChannelSettings;
using cloud_notify::ConnectionHost;
using cloud_notify::KCloudNotifyBase;
using cloud_notify::KLoginService;
using cloud_notify::LoginInfo;
using cloud_notify::KEncrypt::CipherError;
using cloud_notify::protocol::FrameFormat;
using cloud_notify::test::addFormatRows;
using cloud_notify::test::debugLogLevel;
using cloud_notify::test::formatOf;
using cloud_notify::test::newFormatRow;

namespace cloud_notify {

// The base's own state that no transport sees.
class KCloudNotifyBaseTestAccess
{
public:
    // The cached business data, front first, as "<type> <id> <body>".
    static QStringList cache(const KCloudNotifyBase& channel)
    {
        QStringList packets;
        for (const KCloudNotifyBase::CachedPacket& packet : channel.m_cacheBufferList) {
            packets.append(describe(packet));
        }
        return packets;
    }

    static QString describe(const KCloudNotifyBase::CachedPacket& packet)
    {
        // The body is filled in last, so a body that itself holds "%1" is not taken for a
        // placeholder by a later arg(). An empty body leaves the trailing space, as in "3001 4 ".
        return QStringLiteral("%1 %2 %3")
            .arg(packet.msgType)
            .arg(packet.msgId)
            .arg(QString::fromUtf8(packet.body));
    }
};

} // namespace cloud_notify

using cloud_notify::KCloudNotifyBaseTestAccess;

namespace {

// The cipher-failure limits and report sampling of the channels a test makes
// (the defaults unless the test's row names other ones).
ChannelSettings g_settings;

ChannelSettings settingsWith(FrameFormat format)
{
    ChannelSettings settings = g_settings;
    settings.frameFormat = format;
    return settings;
}

// A transport that only records what the base hands it and opens the base's
// protected operations to the test.
class TestChannel : public KCloudNotifyBase
{
public:
    explicit TestChannel(FrameFormat format = FrameFormat::Plain)
        : KCloudNotifyBase(settingsWith(format))
    {}

    void init(const LoginInfo& info) override { m_loginInfo = info; }
    void uninit() override {}
    bool sendData(quint32, quint64, const QByteArray&, bool) override { return false; }
    QString channelName() override { return QString(); }

    // Records every cipher result as it comes, then lets the base handle it
    // unless `baseHandlesResults` is off.
    void handleEncryptResult(EncryptErrorInfo& info) override
    {
        // The copy is taken before the base runs, so `results` holds what was handed over, while
        // the caller's `info` may be completed afterwards through the reference.
        results.append(info);
        if (baseHandlesResults) {
            KCloudNotifyBase::handleEncryptResult(info);
        }
    }

    // Sets the members only. The process-wide cipher keeps its former state until
    // initCloudChannelEncrypt() is called.
    void setEncryptParameters(int type, const QString& key, const QString& iv)
    {
        m_encryptType = type;
        m_encryptKey = key;
        m_encryptIv = iv;
    }
    int encryptType() const { return m_encryptType; }
    QString encryptKey() const { return m_encryptKey; }
    QString encryptIv() const { return m_encryptIv; }
    bool unencryptFallback() const { return m_unencryptFallback; }
    int encryptFailTimes() const { return m_encryptFailTimes; }
    int reloginTimes() const { return m_reloginTimes; }
    qint64 lastConnectTime() const { return m_lastConnectTime; }
    // Moves the last attempt into the past, so that the spacing can be tested without waiting for
    // it.
    void setLastConnectTime(qint64 ms) { m_lastConnectTime = ms; }

    using KCloudNotifyBase::_adoptCipherParameters;
    using KCloudNotifyBase::_cacheUntilAuthenticated;
    using KCloudNotifyBase::_decryptBody;
    using KCloudNotifyBase::_deliverMessage;
    using KCloudNotifyBase::_encryptBody;
    using KCloudNotifyBase::_failureEventName;
    using KCloudNotifyBase::_flushCache;
    using KCloudNotifyBase::_reconnectSpacingPassed;
    using KCloudNotifyBase::_setStatus;
    using CachedPacket = KCloudNotifyBase::CachedPacket;
    using Status = cloud_notify::protocol::ChannelStatus;

    // Every status the hook was handed, with the status stored at that time.
    QList<Status> entered;
    QList<Status> storedOnEntry;
    // On entering `moveFrom` the hook moves the channel on to `moveTo`.
    int moveFrom = 0;
    Status moveTo = cloud_notify::protocol::StatusNotConnected;
    // On entering `destroyOn` the hook destroys the channel.
    int destroyOn = 0;

    QList<EncryptErrorInfo> results;
    // When off, a result is only recorded: it is not completed, counted or reported, and cannot
    // cause a restart.
    bool baseHandlesResults = true;
    QString linkType = QStringLiteral("tcp");
    // The fallback flag at each restart the base asked for.
    QList<bool> restarts;

protected:
    void _onStatusEntered(Status status) override
    {
        entered.append(status);
        storedOnEntry.append(connectionStatus());
        if (status == destroyOn) {
            delete this;
            return;
        }
        if (status == moveFrom) {
            _setStatus(moveTo);
        }
    }
    QString _linkType() const override { return linkType; }
    void _restartAfterEncryptFailure() override { restarts.append(m_unencryptFallback); }
    KLoginService* _loginService() const override { return nullptr; }
};

// Sets of cipher-failure limits and report sampling, as the manager reads
// them from the store (saturated into their ranges).
struct Limits
{
    const char* name;
    int maxReportTimes;
    int maxReloginTimes;
    bool reporting;
    int okRatio;
    int failRatio;
};

const Limits kLimits[] = {
    {"defaults", 5000, 5, true, 1, 1000},
    {"report 3", 3, 5, true, 0, 1000},
    {"report 1", 1, 0, true, 1000, 0},
    {"report off", 5000, 29, false, 1000, 1000},
};

// The column "limits": an index into kLimits.
void addLimitColumn()
{
    QTest::addColumn<int>("limits");
}

// One row per set of limits.
void addLimitRows()
{
    addLimitColumn();
    for (int i = 0; i < int(std::size(kLimits)); ++i) {
        QTest::newRow(kLimits[i].name) << i;
    }
}

// The settings of the row's limits for the channels the test makes.
void useRowLimits()
{
    QFETCH(int, limits);
    const Limits& chosen = kLimits[limits];
    g_settings = ChannelSettings();
    g_settings.maxReportTimesForEncryptFail = chosen.maxReportTimes;
    g_settings.maxReloginTimesForEncryptFail = chosen.maxReloginTimes;
    g_settings.reportEncryptInfo = chosen.reporting;
    g_settings.encryptInfoOkRatio = chosen.okRatio;
    g_settings.encryptInfoFailRatio = chosen.failRatio;
}

int maxReportTimes()
{
    return g_settings.maxReportTimesForEncryptFail;
}

int maxReloginTimes()
{
    return g_settings.maxReloginTimesForEncryptFail;
}

int ratio(bool ok)
{
    return ok ? g_settings.encryptInfoOkRatio : g_settings.encryptInfoFailRatio;
}

bool reportingOn()
{
    return g_settings.reportEncryptInfo;
}

// Whether a result of that kind is reported always (1), never (0) or by
// chance (-1) in this process.
int reportCertainty(bool ok)
{
    // With the default ratios a failure gives 1000 and so 1, and a success gives 1 and so -1, for
    // which the callers make no claim about the number of reports.
    const int used = ratio(ok);
    if (!reportingOn() || used == 0) {
        return 0;
    }
    return used >= 1000 ? 1 : -1;
}

// The values set here beyond the three arguments are the ones reportFields() expects as literals,
// so both places have to change together.
EncryptErrorInfo filledInfo(int errorType, int msgType, int errorCode)
{
    EncryptErrorInfo info(errorType, msgType, errorCode);
    info.encrypttype = 3;
    info.linktype = QStringLiteral("tcp");
    info.userid = QStringLiteral("u-1");
    info.usertype = QStringLiteral("7");
    return info;
}

// Builds the fields a report of `info` has to carry. The sample rate is no member of the result,
// so the caller passes the ratio that applies to its kind. The info must already be completed, or
// the link type and user fields are expected to be empty.
QMap<QString, QString> reportOf(const EncryptErrorInfo& info, int sampleRate)
{
    QMap<QString, QString> fields;
    fields.insert(QStringLiteral("errortype"), QString::number(info.errortype));
    fields.insert(QStringLiteral("encrypttype"), QString::number(info.encrypttype));
    fields.insert(QStringLiteral("linktype"), info.linktype);
    fields.insert(QStringLiteral("userid"), info.userid);
    fields.insert(QStringLiteral("usertype"), info.usertype);
    fields.insert(QStringLiteral("samplerate"), QString::number(sampleRate));
    fields.insert(QStringLiteral("msgtype"), QString::number(info.msgtype));
    fields.insert(QStringLiteral("errorcode"), QString::number(info.errorcode));
    return fields;
}

// resultCompletedAndReported() looks for these two texts in the completed result.
LoginInfo userLogin()
{
    LoginInfo info;
    info.userId = QStringLiteral("user-9");
    info.userType = QStringLiteral("4");
    return info;
}

QString packetText(const TestChannel::CachedPacket& packet)
{
    return KCloudNotifyBaseTestAccess::describe(packet);
}

// Sixteen characters each, the length of an AES-128 key and of one AES block.
const QByteArray kAesKey("0123456789abcdef");
const QByteArray kAesIv("fedcba9876543210");

// A receiver of pushed messages that writes "<name> <id> <type> <data>" into
// a log shared with other receivers, to show who saw what in which order.
class Recorder : public QObject
{
    Q_OBJECT
public:
    Recorder(const QString& name, QStringList* log) : m_name(name), m_log(log) {}

    // The channel's message handler, with a Recorder as its receiver.
    static void handle(QObject* receiver, quint64 msgId, quint32 msgType,
                       const cloud_notify::protocol::MessageItem& item)
    {
        static_cast<Recorder*>(receiver)->onMessage(msgId, msgType, item);
    }

public slots:
    void onMessage(quint64 msgId, quint32 msgType, cloud_notify::protocol::MessageItem item)
    {
        m_log->append(QStringLiteral("%1 %2 %3 %4")
                          .arg(m_name)
                          .arg(msgId)
                          .arg(msgType)
                          .arg(QString::fromUtf8(item.data)));
    }

private:
    const QString m_name;
    QStringList* const m_log;
};

cloud_notify::protocol::MessageItem itemWith(const QByteArray& data)
{
    cloud_notify::protocol::MessageItem item;
    item.header.insert("k", "v");
    item.data = data;
    return item;
}

} // namespace

class TestKCloudNotifyBase : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init() { g_settings = ChannelSettings(); }
    void signalSignatures();
    void encryptErrorInfoMetaType();
    // Pushed messages: the signal's receivers, then the handler.
    void messageDelivery_data();
    void messageDelivery();
    void receiverDestroysChannel();
    void initialState_data() { addFormatRows(); }
    void initialState();
    void noCipherWithoutLoginService_data() { addFormatRows(); }
    void noCipherWithoutLoginService();

    // Cipher results.
    void initCloudChannelEncrypt_data();
    void initCloudChannelEncrypt();
    void adoptCipherParameters_data();
    void adoptCipherParameters();
    void bodyResults_data();
    void bodyResults();
    void resultCompletedAndReported_data();
    void resultCompletedAndReported();
    void failuresRestartTheChannel_data() { addLimitRows(); }
    void failuresRestartTheChannel();
    void reportFields_data();
    void reportFields();
    void failurePolicy_data() { addLimitRows(); }
    void failurePolicy();
    void plainFallbackTold_data();
    void plainFallbackTold();

    void failureEventNames_data();
    void failureEventNames();

    // Business data waiting for authentication.
    void cacheKeepsOnlyNeedAck();
    void flushCache_data();
    void flushCache();
    void packetCachedWhileFlushing();

    void reconnectSpacing_data();
    void reconnectSpacing();

    // Status changes and the transport's hook.
    void statusHook_data();
    void statusHook();
};

void TestKCloudNotifyBase::initTestCase()
{
    // QSignalSpy records arguments by their metatype, so the map type of sigReportDcData has to be
    // registered before the first spy is created.
    qRegisterMetaType<QMap<QString, QString>>();
}

void TestKCloudNotifyBase::signalSignatures()
{
    // The manager connects by these texts.
    const QMetaObject& meta = KCloudNotifyBase::staticMetaObject;
    const char* const signatures[] = {
        "sigMessageReceived(quint64,quint32,cloud_notify::protocol::MessageItem)",
        "sigError(cloud_notify::protocol::ErrorInfo)",
        "sigConnectError(int)",
        "sigStatusChanged(cloud_notify::protocol::ChannelStatus)",
        "sigReportDcData(QString,QMap<QString,QString>)",
    };
    int previous = -1;
    for (const char* signature : signatures) {
        const int index = meta.indexOfSignal(signature);
        QVERIFY2(index >= 0, signature);
        QVERIFY2(index > previous, "signals out of order");
        previous = index;
    }
}

void TestKCloudNotifyBase::encryptErrorInfoMetaType()
{
    QCOMPARE(QByteArray(QMetaType(qMetaTypeId<EncryptErrorInfo>()).name()),
             QByteArray("EncryptErrorInfo"));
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

void TestKCloudNotifyBase::messageDelivery_data()
{
    // How the first receiver connects and how it goes away again.
    QTest::addColumn<bool>("bySignature");
    QTest::addColumn<QString>("leave");
    QTest::newRow("pointer, disconnected by its connection") << false << QStringLiteral("handle");
    QTest::newRow("signature, disconnected by signature") << true << QStringLiteral("signature");
    QTest::newRow("signature, all its connections undone") << true << QStringLiteral("receiver");
    QTest::newRow("pointer, every receiver of the signal at once")
        << false << QStringLiteral("all");
    QTest::newRow("pointer, receiver destroyed") << false << QStringLiteral("destroyed");
    QTest::newRow("signature, receiver destroyed") << true << QStringLiteral("destroyed");
}

void TestKCloudNotifyBase::messageDelivery()
{
    // Whether a message goes to the signal depends on who listens now: every
    // receiver connected sees it, in connection order and before the
    // handler, however receivers came and went before.
    QFETCH(bool, bySignature);
    QFETCH(QString, leave);
    QStringList log;
    TestChannel channel;
    Recorder handler(QStringLiteral("handler"), &log);
    channel.setMessageHandler(&handler, &Recorder::handle);

    channel._deliverMessage(1, 4001, itemWith("no receiver"));
    QCOMPARE(log, QStringList{QStringLiteral("handler 1 4001 no receiver")});

    auto first = std::make_unique<Recorder>(QStringLiteral("first"), &log);
    QMetaObject::Connection firstConnection;
    if (bySignature) {
        firstConnection = QObject::connect(
            &channel,
            SIGNAL(sigMessageReceived(quint64, quint32, cloud_notify::protocol::MessageItem)),
            first.get(), SLOT(onMessage(quint64, quint32, cloud_notify::protocol::MessageItem)));
    } else {
        firstConnection = QObject::connect(&channel, &KCloudNotifyBase::sigMessageReceived,
                                           first.get(), &Recorder::onMessage);
    }
    QVERIFY(firstConnection);
    Recorder second(QStringLiteral("second"), &log);
    const QMetaObject::Connection secondConnection = QObject::connect(
        &channel, &KCloudNotifyBase::sigMessageReceived, &second, &Recorder::onMessage);
    QSignalSpy spy(&channel, &KCloudNotifyBase::sigMessageReceived);

    log.clear();
    channel._deliverMessage(2, 4002, itemWith("two receivers"));
    QCOMPARE(log, (QStringList{QStringLiteral("first 2 4002 two receivers"),
                               QStringLiteral("second 2 4002 two receivers"),
                               QStringLiteral("handler 2 4002 two receivers")}));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(2).value<cloud_notify::protocol::MessageItem>(),
             itemWith("two receivers"));

    if (leave == QLatin1String("handle")) {
        QVERIFY(QObject::disconnect(firstConnection));
    } else if (leave == QLatin1String("signature")) {
        QVERIFY(QObject::disconnect(
            &channel,
            SIGNAL(sigMessageReceived(quint64, quint32, cloud_notify::protocol::MessageItem)),
            first.get(), SLOT(onMessage(quint64, quint32, cloud_notify::protocol::MessageItem))));
    } else if (leave == QLatin1String("receiver")) {
        QVERIFY(QObject::disconnect(&channel, nullptr, first.get(), nullptr));
    } else if (leave == QLatin1String("all")) {
        // Every receiver of the signal at once: the second and the spy too.
        QVERIFY(
            QObject::disconnect(&channel, &KCloudNotifyBase::sigMessageReceived, nullptr, nullptr));
    } else {
        first.reset();
    }
    log.clear();
    channel._deliverMessage(3, 4003, itemWith("one left"));
    if (leave == QLatin1String("all")) {
        QCOMPARE(log, QStringList{QStringLiteral("handler 3 4003 one left")});
        QCOMPARE(spy.count(), 1);
    } else {
        QCOMPARE(log, (QStringList{QStringLiteral("second 3 4003 one left"),
                                   QStringLiteral("handler 3 4003 one left")}));
        QCOMPARE(spy.count(), 2);
        // The last receivers gone, the handler alone sees the next message.
        QVERIFY(QObject::disconnect(secondConnection));
    }
    log.clear();
    channel._deliverMessage(4, 4004, itemWith("handler only"));
    QCOMPARE(log, QStringList{QStringLiteral("handler 4 4004 handler only")});

    // A receiver connected again hears the channel again.
    Recorder again(QStringLiteral("again"), &log);
    QVERIFY(QObject::connect(
        &channel, SIGNAL(sigMessageReceived(quint64, quint32, cloud_notify::protocol::MessageItem)),
        &again, SLOT(onMessage(quint64, quint32, cloud_notify::protocol::MessageItem))));
    log.clear();
    channel._deliverMessage(5, 4005, itemWith("again"));
    QCOMPARE(log, (QStringList{QStringLiteral("again 5 4005 again"),
                               QStringLiteral("handler 5 4005 again")}));

    // Without a handler only the receivers see it.
    channel.setMessageHandler(nullptr, nullptr);
    log.clear();
    channel._deliverMessage(6, 4006, itemWith("no handler"));
    QCOMPARE(log, QStringList{QStringLiteral("again 6 4006 no handler")});
}

void TestKCloudNotifyBase::receiverDestroysChannel()
{
    // A receiver of the signal that destroys the channel ends the delivery:
    // the handler is not called on what is left.
    QStringList log;
    Recorder handler(QStringLiteral("handler"), &log);
    QPointer<TestChannel> channel = new TestChannel;
    channel->setMessageHandler(&handler, &Recorder::handle);
    QObject::connect(channel.data(), &KCloudNotifyBase::sigMessageReceived, &handler,
                     [&log, &channel](quint64 msgId) {
                         log.append(QStringLiteral("receiver %1").arg(msgId));
                         delete channel.data();
                     });
    channel->_deliverMessage(7, 4001, itemWith("last"));
    QVERIFY(!channel);
    QCOMPARE(log, QStringList{QStringLiteral("receiver 7")});
}

void TestKCloudNotifyBase::initialState()
{
    QFETCH(bool, secure);
    TestChannel channel(formatOf(secure));
    QCOMPARE(channel.frameFormat(), formatOf(secure));
    QVERIFY(!channel.unencryptFallback());
    QCOMPARE(channel.encryptFailTimes(), 0);
    QCOMPARE(channel.reloginTimes(), 0);
    QCOMPARE(channel.encryptType(), 0);
    QCOMPARE(channel.lastConnectTime(), qint64(0));
    QCOMPARE(channel.cachedCount(), 0);
    QVERIFY(channel.channelName().isEmpty());
}

void TestKCloudNotifyBase::noCipherWithoutLoginService()
{
    // Bodies are encrypted only with cipher parameters from a login service,
    // whatever the format.
    QFETCH(bool, secure);
    TestChannel channel(formatOf(secure));
    // A known type with a complete key and vector is set, so the missing login service is the one
    // reason left for the channel to stay unencrypted.
    channel.setEncryptParameters(1, QString::fromLatin1(kAesKey), QString::fromLatin1(kAesIv));
    QVERIFY(!channel.isEncryptChannel());
}

void TestKCloudNotifyBase::initCloudChannelEncrypt_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("iv");
    QTest::addColumn<CipherError>("code");
    QTest::newRow("aes") << 1 << QStringLiteral("0123456789abcdef") << QStringLiteral("fedcba98")
                         << CipherError::None;
    QTest::newRow("rc4") << 2 << QStringLiteral("k") << QString() << CipherError::None;
    QTest::newRow("unknown type") << 4 << QStringLiteral("0123456789abcdef") << QString()
                                  << CipherError::UnknownType;
    QTest::newRow("no type") << 0 << QString() << QString() << CipherError::UnknownType;
}

void TestKCloudNotifyBase::initCloudChannelEncrypt()
{
    QFETCH(int, type);
    QFETCH(QString, key);
    QFETCH(QString, iv);
    QFETCH(CipherError, code);
    TestChannel channel;
    channel.baseHandlesResults = false;
    channel.setEncryptParameters(type, key, iv);
    QCOMPARE(channel.initCloudChannelEncrypt(), code == CipherError::None);
    QCOMPARE(channel.results.size(), 1);
    // The record carries the code as an integer.
    const EncryptErrorInfo& info = channel.results.first();
    QCOMPARE(info.errortype, code == CipherError::None ? 0 : 1);
    QCOMPARE(info.errorcode, int(code));
    QCOMPARE(info.msgtype, 0);
    QCOMPARE(info.encrypttype, 0);
    QVERIFY(info.linktype.isEmpty());
    QVERIFY(info.userid.isEmpty());
    QVERIFY(info.usertype.isEmpty());

    // The process-wide cipher now runs with exactly these parameters.
    QByteArray output;
    const CipherError encryptCode =
        cloud_notify::KEncrypt::KCloudChannelEncrypt::instance().encrypt("plain", output);
    if (code == CipherError::None) {
        QCOMPARE(encryptCode, CipherError::None);
        QByteArray plain;
        QCOMPARE(cloud_notify::KEncrypt::KCloudChannelEncrypt::instance().decrypt(output, plain),
                 CipherError::None);
        QCOMPARE(plain, QByteArrayLiteral("plain"));
    } else {
        QCOMPARE(encryptCode, CipherError::NoAlgorithm);
    }
}

void TestKCloudNotifyBase::adoptCipherParameters_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<int>("type");
    // Two formats with two types each give four rows. The expectations are the same for all of
    // them.
    for (const bool secure : {false, true}) {
        newFormatRow(secure, "aes") << 1;
        newFormatRow(secure, "unknown type") << 9;
    }
}

void TestKCloudNotifyBase::adoptCipherParameters()
{
    // Cipher parameters count only when they come from a login service that
    // holds valid ones. Without a login service the answer's parameters are
    // neither copied nor handed to the cipher, whatever they are, and the
    // channel runs unencrypted. (The channel with a login service is covered
    // by the TCP channel's tests.)
    QFETCH(bool, secure);
    QFETCH(int, type);
    TestChannel channel(formatOf(secure));
    channel.baseHandlesResults = false;
    // Type, key and vector all differ from those of the host below, so copying even one of them
    // would show.
    channel.setEncryptParameters(2, QStringLiteral("old key"), QStringLiteral("old iv"));
    ConnectionHost host;
    host.algorithmType = type;
    host.key = QString::fromLatin1(kAesKey);
    host.iv = QString::fromLatin1(kAesIv);
    // True also for type 9: without a login service the parameters are not examined, so an unknown
    // type is no reason to refuse the host.
    QVERIFY(channel._adoptCipherParameters(host));
    QCOMPARE(channel.encryptType(), 2);
    QCOMPARE(channel.encryptKey(), QStringLiteral("old key"));
    QCOMPARE(channel.encryptIv(), QStringLiteral("old iv"));
    // Each attempt to initialise the cipher hands over one result, so an empty list shows that
    // none was made.
    QVERIFY(channel.results.isEmpty());
    QVERIFY(!channel.isEncryptChannel());
}

void TestKCloudNotifyBase::bodyResults_data()
{
    QTest::addColumn<bool>("cipherReady");
    QTest::addColumn<bool>("encrypting");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("errorType");
    QTest::newRow("encrypt") << true << true << QByteArray("plain body") << 0;
    // The empty input stands for a body that the test encrypts itself. It cannot be given here,
    // because the rows are built before the cipher is initialised.
    QTest::newRow("decrypt") << true << false << QByteArray() << 0;
    // Three bytes are no multiple of the 16-byte AES block, so the decryption has to fail.
    QTest::newRow("decrypt, no whole block") << true << false << QByteArray("abc") << 3;
    QTest::newRow("encrypt without cipher") << false << true << QByteArray("plain body") << 2;
}

void TestKCloudNotifyBase::bodyResults()
{
    QFETCH(bool, cipherReady);
    QFETCH(bool, encrypting);
    QFETCH(QByteArray, input);
    QFETCH(int, errorType);
    TestChannel channel;
    channel.baseHandlesResults = false;
    channel.setEncryptParameters(cipherReady ? 1 : 0, QString::fromLatin1(kAesKey),
                                 QString::fromLatin1(kAesIv));
    QCOMPARE(channel.initCloudChannelEncrypt(), cipherReady);
    if (!encrypting && input.isEmpty()) {
        // A body the cipher wrote.
        QCOMPARE(cloud_notify::KEncrypt::KCloudChannelEncrypt::instance().encrypt("secret", input),
                 CipherError::None);
    }
    channel.results.clear();

    QByteArray output;
    const CipherError code = encrypting ? channel._encryptBody(3001, input, output)
                                        : channel._decryptBody(3002, input, output);
    QCOMPARE(code == CipherError::None, errorType == 0);
    QCOMPARE(channel.results.size(), 1);
    const EncryptErrorInfo& info = channel.results.first();
    QCOMPARE(info.errortype, errorType);
    QCOMPARE(info.msgtype, encrypting ? 3001 : 3002);
    QCOMPARE(info.errorcode, int(code));
    if (errorType != 0) {
        return;
    }
    QByteArray back;
    if (encrypting) {
        QVERIFY(output != input);
        QCOMPARE(cloud_notify::KEncrypt::KCloudChannelEncrypt::instance().decrypt(output, back),
                 CipherError::None);
        QCOMPARE(back, input);
    } else {
        QCOMPARE(output, QByteArrayLiteral("secret"));
    }
}

void TestKCloudNotifyBase::resultCompletedAndReported_data()
{
    addLimitColumn();
    QTest::addColumn<QString>("linkType");
    QTest::addColumn<int>("errorType");
    QTest::addColumn<int>("errorCode");
    for (int i = 0; i < int(std::size(kLimits)); ++i) {
        const char* name = kLimits[i].name;
        QTest::addRow("%s, tcp, success", name) << i << QStringLiteral("tcp") << 0 << 0;
        QTest::addRow("%s, udp, success", name) << i << QStringLiteral("udp") << 0 << 0;
        QTest::addRow("%s, tcp, decrypt failed", name) << i << QStringLiteral("tcp") << 3 << 7;
    }
}

void TestKCloudNotifyBase::resultCompletedAndReported()
{
    useRowLimits();
    QFETCH(QString, linkType);
    QFETCH(int, errorType);
    QFETCH(int, errorCode);
    TestChannel channel;
    channel.linkType = linkType;
    channel.setEncryptParameters(3, QString(), QString());
    channel.init(userLogin());
    QSignalSpy reports(&channel, &KCloudNotifyBase::sigReportDcData);

    EncryptErrorInfo info(errorType, 3005, errorCode);
    channel.handleEncryptResult(info);
    if (errorCode != 0 && maxReportTimes() <= 1) {
        // With this limit the first failure already restarts the channel:
        // nothing is completed or reported.
        QCOMPARE(channel.restarts.size(), 1);
        QVERIFY(info.linktype.isEmpty());
        QCOMPARE(reports.count(), 0);
        return;
    }
    // Completed with the channel's values.
    QCOMPARE(info.errortype, errorType);
    QCOMPARE(info.errorcode, errorCode);
    QCOMPARE(info.msgtype, 3005);
    QCOMPARE(info.encrypttype, 3);
    QCOMPARE(info.linktype, linkType);
    QCOMPARE(info.userid, QStringLiteral("user-9"));
    QCOMPARE(info.usertype, QStringLiteral("4"));
    QCOMPARE(channel.encryptFailTimes(), errorCode == 0 ? 0 : 1);
    QVERIFY(channel.restarts.isEmpty());

    // Draws within one millisecond give the same answer, so one report tells.
    const int certainty = reportCertainty(errorCode == 0);
    if (certainty == 0) {
        QCOMPARE(reports.count(), 0);
    } else if (certainty == 1) {
        QCOMPARE(reports.count(), 1);
        QCOMPARE(reports.first().at(0).toString(), QStringLiteral("cloud_push_encrypt"));
        const auto fields = reports.first().at(1).value<QMap<QString, QString>>();
        QCOMPARE(fields, reportOf(info, ratio(errorCode == 0)));
    }
}

void TestKCloudNotifyBase::failuresRestartTheChannel()
{
    useRowLimits();
    TestChannel channel;
    channel.init(userLogin());
    QSignalSpy reports(&channel, &KCloudNotifyBase::sigReportDcData);
    const int reportLimit = maxReportTimes();
    const int reloginLimit = maxReloginTimes();
    const int certainty = reportCertainty(false);
    // Each round: failures below the limit are reported; the one that reaches
    // it is not, and restarts the channel. From round `reloginLimit` on, the
    // restart asks for an unencrypted channel.
    QList<bool> expectedRestarts;
    for (int round = 0; round <= reloginLimit + 1; ++round) {
        for (int failure = 1; failure < reportLimit; ++failure) {
            EncryptErrorInfo info(EncryptErrorInfo::DecryptFailed, 3001, 7);
            const int before = reports.count();
            channel.handleEncryptResult(info);
            QCOMPARE(channel.restarts, expectedRestarts);
            if (certainty >= 0) {
                QCOMPARE(reports.count(), before + certainty);
            }
        }
        EncryptErrorInfo info(EncryptErrorInfo::DecryptFailed, 3001, 7);
        const int before = reports.count();
        channel.handleEncryptResult(info);
        expectedRestarts.append(round >= reloginLimit);
        QCOMPARE(channel.restarts, expectedRestarts);
        QCOMPARE(reports.count(), before);
        // Not completed: the result goes nowhere.
        QVERIFY(info.linktype.isEmpty());
        QCOMPARE(channel.encryptFailTimes(), 0);
    }
    // Successes are neither counted nor a reason to restart.
    EncryptErrorInfo success;
    channel.handleEncryptResult(success);
    QCOMPARE(channel.encryptFailTimes(), 0);
    QCOMPARE(channel.restarts, expectedRestarts);
}

void TestKCloudNotifyBase::reportFields_data()
{
    addLimitColumn();
    QTest::addColumn<int>("errorType");
    QTest::addColumn<int>("msgType");
    QTest::addColumn<int>("errorCode");
    for (int i = 0; i < int(std::size(kLimits)); ++i) {
        const char* name = kLimits[i].name;
        QTest::addRow("%s, success", name) << i << 0 << 3001 << 0;
        QTest::addRow("%s, init failed", name) << i << 1 << 0 << 6;
        QTest::addRow("%s, encrypt failed", name) << i << 2 << 3002 << 3;
        QTest::addRow("%s, decrypt failed", name) << i << 3 << 3003 << 7;
    }
}

void TestKCloudNotifyBase::reportFields()
{
    useRowLimits();
    QFETCH(int, errorType);
    QFETCH(int, msgType);
    QFETCH(int, errorCode);
    TestChannel channel;
    QSignalSpy reports(&channel, &KCloudNotifyBase::sigReportDcData);
    const int used = ratio(errorCode == 0);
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
    QCOMPARE(fields, expected);
}

void TestKCloudNotifyBase::failurePolicy()
{
    useRowLimits();
    TestChannel channel;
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
        QCOMPARE(channel.reloginTimes(), std::min(round + 1, reloginLimit));
        QCOMPARE(channel.unencryptFallback(), round >= reloginLimit);
    }
    QVERIFY(channel.unencryptFallback());
}

void TestKCloudNotifyBase::plainFallbackTold_data()
{
    addLimitColumn();
    QTest::addColumn<bool>("allowed");
    for (int i = 0; i < int(std::size(kLimits)); ++i) {
        QTest::addRow("%s, on", kLimits[i].name) << i << true;
        QTest::addRow("%s, off", kLimits[i].name) << i << false;
    }
}

// Where the policy falls back to clear text the host is told once, with a
// warning line; with "allowPlainFallback" off the channel stays encrypted,
// logs in again with encryption and the host is told each time.
void TestKCloudNotifyBase::plainFallbackTold()
{
    useRowLimits();
    QFETCH(bool, allowed);
    g_settings.allowPlainFallback = allowed;
    const bool fallback = allowed;
    TestChannel channel;
    QSignalSpy errors(&channel, &KCloudNotifyBase::sigError);
    const int reportLimit = maxReportTimes();
    const int reloginLimit = maxReloginTimes();
    const int rounds = reloginLimit + 3;
    for (int round = 0; round < rounds; ++round) {
        for (int failure = 0; failure < reportLimit; ++failure) {
            EncryptErrorInfo info(EncryptErrorInfo::DecryptFailed, 100, 1);
            channel.handleEncryptResult(info);
        }
    }
    QCOMPARE(channel.unencryptFallback(), fallback);
    QCOMPARE(channel.restarts.size(), rounds);
    const int told = fallback ? 1 : rounds - reloginLimit;
    QCOMPARE(errors.size(), told);
    for (const QList<QVariant>& args : errors) {
        QCOMPARE(args.at(0).value<cloud_notify::protocol::ErrorInfo>(),
                 cloud_notify::protocol::ErrorInfo(cloud_notify::protocol::ErrorPlainFallback,
                                                   fallback ? 1 : 0, QStringLiteral("tcp")));
    }
}

// Three statuses have an event name of their own. The rest, including values that are no status at
// all, give "fail".
void TestKCloudNotifyBase::failureEventNames_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("name");
    QTest::newRow("not connected") << 1 << QStringLiteral("fail");
    QTest::newRow("connecting") << 2 << QStringLiteral("connFail");
    QTest::newRow("connected") << 3 << QStringLiteral("fail");
    QTest::newRow("authenticating") << 4 << QStringLiteral("authFail");
    QTest::newRow("authenticated") << 5 << QStringLiteral("closed");
    QTest::newRow("no status") << 0 << QStringLiteral("fail");
    QTest::newRow("unknown status") << 99 << QStringLiteral("fail");
}

void TestKCloudNotifyBase::failureEventNames()
{
    QFETCH(int, status);
    QFETCH(QString, name);
    QCOMPARE(TestChannel::_failureEventName(TestChannel::Status(status)), name);
}

void TestKCloudNotifyBase::cacheKeepsOnlyNeedAck()
{
    TestChannel channel;
    QVERIFY(channel._cacheUntilAuthenticated(3001, 1, "first", true));
    // False tells the caller that the packet was not kept. The cache below accordingly goes from
    // id 1 straight to id 3.
    QVERIFY(!channel._cacheUntilAuthenticated(3002, 2, "no answer wanted", false));
    QVERIFY(channel._cacheUntilAuthenticated(3003, 3, "second", true));
    // An empty body is cached like any other, and the repeated type 3001 does not replace the
    // first packet: entries are kept in order of arrival and not merged.
    QVERIFY(channel._cacheUntilAuthenticated(3001, 4, "", true));
    QCOMPARE(channel.cachedCount(), 3);
    QCOMPARE(KCloudNotifyBaseTestAccess::cache(channel),
             (QStringList{QStringLiteral("3001 1 first"), QStringLiteral("3003 3 second"),
                          QStringLiteral("3001 4 ")}));
}

void TestKCloudNotifyBase::flushCache_data()
{
    // Packets 1, 2 and 3 are cached; `failAt` is the id whose send fails (0:
    // none), `stopAfter` the number of packets after which keepGoing says no
    // (-1: never).
    QTest::addColumn<int>("failAt");
    QTest::addColumn<int>("stopAfter");
    QTest::addColumn<QStringList>("attempts");
    QTest::addColumn<QStringList>("left");
    const QString one = QStringLiteral("3001 1 one");
    const QString two = QStringLiteral("3001 2 two");
    const QString three = QStringLiteral("3001 3 three");
    QTest::newRow("all sent") << 0 << -1 << QStringList{one, two, three} << QStringList{};
    // A failed packet stays at the front and ends the flush, so later packets cannot overtake it.
    QTest::newRow("first fails") << 1 << -1 << QStringList{one} << QStringList{one, two, three};
    // Packet one has left the cache by the time two fails, so the next flush begins with two and
    // does not send one again.
    QTest::newRow("second fails") << 2 << -1 << QStringList{one, two} << QStringList{two, three};
    QTest::newRow("last fails") << 3 << -1 << QStringList{one, two, three} << QStringList{three};
    // keepGoing is asked before the first packet too, so a flush can end without a single attempt.
    QTest::newRow("stopped at once") << 0 << 0 << QStringList{} << QStringList{one, two, three};
    QTest::newRow("stopped after one") << 0 << 1 << QStringList{one} << QStringList{two, three};
}

void TestKCloudNotifyBase::flushCache()
{
    QFETCH(int, failAt);
    QFETCH(int, stopAfter);
    QFETCH(QStringList, attempts);
    QFETCH(QStringList, left);
    TestChannel channel;
    QVERIFY(channel._cacheUntilAuthenticated(3001, 1, "one", true));
    QVERIFY(channel._cacheUntilAuthenticated(3001, 2, "two", true));
    QVERIFY(channel._cacheUntilAuthenticated(3001, 3, "three", true));

    QStringList tried;
    int sent = 0;
    channel._flushCache(
        [&](const TestChannel::CachedPacket& packet) {
            tried.append(packetText(packet));
            // The ids start at 1, so a failAt of 0 matches no packet and every send succeeds.
            if (packet.msgId == quint64(failAt)) {
                return false;
            }
            // Only successful sends count toward stopAfter. With stopAfter 1, keepGoing sees 0 < 1
            // before packet one and 1 < 1 before packet two, so the flush stops there with two
            // packets left.
            ++sent;
            return true;
        },
        [&] { return stopAfter < 0 || sent < stopAfter; });
    // The failing packet is listed among the attempts and also among those left, since it was
    // tried but not removed.
    QCOMPARE(tried, attempts);
    QCOMPARE(KCloudNotifyBaseTestAccess::cache(channel), left);
    QCOMPARE(channel.cachedCount(), left.size());
}

void TestKCloudNotifyBase::packetCachedWhileFlushing()
{
    // A send may run handlers that cache more data: it goes behind the rest
    // and out in the same flush.
    TestChannel channel;
    QVERIFY(channel._cacheUntilAuthenticated(3001, 1, "one", true));
    QVERIFY(channel._cacheUntilAuthenticated(3001, 2, "two", true));
    QStringList tried;
    channel._flushCache(
        [&](const TestChannel::CachedPacket& packet) {
            tried.append(packetText(packet));
            // Only packet 1 adds data. If every send cached another packet, the flush would never
            // run empty, because new packets go out in the same flush.
            if (packet.msgId == 1) {
                channel._cacheUntilAuthenticated(3002, 9, "late", true);
            }
            return true;
        },
        [] { return true; });
    QCOMPARE(tried, (QStringList{QStringLiteral("3001 1 one"), QStringLiteral("3001 2 two"),
                                 QStringLiteral("3002 9 late")}));
    // The late packet must not stay behind: nothing would send it until another flush is started.
    QCOMPARE(channel.cachedCount(), 0);
}

void TestKCloudNotifyBase::reconnectSpacing_data()
{
    // The spacing of the settings in seconds.
    QTest::addColumn<int>("seconds");
    QTest::newRow("5 s") << 5;
    QTest::newRow("the default 60 s") << ChannelSettings().tcpReconnectExpiredIntervalSeconds;
}

void TestKCloudNotifyBase::reconnectSpacing()
{
    QFETCH(int, seconds);
    const qint64 spacing = qint64(seconds) * 1000;
    TestChannel channel;

    // Never attempted: the spacing has passed, and the attempt is now.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    QVERIFY(channel._reconnectSpacingPassed(seconds));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    QVERIFY(channel.lastConnectTime() >= before && channel.lastConnectTime() <= after);

    // Right after it, and two seconds before the spacing is over: not yet,
    // and the attempt time stays.
    const qint64 attempt = channel.lastConnectTime();
    QVERIFY(!channel._reconnectSpacingPassed(seconds));
    QCOMPARE(channel.lastConnectTime(), attempt);
    const qint64 inside = QDateTime::currentMSecsSinceEpoch() - spacing + 2000;
    channel.setLastConnectTime(inside);
    QVERIFY(!channel._reconnectSpacingPassed(seconds));
    QCOMPARE(channel.lastConnectTime(), inside);

    // Once the spacing is over: passed, and the attempt time moves to now.
    channel.setLastConnectTime(QDateTime::currentMSecsSinceEpoch() - spacing);
    const qint64 due = QDateTime::currentMSecsSinceEpoch();
    QVERIFY(channel._reconnectSpacingPassed(seconds));
    QVERIFY(channel.lastConnectTime() >= due);
}

void TestKCloudNotifyBase::statusHook_data()
{
    // `steps` go to _setStatus one by one; the hook moves the channel from
    // `moveFrom` to `moveTo` (0: never) or destroys it on entering
    // `destroyOn` (0: never).
    QTest::addColumn<QList<int>>("steps");
    QTest::addColumn<int>("moveFrom");
    QTest::addColumn<int>("moveTo");
    QTest::addColumn<int>("destroyOn");
    QTest::addColumn<QList<int>>("entered");
    QTest::addColumn<QList<int>>("told");
    QTest::addColumn<int>("final");
    QTest::newRow("tcp path") << QList<int>{2, 4, 5, 1} << 0 << 0 << 0 << QList<int>{2, 4, 5, 1}
                              << QList<int>{2, 4, 5, 1} << 1;
    QTest::newRow("udp path") << QList<int>{1, 2, 3, 4, 5} << 0 << 0 << 0 << QList<int>{2, 3, 4, 5}
                              << QList<int>{2, 3, 4, 5} << 5;
    QTest::newRow("repeats are not entered")
        << QList<int>{2, 2, 4, 4, 4, 5, 5, 1, 1} << 0 << 0 << 0 << QList<int>{2, 4, 5, 1}
        << QList<int>{2, 4, 5, 1} << 1;
    QTest::newRow("same status after another")
        << QList<int>{2, 1, 2} << 0 << 0 << 0 << QList<int>{2, 1, 2} << QList<int>{2, 1, 2} << 2;
    // A cipher failure while the cached data goes out restarts the channel:
    // only the status it ends in is told.
    QTest::newRow("moved on while entering 5")
        << QList<int>{2, 4, 5} << 5 << 1 << 0 << QList<int>{2, 4, 5, 1} << QList<int>{2, 4, 1} << 1;
    // A receiver of an error raised while sending destroys the channel.
    QTest::newRow("destroyed while entering 5")
        << QList<int>{2, 4, 5, 1} << 0 << 0 << 5 << QList<int>{2, 4, 5} << QList<int>{2, 4} << 0;
}

// The statuses of a row of numbers.
static QList<TestChannel::Status> channelStatuses(const QList<int>& numbers)
{
    QList<TestChannel::Status> statuses;
    for (const int number : numbers) {
        statuses.append(TestChannel::Status(number));
    }
    return statuses;
}

void TestKCloudNotifyBase::statusHook()
{
    QFETCH(QList<int>, steps);
    QFETCH(int, moveFrom);
    QFETCH(int, moveTo);
    QFETCH(int, destroyOn);
    QFETCH(QList<int>, entered);
    QFETCH(QList<int>, told);
    QFETCH(int, final);
    auto* channel = new TestChannel;
    QPointer<TestChannel> alive(channel);
    channel->moveFrom = moveFrom;
    channel->moveTo = TestChannel::Status(moveTo);
    channel->destroyOn = destroyOn;
    QList<TestChannel::Status> statuses;
    QList<int> hookRuns;
    connect(channel, &KCloudNotifyBase::sigStatusChanged, this, [&](TestChannel::Status status) {
        statuses.append(status);
        // Told after the hook has run for it.
        hookRuns.append(alive ? int(alive->entered.size()) : -1);
    });
    QList<TestChannel::Status> seen;
    QCOMPARE(channel->connectionStatus(), cloud_notify::protocol::StatusNotConnected);
    for (const int step : steps) {
        if (!alive) {
            break;
        }
        alive->_setStatus(TestChannel::Status(step));
        if (alive) {
            seen = alive->entered;
        }
    }
    if (destroyOn != 0) {
        QVERIFY(!alive);
        // What the hook saw up to the status it destroyed the channel in.
        seen.append(TestChannel::Status(destroyOn));
    } else {
        QVERIFY(alive);
        QCOMPARE(alive->connectionStatus(), TestChannel::Status(final));
        // The hook found the status stored already.
        QCOMPARE(alive->storedOnEntry, alive->entered);
        for (int i = 0; i < statuses.size(); ++i) {
            QVERIFY(hookRuns.at(i) >= 1);
            QCOMPARE(alive->entered.at(hookRuns.at(i) - 1), statuses.at(i));
        }
    }
    QCOMPARE(seen, channelStatuses(entered));
    QCOMPARE(statuses, channelStatuses(told));
    delete alive.data();
}

CLOUDNOTIFY_TEST_MAIN_WITH_SETTINGS(TestKCloudNotifyBase, {debugLogLevel()})
#include "tst_kcloudnotifybase.moc"
