// SPDX-License-Identifier: Apache-2.0
// The channel settings as the manager reads them from the store: every value
// saturated into its range, the read-once ones kept from the process's first
// reading, the others read anew for every channel.

#include "testmain.h"
#include "testsettings.h"

#include "common/config.h"
#include "manager/channelsettingsreader.h"

#include <QtTest>

#include <functional>
#include <map>

using cloud_notify::ChannelSettings;
using cloud_notify::readChannelSettings;
using cloud_notify::test::writeSetting;

namespace {

// The read-once values this process starts with (stored before anything
// reads them), each outside its range or odd.
const cloud_notify::test::SettingList kStartSettings = {
    {QStringLiteral("vevavivodova/readBufferSize"), 20},
    {QStringLiteral("vevavivodova/maxUnsentBytes"), 1},
    {QStringLiteral("vevavivodova/unsentStallTimeout"), 100000},
    {QStringLiteral("vevavivodova/maxOutOfStepErrors"), 1},
    {QStringLiteral("vevavivodova/key_/CldntfyRetryWaitSeconds"), 1},
    {QStringLiteral("vevavivodova/key_/tcpReconnectMaxInterval"), 61},
    {QStringLiteral("vevavivodova/key_/udpReconnectMaxInterval"), 60},
    {QStringLiteral("vevavivodova/key_/tcpReconnectExpiredInterval"), 5},
    {QStringLiteral("vevavivodova/key_/udpReconnectExpiredInterval"), 0},
    {QStringLiteral("vevavivodova/enableTcpLoginService"), false},
    {QStringLiteral("vevavivodova/enableCloudChannelSecurity"), true},
    {QStringLiteral("vevavivodova/maxReportTimesForEncryptFail"), -1},
    {QStringLiteral("vevavivodova/maxReloginTimesForEncryptFail"), 40},
    {QStringLiteral("vevavivodova/enableReportEncryptInfo"), false},
    {QStringLiteral("vevavivodova/encryptInfoOkRatio"), 1000},
    {QStringLiteral("vevavivodova/encryptInfoFailRatio"), -3},
};

// The values read anew for every channel, by name.
using Field = std::function<int(const ChannelSettings&)>;
// A data row names its field as text, and valuesReadAnew() looks the reader up here. Bool settings
// go through int(), so the value column can stay a plain int: false compares as 0 and true as 1.
const std::map<QString, Field>& fields()
{
    // Built on the first call and kept, so the iterator that valuesReadAnew() gets from one call
    // can be compared with end() from another.
    static const std::map<QString, Field> all = {
        {QStringLiteral("keepAlive.idle"), [](auto& s) { return s.tcp.keepAlive.idleSeconds; }},
        {QStringLiteral("keepAlive.interval"),
         [](auto& s) { return s.tcp.keepAlive.intervalSeconds; }},
        {QStringLiteral("keepAlive.count"), [](auto& s) { return s.tcp.keepAlive.probeCount; }},
        {QStringLiteral("keepAlive.userTimeoutMs"),
         [](auto& s) { return s.tcp.keepAlive.userTimeoutMs; }},
        {QStringLiteral("heartbeatSwitch"), [](auto& s) { return s.heartbeatSwitch; }},
        {QStringLiteral("heartbeatElapse"), [](auto& s) { return s.heartbeatCheckElapseSeconds; }},
        {QStringLiteral("heartbeatCount"), [](auto& s) { return s.heartbeatMaxCheckCount; }},
        {QStringLiteral("allowPlainFallback"), [](auto& s) { return int(s.allowPlainFallback); }},
        {QStringLiteral("deliveredSeconds"), [](auto& s) { return s.deliveredWindowSeconds; }},
        {QStringLiteral("deliveredIds"), [](auto& s) { return s.deliveredWindowIds; }},
        {QStringLiteral("bizInterval"), [](auto& s) { return s.udp.bizPkgIntervalMs; }},
        {QStringLiteral("bizTries"), [](auto& s) { return s.udp.bizPkgMaxTryTimes; }},
        {QStringLiteral("bizCache"), [](auto& s) { return s.udp.bizPkgMaxCache; }},
        {QStringLiteral("udpConnection"), [](auto& s) { return int(s.udpConnectionEnabled); }},
        {QStringLiteral("udpVersionSwitch"), [](auto& s) { return s.udpVersionSwitch; }},
    };
    return all;
}

} // namespace

