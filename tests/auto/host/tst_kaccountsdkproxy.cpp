// SPDX-License-Identifier: Apache-2.0
#include "host/kaccountsdkproxy.h"

#include "testmain.h"

#include "host/kaccount.h"
#include "host/kcoreapplication.h"

#include <QNetworkRequest>
#include <QSignalSpy>
#include <QtTest>

namespace {

class Listener : public QObject
{
    Q_OBJECT
public:
    // Counts deliveries, so a test can tell one connection from two. It is read with no event loop
    // turn in between, so slots have to run directly inside setAccount().
    int calls = 0;
public slots:
    void onLoginStatusChanged() { ++calls; }
};

// Minimal provider that leaves a visible trace of each call: the method goes into a request header
// and the URL into a field, which lets the test confirm that its arguments arrived unchanged.
class HeaderAuthProvider : public acctgate::IAuthProvider
{
public:
    bool authorizeRequest(QNetworkRequest& request, const QString& method, const QUrl& url) override
    {
        request.setRawHeader("X-Method", method.toLatin1());
        lastUrl = url;
        return true;
    }
    QUrl lastUrl;
};

} // namespace

class tst_KAccountSdkProxy : public QObject
{
    Q_OBJECT
private slots:
    void defaults();
    void accountAndSignal();
    void connectToLoginInfoChanged();
    void connectRejects();
    void featuresAndAuthProvider();
    void accountRecord();
    void applicationService();
};

void tst_KAccountSdkProxy::defaults()
{
    acctgate::KAccountSdkProxy sdk;
    QVERIFY(!sdk.getAccount(QString()));
    // A name makes no difference while no account is set: null is returned just as for the empty
    // name.
    QVERIFY(!sdk.getAccount(QStringLiteral("vevavivodova")));
    QVERIFY(!sdk.isEnable(QStringLiteral("UnreadMsgNotify")));
    QVERIFY(!sdk.getAuthProvider());
}

void tst_KAccountSdkProxy::accountAndSignal()
{
    acctgate::KAccountSdkProxy sdk;
    QSignalSpy changed(&sdk, &acctgate::KAccountSdkProxy::loginInfoChanged);
    auto account = QSharedPointer<acctgate::KAccount>::create();
    sdk.setAccount(account);
    QCOMPARE(changed.size(), 1);
    // The same account comes back for a given name and for an empty one, so setAccount() needs no
    // name to go with it.
    QCOMPARE(sdk.getAccount(QStringLiteral("vevavivodova")), account.data());
    QCOMPARE(sdk.getAccount(QString()), account.data());
    // Clearing the account is a change too and emits the signal, taking the count from 1 to 2.
    sdk.setAccount(nullptr);
    QCOMPARE(changed.size(), 2);
    QVERIFY(!sdk.getAccount(QString()));
}

void tst_KAccountSdkProxy::connectToLoginInfoChanged()
{
    acctgate::KAccountSdkProxy sdk;
    Listener listener;
    QVERIFY(sdk.connectToLoginInfoChanged(QStringLiteral("vevavivodova"), &listener,
                                          SLOT(onLoginStatusChanged())));
    // SLOT() expands to the signature with a leading "1", so this is the same slot given as a
    // plain string. The second connection is added and not merged with the first, so one account
    // change raises calls by 2.
    QVERIFY(sdk.connectToLoginInfoChanged(QStringLiteral("vevavivodova"), &listener,
                                          "1onLoginStatusChanged()"));
    sdk.setAccount(QSharedPointer<acctgate::KAccount>::create());
    QCOMPARE(listener.calls, 2);

    // A receiver that is gone is no longer called.
    {
        Listener shortLived;
        QVERIFY(
            sdk.connectToLoginInfoChanged(QString(), &shortLived, SLOT(onLoginStatusChanged())));
    }
    sdk.setAccount(nullptr);
    // The two connections of the outer listener add 2 to the earlier 2. The destroyed receiver
    // adds nothing, because Qt drops connections when a QObject dies.
    QCOMPARE(listener.calls, 4);
}

