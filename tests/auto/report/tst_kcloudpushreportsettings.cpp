// SPDX-License-Identifier: Apache-2.0
#include "report/kcloudpushreportsettings.h"

#include "logcapture.h"
#include "reportsettings.h"
#include "testmain.h"

#include "host/kcoreapplication.h"
#include "host/kfpccomb.h"
#include "host/kfpccombdata.h"
#include "host/klumcloudsettings.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using cloud_notify::KCloudPushReportSettings;
using cloud_notify::test::LogCapture;

namespace {

// The same names serve as keys of the remote node and, below the group used in storedValue(), as
// keys of the stored settings.
const QString kSwitch = QStringLiteral("channel_health_status_report");
const QString kCycle = QStringLiteral("report_cycle");
const QString kFailed = QStringLiteral("connection_failed_probability");
const QString kSuccess = QStringLiteral("connection_success_probability");

QVariant storedValue(const QString& key)
{
    // Opens the settings anew for each lookup and returns an invalid QVariant for a missing key.
    // The tests use that to tell a value that was never written from one that equals the default.
    KLUMCloudSettings settings;
    return settings.value(QStringLiteral("vevavivodova/") + key);
}

void setRemoteNodes(const QVariantList& nodes)
{
    // Each entry of the list becomes one node, and the settings take their values from the first.
    KFpccomb::getInstance()->setData(KCloudPushReportSettings::FpcItem,
                                     KFpccombData::fromVariantList(nodes));
}

// Loads the parameters as the health report does.
void load()
{
    // An object loads once, but the values it loads are static and stay after it is gone. A
    // temporary object per call therefore gives a fresh load, whose results are read through the
    // class.
    KCloudPushReportSettings settings(QSettings::UserScope);
    settings.ensureFpcInit();
}

} // namespace

// The loaded values and the stored settings are both shared by all tests, so init() clears the
// remote item, the stored group and the static values, in this order, before every test function
// and data row.
class tst_KCloudPushReportSettings : public QObject
{
    Q_OBJECT
private slots:
    void builtInDefaults();
    void init();
    void cleanup();

    void defaultsWithNothingStored();
    void adoptRemote_data();
    void adoptRemote();
    void nonBooleanSwitchRejected_data();
    void nonBooleanSwitchRejected();
    void storedValuesBeforeRemote();
    void unusableRemoteData_data();
    void unusableRemoteData();
    void waitsForRemoteInit();
    void withoutRemoteConfiguration();
    void loadsOncePerObject();
    void fpccombDoubleValue_data();
    void fpccombDoubleValue();
    void numbersFromTheConfigurationFile();
};

// Runs first: nothing has been loaded in this process yet.
void tst_KCloudPushReportSettings::builtInDefaults()
{
    QCOMPARE(KCloudPushReportSettings::isChannelHealthStatuReportEnable(), true);
    QCOMPARE(KCloudPushReportSettings::reportCycle(), qint64(43200));
    // Rates are in thousandths: by default every failed attempt is drawn, but only 10 in 1000
    // successful ones, or one in a hundred.
    QCOMPARE(KCloudPushReportSettings::connectionFailedProbability(), 1000);
    QCOMPARE(KCloudPushReportSettings::connectionSuccessProbability(), 10);
}

void tst_KCloudPushReportSettings::init()
{
    // Comes first, so that the remote item is removed from the default service and not from one
    // that a test has put in its place.
    KCoreApplication::current()->restoreDefaultServices();
    KFpccomb::getInstance()->removeData(KCloudPushReportSettings::FpcItem);
    {
        KLUMCloudSettings settings;
        settings.remove(QStringLiteral("vevavivodova"));
    }
    // With neither remote nor stored values this load puts the static ones back to the defaults,
    // whatever the previous test left in them.
    load();
}

void tst_KCloudPushReportSettings::cleanup()
{
    // Several tests make a local service the current one, which must not stay so once they return.
    KCoreApplication::current()->restoreDefaultServices();
}

