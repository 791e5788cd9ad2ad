// SPDX-License-Identifier: Apache-2.0
#include "common/config.h"

#include "childprocess.h"
#include "isolatedenvironment.h"

#include "host/kcoreapplication.h"
#include "host/klumcloudsettings.h"

#include <QtTest>

#include <memory>
#include <type_traits>

using cloud_notify::test::ChildFunctions;
using cloud_notify::test::ChildResult;
using cloud_notify::test::ChildSteps;
using cloud_notify::test::IsolatedEnvironment;
using cloud_notify::test::runChild;

namespace {

// What follows "key_" is the business type, empty here. With the type "biz" the folder would be
// "vevavivodova/key_biz/", as the rows of configInfoPath_data() show.
const QString kLookup = QStringLiteral("vevavivodova/key_/");
// One level above the key_ folders. A key stored here is not found by a per-business lookup, so
// swapping G() and L() in a row makes the getter see nothing stored.
const QString kGroup = QStringLiteral("vevavivodova/");
// Marks a row that stores nothing. It is a null pointer and not "", because an empty string is a
// stored value in its own right and has rows of its own.
constexpr const char* absent = nullptr;

// Paths in the cloud settings: a per-business lookup key, a key of the group
// "vevavivodova", a full path.
QString L(const char* key)
{
    // L("udpBiz") gives "vevavivodova/key_/udpBiz".
    return kLookup + QLatin1String(key);
}

QString G(const char* key)
{
    return kGroup + QLatin1String(key);
}

QString F(const char* path)
{
    return QString::fromLatin1(path);
}

// A text cell given as a literal or a string.
struct Text
{
    // Both constructors are implicit on purpose: a row can then pass a literal or a computed
    // QString in the same cell without depending on QString's own conversion from char*.
    Text(const char* value) : text(QString::fromLatin1(value)) {}
    Text(const QString& value) : text(value) {}
    QString text;
};

// Turns a getter's result into the text that the expected column holds. It handles bool and the
// number types QString::number() takes; getters that return a QString must not go through it.
template <typename T> QString text(T value)
{
    // Without this branch a bool would be promoted to int and come out as "1" or "0", while the
    // rows expect "true" and "false".
    if constexpr (std::is_same_v<T, bool>) {
        return value ? QStringLiteral("true") : QStringLiteral("false");
    } else {
        return QString::number(value);
    }
}

// Wraps a getter without parameters in the signature that the child's function table needs. The
// call's argument is dropped, so rows for such getters pass an empty one.
template <typename Getter> cloud_notify::test::ChildFunction plain(Getter getter)
{
    // The getter is captured by value: the returned function outlives this call, so a reference to
    // the parameter would dangle.
    return [getter](const QString&) { return text(getter()); };
}

// The functions a child may call, by name; each answers its result as text.
ChildFunctions configFunctions()
{
    using namespace cloud_notify;
    // Adapts the two draw functions, which answer twice: the ratio through a pointer and the hit
    // as the return value. Both go into one text, so a ratio of 1000 that hits reads "1000 true".
    const auto ratioAndDraw = [](bool (*draw)(bool, int*)) {
        return [draw](const QString& argument) -> QString {
            // A start value that no row expects. If the draw left the ratio unwritten, the number
            // would show up in the result and fail the comparison.
            int ratio = -12345;
            // Just "ok" selects the success ratio; any other argument, such as the "fail" used in
            // the rows, selects the failure ratio.
            const bool hit = draw(argument == QLatin1String("ok"), &ratio);
            return QString::number(ratio) + QLatin1Char(' ') + text(hit);
        };
    };
    // The names on the left are what the rows put in their function column, so both sides must be
    // renamed together. String getters have their own lambdas because text() cannot convert a
    // QString. The argument means different things: the reconnect getters take it as the settings
    // key, the URL getters as the fallback.
    return {
        {QStringLiteral("udpBizEnabled"), plain(udpBizEnabled)},
        {QStringLiteral("udpConnectionEnabled"), plain(udpConnectionEnabled)},
        {QStringLiteral("udpVersionSwitch"), plain(udpVersionSwitch)},
        {QStringLiteral("cldntfyServerList"), [](const QString&) { return cldntfyServerList(); }},
        {QStringLiteral("tcpRetryWaitMs"), plain(tcpRetryWaitMs)},
        {QStringLiteral("getDefaultReconnectMaxInterval"),
         [](const QString& key) { return text(getDefaultReconnectMaxInterval(key)); }},
        {QStringLiteral("getReconnectExpiredInterval"),
         [](const QString& key) { return text(getReconnectExpiredInterval(key)); }},
        {QStringLiteral("udpBizPkgIntervalMs"), plain(udpBizPkgIntervalMs)},
        {QStringLiteral("udpBizPkgMaxTryTimes"), plain(udpBizPkgMaxTryTimes)},
        {QStringLiteral("udpBizPkgMaxCache"), plain(udpBizPkgMaxCache)},
        {QStringLiteral("infoSample"), plain(infoSample)},
        {QStringLiteral("infoSampleLink"), plain(infoSampleLink)},
        {QStringLiteral("sendInfoType"), [](const QString&) { return sendInfoType(); }},
        {QStringLiteral("reportHost"), [](const QString&) { return reportHost(); }},
        {QStringLiteral("loginServiceUrlHttps"),
         [](const QString& fallback) { return loginServiceUrlHttps(fallback); }},
        {QStringLiteral("cdnServiceUrl"),
         [](const QString& fallback) { return cdnServiceUrl(fallback); }},
        {QStringLiteral("authPubKeyUrl"),
         [](const QString& fallback) { return authPubKeyUrl(fallback); }},
        {QStringLiteral("encryptInfoOkRatio"), plain(encryptInfoOkRatio)},
        {QStringLiteral("encryptInfoFailRatio"), plain(encryptInfoFailRatio)},
        {QStringLiteral("enableReportEncryptInfo"), plain(enableReportEncryptInfo)},
        {QStringLiteral("channelSecurityEnabled"), plain(channelSecurityEnabled)},
        {QStringLiteral("maxReportTimesForEncryptFail"), plain(maxReportTimesForEncryptFail)},
        {QStringLiteral("maxReloginTimesForEncryptFail"), plain(maxReloginTimesForEncryptFail)},
        {QStringLiteral("heartbeatSwitch"), plain(heartbeatSwitch)},
        {QStringLiteral("heartbeatCheckElapseSeconds"), plain(heartbeatCheckElapseSeconds)},
        {QStringLiteral("heartbeatMaxCheckCount"), plain(heartbeatMaxCheckCount)},
        {QStringLiteral("maxFrameBodyLength"), plain(maxFrameBodyLength)},
        {QStringLiteral("maxHttpBodyLength"), plain(maxHttpBodyLength)},
        {QStringLiteral("enableTcpLoginService"), plain(enableTcpLoginService)},
        {QStringLiteral("rpcOkRatio"), plain(rpcOkRatio)},
        {QStringLiteral("rpcErrRatio"), plain(rpcErrRatio)},
        {QStringLiteral("shouldReportEncryptInfo"), ratioAndDraw(shouldReportEncryptInfo)},
        {QStringLiteral("shouldReportRpcInfo"), ratioAndDraw(shouldReportRpcInfo)},
        {QStringLiteral("logLevelSetting"),
         [](const QString&) {
             // The path has a backslash while the rows store under
             // "usercenter/velalog/nvo_log_level". The rows therefore pass only if
             // readCloudSetting() treats both separators alike.
             return readCloudSetting(QStringLiteral("usercenter\\velalog"),
                                     QStringLiteral("nvo_log_level"), 5);
         }},
        {QStringLiteral("removeDomainMgr"),
         [](const QString&) {
             // Changes the application object of the child, so the effect ends with that process
             // and does not reach other rows. The empty string returned is a filler, since a
             // listed function has to answer something.
             KCoreApplication::current()->setDomainMgr(nullptr);
             return QString();
         }},
    };
}

} // namespace

