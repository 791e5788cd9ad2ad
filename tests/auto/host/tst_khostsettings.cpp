// SPDX-License-Identifier: Apache-2.0
// The in-code settings layer over the INI stores: reads of a key it holds
// answer its value, in a group or by full path; other keys, and every write,
// go to the store beneath.

#include "host/khostsettings.h"

#include "testmain.h"

#include "common/config.h"
#include "common/identity.h"

#include "host/featsw.h"
#include "host/kcommonsettings.h"
#include "host/kdomainmgr.h"
#include "host/klumcloudsettings.h"
#include "host/kxloggerlite.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// A fresh store object of `store`, as the library opens one for every read.
QVariant storeValue(KHostSettings::Store store, const QString& group, const QString& key,
                    const QVariant& defaultValue = QVariant())
{
    if (store == KHostSettings::CommonStore) {
        KCommonSettings settings;
        settings.beginGroup(group);
        return settings.value(key, defaultValue);
    }
    KLUMCloudSettings settings;
    settings.beginGroup(group);
    return settings.value(key, defaultValue);
}

void writeToFile(KHostSettings::Store store, const QString& key, const QVariant& value)
{
    if (store == KHostSettings::CommonStore) {
        KCommonSettings settings;
        settings.setValue(key, value);
        settings.sync();
        return;
    }
    KLUMCloudSettings settings;
    settings.setValue(key, value);
    settings.sync();
}

// What the INI file itself holds, past the layer.
QVariant fileValue(KHostSettings::Store store, const QString& key)
{
    if (store == KHostSettings::CommonStore) {
        KCommonSettings settings;
        return settings.QSettings::value(key);
    }
    KLUMCloudSettings settings;
    return settings.QSettings::value(key);
}

} // namespace

Q_DECLARE_METATYPE(KHostSettings::Store)

class tst_KHostSettings : public QObject
{
    Q_OBJECT
private slots:
    void cleanup();
    void overridesAndFallsBack_data();
    void overridesAndFallsBack();
    void keysAreNormalized();
    void writesStillGoToTheStore();
    void librarySeesTheLayer();
    void pushServersAndLoginUrl();
    void switchesAndLogLevel();
    void logFile();
    void productAndDeviceStores();
    void concurrentUse();
};

void tst_KHostSettings::cleanup()
{
    KHostSettings::clear();
    KLUMCloudSettings().clear();
    KCommonSettings().clear();
}

void tst_KHostSettings::overridesAndFallsBack_data()
{
    QTest::addColumn<KHostSettings::Store>("store");
    QTest::addColumn<QString>("group");
    QTest::addColumn<QString>("key");
    QTest::newRow("cloud, full path")
        << KHostSettings::CloudStore << QString() << QStringLiteral("vevavivodova/key_/udpBiz");
    QTest::newRow("cloud, in a group")
        << KHostSettings::CloudStore << QStringLiteral("vevavivodova") << QStringLiteral("x");
    QTest::newRow("cloud, nested group")
        << KHostSettings::CloudStore << QStringLiteral("usercenter/velalog")
        << QStringLiteral("nvo_log_level");
    QTest::newRow("common, full path")
        << KHostSettings::CommonStore << QString() << QStringLiteral("domain/urls/nvopush-login");
    QTest::newRow("common, in a group") << KHostSettings::CommonStore << QStringLiteral("featsw")
                                        << QStringLiteral("IntranetVersion");
}

