// SPDX-License-Identifier: Apache-2.0
#include "common/datapaths.h"

#include "childprocess.h"
#include "isolatedenvironment.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QtTest>

#include <memory>

using cloud_notify::test::ChildFunctions;
using cloud_notify::test::ChildResult;
using cloud_notify::test::ChildSteps;
using cloud_notify::test::IsolatedEnvironment;
using cloud_notify::test::runChild;

namespace {

// The order matters: roots() calls these names in turn and compares the answers by position with
// its expected list, whose first six entries follow the same order.
const QStringList kPathFunctions{
    QStringLiteral("appDataRoot"),   QStringLiteral("localAppDataRoot"),
    QStringLiteral("cloudFilesDir"), QStringLiteral("localCloudFilesDir"),
    QStringLiteral("userDataDir"),   QStringLiteral("officeSpaceDir"),
};

// Maps the names that a test passes to ChildSteps::call() to the functions run in the child. The
// lambdas ignore their argument, since none of these functions needs one from the caller.
ChildFunctions dataPathFunctions()
{
    using namespace cloud_notify;
    return {
        {QStringLiteral("appDataRoot"), [](const QString&) { return appDataRoot(); }},
        {QStringLiteral("localAppDataRoot"), [](const QString&) { return localAppDataRoot(); }},
        {QStringLiteral("cloudFilesDir"), [](const QString&) { return cloudFilesDir(false); }},
        {QStringLiteral("localCloudFilesDir"), [](const QString&) { return cloudFilesDir(true); }},
        {QStringLiteral("userDataDir"), [](const QString&) { return userDataDir(); }},
        {QStringLiteral("officeSpaceDir"), [](const QString&) { return officeSpaceDir(); }},
        {QStringLiteral("isPackagedApp"),
         [](const QString&) {
             // Results come back as texts, so the bool is turned into the same words that roots()
             // expects.
             return isPackagedApp() ? QStringLiteral("true") : QStringLiteral("false");
         }},
        {QStringLiteral("moduleDirPath"), [](const QString&) { return moduleDirPath(); }},
    };
}

const QString kCommonGroup = QStringLiteral("6.0/Common/");

} // namespace

class tst_DataPaths : public QObject
{
    Q_OBJECT
private slots:
    // Must stay the first test slot. Qt Test runs slots in declaration order, and this test needs
    // a process in which no root has been computed yet.
    void standardFoldersCreatedAndKept();
    void init();
    void cleanup();
    void roots_data();
    void roots();
    void moduleDirOfProgram();

private:
    // Replaced for each test function and each data row, so no row sees the settings or folders of
    // another.
    std::unique_ptr<IsolatedEnvironment> m_environment;
};

// The first use in this process: the XDG homes of the process's environment.
void tst_DataPaths::standardFoldersCreatedAndKept()
{
    if (cloud_notify::isPackagedApp()) {
        QSKIP("running inside a sandbox");
    }
    const QString data = qEnvironmentVariable("XDG_DATA_HOME");
    const QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
    QVERIFY(!data.isEmpty());
    QVERIFY(!cache.isEmpty());
    const QString cloudFiles = data + QStringLiteral("/Marlowen/LUM Cloud Files");
    // The folder must be missing at the start, or the isDir() checks below would not show that the
    // calls created it.
    QVERIFY(!QFileInfo::exists(cloudFiles));

    QCOMPARE(cloud_notify::appDataRoot(), data);
    QCOMPARE(cloud_notify::localAppDataRoot(), cache);
    QCOMPARE(cloud_notify::cloudFilesDir(false), cloudFiles);
    // The flag selects the root: false builds on the data home, true on the cache home, with the
    // same subfolders below.
    QCOMPARE(cloud_notify::cloudFilesDir(true),
             cache + QStringLiteral("/Marlowen/LUM Cloud Files"));
    QCOMPARE(cloud_notify::userDataDir(), cloudFiles + QStringLiteral("/userdata"));
    QCOMPARE(cloud_notify::officeSpaceDir(),
             data + QStringLiteral("/Marlowen/darovo6/OfficeSpace"));
    for (const QString& dir :
         {cloud_notify::cloudFilesDir(false), cloud_notify::cloudFilesDir(true),
          cloud_notify::userDataDir(), cloud_notify::officeSpaceDir()}) {
        QVERIFY2(QFileInfo(dir).isDir(), qPrintable(dir));
    }

    // Computed once: a later override and other homes do not move them.
    {
        // The inner scope ends the life of this object, and its destructor writes the pending
        // value out. The override is therefore in the store before the paths are asked for again.
        QSettings settings(QSettings::NativeFormat, QSettings::UserScope,
                           QStringLiteral("Marlowen"), QStringLiteral("Dozozu"));
        settings.setValue(kCommonGroup + QStringLiteral("SpecifyAppDataPath"),
                          QStringLiteral("/nonexistent/override"));
    }
    // Has to live until the end of the test, so that both comparisons below run while the second
    // environment exists.
    IsolatedEnvironment other;
    QCOMPARE(cloud_notify::appDataRoot(), data);
    QCOMPARE(cloud_notify::userDataDir(), cloudFiles + QStringLiteral("/userdata"));
}