// Each slot ending in _data fills the table for the slot of the same name, and QtTest runs that
// slot once per row. As the class has Q_OBJECT and lives in a .cpp file, the generated .moc file
// must be included after it.
class tst_Config : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void clampTable_data();
    void clampTable();
    void readTiming_data();
    void readTiming();
    void intervalsKeepOneValuePerKey();
    void channelSecurity_data();
    void channelSecurity();

    void configInfoPath_data();
    void configInfoPath();
    void readCloudSettingPath();
    void hitChance_data();
    void hitChance();
    void fibonacci_data();
    void fibonacci();

private:
    // Valid only between init() and cleanup(), as it dereferences m_environment. The _data slots
    // run before init() and so must not call it. Steps that are to share a getter's remembered
    // value have to go into a single call.
    ChildResult run(const ChildSteps& steps) { return runChild(m_environment->dir(), steps); }

    // Owned for one row at a time; null outside of init() and cleanup().
    std::unique_ptr<IsolatedEnvironment> m_environment;
};

// QtTest calls this before each data row, not just once per test function, so values stored by one
// row are not there for the next.
void tst_Config::init()
{
    m_environment = std::make_unique<IsolatedEnvironment>();
}

// Destroys the environment here and not in the next init(), where the assignment would build the
// new one while the old one still existed.
void tst_Config::cleanup()
{
    m_environment.reset();
}