void tst_KHostSettings::overridesAndFallsBack()
{
    QFETCH(KHostSettings::Store, store);
    QFETCH(QString, group);
    QFETCH(QString, key);
    const QString path = group.isEmpty() ? key : group + QLatin1Char('/') + key;
    const KHostSettings::Store other =
        store == KHostSettings::CloudStore ? KHostSettings::CommonStore : KHostSettings::CloudStore;

    QCOMPARE(storeValue(store, group, key, QStringLiteral("default")).toString(),
             QStringLiteral("default"));
    writeToFile(store, path, QStringLiteral("from the file"));
    QCOMPARE(storeValue(store, group, key).toString(), QStringLiteral("from the file"));
    QCOMPARE(KHostSettings::value(store, path).toString(), QStringLiteral("from the file"));
    QVERIFY(!KHostSettings::contains(store, path));

    KHostSettings::setValue(store, path, QStringLiteral("in code"));
    QVERIFY(KHostSettings::contains(store, path));
    QCOMPARE(storeValue(store, group, key).toString(), QStringLiteral("in code"));
    QCOMPARE(storeValue(store, group, key, QStringLiteral("default")).toString(),
             QStringLiteral("in code"));
    QCOMPARE(KHostSettings::value(store, path).toString(), QStringLiteral("in code"));
    QCOMPARE(KHostSettings::heldValue(store, path).toString(), QStringLiteral("in code"));
    // Only the store it was set for.
    QVERIFY(!KHostSettings::contains(other, path));
    QVERIFY(!storeValue(other, group, key).isValid());
    // Another key of the same group still comes from the file (here: absent).
    QVERIFY(!storeValue(store, group, key + QStringLiteral("Other")).isValid());

    KHostSettings::remove(store, path);
    QCOMPARE(storeValue(store, group, key).toString(), QStringLiteral("from the file"));

    KHostSettings::setValue(store, path, 7);
    KHostSettings::setValue(store, path, QVariant()); // an invalid value removes it too
    QCOMPARE(storeValue(store, group, key).toString(), QStringLiteral("from the file"));

    KHostSettings::setValue(store, path, false);
    KHostSettings::clear();
    QVERIFY(KHostSettings::keys(store).isEmpty());
    QCOMPARE(storeValue(store, group, key).toString(), QStringLiteral("from the file"));
}

void tst_KHostSettings::keysAreNormalized()
{
    QCOMPARE(KHostSettings::normalizedKey(QStringLiteral("\\vevavivodova\\key_\\udpBiz")),
             QStringLiteral("vevavivodova/key_/udpBiz"));
    QCOMPARE(KHostSettings::normalizedKey(QStringLiteral("//a///b/")), QStringLiteral("a/b"));
    QCOMPARE(KHostSettings::normalizedKey(QStringLiteral("/")), QString());

    KHostSettings::setValue(KHostSettings::CloudStore, QStringLiteral("/vevavivodova//x/"), 3);
    QCOMPARE(KHostSettings::keys(KHostSettings::CloudStore),
             QStringList{QStringLiteral("vevavivodova/x")});
    QCOMPARE(
        storeValue(KHostSettings::CloudStore, QStringLiteral("vevavivodova"), QStringLiteral("x"))
            .toInt(),
        3);
    QVERIFY(KLUMCloudSettings().contains(QStringLiteral("vevavivodova\\x")));
    // An empty key is never held.
    KHostSettings::setValue(KHostSettings::CloudStore, QStringLiteral("//"), 1);
    QCOMPARE(KHostSettings::keys(KHostSettings::CloudStore).size(), 1);
}

// The layer overrides reads only: what is written goes to the file, and the
// key the layer holds keeps answering the layer's value.
void tst_KHostSettings::writesStillGoToTheStore()
{
    const QString key = QStringLiteral("vevavivodova/report_cycle");
    KHostSettings::setValue(KHostSettings::CloudStore, key, 60);
    {
        KLUMCloudSettings settings;
        settings.beginGroup(QStringLiteral("vevavivodova"));
        settings.setValue(QStringLiteral("report_cycle"), 120);
        QCOMPARE(settings.value(QStringLiteral("report_cycle")).toInt(), 60);
    }
    QCOMPARE(fileValue(KHostSettings::CloudStore, key).toInt(), 120);
    QCOMPARE(KLUMCloudSettings().value(key).toInt(), 60);
    KHostSettings::remove(KHostSettings::CloudStore, key);
    QCOMPARE(KLUMCloudSettings().value(key).toInt(), 120);
}