void tst_KCloudPushReportSettings::defaultsWithNothingStored()
{
    LogCapture log;
    load();
    // The two lines together show which path was taken: the service was ready, so there was no
    // waiting, but it held no data for the item.
    QVERIFY(log.contains(QStringLiteral("fpccomb has inited")));
    QVERIFY(log.contains(QStringLiteral("fpcConfigurationData == nullptr")));
    QCOMPARE(KCloudPushReportSettings::isChannelHealthStatuReportEnable(), true);
    QCOMPARE(KCloudPushReportSettings::reportCycle(), qint64(43200));
    QCOMPARE(KCloudPushReportSettings::connectionFailedProbability(), 1000);
    QCOMPARE(KCloudPushReportSettings::connectionSuccessProbability(), 10);
    // Nothing is written without remote data.
    QVERIFY(!storedValue(kCycle).isValid());
}

void tst_KCloudPushReportSettings::adoptRemote_data()
{
    QTest::addColumn<QVariantMap>("node");
    QTest::addColumn<bool>("enable");
    QTest::addColumn<qint64>("cycle");
    QTest::addColumn<int>("failed");
    QTest::addColumn<int>("success");
    // A row names only the keys it is about. The others keep their defaults, 43200, 1000 and 10,
    // which is why these numbers recur in the expected columns.
    QTest::newRow("cycle truncated")
        << QVariantMap{{kCycle, 3600.9}} << true << qint64(3600) << 1000 << 10;
    QTest::newRow("switch off") << QVariantMap{{kSwitch, false}} << false << qint64(43200) << 1000
                                << 10;
    // The fraction is cut off and not rounded down: -3.9 gives -3, where rounding down would give
    // -4. A negative rate is taken over as it is.
    QTest::newRow("rates truncated toward zero")
        << QVariantMap{{kFailed, 500.7}, {kSuccess, -3.9}} << true << qint64(43200) << 500 << -3;
    QTest::newRow("all four") << QVariantMap{{kSwitch, true},
                                             {kCycle, 60.0},
                                             {kFailed, 1.0},
                                             {kSuccess, 1000.0}}
                              << true << qint64(60) << 1 << 1000;
    // Converting a double that does not fit the integer type is undefined in C++, so the value has
    // to be limited before the conversion: 1e300 becomes the largest qint64 and -1e20 the smallest
    // int.
    QTest::newRow("out of range saturates")
        << QVariantMap{{kCycle, 1e300}, {kFailed, -1e20}} << true
        << std::numeric_limits<qint64>::max() << std::numeric_limits<int>::min() << 10;
    // Whole JSON numbers come from the remote configuration as integers.
    QTest::newRow("whole numbers as qlonglong")
        << QVariantMap{{kCycle, qlonglong(3600)}, {kSuccess, qlonglong(1000)}} << true
        << qint64(3600) << 1000 << 1000;
    QTest::newRow("int and unsigned")
        << QVariantMap{{kCycle, qulonglong(7200)}, {kFailed, int(20)}, {kSuccess, uint(30)}} << true
        << qint64(7200) << 20 << 30;
    QTest::newRow("integer and fraction side by side")
        << QVariantMap{{kCycle, qlonglong(60)}, {kFailed, 500.9}, {kSuccess, qlonglong(-4)}} << true
        << qint64(60) << 500 << -4;
    // Each value is too large for its own target: the cycle is an unsigned number beyond qint64,
    // and the rates are 64-bit numbers beyond int. Plain narrowing would keep the low bits and
    // give unrelated values.
    QTest::newRow("huge integers saturate")
        << QVariantMap{{kCycle, std::numeric_limits<qulonglong>::max()},
                       {kFailed, qlonglong(1000000000000)},
                       {kSuccess, std::numeric_limits<qlonglong>::min()}}
        << true << std::numeric_limits<qint64>::max() << std::numeric_limits<int>::max()
        << std::numeric_limits<int>::min();
    // This is one below the largest qint64. A double has no room for it and would round it up to
    // 2^63, which saturates to the maximum, so the row passes only if integers are not converted
    // by way of double.
    QTest::newRow("largest exact cycle")
        << QVariantMap{{kCycle, std::numeric_limits<qlonglong>::max() - 1}} << true
        << std::numeric_limits<qint64>::max() - 1 << 1000 << 10;
}