// Every row runs in a fresh process: the stored value (none when null) is
// written to the cloud settings, then the getter is called once.
void tst_Config::clampTable_data()
{
    // The order of the columns must match the order of the << operators in row() below, and the
    // types must match exactly. clampTable() fetches the cells by these names.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QJsonValue>("stored");
    QTest::addColumn<QString>("function");
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("expected");

    // The explicit QString settles the type of the sum: where string concatenation yields a
    // builder object, Text could not be initialised from it, as that would take two user-defined
    // conversions.
    const Text defaultServer = QString(cloud_notify::defaultPushHost() + QStringLiteral(":10001"));
    const Text defaultReport =
        QString(cloud_notify::defaultReportHost() + QStringLiteral(":80/lumv6internet/v2"));
    const Text fallbackUrl = QStringLiteral("https://fallback.invalid/api");
    const Text none = QString();
    // Adds one row. path is where the value goes, function is a name from configFunctions(), and
    // argument is passed to that function as it is.
    auto row = [](const char* name, const QString& path, const char* stored, const char* function,
                  const Text& argument, const Text& expected) {
        // A null stored pointer becomes a null QJsonValue, which clampTable() takes as "write
        // nothing". A pointer to "" becomes an empty string and is written.
        QTest::newRow(name) << path
                            << (stored ? QJsonValue(QString::fromLatin1(stored)) : QJsonValue())
                            << QString::fromLatin1(function) << argument.text << expected.text;
    };

    // Per-business lookups.
    row("udpBiz absent", L("udpBiz"), absent, "udpBizEnabled", none, "false");
    row("udpBiz true", L("udpBiz"), "true", "udpBizEnabled", none, "true");
    row("udpConnection absent", L("udpConnection"), absent, "udpConnectionEnabled", none, "true");
    row("udpConnection false", L("udpConnection"), "false", "udpConnectionEnabled", none, "false");
    // An absent key gives the default 10, whereas the unreadable "abc" two rows down gives 0: the
    // default covers a missing value and not a malformed one.
    row("UdpVersionSwitch absent", L("UdpVersionSwitch"), absent, "udpVersionSwitch", none, "10");
    row("UdpVersionSwitch 7", L("UdpVersionSwitch"), "7", "udpVersionSwitch", none, "7");
    row("UdpVersionSwitch abc", L("UdpVersionSwitch"), "abc", "udpVersionSwitch", none, "0");
    row("CldntfyServerList absent", L("CldntfyServerList"), absent, "cldntfyServerList", none,
        defaultServer);
    row("CldntfyServerList set", L("CldntfyServerList"), "a.test:1|b.test:2", "cldntfyServerList",
        none, "a.test:1|b.test:2");
    row("CldntfyRetryWaitSeconds absent", L("CldntfyRetryWaitSeconds"), absent, "tcpRetryWaitMs",
        none, "10000");
    // The setting is in seconds and the getter answers in milliseconds, with a floor of 3 seconds:
    // 2 is raised to 3 and gives 3000. "abc" counts as 0 and ends at the same floor.
    row("CldntfyRetryWaitSeconds 2", L("CldntfyRetryWaitSeconds"), "2", "tcpRetryWaitMs", none,
        "3000");
    row("CldntfyRetryWaitSeconds 3", L("CldntfyRetryWaitSeconds"), "3", "tcpRetryWaitMs", none,
        "3000");
    row("CldntfyRetryWaitSeconds 4", L("CldntfyRetryWaitSeconds"), "4", "tcpRetryWaitMs", none,
        "4000");
    row("CldntfyRetryWaitSeconds abc", L("CldntfyRetryWaitSeconds"), "abc", "tcpRetryWaitMs", none,
        "3000");
    // 5000000 s would be 5000000000 ms, more than an int holds, so the expected answer is the
    // largest int, 2147483647, and not a wrapped number.
    row("CldntfyRetryWaitSeconds huge", L("CldntfyRetryWaitSeconds"), "5000000", "tcpRetryWaitMs",
        none, "2147483647");

    // Reconnect maxima: below 61 gives 600.
    for (const char* key : {"tcpReconnectMaxInterval", "udpReconnectMaxInterval",
                            "cdnReconnectMaxInterval", "loginReconnectMaxInterval"}) {
        // A value that is too small is replaced by the default and not raised to the limit: 60
        // gives 600, while 61 stays 61. "abc" and "-5" fall below the limit too.
        const std::pair<const char*, const char*> cases[] = {
            {absent, "600"}, {"30", "600"},  {"60", "600"}, {"61", "61"},
            {"900", "900"},  {"abc", "600"}, {"-5", "600"}};
        for (const auto& [stored, expected] : cases) {
            // stored may be null here and must not be appended as it is. The key is part of the
            // name because the same cases are repeated for four keys.
            const QByteArray name = QByteArray(key) + ' ' + (stored ? stored : "absent");
            // The key appears twice in different forms: with its prefix as the path to write, and
            // bare as the getter's argument.
            row(name.constData(), L(key), stored, "getDefaultReconnectMaxInterval",
                QString::fromLatin1(key), expected);
        }
    }
    // Expired intervals: below 1 gives 60.
    for (const char* key : {"tcpReconnectExpiredInterval", "udpReconnectExpiredInterval"}) {
        // The limit lies between 0 and 1: 0 is replaced by 60, while 1 is accepted. As above,
        // small values get the default and not the nearest allowed one.
        const std::pair<const char*, const char*> cases[] = {
            {absent, "60"}, {"0", "60"}, {"1", "1"}, {"45", "45"}, {"abc", "60"}, {"-3", "60"}};
        for (const auto& [stored, expected] : cases) {
            const QByteArray name = QByteArray(key) + ' ' + (stored ? stored : "absent");
            row(name.constData(), L(key), stored, "getReconnectExpiredInterval",
                QString::fromLatin1(key), expected);
        }
    }

    row("udpBizPkgInterval absent", L("udpBizPkgInterval"), absent, "udpBizPkgIntervalMs", none,
        "150000");
    // The default is also the floor here, so 1000 gives 150000 and only larger values, such as
    // 200000, come through. The try count (3) and the cache size (5) below follow the same
    // pattern.
    row("udpBizPkgInterval 1000", L("udpBizPkgInterval"), "1000", "udpBizPkgIntervalMs", none,
        "150000");
    row("udpBizPkgInterval 200000", L("udpBizPkgInterval"), "200000", "udpBizPkgIntervalMs", none,
        "200000");
    row("udpBizPkgMaxTryTimes absent", L("udpBizPkgMaxTryTimes"), absent, "udpBizPkgMaxTryTimes",
        none, "3");
    row("udpBizPkgMaxTryTimes 2", L("udpBizPkgMaxTryTimes"), "2", "udpBizPkgMaxTryTimes", none,
        "3");
    row("udpBizPkgMaxTryTimes 4", L("udpBizPkgMaxTryTimes"), "4", "udpBizPkgMaxTryTimes", none,
        "4");
    row("udpBizPkgMaxTryTimes abc", L("udpBizPkgMaxTryTimes"), "abc", "udpBizPkgMaxTryTimes", none,
        "3");
    row("udpBizPkgMaxCache absent", L("udpBizPkgMaxCache"), absent, "udpBizPkgMaxCache", none, "5");
    row("udpBizPkgMaxCache 4", L("udpBizPkgMaxCache"), "4", "udpBizPkgMaxCache", none, "5");
    row("udpBizPkgMaxCache 9", L("udpBizPkgMaxCache"), "9", "udpBizPkgMaxCache", none, "9");
    row("infoSample absent", L("infoSample"), absent, "infoSample", none, "0");
    row("infoSample 20", L("infoSample"), "20", "infoSample", none, "20");
    row("infoSampleLink absent", L("infoSampleLink"), absent, "infoSampleLink", none, "0");
    row("infoSampleLink 7", L("infoSampleLink"), "7", "infoSampleLink", none, "7");
    // No floor applies to this one; unreadable text gives 0, which is the same answer as for an
    // absent key.
    row("infoSampleLink abc", L("infoSampleLink"), "abc", "infoSampleLink", none, "0");
    row("sendInfoType absent", L("sendInfoType"), absent, "sendInfoType", none, "realTime");
    row("sendInfoType daily", L("sendInfoType"), "daily", "sendInfoType", none, "daily");
    row("reportHost absent", L("reportHost"), absent, "reportHost", none, defaultReport);
    row("reportHost set", L("reportHost"), "stats.test:8080/x", "reportHost", none,
        "stats.test:8080/x");
    row("loginServiceUrlHttps absent", L("loginServiceUrlHttps"), absent, "loginServiceUrlHttps",
        fallbackUrl, fallbackUrl);
    // An empty stored URL counts as not set: the caller's fallback comes back, just as it does
    // when the key is absent. The two other URL getters are held to the same rule.
    row("loginServiceUrlHttps empty", L("loginServiceUrlHttps"), "", "loginServiceUrlHttps",
        fallbackUrl, fallbackUrl);
    row("loginServiceUrlHttps set", L("loginServiceUrlHttps"), "https://login.test",
        "loginServiceUrlHttps", fallbackUrl, "https://login.test");
    row("cdnServiceUrl absent", L("cdnServiceUrl"), absent, "cdnServiceUrl", fallbackUrl,
        fallbackUrl);
    row("cdnServiceUrl empty", L("cdnServiceUrl"), "", "cdnServiceUrl", fallbackUrl, fallbackUrl);
    row("cdnServiceUrl set", L("cdnServiceUrl"), "http://cdn.test/p", "cdnServiceUrl", fallbackUrl,
        "http://cdn.test/p");
    row("authPubKeyUrl absent", L("authPubKeyUrl"), absent, "authPubKeyUrl", fallbackUrl,
        fallbackUrl);
    row("authPubKeyUrl empty", L("authPubKeyUrl"), "", "authPubKeyUrl", fallbackUrl, fallbackUrl);
    row("authPubKeyUrl set", L("authPubKeyUrl"), "http://keys.test/k", "authPubKeyUrl", fallbackUrl,
        "http://keys.test/k");

    // Group "vevavivodova".
    row("encryptInfoOkRatio absent", G("encryptInfoOkRatio"), absent, "encryptInfoOkRatio", none,
        "1");
    // Negative ratios are cut to 0 and do not go back to the default of 1.
    row("encryptInfoOkRatio -3", G("encryptInfoOkRatio"), "-3", "encryptInfoOkRatio", none, "0");
    row("encryptInfoOkRatio 50", G("encryptInfoOkRatio"), "50", "encryptInfoOkRatio", none, "50");
    // 0 and not 1: the text is present, so the default for an absent key does not apply.
    row("encryptInfoOkRatio abc", G("encryptInfoOkRatio"), "abc", "encryptInfoOkRatio", none, "0");
    row("encryptInfoFailRatio absent", G("encryptInfoFailRatio"), absent, "encryptInfoFailRatio",
        none, "1000");
    row("encryptInfoFailRatio -3", G("encryptInfoFailRatio"), "-3", "encryptInfoFailRatio", none,
        "0");
    row("encryptInfoFailRatio 20", G("encryptInfoFailRatio"), "20", "encryptInfoFailRatio", none,
        "20");
    // The draws are tested only with ratios whose outcome is certain. Here nothing is stored, so
    // the failure default of 1000 applies and the draw must hit. A ratio between 0 and 1000 would
    // make the row depend on chance.
    row("encrypt report fail absent", G("encryptInfoFailRatio"), absent, "shouldReportEncryptInfo",
        "fail", "1000 true");
    // Shows that the cut to 0 happens before the draw: the reported ratio is 0 and not -3, and a
    // ratio of 0 does not hit.
    row("encrypt report fail -3", G("encryptInfoFailRatio"), "-3", "shouldReportEncryptInfo",
        "fail", "0 false");
    row("encrypt report ok 0", G("encryptInfoOkRatio"), "0", "shouldReportEncryptInfo", "ok",
        "0 false");
    row("encrypt report ok 1000", G("encryptInfoOkRatio"), "1000", "shouldReportEncryptInfo", "ok",
        "1000 true");
    row("enableReportEncryptInfo absent", G("enableReportEncryptInfo"), absent,
        "enableReportEncryptInfo", none, "true");
    row("enableReportEncryptInfo false", G("enableReportEncryptInfo"), "false",
        "enableReportEncryptInfo", none, "false");
    row("maxReportTimesForEncryptFail absent", G("maxReportTimesForEncryptFail"), absent,
        "maxReportTimesForEncryptFail", none, "5000");
    // A negative count brings back the default of 5000, while the next row shows that 0 is a valid
    // setting and stays 0.
    row("maxReportTimesForEncryptFail -1", G("maxReportTimesForEncryptFail"), "-1",
        "maxReportTimesForEncryptFail", none, "5000");
    row("maxReportTimesForEncryptFail 0", G("maxReportTimesForEncryptFail"), "0",
        "maxReportTimesForEncryptFail", none, "0");
    row("maxReportTimesForEncryptFail 7", G("maxReportTimesForEncryptFail"), "7",
        "maxReportTimesForEncryptFail", none, "7");
    row("maxReloginTimesForEncryptFail absent", G("maxReloginTimesForEncryptFail"), absent,
        "maxReloginTimesForEncryptFail", none, "5");
    // The accepted range is 0 to 29. 30 and -1 lie just outside it and give the default 5; the
    // rows for 0 and 29 test its two ends.
    row("maxReloginTimesForEncryptFail 30", G("maxReloginTimesForEncryptFail"), "30",
        "maxReloginTimesForEncryptFail", none, "5");
    row("maxReloginTimesForEncryptFail -1", G("maxReloginTimesForEncryptFail"), "-1",
        "maxReloginTimesForEncryptFail", none, "5");
    row("maxReloginTimesForEncryptFail 0", G("maxReloginTimesForEncryptFail"), "0",
        "maxReloginTimesForEncryptFail", none, "0");
    row("maxReloginTimesForEncryptFail 29", G("maxReloginTimesForEncryptFail"), "29",
        "maxReloginTimesForEncryptFail", none, "29");
    // "abc" reads as 0, which is inside the accepted range, so the result is 0 and not the default
    // 5.
    row("maxReloginTimesForEncryptFail abc", G("maxReloginTimesForEncryptFail"), "abc",
        "maxReloginTimesForEncryptFail", none, "0");
    // The stored key is all lower case, unlike the getter's name. The next two keys also have
    // their own spelling, which must be kept exactly or the row would store a value that the
    // getter does not look up.
    row("heartbeatswitch absent", G("heartbeatswitch"), absent, "heartbeatSwitch", none, "0");
    row("heartbeatswitch 1", G("heartbeatswitch"), "1", "heartbeatSwitch", none, "1");
    row("heartbeatcheckelpase absent", G("heartbeatcheckelpase"), absent,
        "heartbeatCheckElapseSeconds", none, "60");
    // Default and floor differ here: an absent key gives 60, but a value that is too small is
    // raised only to 30. "abc" counts as 0 and thus gives 30 as well.
    row("heartbeatcheckelpase 29", G("heartbeatcheckelpase"), "29", "heartbeatCheckElapseSeconds",
        none, "30");
    row("heartbeatcheckelpase 30", G("heartbeatcheckelpase"), "30", "heartbeatCheckElapseSeconds",
        none, "30");
    row("heartbeatcheckelpase 45", G("heartbeatcheckelpase"), "45", "heartbeatCheckElapseSeconds",
        none, "45");
    row("heartbeatcheckelpase abc", G("heartbeatcheckelpase"), "abc", "heartbeatCheckElapseSeconds",
        none, "30");
    row("heartbeatmaxcheckcount absent", G("heartbeatmaxcheckcount"), absent,
        "heartbeatMaxCheckCount", none, "5");
    // For this getter the floor and the default are both 5, so 4 gives 5 and 8 is kept.
    row("heartbeatmaxcheckcount 4", G("heartbeatmaxcheckcount"), "4", "heartbeatMaxCheckCount",
        none, "5");
    row("heartbeatmaxcheckcount 8", G("heartbeatmaxcheckcount"), "8", "heartbeatMaxCheckCount",
        none, "8");
    row("maxFrameBodyLength absent", G("maxFrameBodyLength"), absent, "maxFrameBodyLength", none,
        "16777216");
    // Below 1024 the default of 16777216 (16 * 1024 * 1024) is used; 1024 itself is accepted, as
    // the rows for 1023 and 1024 further down show.
    row("maxFrameBodyLength 100", G("maxFrameBodyLength"), "100", "maxFrameBodyLength", none,
        "16777216");
    row("maxFrameBodyLength 2048", G("maxFrameBodyLength"), "2048", "maxFrameBodyLength", none,
        "2048");
    row("maxFrameBodyLength abc", G("maxFrameBodyLength"), "abc", "maxFrameBodyLength", none,
        "16777216");
    // Above the cap, however large (or not even a 64-bit number), it saturates:
    // a frame of the largest body behind the longest header still fits an int.
    const QByteArray cap = QByteArray::number(cloud_notify::kMaxFrameBodyLengthCap);
    // The neighbours of the cap are computed from the constant, so these rows keep testing the
    // edge if the cap moves.
    const QByteArray capBelow = QByteArray::number(cloud_notify::kMaxFrameBodyLengthCap - 1);
    const QByteArray capAbove = QByteArray::number(cloud_notify::kMaxFrameBodyLengthCap + 1);
    // 2147483648 - 131072 = 2147352576. A changed cap stops the build here, which calls for
    // another look at whether the largest frame still fits an int.
    static_assert(cloud_notify::kMaxFrameBodyLengthCap == 2147352576u, "2 GiB less 128 KiB");
    // Values that a narrow conversion would get wrong. 2^32 cut to 32 bits is 0 and would give the
    // default; 2^32 - 1 would become -1. Both must give the cap. The last two entries point into
    // capAbove and cap, which therefore have to outlive this array.
    const std::pair<const char*, const char*> frameBodyCases[] = {
        {"2^32", "4294967296"},
        {"2^31", "2147483648"},
        {"2^31 - 1", "2147483647"},
        {"2^32 - 1", "4294967295"},
        {"2^63 - 1", "9223372036854775807"},
        {"huge", "99999999999999999999999"},
        {"1e20", "1e20"},
        {"inf", "inf"},
        {"cap + 1", capAbove.constData()},
        {"cap", cap.constData()},
    };
    for (const auto& [label, stored] : frameBodyCases) {
        const QByteArray name = QByteArray("maxFrameBodyLength ") + label;
        row(name.constData(), G("maxFrameBodyLength"), stored, "maxFrameBodyLength", none,
            QString::fromLatin1(cap));
    }
    // The largest value that is still returned unchanged, one below the point where the cap and
    // the stored value meet.
    row("maxFrameBodyLength cap - 1", G("maxFrameBodyLength"), capBelow.constData(),
        "maxFrameBodyLength", none, QString::fromLatin1(capBelow));
    row("maxFrameBodyLength 16777216", G("maxFrameBodyLength"), "16777216", "maxFrameBodyLength",
        none, "16777216");
    row("maxFrameBodyLength 1024", G("maxFrameBodyLength"), "1024", "maxFrameBodyLength", none,
        "1024");
    row("maxFrameBodyLength 1023", G("maxFrameBodyLength"), "1023", "maxFrameBodyLength", none,
        "16777216");
    row("maxFrameBodyLength -5", G("maxFrameBodyLength"), "-5", "maxFrameBodyLength", none,
        "16777216");
    // Large negative numbers belong to the "too small" side and get the default; their size must
    // not carry them to the cap. -1e20 below checks the same beyond the 64-bit range.
    row("maxFrameBodyLength -2^32", G("maxFrameBodyLength"), "-4294967296", "maxFrameBodyLength",
        none, "16777216");
    row("maxFrameBodyLength -1e20", G("maxFrameBodyLength"), "-1e20", "maxFrameBodyLength", none,
        "16777216");
    // Not a number gives the default, in contrast to "inf" above, which gives the cap.
    row("maxFrameBodyLength nan", G("maxFrameBodyLength"), "nan", "maxFrameBodyLength", none,
        "16777216");
    // 1e3 would be 1000, which is below 1024, so the default is right whether or not the exponent
    // is understood.
    row("maxFrameBodyLength 1e3", G("maxFrameBodyLength"), "1e3", "maxFrameBodyLength", none,
        "16777216");
    row("maxHttpBodyLength absent", G("maxHttpBodyLength"), absent, "maxHttpBodyLength", none,
        "1048576");
    // 10 is too small and gives the default of 1048576 (1024 * 1024), not some smaller floor.
    row("maxHttpBodyLength 10", G("maxHttpBodyLength"), "10", "maxHttpBodyLength", none, "1048576");
    row("maxHttpBodyLength 4096", G("maxHttpBodyLength"), "4096", "maxHttpBodyLength", none,
        "4096");

    // Full paths.
    row("enableTcpLoginService absent", G("enableTcpLoginService"), absent, "enableTcpLoginService",
        none, "true");
    row("enableTcpLoginService false", G("enableTcpLoginService"), "false", "enableTcpLoginService",
        none, "false");
    // These keys lie outside the "vevavivodova" group, hence F(), which adds no prefix. The ratios
    // follow the rule of the encrypt ratios: absent gives the default, negative or unreadable
    // gives 0.
    row("rpcokrv absent", F("usercenter/rpcokrv"), absent, "rpcOkRatio", none, "1");
    row("rpcokrv -2", F("usercenter/rpcokrv"), "-2", "rpcOkRatio", none, "0");
    row("rpcokrv abc", F("usercenter/rpcokrv"), "abc", "rpcOkRatio", none, "0");
    row("rpcokrv 30", F("usercenter/rpcokrv"), "30", "rpcOkRatio", none, "30");
    row("rpcerrrv absent", F("usercenter/rpcerrrv"), absent, "rpcErrRatio", none, "10");
    row("rpcerrrv -1", F("usercenter/rpcerrrv"), "-1", "rpcErrRatio", none, "0");
    row("rpcerrrv 100", F("usercenter/rpcerrrv"), "100", "rpcErrRatio", none, "100");
    // As with the encrypt report, the draws use only 0 and 1000, where the result does not depend
    // on chance. -1 is reported as 0, which shows that the ratio is cut before the draw.
    row("rpc report err -1", F("usercenter/rpcerrrv"), "-1", "shouldReportRpcInfo", "fail",
        "0 false");
    row("rpc report ok 1000", F("usercenter/rpcokrv"), "1000", "shouldReportRpcInfo", "ok",
        "1000 true");
    // 5 is the default that the logLevelSetting entry passes to readCloudSetting(), so a change
    // there must be repeated here.
    row("nvo_log_level absent", F("usercenter/velalog/nvo_log_level"), absent, "logLevelSetting",
        none, "5");
    row("nvo_log_level 8", F("usercenter/velalog/nvo_log_level"), "8", "logLevelSetting", none,
        "8");
}