void tst_DataPaths::init()
{
    // Qt Test calls this before each test function and each data row. cleanup() has emptied the
    // pointer by then, so two of these environments never overlap.
    m_environment = std::make_unique<IsolatedEnvironment>();
}

void tst_DataPaths::cleanup()
{
    // Destroys the environment right after the row, also when the row failed or was skipped,
    // instead of leaving it until the next init().
    m_environment.reset();
}

// Each row in a fresh process. "%D" stands for the test's directory.
void tst_DataPaths::roots_data()
{
    // Keys in both maps are relative to the group; roots() puts kCommonGroup in front, giving for
    // example "6.0/Common/SpecifyAppDataPath".
    QTest::addColumn<QVariantMap>("userCommon");    // values of the user's "6.0/Common"
    QTest::addColumn<QVariantMap>("machineCommon"); // values of the machine's "6.0/Common"
    QTest::addColumn<QString>("packaging");         // "", "flatpak", "snap"
    // False means that the same paths are expected as text, but that none of them exists as a
    // folder afterwards.
    QTest::addColumn<bool>("creatable");
    QTest::addColumn<QString>("roaming");
    QTest::addColumn<QString>("local");

    const QString specify = QStringLiteral("SpecifyAppDataPath");
    const QString data = QStringLiteral("%D/data");
    const QString cache = QStringLiteral("%D/cache");
    const QVariantMap none;
    QTest::newRow("standard") << none << none << QString() << true << data << cache;
    QTest::newRow("override") << QVariantMap{{specify, QStringLiteral("%D/custom")}} << none
                              << QString() << true << QStringLiteral("%D/custom/Appdata")
                              << QStringLiteral("%D/custom/LocalAppdata");
    // All trailing separators are dropped before the subfolder is added: "%D/custom//" gives
    // "%D/custom/Appdata", not "%D/custom///Appdata".
    QTest::newRow("override with trailing separator")
        << QVariantMap{{specify, QStringLiteral("%D/custom//")}} << none << QString() << true
        << QStringLiteral("%D/custom/Appdata") << QStringLiteral("%D/custom/LocalAppdata");
    QTest::newRow("empty override")
        << QVariantMap{{specify, QString()}} << none << QString() << true << data << cache;
    QTest::newRow("machine-wide override not taken")
        << none << QVariantMap{{specify, QStringLiteral("%D/machine")}} << QString() << true << data
        << cache;
    QTest::newRow("flatpak ignores the override")
        << QVariantMap{{specify, QStringLiteral("%D/custom")}} << none << QStringLiteral("flatpak")
        << true << data << cache;
    QTest::newRow("snap") << none << none << QStringLiteral("snap") << true << data << cache;
    // When packaged, the two stored folders win over the override and are taken as they stand: the
    // roaming root is "%D/pkg-roaming" itself, with no "Appdata" added.
    QTest::newRow("packaged with stored folders")
        << QVariantMap{{specify, QStringLiteral("%D/custom")},
                       {QStringLiteral("uwp/Appdata"), QStringLiteral("%D/pkg-roaming")},
                       {QStringLiteral("uwp/localAppdata"), QStringLiteral("%D/pkg-local")}}
        << none << QStringLiteral("flatpak") << true << QStringLiteral("%D/pkg-roaming")
        << QStringLiteral("%D/pkg-local");
    // A file where a folder should be: the paths come back all the same.
    QTest::newRow("folder cannot be created")
        << QVariantMap{{specify, QStringLiteral("%D/plainfile")}} << none << QString() << false
        << QStringLiteral("%D/plainfile/Appdata") << QStringLiteral("%D/plainfile/LocalAppdata");
}

