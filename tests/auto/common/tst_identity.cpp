// SPDX-License-Identifier: Apache-2.0
#include "common/identity.h"

#include "childprocess.h"
#include "isolatedenvironment.h"

#include "host/featsw.h"
#include "host/kaccount.h"
#include "host/kaccountsdkproxy.h"
#include "host/kcommonsettings.h"
#include "host/kcoreapplication.h"
#include "host/klumcloudsettings.h"

#include <QRegularExpression>
#include <QSettings>
#include <QtTest>

#include <memory>

using cloud_notify::test::ChildFunctions;
using cloud_notify::test::ChildResult;
using cloud_notify::test::ChildSteps;
using cloud_notify::test::IsolatedEnvironment;
using cloud_notify::test::runChild;

namespace {

// Only what depends on a fresh process or on how the program was started needs an entry here; the
// other functions are called directly.
ChildFunctions identityFunctions()
{
    return {
        {QStringLiteral("localDeviceId"),
         [](const QString&) { return cloud_notify::localDeviceId(); }},
        {QStringLiteral("executableName"),
         [](const QString&) { return cloud_notify::executableName(); }},
    };
}

// Reads the user's store directly, without going through localDeviceId(), so a test can tell what
// was saved from what is merely kept in memory. Gives an empty text when no id is stored.
QString storedDeviceId()
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope,
                       QStringLiteral("roamingdevice"));
    return settings.value(QStringLiteral("deviceid")).toString();
}

// An account service that records who asks for the account.
class RecordingAccountSdk : public acctgate::KAccountSdkProxy
{
public:
    acctgate::IAccount* getAccount(const QString& caller) override
    {
        // Noted before the request is passed on, so a request counts even when no account is set.
        // The base class still supplies the account given to setAccount().
        callers.append(caller);
        return acctgate::KAccountSdkProxy::getAccount(caller);
    }
    QStringList callers;
};

struct Privilege
{
    QString kind;
    int expiryOffset; // seconds after the reference time
    // When false, expiryOffset is ignored and the expiry stays a default, invalid QDateTime.
    bool validExpiry;
};

} // namespace

// Qt Test keeps column values in its meta-type system, so addColumn() and QFETCH need this type
// declared. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(QList<Privilege>)

class tst_Identity : public QObject
{
    Q_OBJECT
private slots:
    // Must stay the first test slot: Qt Test follows the declaration order, and an earlier call of
    // localDeviceId() would already have fixed the id for this process.
    void deviceIdCreatedOnceAndKept();
    void init();
    void cleanup();
    void deviceIdSurvivesRestart();
    void deviceIdStoredAsIs();
    void deviceIdIgnoresMachineValue();
    void commonSetting_data();
    void commonSetting();
    void executableNameFromPath_data();
    void executableNameFromPath();
    void executableNameOfProcess();
    void cloudUserType();
    void privilegedForUdp_data();
    void privilegedForUdp();
    void privilegedWithoutAccountService();

private:
    std::unique_ptr<IsolatedEnvironment> m_environment;
};