// Plays one row: writes the value if there is one, calls the getter and compares its text.
void tst_Config::clampTable()
{
    QFETCH(QString, path);
    QFETCH(QJsonValue, stored);
    QFETCH(QString, function);
    QFETCH(QString, argument);
    QFETCH(QString, expected);

    ChildSteps steps;
    // The value has to be written before the call, since a getter that reads once would otherwise
    // fix its default.
    if (!stored.isNull()) {
        steps.set(QStringLiteral("cloud"), path, stored);
    }
    steps.call(function, argument);
    const ChildResult result = run(steps);
    // Checked before the values, so that a failed child is reported with its own error message and
    // not as a puzzling difference between lists.
    QVERIFY2(result.ok, qPrintable(result.error));
    // Only calls add to the values, not the set steps, so one call must give a list of exactly one
    // text. Comparing whole lists also catches a missing or an extra answer.
    QCOMPARE(result.values, QStringList{expected});
}

// The value is read, the store changes, and the value is read again: read-once
// getters keep their first value, the others follow the store.
void tst_Config::readTiming_data()
{
    // Here first and second are plain strings because every row stores both values; there is no
    // "absent" case.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("function");
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QStringList>("expected");

    auto row = [](const char* label, const QString& path, const char* first, const char* second,
                  const char* function, const char* argument, const char* firstValue,
                  const char* secondValue) {
        // The function name leads the row name, as in "infoSample kept". Each function has one row
        // in this table, which keeps the names distinct.
        QTest::newRow(QByteArray(QByteArray(function) + ' ' + label).constData())
            << path << QString::fromLatin1(first) << QString::fromLatin1(second)
            << QString::fromLatin1(function) << QString::fromLatin1(argument)
            << QStringList{QString::fromLatin1(firstValue), QString::fromLatin1(secondValue)};
    };
    // For getters that read once: the same value is expected twice. It is given separately from
    // first because it may be in another unit, as with tcpRetryWaitMs, where a stored 5 is
    // answered as 5000.
    auto kept = [&row](const char* function, const QString& path, const char* first,
                       const char* second, const char* value, const char* argument = "") {
        row("kept", path, first, second, function, argument, value, value);
    };
    // For getters that read on each call. The stored texts double as the expected ones, so they
    // must be values that the getter passes through unchanged, not ones it would raise or replace.
    auto follows = [&row](const char* function, const QString& path, const char* first,
                          const char* second, const char* argument = "") {
        row("follows", path, first, second, function, argument, first, second);
    };

    // The first values in these rows differ from the getter's default (10000 here). Otherwise, a
    // getter that ignored the store would pass as well.
    kept("tcpRetryWaitMs", L("CldntfyRetryWaitSeconds"), "5", "7", "5000");
    kept("getDefaultReconnectMaxInterval", L("tcpReconnectMaxInterval"), "100", "200", "100",
         "tcpReconnectMaxInterval");
    kept("getReconnectExpiredInterval", L("udpReconnectExpiredInterval"), "5", "9", "5",
         "udpReconnectExpiredInterval");
    kept("infoSample", L("infoSample"), "3", "9", "3");
    kept("infoSampleLink", L("infoSampleLink"), "4", "8", "4");
    kept("encryptInfoOkRatio", G("encryptInfoOkRatio"), "2", "6", "2");
    kept("encryptInfoFailRatio", G("encryptInfoFailRatio"), "30", "60", "30");
    kept("enableReportEncryptInfo", G("enableReportEncryptInfo"), "false", "true", "false");
    // With nothing stored and no switches set this getter answers true, so "false" has to be the
    // first value to show that the store was read.
    kept("channelSecurityEnabled", G("enableCloudChannelSecurity"), "false", "true", "false");
    kept("maxReportTimesForEncryptFail", G("maxReportTimesForEncryptFail"), "11", "22", "11");
    kept("maxReloginTimesForEncryptFail", G("maxReloginTimesForEncryptFail"), "3", "4", "3");
    kept("maxFrameBodyLength", G("maxFrameBodyLength"), "4096", "8192", "4096");
    kept("maxHttpBodyLength", G("maxHttpBodyLength"), "4096", "8192", "4096");
    kept("enableTcpLoginService", G("enableTcpLoginService"), "false", "true", "false");
    kept("rpcOkRatio", F("usercenter/rpcokrv"), "5", "6", "5");
    kept("rpcErrRatio", F("usercenter/rpcerrrv"), "50", "60", "50");

    follows("udpBizEnabled", L("udpBiz"), "true", "false");
    follows("udpConnectionEnabled", L("udpConnection"), "false", "true");
    follows("udpVersionSwitch", L("UdpVersionSwitch"), "3", "4");
    follows("cldntfyServerList", L("CldntfyServerList"), "a:1", "b:2");
    // Both values lie above the floor of 150000; smaller ones would each be answered as 150000 and
    // the change would not show.
    follows("udpBizPkgIntervalMs", L("udpBizPkgInterval"), "160000", "170000");
    follows("udpBizPkgMaxTryTimes", L("udpBizPkgMaxTryTimes"), "4", "6");
    follows("udpBizPkgMaxCache", L("udpBizPkgMaxCache"), "6", "7");
    follows("sendInfoType", L("sendInfoType"), "daily", "realTime");
    follows("reportHost", L("reportHost"), "a:1/x", "b:2/y");
    // The fallback differs from both stored URLs, so an answer taken from it would be noticed.
    follows("loginServiceUrlHttps", L("loginServiceUrlHttps"), "https://a", "https://b",
            "https://fallback");
    follows("cdnServiceUrl", L("cdnServiceUrl"), "http://a", "http://b", "http://fallback");
    follows("authPubKeyUrl", L("authPubKeyUrl"), "http://a", "http://b", "http://fallback");
    follows("heartbeatSwitch", G("heartbeatswitch"), "1", "0");
    follows("heartbeatCheckElapseSeconds", G("heartbeatcheckelpase"), "40", "50");
    follows("heartbeatMaxCheckCount", G("heartbeatmaxcheckcount"), "6", "7");
}