// The library's getters read through the stores, so they see the layer.
void tst_KHostSettings::librarySeesTheLayer()
{
    writeToFile(KHostSettings::CloudStore, QStringLiteral("vevavivodova/key_/udpBiz"), true);
    QVERIFY(cloud_notify::udpBizEnabled());
    KHostSettings::setUdpPreferred(false);
    QVERIFY(!cloud_notify::udpBizEnabled());
    KHostSettings::setUdpPreferred(true);
    QVERIFY(cloud_notify::udpBizEnabled());

    QVERIFY(!featsw::support("IntranetVersion"));
    KHostSettings::setValue(KHostSettings::CommonStore, QStringLiteral("featsw/IntranetVersion"),
                            true);
    QVERIFY(featsw::support("IntranetVersion"));

    KHostSettings::setValue(KHostSettings::CommonStore, QStringLiteral("domain/intranet"),
                            QStringLiteral("true"));
    QVERIFY(KDomainMgr().isIntranet());
    QCOMPARE(
        cloud_notify::getCloudNotifyConfigInfo(QString(), QStringLiteral("udpBiz"), false).toBool(),
        true);
}

void tst_KHostSettings::pushServersAndLoginUrl()
{
    const QString serverList = QStringLiteral("vevavivodova/key_/CldntfyServerList");
    const QString tcpLogin = QStringLiteral("vevavivodova/enableTcpLoginService");
    const QString httpsUrl = QStringLiteral("vevavivodova/key_/loginServiceUrlHttps");
    using S = KHostSettings;

    S::setPushServers(
        {QStringLiteral("127.0.0.1:10001"), QStringLiteral(" push.example:443 "), QString()});
    QCOMPARE(cloud_notify::cldntfyServerList(), QStringLiteral("127.0.0.1:10001|push.example:443"));
    QCOMPARE(S::heldValue(S::CloudStore, tcpLogin), QVariant(false));

    // The whole URL, or only its base: the same keys.
    for (const QString& given : {QStringLiteral("https://login.example:8443/api/v1/connectors"),
                                 QStringLiteral("https://login.example:8443/")}) {
        S::setLoginUrl(QUrl(given));
        for (const char* name :
             {"nvopush-login-tcp", "nvopush-login", "logintcp", "logintcpnv", "login-psvr"}) {
            QCOMPARE(KDomainMgr().getDomainUrl(QString::fromLatin1(name)),
                     QStringLiteral("https://login.example:8443"));
        }
        QCOMPARE(S::value(S::CloudStore, httpsUrl).toString(),
                 QStringLiteral("https://login.example:8443/api/v1/connectors"));
        QCOMPARE(S::heldValue(S::CloudStore, tcpLogin), QVariant(true));
    }
    // With a login URL, push servers leave the login service on.
    S::setPushServers({QStringLiteral("127.0.0.1:10002")});
    QCOMPARE(S::heldValue(S::CloudStore, tcpLogin), QVariant(true));

    S::setLoginUrl(QUrl());
    QVERIFY(KDomainMgr().getDomainUrl(QStringLiteral("nvopush-login")).isEmpty());
    QVERIFY(!S::contains(S::CloudStore, httpsUrl));
    QCOMPARE(S::heldValue(S::CloudStore, tcpLogin), QVariant(false));

    S::setPushServers({});
    QVERIFY(S::keys(S::CloudStore).isEmpty());
    QVERIFY(S::keys(S::CommonStore).isEmpty());
}