// Covers both kinds of setting. The read-once values can have just one set of start values in a
// process, so they are checked together in one function. The others are checked row by row by
// storing a value, reading and removing it again.
class TestChannelSettingsReader : public QObject
{
    Q_OBJECT

private slots:
    void readOnceValuesSaturatedAndKept();
    void valuesReadAnew_data();
    void valuesReadAnew();
    void serverListReadAnew();
};

void TestChannelSettingsReader::readOnceValuesSaturatedAndKept()
{
    // The first pass takes the start values from the store. By the second pass each of those paths
    // holds 7, so equal results show that the values come from the first reading and not from the
    // store.
    for (int reading = 0; reading < 2; ++reading) {
        const ChannelSettings settings = readChannelSettings();
        QCOMPARE(settings.frameFormat, cloud_notify::protocol::FrameFormat::Secure);
        QCOMPARE(settings.tcp.readBufferSize, qint64(25)); // one frame header
        // The stored 1 is raised to the lower bound of 4096 bytes, just as the 20 above is raised
        // to 25.
        QCOMPARE(settings.tcp.maxUnsentBytes, qint64(4 * 1024));
        // Stored in seconds and kept in milliseconds: 100000 s is cut to 3600 s, which gives
        // 3600000 ms.
        QCOMPARE(settings.tcp.unsentStallTimeoutMs, 3600 * 1000);
        QCOMPARE(settings.tcp.maxOutOfStepErrors, 2);
        QCOMPARE(settings.tcp.retryWaitMs, 3000);
        // 61 is the smallest value accepted here, so it comes through unchanged, while the 60
        // stored for UDP does not.
        QCOMPARE(settings.tcp.reconnectMaxIntervalSeconds, 61);
        QCOMPARE(settings.tcp.useLoginService, false);
        QCOMPARE(settings.udp.reconnectMaxIntervalSeconds, 600); // below 61: the default
        QCOMPARE(settings.tcpReconnectExpiredIntervalSeconds, 5);
        QCOMPARE(settings.udpReconnectExpiredIntervalSeconds, 60); // below 1: the default
        // A value out of range does not always end at the nearest bound: the stored -1 gives 5000
        // here, and the 40 on the next line gives 5.
        QCOMPARE(settings.maxReportTimesForEncryptFail, 5000);
        QCOMPARE(settings.maxReloginTimesForEncryptFail, 5);
        QCOMPARE(settings.reportEncryptInfo, false);
        QCOMPARE(settings.encryptInfoOkRatio, 1000);
        // The stored -3 is raised to 0, while the 1000 of the line above is in range and stays.
        QCOMPARE(settings.encryptInfoFailRatio, 0);
        // Values stored from now on change nothing of these.
        for (const auto& setting : kStartSettings) {
            // Written during both passes, but it matters for the second one, which must still see
            // the start values.
            writeSetting(setting.first, 7);
        }
    }
    for (const auto& setting : kStartSettings) {
        // An invalid QVariant leaves the path absent, so the 7s do not stay in the store for the
        // tests that follow.
        writeSetting(setting.first, QVariant());
    }
}