void tst_Config::readTiming()
{
    QFETCH(QString, path);
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, function);
    QFETCH(QString, argument);
    QFETCH(QStringList, expected);

    const QString cloud = QStringLiteral("cloud");
    // All four steps belong to one child. Split over two runs, the second call would start in a
    // new process, and even a read-once getter would return the second value.
    const ChildResult result = run(ChildSteps()
                                       .set(cloud, path, first)
                                       .call(function, argument)
                                       .set(cloud, path, second)
                                       .call(function, argument));
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.values, expected);
}

// Each key keeps its own first value: reading one key neither fixes nor
// hides the value of another.
void tst_Config::intervalsKeepOneValuePerKey()
{
    const QString cloud = QStringLiteral("cloud");
    const QString maxGetter = QStringLiteral("getDefaultReconnectMaxInterval");
    const QString expiredGetter = QStringLiteral("getReconnectExpiredInterval");
    const QString tcpMax = QStringLiteral("tcpReconnectMaxInterval");
    const QString udpMax = QStringLiteral("udpReconnectMaxInterval");
    const QString tcpExpired = QStringLiteral("tcpReconnectExpiredInterval");
    // Both keys are read once, then overwritten and read again: 100 and 200 must come back, not
    // 300 and 400. The expired getter then asks for tcpMax, which it has not read before, so it
    // takes the current 300. The maximum getter still answers 100 for the same key, so neither
    // getter disturbs the other's memory.
    const ChildResult result = run(ChildSteps()
                                       .set(cloud, kLookup + tcpMax, QStringLiteral("100"))
                                       .call(maxGetter, tcpMax)
                                       .set(cloud, kLookup + udpMax, QStringLiteral("200"))
                                       .call(maxGetter, udpMax)
                                       .set(cloud, kLookup + tcpMax, QStringLiteral("300"))
                                       .set(cloud, kLookup + udpMax, QStringLiteral("400"))
                                       .call(maxGetter, tcpMax)
                                       .call(maxGetter, udpMax)
                                       // Same key name, other getter: its own table.
                                       .set(cloud, kLookup + tcpExpired, QStringLiteral("7"))
                                       .call(expiredGetter, tcpExpired)
                                       .call(expiredGetter, tcpMax)
                                       .call(maxGetter, tcpMax));
    QVERIFY2(result.ok, qPrintable(result.error));
    // The outer parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // commas inside the list would otherwise split the macro's arguments.
    QCOMPARE(result.values,
             (QStringList{QStringLiteral("100"), QStringLiteral("200"), QStringLiteral("100"),
                          QStringLiteral("200"), QStringLiteral("7"), QStringLiteral("300"),
                          QStringLiteral("100")}));
}