// Runs first: the first call of the process, with no id stored yet.
void tst_Identity::deviceIdCreatedOnceAndKept()
{
    // An id stored beforehand would be returned as it is, and the test would no longer show that
    // one is created.
    QVERIFY(storedDeviceId().isEmpty());
    const QString id = cloud_notify::localDeviceId();
    QVERIFY2(
        QRegularExpression(
            QStringLiteral("^UUID-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
            .match(id)
            .hasMatch(),
        qPrintable(id));
    // Five characters for "UUID-", 32 hex digits and 4 hyphens make 41. The length also rules out
    // a final line break, which "$" in the pattern would let through.
    QCOMPARE(id.size(), 41);
    QCOMPARE(storedDeviceId(), id);
    QCOMPARE(cloud_notify::localDeviceId(), id);

    // Kept for the life of the process, whatever the store says later.
    {
        // The scope makes the destructor write "other" to the store before the id is asked for
        // again.
        QSettings settings(QSettings::NativeFormat, QSettings::UserScope,
                           QStringLiteral("roamingdevice"));
        settings.setValue(QStringLiteral("deviceid"), QStringLiteral("other"));
    }
    QCOMPARE(cloud_notify::localDeviceId(), id);
}

void tst_Identity::init()
{
    m_environment = std::make_unique<IsolatedEnvironment>();
}

// Runs after each test function and each data row, also after a failed check that left the test
// early and skipped its own restoring.
void tst_Identity::cleanup()
{
    if (KCoreApplication* app = KCoreApplication::current()) {
        // Comes before the account is cleared, so that the null account goes to the default
        // service and not to one that a test had put in its place.
        app->restoreDefaultServices();
        if (app->getAccountSDK()) {
            app->getAccountSDK()->setAccount(nullptr);
        }
    }
    // Drops the resolver set by privilegedWithoutAccountService(), which would otherwise go on
    // deciding the switches in later tests.
    featsw::setResolver(nullptr);
    m_environment.reset();
}

void tst_Identity::deviceIdSurvivesRestart()
{
    // Two children in the same environment stand for two runs of the program. This process cannot
    // be used, as it keeps the id from the first test.
    const ChildResult first =
        runChild(m_environment->dir(), ChildSteps().call(QStringLiteral("localDeviceId")));
    QVERIFY2(first.ok, qPrintable(first.error));
    QCOMPARE(first.values.size(), 1);
    QVERIFY(first.values.at(0).startsWith(QStringLiteral("UUID-")));
    // The child and this process share the user's store, so the id saved by the child can be read
    // here.
    QCOMPARE(storedDeviceId(), first.values.at(0));

    const ChildResult second =
        runChild(m_environment->dir(), ChildSteps().call(QStringLiteral("localDeviceId")));
    QVERIFY2(second.ok, qPrintable(second.error));
    // The second child can only have the same id by reading it from the store, since a newly
    // created one would differ.
    QCOMPARE(second.values, first.values);
}

void tst_Identity::deviceIdStoredAsIs()
{
    // A stored id is not checked for its form: any text that is not empty comes back unchanged and
    // is not replaced in the store.
    const QString odd = QStringLiteral("my device, not a uuid");
    const ChildResult result =
        runChild(m_environment->dir(),
                 ChildSteps()
                     .set(QStringLiteral("user:roamingdevice"), QStringLiteral("deviceid"), odd)
                     .call(QStringLiteral("localDeviceId")));
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.values, QStringList{odd});
    QCOMPARE(storedDeviceId(), odd);
}

// The id is the user's own: a machine-wide value is not taken over.
void tst_Identity::deviceIdIgnoresMachineValue()
{
    const ChildResult result = runChild(
        m_environment->dir(), ChildSteps()
                                  .set(QStringLiteral("system:roamingdevice"),
                                       QStringLiteral("deviceid"), QStringLiteral("machine id"))
                                  .call(QStringLiteral("localDeviceId")));
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.values.size(), 1);
    // The prefix shows that a new id was created, as the machine's text "machine id" does not
    // start with it.
    QVERIFY(result.values.at(0).startsWith(QStringLiteral("UUID-")));
}

// The user store first; the machine-wide store only when the user's text is
// empty.
void tst_Identity::commonSetting_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("user");    // invalid: absent
    QTest::addColumn<QVariant>("machine"); // invalid: absent
    QTest::addColumn<QString>("expected"); // productVersion() or distributionSource()
    // Compared only in the "DistSrc" rows; the "Version" rows leave it empty.
    QTest::addColumn<QString>("expectedChannel");

    const QString version = QStringLiteral("Version");
    const QString distSrc = QStringLiteral("DistSrc");
    const QVariant absent;
    // Holds an empty string and is therefore a valid QVariant, unlike the one above.
    // commonSetting() writes this one to the store and leaves the other out, which is how the rows
    // tell an empty value from a missing one.
    const QVariant empty(QString{});
    const QString none;
    auto v = [](const char* text) { return QVariant(QString::fromLatin1(text)); };
    auto s = [](const char* text) { return QString::fromLatin1(text); };

    QTest::newRow("Version absent everywhere")
        << version << absent << absent << s("8.1.0.X") << none;
    // A missing user value gives the default at once, without a look at the machine's "9.9". Only
    // a value that is present but empty, as in the next row, leads there.
    QTest::newRow("Version absent, machine set")
        << version << absent << v("9.9") << s("8.1.0.X") << none;
    QTest::newRow("Version empty, machine set") << version << empty << v("9.9") << s("9.9") << none;
    QTest::newRow("Version empty, machine absent")
        << version << empty << absent << s("8.1.0.X") << none;
    QTest::newRow("Version set") << version << v("7.0.1") << v("9.9") << s("7.0.1") << none;
    QTest::newRow("DistSrc absent everywhere") << distSrc << absent << absent << s("0.0") << none;
    // The two functions differ here: with no user value the source stays at its default "0.0",
    // while the channel takes the machine's "m1".
    QTest::newRow("DistSrc absent, machine set")
        << distSrc << absent << v("m1") << s("0.0") << s("m1");
    QTest::newRow("DistSrc empty, machine set")
        << distSrc << empty << v("m1") << s("m1") << s("m1");
    QTest::newRow("DistSrc set") << distSrc << v("u1") << v("m1") << s("u1") << s("u1");
}