void tst_KHostSettings::switchesAndLogLevel()
{
    using S = KHostSettings;
    S::setChannelSecurity(false);
    QCOMPARE(KLUMCloudSettings()
                 .value(QStringLiteral("vevavivodova/enableCloudChannelSecurity"), true)
                 .toBool(),
             false);
    S::setLogLevel(S::LogDebug);
    QCOMPARE(cloud_notify::readCloudSetting(QStringLiteral("usercenter\\velalog"),
                                            QStringLiteral("nvo_log_level"), 5)
                 .toInt(),
             8);
    S::setLogLevel(S::LogWarning);
    QCOMPARE(cloud_notify::readCloudSetting(QStringLiteral("usercenter/velalog"),
                                            QStringLiteral("nvo_log_level"), 5)
                 .toInt(),
             4);
}

void tst_KHostSettings::logFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("logs/host.log"));
    KHostSettings::setLogFile(path);
    QCOMPARE(KHostSettings::logFile(), path);
    QCOMPARE(KxLoggerLite::logFilePath(), path);
    KxLoggerLite::writeWarning(L"test", L"to the host's file");
    QVERIFY(QFile::exists(path));

    KHostSettings::setLogFile(QString());
    QVERIFY(KHostSettings::logFile().isEmpty());
    KxLoggerLite::writeWarning(L"test", L"to the default file");
    QCOMPARE(KxLoggerLite::logFilePath(), KxLoggerLite::defaultLogFilePath());
}

// The product's store (machine-wide product values) and the device store:
// held values are read above them; a held device id is never written.
void tst_KHostSettings::productAndDeviceStores()
{
    using S = KHostSettings;
    QVERIFY(cloud_notify::distributionChannel().isEmpty());
    S::setValue(S::ProductStore, QStringLiteral("6.0/Common/DistSrc"), QStringLiteral("4.2"));
    QCOMPARE(cloud_notify::distributionChannel(), QStringLiteral("4.2"));
    QCOMPARE(S::value(S::ProductStore, QStringLiteral("6.0\\Common\\DistSrc")).toString(),
             QStringLiteral("4.2"));
    // The common store comes first, as without the layer.
    S::setValue(S::CommonStore, QStringLiteral("DistSrc"), QStringLiteral("7.1"));
    QCOMPARE(cloud_notify::distributionChannel(), QStringLiteral("7.1"));

    S::setValue(S::DeviceStore, QStringLiteral("deviceid"), QStringLiteral("HOST-DEVICE-1"));
    QCOMPARE(cloud_notify::localDeviceId(), QStringLiteral("HOST-DEVICE-1"));
    QSettings device(QSettings::NativeFormat, QSettings::UserScope,
                     QStringLiteral("roamingdevice"));
    QVERIFY(!device.contains(QStringLiteral("deviceid")));
    QCOMPARE(S::value(S::DeviceStore, QStringLiteral("deviceid")).toString(),
             QStringLiteral("HOST-DEVICE-1"));
    S::clear();
    QVERIFY(!S::value(S::DeviceStore, QStringLiteral("deviceid")).isValid());
}

// Readers and writers on several threads at once: every read answers one of
// the values written, never anything else.
void tst_KHostSettings::concurrentUse()
{
    const QString key = QStringLiteral("vevavivodova/key_/shared");
    KHostSettings::setValue(KHostSettings::CloudStore, key, 0);
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &key, &bad] {
            for (int i = 0; i < 500; ++i) {
                if (t % 2 == 0) {
                    KHostSettings::setValue(KHostSettings::CloudStore, key, i % 3);
                    KHostSettings::setValue(KHostSettings::CommonStore,
                                            QStringLiteral("k%1").arg(t), i);
                } else {
                    bool ok = false;
                    const int v =
                        KHostSettings::heldValue(KHostSettings::CloudStore, key).toInt(&ok);
                    if (!ok || v < 0 || v > 2) {
                        bad = true;
                    }
                    KHostSettings::keys(KHostSettings::CommonStore);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    QVERIFY(!bad);
    QCOMPARE(KHostSettings::keys(KHostSettings::CommonStore).size(), 2);
}

CLOUDNOTIFY_TEST_MAIN(tst_KHostSettings)
#include "tst_khostsettings.moc"