// "enableCloudChannelSecurity" when not stored: on with the feature switch
// "CloudChannelSecurity"; else off on an intranet or with "IntranetVersion".
void tst_Config::channelSecurity_data()
{
    QTest::addColumn<bool>("cloudChannelSecurity");
    QTest::addColumn<bool>("intranetVersion");
    QTest::addColumn<bool>("intranet");
    QTest::addColumn<bool>("domainMgr");
    QTest::addColumn<QJsonValue>("stored");
    QTest::addColumn<QString>("expected");

    // A default QJsonValue is null, which channelSecurity() takes as "store nothing".
    const QJsonValue none;
    const QJsonValue storedFalse(QStringLiteral("false"));
    const QJsonValue storedTrue(QStringLiteral("true"));
    const QString on = QStringLiteral("true");
    const QString off = QStringLiteral("false");
    // clang-format off
    QTest::newRow("nothing")                   << false << false << false << true  << none << on;
    QTest::newRow("switch")                    << true  << false << false << true  << none << on;
    // The feature switch is decided first: it keeps the result on even where an intranet, or the
    // version flag in the next row, would turn it off.
    QTest::newRow("switch, intranet")          << true  << false << true  << true  << none << on;
    QTest::newRow("switch, intranet version")  << true  << true  << false << true  << none << on;
    QTest::newRow("intranet")                  << false << false << true  << true  << none << off;
    QTest::newRow("intranet version")          << false << true  << false << true  << none << off;
    // Without the domain manager the version flag still turns the result off, so that flag does
    // not depend on the manager.
    QTest::newRow("intranet version, no mgr")  << false << true  << false << false << none << off;
    // The intranet setting is stored as true but has no effect once the domain manager is gone, so
    // the result is on. Compare the row "intranet", which differs only in having the manager.
    QTest::newRow("intranet stored, no mgr")   << false << false << true  << false << none << on;
    // A stored value outranks both the switch and the intranet checks, in either direction, as
    // this row and the next show.
    QTest::newRow("stored false over switch")  << true  << false << false << true  << storedFalse << off;
    QTest::newRow("stored true over intranet") << false << false << true  << true  << storedTrue << on;
    // clang-format on
}