void tst_KCloudPushReportSettings::adoptRemote()
{
    QFETCH(QVariantMap, node);
    QFETCH(bool, enable);
    QFETCH(qint64, cycle);
    QFETCH(int, failed);
    QFETCH(int, success);
    setRemoteNodes({node});
    load();
    QCOMPARE(KCloudPushReportSettings::isChannelHealthStatuReportEnable(), enable);
    QCOMPARE(KCloudPushReportSettings::reportCycle(), cycle);
    QCOMPARE(KCloudPushReportSettings::connectionFailedProbability(), failed);
    QCOMPARE(KCloudPushReportSettings::connectionSuccessProbability(), success);

    // Changed values are kept in the cloud settings; unchanged ones are not
    // written.
    QCOMPARE(storedValue(kSwitch).isValid(), !enable);
    if (!enable) {
        QCOMPARE(storedValue(kSwitch).toBool(), false);
    }
    // The same rule with the default 43200. In the row "all four" the cycle, 60, and the rates, 1
    // and 1000, differ from their defaults and are stored, while the switch is true anyway and
    // leaves no key.
    QCOMPARE(storedValue(kCycle).isValid(), cycle != 43200);
    if (cycle != 43200) {
        QCOMPARE(storedValue(kCycle).toLongLong(), cycle);
    }
    QCOMPARE(storedValue(kFailed).isValid(), failed != 1000);
    if (failed != 1000) {
        QCOMPARE(storedValue(kFailed).toInt(), failed);
    }
    QCOMPARE(storedValue(kSuccess).isValid(), success != 10);

    // A later process starts from the stored values before remote data.
    KFpccomb::getInstance()->removeData(KCloudPushReportSettings::FpcItem);
    // The remote item is gone, and a load that finds nothing at all goes back to the defaults. A
    // cycle of 3600 that survives this call must therefore have come from the stored settings.
    load();
    QCOMPARE(KCloudPushReportSettings::reportCycle(), cycle);
    QCOMPARE(KCloudPushReportSettings::isChannelHealthStatuReportEnable(), enable);
}

void tst_KCloudPushReportSettings::nonBooleanSwitchRejected_data()
{
    QTest::addColumn<QVariant>("switchValue");
    QTest::addColumn<QVariant>("cycleValue");
    // The type is checked, not whether the value could be converted: QVariant would turn 0.0 into
    // false, and the texts of the next row into a boolean and a number, yet none of them is
    // accepted.
    QTest::newRow("numbers and booleans swapped") << QVariant(0.0) << QVariant(false);
    QTest::newRow("texts") << QVariant(QStringLiteral("false")) << QVariant(QStringLiteral("60"));
}

void tst_KCloudPushReportSettings::nonBooleanSwitchRejected()
{
    QFETCH(QVariant, switchValue);
    QFETCH(QVariant, cycleValue);
    LogCapture log;
    setRemoteNodes({QVariantMap{{kSwitch, switchValue}, {kCycle, cycleValue}}});
    load();
    QCOMPARE(log.messages().filter(QStringLiteral("configuration data value not bool")).size(), 2);
    QCOMPARE(KCloudPushReportSettings::isChannelHealthStatuReportEnable(), true);
    QCOMPARE(KCloudPushReportSettings::reportCycle(), qint64(43200));
    // A rejected value is not stored either, so bad remote data cannot affect a later start.
    QVERIFY(!storedValue(kSwitch).isValid());
    QVERIFY(!storedValue(kCycle).isValid());
}

void tst_KCloudPushReportSettings::storedValuesBeforeRemote()
{
    {
        KLUMCloudSettings settings;
        settings.beginGroup(QStringLiteral("vevavivodova"));
        settings.setValue(kSwitch, false);
        // The stored cycle may have a fraction too, and it is cut off like a remote one: 120.5
        // gives 120.
        settings.setValue(kCycle, 120.5);
        settings.setValue(kFailed, 7);
        settings.setValue(kSuccess, 8);
    }
    // There is no remote item, so the stored values win over the built-in ones. Each of the four
    // differs from its default, so a key that is not read shows up at once.
    load();
    QCOMPARE(KCloudPushReportSettings::isChannelHealthStatuReportEnable(), false);
    QCOMPARE(KCloudPushReportSettings::reportCycle(), qint64(120));
    QCOMPARE(KCloudPushReportSettings::connectionFailedProbability(), 7);
    QCOMPARE(KCloudPushReportSettings::connectionSuccessProbability(), 8);
}