void tst_Identity::commonSetting()
{
    QFETCH(QString, key);
    QFETCH(QVariant, user);
    QFETCH(QVariant, machine);
    QFETCH(QString, expected);
    QFETCH(QString, expectedChannel);

    // An invalid value is not written at all, so the key stays missing in the fresh environment.
    if (user.isValid()) {
        KCommonSettings().setValue(key, user);
    }
    if (machine.isValid()) {
        // The machine-wide store needs the full group in front of the key, while KCommonSettings
        // above takes the bare key.
        QSettings settings(QSettings::NativeFormat, QSettings::SystemScope,
                           QStringLiteral("Marlowen"), QStringLiteral("Dozozu"));
        settings.setValue(QStringLiteral("6.0/Common/") + key, machine);
    }
    // The user's native settings of the same name are not the machine-wide store.
    {
        // Written in each row as a decoy. A native QSettings of user scope finds this value before
        // the system's, so reading the machine store through such an object would give "user
        // native" and fail the row.
        QSettings settings(QSettings::NativeFormat, QSettings::UserScope,
                           QStringLiteral("Marlowen"), QStringLiteral("Dozozu"));
        settings.setValue(QStringLiteral("6.0/Common/") + key, QStringLiteral("user native"));
    }

    if (key == QLatin1String("Version")) {
        QCOMPARE(cloud_notify::productVersion(), expected);
    } else {
        QCOMPARE(cloud_notify::distributionSource(), expected);
        QCOMPARE(cloud_notify::distributionChannel(), expectedChannel);
    }
}

// The name is what follows the last slash or backslash, cut at its last dot. A path with no
// separator, or with nothing after the last one, gives "unknown".
void tst_Identity::executableNameFromPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");

    const QString unknown = QStringLiteral("unknown");
    QTest::newRow("extension") << QStringLiteral("/opt/suite/bin/app.exe") << QStringLiteral("app");
    // Only the last dot counts, so "my.app.bin" keeps "my.app".
    QTest::newRow("two dots") << QStringLiteral("/opt/bin/my.app.bin") << QStringLiteral("my.app");
    QTest::newRow("backslashes") << QStringLiteral("C:\\Program Files\\Suite\\office.exe")
                                 << QStringLiteral("office");
    QTest::newRow("mixed separators")
        << QStringLiteral("C:\\suite/bin\\tool.exe") << QStringLiteral("tool");
    QTest::newRow("no extension") << QStringLiteral("/usr/bin/office") << QStringLiteral("office");
    // The dot is looked for in the file name only; the one in "suite.d" must not cut the path.
    QTest::newRow("dot only in a folder")
        << QStringLiteral("/opt/suite.d/bin/office") << QStringLiteral("office");
    QTest::newRow("no separator") << QStringLiteral("app.exe") << unknown;
    QTest::newRow("empty") << QString() << unknown;
    QTest::newRow("trailing separator") << QStringLiteral("/opt/suite/") << unknown;
    // A dot at the very start does not begin an extension, or the name would come out empty.
    QTest::newRow("hidden file") << QStringLiteral("/home/u/.app") << QStringLiteral(".app");
    // The path has 309 characters, and the name must still come out whole.
    QTest::newRow("long path") << (QStringLiteral("/") + QString(300, QLatin1Char('d')) +
                                   QStringLiteral("/app.exe"))
                               << QStringLiteral("app");
}

void tst_Identity::executableNameFromPath()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QCOMPARE(cloud_notify::executableNameFromPath(path), expected);
}