void tst_Config::channelSecurity()
{
    QFETCH(bool, cloudChannelSecurity);
    QFETCH(bool, intranetVersion);
    QFETCH(bool, intranet);
    QFETCH(bool, domainMgr);
    QFETCH(QJsonValue, stored);
    QFETCH(QString, expected);

    const QString common = QStringLiteral("common");
    ChildSteps steps;
    // The three flags are written in each row, false ones included, so the row states its full
    // setup and does not lean on the defaults of these settings.
    steps.set(common, QStringLiteral("featsw/CloudChannelSecurity"), cloudChannelSecurity)
        .set(common, QStringLiteral("featsw/IntranetVersion"), intranetVersion)
        .set(common, QStringLiteral("domain/intranet"), intranet);
    if (!stored.isNull()) {
        steps.set(QStringLiteral("cloud"), kGroup + QStringLiteral("enableCloudChannelSecurity"),
                  stored);
    }
    // Has to come before channelSecurityEnabled is called: that getter keeps its first answer, so
    // removing the manager later would change nothing.
    if (!domainMgr) {
        steps.call(QStringLiteral("removeDomainMgr"));
    }
    steps.call(QStringLiteral("channelSecurityEnabled"));
    const ChildResult result = run(steps);
    QVERIFY2(result.ok, qPrintable(result.error));
    // Takes the last value because the optional removeDomainMgr call answers too and would come
    // first. For an empty list the index is -1, for which value() returns an empty string, so the
    // comparison fails without an invalid access.
    QCOMPARE(result.values.value(result.values.size() - 1), expected);
}