void tst_KAccountSdkProxy::connectRejects()
{
    acctgate::KAccountSdkProxy sdk;
    Listener listener;
    QVERIFY(!sdk.connectToLoginInfoChanged(QString(), nullptr, SLOT(onLoginStatusChanged())));
    QVERIFY(!sdk.connectToLoginInfoChanged(QString(), &listener, nullptr));
    // Has to come before the call that triggers it. QtTest also fails the test if the expected
    // warning never appears.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("No such slot")));
    QVERIFY(!sdk.connectToLoginInfoChanged(QString(), &listener, SLOT(onMissing())));
    sdk.setAccount(nullptr);
    QCOMPARE(listener.calls, 0);
}

void tst_KAccountSdkProxy::featuresAndAuthProvider()
{
    acctgate::KAccountSdkProxy sdk;
    sdk.setEnabled(QStringLiteral("UnreadMsgNotify"), true);
    QVERIFY(sdk.isEnable(QStringLiteral("UnreadMsgNotify")));
    // Feature names are case sensitive.
    QVERIFY(!sdk.isEnable(QStringLiteral("unreadmsgnotify")));
    sdk.setEnabled(QStringLiteral("UnreadMsgNotify"), false);
    QVERIFY(!sdk.isEnable(QStringLiteral("UnreadMsgNotify")));

    auto provider = QSharedPointer<HeaderAuthProvider>::create();
    sdk.setAuthProvider(provider);
    QCOMPARE(sdk.getAuthProvider(), provider.data());
    QNetworkRequest request;
    const QUrl url(QStringLiteral("https://login.test/api"));
    QVERIFY(sdk.getAuthProvider()->authorizeRequest(request, QStringLiteral("POST"), url));
    QCOMPARE(request.rawHeader("X-Method"), QByteArray("POST"));
    QCOMPARE(provider->lastUrl, url);
    sdk.setAuthProvider(nullptr);
    QVERIFY(!sdk.getAuthProvider());
}

void tst_KAccountSdkProxy::accountRecord()
{
    acctgate::KAccount account;
    QVERIFY(account.isLogined());
    account.setLogined(false);
    QVERIFY(!account.isLogined());

    acctgate::PrivilegeData data;
    QVERIFY(!account.getPrivilegeData(data));
    acctgate::PrivilegeData stored;
    stored.referenceTime = QDateTime(QDate(2024, 1, 2), QTime(3, 4), Qt::UTC);
    // The values are positional: the second one, "vip", is what is read back as kind below. The
    // last one is the reference time plus a day, 2024-01-03 03:04 UTC.
    stored.privileges.insert(QStringLiteral("p1"),
                             acctgate::PrivilegeInfo{QStringLiteral("p1"), QStringLiteral("vip"),
                                                     QStringLiteral("name"), QDateTime(),
                                                     stored.referenceTime.addDays(1)});
    account.setPrivilegeData(stored);
    QVERIFY(account.getPrivilegeData(data));
    QCOMPARE(data.referenceTime, stored.referenceTime);
    QCOMPARE(data.privileges.size(), 1);
    QCOMPARE(data.privileges.value(QStringLiteral("p1")).kind, QStringLiteral("vip"));
    account.clearPrivilegeData();
    // The return value alone tells whether data is present; data still went through a successful
    // read above, so its contents are no guide here.
    QVERIFY(!account.getPrivilegeData(data));
}

void tst_KAccountSdkProxy::applicationService()
{
    KCoreApplication* app = KCoreApplication::current();
    QVERIFY(app);
    acctgate::KAccountSdkProxy* sdk = app->getAccountSDK();
    QVERIFY(sdk);
    QVERIFY(!sdk->getAccount(QString()));
    acctgate::KAccountSdkProxy replacement;
    app->setAccountSDK(&replacement);
    QCOMPARE(app->getAccountSDK(), &replacement);
    app->setAccountSDK(nullptr);
    QVERIFY(!app->getAccountSDK());
    // Brings back the very same proxy object as before, so pointers to the default service stay
    // valid across a replacement.
    app->restoreDefaultServices();
    QCOMPARE(app->getAccountSDK(), sdk);
}

CLOUDNOTIFY_TEST_MAIN(tst_KAccountSdkProxy)
#include "tst_kaccountsdkproxy.moc"