// The name comes from the running executable's file: this one has no
// extension and is named as it is; a copy with one, started by a relative
// path, is named without it.
void tst_Identity::executableNameOfProcess()
{
    // Both checks rest on the file name of this program. If the target is renamed, this line fails
    // first and shows the reason.
    QCOMPARE(QFileInfo(QCoreApplication::applicationFilePath()).fileName(),
             QStringLiteral("tst_identity"));
    QCOMPARE(cloud_notify::executableName(), QStringLiteral("tst_identity"));

    const QString binDir = m_environment->dir() + QStringLiteral("/bin");
    QVERIFY(QDir().mkpath(binDir));
    // The copy differs from the original in having an extension, so the child shows that ".app" is
    // removed from a real process name as well.
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(),
                        binDir + QStringLiteral("/probe.app")));
    const ChildResult result =
        runChild(m_environment->dir(), ChildSteps().call(QStringLiteral("executableName")),
                 QStringLiteral("./probe.app"), binDir);
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.values, QStringList{QStringLiteral("probe")});
}

void tst_Identity::cloudUserType()
{
    // Nothing is stored yet in the fresh environment, and "-1" stands for a missing type.
    QCOMPARE(cloud_notify::cloudUserType(), QStringLiteral("-1"));
    // Stored as a number and read back as text; the next value is stored as text and gives the
    // same kind of answer.
    KLUMCloudSettings().setValue(QStringLiteral("usertype"), 3);
    QCOMPARE(cloud_notify::cloudUserType(), QStringLiteral("3"));
    KLUMCloudSettings().setValue(QStringLiteral("usertype"), QStringLiteral("20"));
    QCOMPARE(cloud_notify::cloudUserType(), QStringLiteral("20"));
    // Only the top level counts.
    KLUMCloudSettings().remove(QStringLiteral("usertype"));
    // The top-level key has just been removed, so a search in the groups would find this 9. The
    // answer "-1" shows that there is none.
    KLUMCloudSettings().setValue(QStringLiteral("vevavivodova/usertype"), 9);
    QCOMPARE(cloud_notify::cloudUserType(), QStringLiteral("-1"));
}

// With the switch off, only the exact text "10" gives true and the account plays no part. With it
// on, the user type plays no part: the answer is true unless the account has a privilege of kind
// "vip" whose expiry is at or after the reference time.
void tst_Identity::privilegedForUdp_data()
{
    QTest::addColumn<bool>("switchOn");
    QTest::addColumn<QString>("userType");
    QTest::addColumn<int>("account"); // 0 none, 1 without privilege data, 2 with data
    QTest::addColumn<QList<Privilege>>("privileges");
    QTest::addColumn<bool>("expected");

    const QString ten = QStringLiteral("10");
    const QList<Privilege> none;
    // Expires 3600 seconds, one hour, after the reference time.
    const QList<Privilege> vipCurrent{{QStringLiteral("vip"), 3600, true}};
    // clang-format off
    QTest::newRow("off, 10")              << false << ten << 0 << none << true;
    QTest::newRow("off, 1")               << false << QStringLiteral("1") << 0 << none << false;
    QTest::newRow("off, '10 '")           << false << QStringLiteral("10 ") << 0 << none << false;
    QTest::newRow("off, -1")              << false << QStringLiteral("-1") << 0 << none << false;
    QTest::newRow("off, empty")           << false << QString() << 0 << none << false;
    QTest::newRow("off, account ignored") << false << ten << 2 << vipCurrent << true;
    QTest::newRow("on, signed out")       << true << QStringLiteral("1") << 0 << none << true;
    QTest::newRow("on, no data")          << true << QStringLiteral("1") << 1 << none << true;
    QTest::newRow("on, no privileges")    << true << QStringLiteral("1") << 2 << none << true;
    // An expiry equal to the reference time still counts as current. One second earlier, in the
    // next row, it no longer does and the answer turns to true.
    QTest::newRow("on, vip ends now")     << true << QStringLiteral("1") << 2
                                          << QList<Privilege>{{QStringLiteral("vip"), 0, true}} << false;
    QTest::newRow("on, vip expired")      << true << QStringLiteral("1") << 2
                                          << QList<Privilege>{{QStringLiteral("vip"), -1, true}} << true;
    QTest::newRow("on, vip current")      << true << QStringLiteral("1") << 2 << vipCurrent << false;
    // The same type with the switch off gives true, so this row shows that the account alone
    // decides once the switch is on.
    QTest::newRow("on, type 10 with vip") << true << ten << 2 << vipCurrent << false;
    // The kind is compared exactly: neither other capitals nor a longer word such as "svip" below
    // counts as "vip".
    QTest::newRow("on, VIP is not vip")   << true << QStringLiteral("1") << 2
                                          << QList<Privilege>{{QStringLiteral("VIP"), 3600, true}} << true;
    QTest::newRow("on, other kind")       << true << QStringLiteral("1") << 2
                                          << QList<Privilege>{{QStringLiteral("svip"), 3600, true}} << true;
    // One current entry is enough, whatever the others say: with the reference at 12:00 the first
    // ended at 10:00 and the second ends at 12:01.
    QTest::newRow("on, expired and current vip") << true << QStringLiteral("1") << 2
                                          << QList<Privilege>{{QStringLiteral("vip"), -7200, true},
                                                              {QStringLiteral("vip"), 60, true}} << false;
    // An entry without a valid expiry does not count as current, so the answer is the same as with
    // no privilege.
    QTest::newRow("on, vip without expiry") << true << QStringLiteral("1") << 2
                                          << QList<Privilege>{{QStringLiteral("vip"), 0, false}} << true;
    // clang-format on
}