void tst_Config::configInfoPath_data()
{
    QTest::addColumn<QString>("businessType");
    QTest::addColumn<QString>("storedPath");
    QTest::addColumn<QVariant>("defaultValue");
    QTest::addColumn<QVariant>("expected");
    QTest::addColumn<QVariant>("expectedAfterChange");

    // The test writes the literals "v" and "changed" itself, so these two must stay equal to the
    // ones in configInfoPath().
    const QVariant stored(QStringLiteral("v"));
    const QVariant changed(QStringLiteral("changed"));
    const QVariant fallback(42);
    QTest::newRow("empty business type") << QString() << QStringLiteral("vevavivodova/key_/someKey")
                                         << fallback << stored << changed;
    QTest::newRow("named business type")
        << QStringLiteral("biz") << QStringLiteral("vevavivodova/key_biz/someKey") << fallback
        << stored << changed;
    // The same path without a type must not serve as a fallback for "biz". This needs an empty
    // store at the start of the row, as the row before leaves a value under
    // "vevavivodova/key_biz/someKey", which would be found here.
    QTest::newRow("other business type not seen")
        << QStringLiteral("biz") << QStringLiteral("vevavivodova/key_/someKey") << fallback
        << fallback << fallback;
    QTest::newRow("group key not seen")
        << QString() << QStringLiteral("vevavivodova/someKey") << fallback << fallback << fallback;
    // An empty storedPath means that nothing is written, so both reads have to return the default.
    QTest::newRow("absent keeps the default's type")
        << QString() << QString() << QVariant(true) << QVariant(true) << QVariant(true);
}

// The value comes back as stored, and the store is read again on every call.
void tst_Config::configInfoPath()
{
    QFETCH(QString, businessType);
    QFETCH(QString, storedPath);
    QFETCH(QVariant, defaultValue);
    QFETCH(QVariant, expected);
    QFETCH(QVariant, expectedAfterChange);

    const QString key = QStringLiteral("someKey");
    if (!storedPath.isEmpty()) {
        // Runs in the test process and not in a child, which works because this lookup remembers
        // nothing between calls.
        KLUMCloudSettings().setValue(storedPath, QStringLiteral("v"));
    }
    QCOMPARE(cloud_notify::getCloudNotifyConfigInfo(businessType, key, defaultValue), expected);
    if (!storedPath.isEmpty()) {
        KLUMCloudSettings().setValue(storedPath, QStringLiteral("changed"));
    }
    // The second read is what separates a fresh lookup from a remembered one: had the first result
    // been kept, "v" would come back in place of "changed".
    QCOMPARE(cloud_notify::getCloudNotifyConfigInfo(businessType, key, defaultValue),
             expectedAfterChange);
}

// Shows that backslashes and slashes name the same path, that the result is text whatever was
// stored, and that the default is used only when the key is missing.
void tst_Config::readCloudSettingPath()
{
    {
        // The braces end the writing object's life before the first read, so the reads do not
        // happen while it is still open.
        KLUMCloudSettings settings;
        settings.setValue(QStringLiteral("a/b/c/key"), 17);
    }
    QCOMPARE(cloud_notify::readCloudSetting(QStringLiteral("a\\b\\c"), QStringLiteral("key"), 3),
             QStringLiteral("17"));
    QCOMPARE(cloud_notify::readCloudSetting(QStringLiteral("a/b/c"), QStringLiteral("key"), 3),
             QStringLiteral("17"));
    // The path stops one level short, so it means "a/b/key", which does not exist. The default 3
    // comes back, as text.
    QCOMPARE(cloud_notify::readCloudSetting(QStringLiteral("a\\b"), QStringLiteral("key"), 3),
             QStringLiteral("3"));
    // Text that is not a number is returned as it is, although the default is an int. It also
    // shows that the earlier 17 was not remembered.
    KLUMCloudSettings().setValue(QStringLiteral("a/b/c/key"), QStringLiteral("x"));
    QCOMPARE(cloud_notify::readCloudSetting(QStringLiteral("a\\b\\c"), QStringLiteral("key"), 3),
             QStringLiteral("x"));
}

void tst_Config::hitChance_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("base");
    QTest::addColumn<bool>("expected");

    QTest::newRow("rate 0") << 0 << 1000 << false;
    // A rate of 0 wins over the special case for base 0: treating the base as 1 must not turn this
    // into a hit.
    QTest::newRow("rate 0, base 0") << 0 << 0 << false;
    QTest::newRow("rate = base") << 1000 << 1000 << true;
    QTest::newRow("rate above base") << 5000 << 1000 << true;
    // With the base taken as 1, a rate of 5 lies above it, which is a certain hit; no division by
    // zero may occur.
    QTest::newRow("base 0 counts as 1") << 5 << 0 << true;
    QTest::newRow("rate 1, base 1") << 1 << 1 << true;
}

void tst_Config::hitChance()
{
    QFETCH(int, rate);
    QFETCH(int, base);
    QFETCH(bool, expected);
    // The draw depends on the time: the answer must hold whenever it is drawn.
    for (int i = 0; i < 200; ++i) {
        // Only certain outcomes are in the table, so a single differing draw among the 200 is a
        // failure.
        QCOMPARE(cloud_notify::hitChance(rate, base), expected);
        // Sleeps at i = 0, 50, 100 and 150, about 12 ms in all, so that the draws are spread over
        // different clock readings without slowing the test much.
        if (i % 50 == 0) {
            QTest::qSleep(3);
        }
    }
}

void tst_Config::fibonacci_data()
{
    QTest::addColumn<int>("n");
    QTest::addColumn<quint32>("expected");

    // Numbers below 1 give 0. The u suffix is needed, since the column is quint32 and a plain 0
    // would be an int, which does not match the column's type.
    QTest::newRow("-1") << -1 << 0u;
    QTest::newRow("0") << 0 << 0u;
    QTest::newRow("1") << 1 << 1u;
    QTest::newRow("2") << 2 << 1u;
    QTest::newRow("3") << 3 << 2u;
    QTest::newRow("10") << 10 << 55u;
    QTest::newRow("47, the last below 2^32") << 47 << 2971215073u;
    // F(48) = 4807526976 and F(100) wrap modulo 2^32.
    QTest::newRow("48 wraps") << 48 << 512559680u;
    QTest::newRow("100 wraps") << 100 << 3314859971u;
}

void tst_Config::fibonacci()
{
    QFETCH(int, n);
    QFETCH(quint32, expected);
    QCOMPARE(cloud_notify::fibonacci(n), expected);
}

// Passes on configFunctions itself and not its result. The names in its table are the ones that
// the steps sent through run() may call.
CLOUDNOTIFY_TEST_MAIN_WITH_CHILD(tst_Config, configFunctions)
#include "tst_config.moc"