void TestChannelSettingsReader::valuesReadAnew_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("value");
    const QVariant none;
    // Puts the common prefix before the key, so "key_/udpConnection" is stored under
    // "vevavivodova/key_/udpConnection". The name of the row is what a failure report shows.
    const auto row = [](const char* name, const char* key, const QVariant& stored,
                        const char* field, int value) {
        QTest::newRow(name) << QStringLiteral("vevavivodova/") + QLatin1String(key) << stored
                            << QString::fromLatin1(field) << value;
    };
    row("keep-alive idle absent", "tcpKeepAliveIdle", none, "keepAlive.idle", 120);
    row("keep-alive idle 20", "tcpKeepAliveIdle", 20, "keepAlive.idle", 20);
    // Numbers out of range go to the nearest bound: 0 becomes 1 and 100000 becomes 32767. Text
    // that is no number gives the default of 120 instead.
    row("keep-alive idle 0", "tcpKeepAliveIdle", 0, "keepAlive.idle", 1);
    row("keep-alive idle 100000", "tcpKeepAliveIdle", 100000, "keepAlive.idle", 32767);
    row("keep-alive idle x", "tcpKeepAliveIdle", QStringLiteral("x"), "keepAlive.idle", 120);
    row("keep-alive interval -5", "tcpKeepAliveInterval", -5, "keepAlive.interval", 1);
    row("keep-alive interval 40000", "tcpKeepAliveInterval", 40000, "keepAlive.interval", 32767);
    row("keep-alive count -1", "tcpKeepAliveCount", -1, "keepAlive.count", 0);
    row("keep-alive count 1000", "tcpKeepAliveCount", 1000, "keepAlive.count", 127);
    // The default of the count is 0, so unreadable text and a negative number end at the same
    // value here.
    row("keep-alive count z", "tcpKeepAliveCount", QStringLiteral("z"), "keepAlive.count", 0);
    // Stored in seconds and read back in milliseconds: 50 gives 50000, and 200000 is cut to 86400
    // s, which is 86400000 ms.
    row("user timeout 50", "tcpUserTimeout", 50, "keepAlive.userTimeoutMs", 50000);
    row("user timeout -1", "tcpUserTimeout", -1, "keepAlive.userTimeoutMs", 0);
    row("user timeout 200000", "tcpUserTimeout", 200000, "keepAlive.userTimeoutMs", 86400000);
    row("heartbeat switch absent", "heartbeatswitch", none, "heartbeatSwitch", 0);
    row("heartbeat switch 1", "heartbeatswitch", QStringLiteral("1"), "heartbeatSwitch", 1);
    // A low value is paired with one in range for both heartbeat numbers: 10 comes out as 30 while
    // 45 stays, and 2 comes out as 5 while 7 stays.
    row("heartbeat elapse 10", "heartbeatcheckelpase", 10, "heartbeatElapse", 30);
    row("heartbeat elapse 45", "heartbeatcheckelpase", 45, "heartbeatElapse", 45);
    row("heartbeat count 2", "heartbeatmaxcheckcount", 2, "heartbeatCount", 5);
    row("heartbeat count 7", "heartbeatmaxcheckcount", 7, "heartbeatCount", 7);
    row("plain fallback absent", "allowPlainFallback", none, "allowPlainFallback", 1);
    row("plain fallback off", "allowPlainFallback", false, "allowPlainFallback", 0);
    row("delivered seconds 100000", "deliveredWindowSeconds", 100000, "deliveredSeconds", 86400);
    row("delivered ids -1", "deliveredWindowIds", -1, "deliveredIds", 0);
    // 1000 comes out as 150000, whereas 200000 is kept as stored, so there is a floor but no cut
    // at this size.
    row("biz interval 1000", "key_/udpBizPkgInterval", 1000, "bizInterval", 150000);
    row("biz interval 200000", "key_/udpBizPkgInterval", 200000, "bizInterval", 200000);
    row("biz tries 1", "key_/udpBizPkgMaxTryTimes", 1, "bizTries", 3);
    row("biz cache 9", "key_/udpBizPkgMaxCache", 9, "bizCache", 9);
    row("udp connection off", "key_/udpConnection", false, "udpConnection", 0);
    row("udp version switch 11", "key_/UdpVersionSwitch", 11, "udpVersionSwitch", 11);
}

void TestChannelSettingsReader::valuesReadAnew()
{
    QFETCH(QString, path);
    QFETCH(QVariant, stored);
    QFETCH(QString, field);
    QFETCH(int, value);
    const auto found = fields().find(field);
    // A misspelt field name in a row fails here instead of dereferencing end() further down.
    QVERIFY(found != fields().end());
    writeSetting(path, stored);
    const ChannelSettings settings = readChannelSettings();
    // Removed before the comparison, because a failing QCOMPARE returns at once and would leave
    // the value in the store for the next row.
    writeSetting(path, QVariant());
    QCOMPARE(found->second(settings), value);
    // Back to the default with the next reading.
    QCOMPARE(found->second(readChannelSettings()), found->second(ChannelSettings()));
}

void TestChannelSettingsReader::serverListReadAnew()
{
    const QString path = QStringLiteral("vevavivodova/key_/CldntfyServerList");
    // The list is handed on as one string, separator included; it is not split at this level.
    writeSetting(path, QStringLiteral("a:1|b:2"));
    QCOMPARE(readChannelSettings().tcpServerList, QStringLiteral("a:1|b:2"));
    writeSetting(path, QVariant());
    QCOMPARE(readChannelSettings().tcpServerList,
             QStringLiteral("%1:10001").arg(cloud_notify::defaultPushHost()));
}

// Other start values for the read-once settings need another executable, since a process keeps the
// ones it read first.
CLOUDNOTIFY_TEST_MAIN_WITH_SETTINGS(TestChannelSettingsReader, kStartSettings)
#include "tst_channelsettingsreader.moc"