void tst_KCloudPushReportSettings::unusableRemoteData_data()
{
    QTest::addColumn<int>("shape");
    QTest::addColumn<QString>("message");
    // Data without nodes and a node with an empty map end in the same message. Only a null node
    // has a text of its own.
    QTest::newRow("no nodes") << 0 << QStringLiteral("fpcValueMap is empty");
    QTest::newRow("null node") << 1 << QStringLiteral("childsData[0] is empty");
    QTest::newRow("empty map") << 2 << QStringLiteral("fpcValueMap is empty");
}

void tst_KCloudPushReportSettings::unusableRemoteData()
{
    QFETCH(int, shape);
    QFETCH(QString, message);
    // Without a node this is already shape 0, and the other two shapes append theirs.
    auto data = QSharedPointer<KFpccombData>::create();
    if (shape == 1) {
        data->childsData.append(QSharedPointer<KFpccombNode>());
    } else if (shape == 2) {
        data->childsData.append(QSharedPointer<KFpccombNode>::create());
    }
    KFpccomb::getInstance()->setData(KCloudPushReportSettings::FpcItem, data);
    LogCapture log;
    load();
    QVERIFY(log.contains(message));
    // None of the shapes may change a value, and the absence of usable data must not be read as
    // zero.
    QCOMPARE(KCloudPushReportSettings::reportCycle(), qint64(43200));
}

void tst_KCloudPushReportSettings::waitsForRemoteInit()
{
    // A new service has not finished its initialisation, which is the state that the settings have
    // to wait for.
    KFpccomb pending;
    KCoreApplication::current()->setFpccomb(&pending);
    LogCapture log;
    // Created here and not through load(), because the object has to be alive when the service
    // finishes. The temporary in load() would be gone by then.
    KCloudPushReportSettings settings(QSettings::UserScope);
    settings.ensureFpcInit();
    QVERIFY(log.contains(QStringLiteral("wait for fpccomb inited")));
    pending.setData(KCloudPushReportSettings::FpcItem,
                    KFpccombData::fromVariantList({QVariantMap{{kCycle, 999.0}}}));
    // The data is already there, but it may be incomplete until the service says it is ready, so
    // the default still holds.
    QCOMPARE(KCloudPushReportSettings::reportCycle(), qint64(43200));
    // Adoption happens within this call, so the new value can be read on the next line without an
    // event loop.
    pending.setInitFinished();
    QCOMPARE(KCloudPushReportSettings::reportCycle(), qint64(999));
    QCOMPARE(storedValue(kCycle).toLongLong(), qint64(999));
}

void tst_KCloudPushReportSettings::withoutRemoteConfiguration()
{
    {
        KLUMCloudSettings settings;
        settings.setValue(QStringLiteral("vevavivodova/") + kCycle, 300);
    }
    KCoreApplication::current()->setFpccomb(nullptr);
    LogCapture log;
    load();
    QVERIFY(log.contains(QStringLiteral("KFpccomb::getInstance null")));
    // Without a service there is nothing to wait for, and the stored value is used instead of the
    // default.
    QCOMPARE(KCloudPushReportSettings::reportCycle(), qint64(300));
}

void tst_KCloudPushReportSettings::loadsOncePerObject()
{
    KCloudPushReportSettings settings(QSettings::UserScope);
    setRemoteNodes({QVariantMap{{kCycle, 100.0}}});
    settings.ensureFpcInit();
    QCOMPARE(KCloudPushReportSettings::reportCycle(), qint64(100));
    setRemoteNodes({QVariantMap{{kCycle, 200.0}}});
    // The second call on the same object does nothing, so the cycle stays at 100 although the
    // remote value is now 200. A running report thus keeps the parameters it started with.
    settings.ensureFpcInit();
    QCOMPARE(KCloudPushReportSettings::reportCycle(), qint64(100));
    // A new object (a new health report) loads again.
    load();
    QCOMPARE(KCloudPushReportSettings::reportCycle(), qint64(200));
}