void tst_Identity::privilegedForUdp()
{
    QFETCH(bool, switchOn);
    QFETCH(QString, userType);
    QFETCH(int, account);
    QFETCH(QList<Privilege>, privileges);
    QFETCH(bool, expected);

    KCoreApplication* app = KCoreApplication::current();
    QVERIFY(app);
    // Lives on the stack of this test, so the application must stop using it before the test
    // returns; see the restoring at the end.
    RecordingAccountSdk accountSdk;
    app->setAccountSDK(&accountSdk);
    KCommonSettings().setValue(QStringLiteral("featsw/EnablePrivilegeID"), switchOn);

    // A fixed time that is stored with the data. Expiries are measured against it and not against
    // the clock, so the rows give the same answers on any day.
    const QDateTime reference(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC);
    if (account > 0) {
        auto record = QSharedPointer<acctgate::KAccount>::create();
        // Account 2 gets its data even when the list is empty, which keeps "no privileges" apart
        // from "no data", where the record is left without any.
        if (account == 2) {
            acctgate::PrivilegeData data;
            data.referenceTime = reference;
            int index = 0;
            for (const Privilege& privilege : qAsConst(privileges)) {
                acctgate::PrivilegeInfo info;
                // Numbered "1", "2" and so on, because the id is also the key below. With equal
                // ids the second "vip" of a row would replace the first.
                info.id = QString::number(++index);
                info.kind = privilege.kind;
                info.name = QStringLiteral("name");
                info.start = reference.addDays(-30);
                if (privilege.validExpiry) {
                    info.expiry = reference.addSecs(privilege.expiryOffset);
                }
                data.privileges.insert(info.id, info);
            }
            record->setPrivilegeData(data);
        }
        accountSdk.setAccount(record);
    }

    QCOMPARE(cloud_notify::isPrivilegedForUdp(userType), expected);
    // With the switch on, the account is requested exactly once, with an empty caller name. With
    // it off, the service must not be asked at all.
    if (switchOn) {
        QCOMPARE(accountSdk.callers, QStringList{QString()});
    } else {
        QVERIFY(accountSdk.callers.isEmpty());
    }
    // Done while accountSdk still exists. If a check above fails, this line is not reached and
    // cleanup() does the same.
    app->restoreDefaultServices();
}

void tst_Identity::privilegedWithoutAccountService()
{
    KCoreApplication* app = KCoreApplication::current();
    QVERIFY(app);
    // Turns on this one switch and no other; qstrcmp() returns 0 for equal names. The resolver
    // answers in place of the stored setting that privilegedForUdp() uses.
    featsw::setResolver([](const char* name) { return qstrcmp(name, "EnablePrivilegeID") == 0; });
    app->setAccountSDK(nullptr);
    // With no account service the answer is true, the same as for a user who is signed out.
    QVERIFY(cloud_notify::isPrivilegedForUdp(QStringLiteral("1")));
    // With the switch off again the user type decides, so "1" fails and "10" passes although there
    // is still no account service.
    featsw::setResolver([](const char*) { return false; });
    QVERIFY(!cloud_notify::isPrivilegedForUdp(QStringLiteral("1")));
    QVERIFY(cloud_notify::isPrivilegedForUdp(QStringLiteral("10")));
}

// The program is both the test and its own child, so the table is handed over together with the
// test class.
CLOUDNOTIFY_TEST_MAIN_WITH_CHILD(tst_Identity, identityFunctions)
#include "tst_identity.moc"