void tst_DataPaths::roots()
{
    QFETCH(QVariantMap, userCommon);
    QFETCH(QVariantMap, machineCommon);
    QFETCH(QString, packaging);
    QFETCH(bool, creatable);
    QFETCH(QString, roaming);
    QFETCH(QString, local);

    // Only rows that expect isPackagedApp() to be false are skipped here. The flatpak and snap
    // rows expect true and can still run.
    if (packaging.isEmpty() && QFileInfo::exists(QStringLiteral("/.flatpak-info"))) {
        QSKIP("running inside a sandbox");
    }
    const QString dir = m_environment->dir();
    // Takes its text by value because replace() changes the string in place. With the directory
    // "/tmp/t", "%D/custom" becomes "/tmp/t/custom".
    auto expand = [&dir](QString text) { return text.replace(QLatin1String("%D"), dir); };
    {
        // Made for each row, though only the last one uses it. No folder can be created below a
        // plain file, so "%D/plainfile/Appdata" is sure to fail.
        QFile file(dir + QStringLiteral("/plainfile"));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

    ChildSteps steps;
    // Both variables get a step in each row; the one the row is not about gets a null JSON value.
    steps.env(QStringLiteral("FLATPAK_ID"), packaging == QLatin1String("flatpak")
                                                ? QJsonValue(QStringLiteral("org.test.Host"))
                                                : QJsonValue());
    steps.env(QStringLiteral("SNAP"), packaging == QLatin1String("snap")
                                          ? QJsonValue(QStringLiteral("/snap/host/1"))
                                          : QJsonValue());
    // The stores are filled before the first call because a root, once computed, does not follow
    // later changes to the settings.
    for (auto it = userCommon.constBegin(); it != userCommon.constEnd(); ++it) {
        steps.set(QStringLiteral("user:Marlowen/Dozozu"), kCommonGroup + it.key(),
                  expand(it.value().toString()));
    }
    for (auto it = machineCommon.constBegin(); it != machineCommon.constEnd(); ++it) {
        steps.set(QStringLiteral("system:Marlowen/Dozozu"), kCommonGroup + it.key(),
                  expand(it.value().toString()));
    }
    for (const QString& function : kPathFunctions) {
        steps.call(function);
    }
    // Called last, so its answer is the seventh value, after the six paths.
    steps.call(QStringLiteral("isPackagedApp"));
    const ChildResult result = runChild(dir, steps);
    QVERIFY2(result.ok, qPrintable(result.error));

    const QString cloudFiles = QStringLiteral("/Marlowen/LUM Cloud Files");
    // For the "override" row and the directory "/tmp/t", the fifth entry is
    // "/tmp/t/custom/Appdata/Marlowen/LUM Cloud Files/userdata".
    const QStringList expected{
        expand(roaming),
        expand(local),
        expand(roaming) + cloudFiles,
        expand(local) + cloudFiles,
        expand(roaming) + cloudFiles + QStringLiteral("/userdata"),
        expand(roaming) + QStringLiteral("/Marlowen/darovo6/OfficeSpace"),
        packaging.isEmpty() ? QStringLiteral("false") : QStringLiteral("true"),
    };
    QCOMPARE(result.values, expected);
    // Runs over the six paths only, as the seventh entry is "true" or "false" and not a path. The
    // folders were made by the child and outlast it, so they can be checked from here.
    for (int i = 0; i < kPathFunctions.size(); ++i) {
        QCOMPARE(QFileInfo(expected.at(i)).isDir(), creatable);
    }
}

// Linked into the program itself, the module is the program's file, however
// the program was started.
void tst_DataPaths::moduleDirOfProgram()
{
    // Canonical paths are compared so that a symbolic link on the way to the program does not make
    // equal folders look different.
    QCOMPARE(QFileInfo(cloud_notify::moduleDirPath()).canonicalFilePath(),
             QFileInfo(QCoreApplication::applicationDirPath()).canonicalFilePath());

    const QString binDir = m_environment->dir() + QStringLiteral("/bin");
    QVERIFY(QDir().mkpath(binDir));
    QVERIFY(
        QFile::copy(QCoreApplication::applicationFilePath(), binDir + QStringLiteral("/probe")));
    // The copy is started by a relative path with binDir as its working directory, so the answer
    // must not depend on how the program was named at start.
    const ChildResult result =
        runChild(m_environment->dir(), ChildSteps().call(QStringLiteral("moduleDirPath")),
                 QStringLiteral("./probe"), binDir);
    QVERIFY2(result.ok, qPrintable(result.error));
    // Guards the at(0) below, which needs at least one value.
    QCOMPARE(result.values.size(), 1);
    QCOMPARE(QFileInfo(result.values.at(0)).canonicalFilePath(),
             QFileInfo(binDir).canonicalFilePath());
    // Checked on the raw text, since canonicalFilePath() above would have removed a trailing
    // separator.
    QVERIFY(!result.values.at(0).endsWith(QLatin1Char('/')));
}

CLOUDNOTIFY_TEST_MAIN_WITH_CHILD(tst_DataPaths, dataPathFunctions)
#include "tst_datapaths.moc"