void tst_KCloudPushReportSettings::fpccombDoubleValue_data()
{
    QTest::addColumn<QVariantMap>("map");
    QTest::addColumn<bool>("withPointer");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("message");
    const QString key = QStringLiteral("k");
    QTest::newRow("double") << QVariantMap{{key, 2.5}} << true << true << 2.5
                            << QStringLiteral("key: k, value: 2.5");
    QTest::newRow("integer") << QVariantMap{{key, qlonglong(1000)}} << true << true << 1000.0
                             << QStringLiteral("key: k, value: 1000");
    // A null pointer makes the function return false even though the key holds a number. The empty
    // text means that the log is not checked for this row.
    QTest::newRow("no pointer") << QVariantMap{{key, 2.5}} << false << false << 0.0 << QString();
    QTest::newRow("missing") << QVariantMap{{QStringLiteral("other"), 1.0}} << true << false << 0.0
                             << QStringLiteral("key: k out configuration data value not double "
                                               "value");
    // QVariant could turn true into 1 and the text of the next row into 3. Only real numbers
    // count, and the message is the same as for a missing key.
    QTest::newRow("boolean") << QVariantMap{{key, true}} << true << false << 0.0
                             << QStringLiteral("key: k out configuration data value not double "
                                               "value");
    QTest::newRow("text") << QVariantMap{{key, QStringLiteral("3")}} << true << false << 0.0
                          << QStringLiteral("key: k out configuration data value not double "
                                            "value");
}

void tst_KCloudPushReportSettings::fpccombDoubleValue()
{
    QFETCH(QVariantMap, map);
    QFETCH(bool, withPointer);
    QFETCH(bool, ok);
    QFETCH(double, value);
    QFETCH(QString, message);
    LogCapture log;
    // Starts at 0, which is also what the failing rows expect to find afterwards.
    double result = 0;
    // Looking up a missing key with operator[] on a QMap inserts it. In the row "missing" the map
    // would then grow from one entry to two and differ from this copy.
    const QVariantMap before = map;
    QCOMPARE(KCloudPushReportSettings::fpccombDoubleValue(map, QStringLiteral("k"),
                                                          withPointer ? &result : nullptr),
             ok);
    QCOMPARE(result, value);
    QCOMPARE(map, before); // looked up without inserting
    if (!message.isEmpty()) {
        QVERIFY(log.contains(message));
    }
}

void tst_KCloudPushReportSettings::numbersFromTheConfigurationFile()
{
    // The remote configuration as the host loads it from its JSON file, where
    // whole numbers and fractions are both plain JSON numbers.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("fpccomb.json"));
    {
        // The inner scope closes the file, so its content is on disk before loadFile() reads it.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The file maps the item number to its list of nodes. It mixes whole numbers with one
        // fraction, because the two reach the settings as different types.
        file.write(R"({"8809": [{"channel_health_status_report": true, "report_cycle": 3600,
                                "connection_failed_probability": 500.9,
                                "connection_success_probability": 1000}]})");
    }
    KFpccomb remote;
    QVERIFY(remote.loadFile(path));
    // Without this the load below would only wait for the service and leave the defaults in place.
    remote.setInitFinished();
    KCoreApplication::current()->setFpccomb(&remote);
    LogCapture log;
    load();
    QCOMPARE(KCloudPushReportSettings::reportCycle(), qint64(3600));
    QCOMPARE(KCloudPushReportSettings::connectionFailedProbability(), 500);
    QCOMPARE(KCloudPushReportSettings::connectionSuccessProbability(), 1000);
    // A whole number must not be refused for arriving as an integer. The values alone would show
    // that for this input, but the log also reveals a key that was refused on the way.
    QVERIFY(!log.contains(QStringLiteral("not double value")));
    QCOMPARE(storedValue(kCycle).toLongLong(), qint64(3600));
    QCOMPARE(storedValue(kSuccess).toInt(), 1000);
}

CLOUDNOTIFY_TEST_MAIN_WITH_SETTINGS(tst_KCloudPushReportSettings,
                                    cloud_notify::test::reportTestSettings())
#include "tst_kcloudpushreportsettings.moc"
