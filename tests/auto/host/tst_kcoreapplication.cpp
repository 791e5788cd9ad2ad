/*
 * Covers the service registry of the application object: the domain manager, account proxy, event
 * service and fpccomb can each be replaced, removed or restored. The defaults are children of the
 * application and stay alive while something else is installed, whereas replacements remain owned
 * by the caller. The tests share one application, so those that swap services finish with
 * restoreDefaultServices().
 */
#include "host/kcoreapplication.h"

#include "testmain.h"

#include "host/kaccountsdkproxy.h"
#include "host/kdcinfoc.h"
#include "host/kdomainmgr.h"
#include "host/kfpccomb.h"

#include <QtTest>

class tst_KCoreApplication : public QObject
{
    Q_OBJECT
private slots:
    void defaultServices();
    void replaceRemoveRestore();
    void replacementDestroyed();
};

void tst_KCoreApplication::defaultServices()
{
    KCoreApplication* app = KCoreApplication::current();
    QVERIFY(app);
    QCOMPARE(static_cast<QCoreApplication*>(app), QCoreApplication::instance());
    QVERIFY(app->getDomainMgr());
    QVERIFY(app->getAccountSDK());
    QVERIFY(app->getDcInfo());
    QVERIFY(app->getFpccomb());
    // Owned by the application.
    QCOMPARE(app->getDomainMgr()->parent(), app);
    QCOMPARE(app->getAccountSDK()->parent(), app);
    QCOMPARE(app->getDcInfo()->parent(), app);
    QCOMPARE(app->getFpccomb()->parent(), app);
    // The static accessor follows the application's current service and keeps no separate
    // instance, as the later tests confirm for replacement and removal.
    QCOMPARE(KFpccomb::getInstance(), app->getFpccomb());
    QVERIFY(app->getFpccomb()->hasInitFinished());
}

void tst_KCoreApplication::replaceRemoveRestore()
{
    KCoreApplication* app = KCoreApplication::current();
    QVERIFY(app);
    KDomainMgr* domainMgr = app->getDomainMgr();
    acctgate::KAccountSdkProxy* accountSdk = app->getAccountSDK();
    KDcInfoC* dcInfo = app->getDcInfo();
    KFpccomb* fpccomb = app->getFpccomb();

    // Stack objects: the application must not delete them, and must have let go of them before
    // this function returns.
    KDomainMgr otherDomainMgr;
    acctgate::KAccountSdkProxy otherAccountSdk;
    KDcInfoC otherDcInfo;
    KFpccomb otherFpccomb;
    app->setDomainMgr(&otherDomainMgr);
    app->setAccountSDK(&otherAccountSdk);
    app->setDcInfo(&otherDcInfo);
    app->setFpccomb(&otherFpccomb);
    QCOMPARE(app->getDomainMgr(), &otherDomainMgr);
    QCOMPARE(app->getAccountSDK(), &otherAccountSdk);
    QCOMPARE(app->getDcInfo(), &otherDcInfo);
    QCOMPARE(app->getFpccomb(), &otherFpccomb);
    QCOMPARE(KFpccomb::getInstance(), &otherFpccomb);

    // Null is a state of its own, meaning no service; the getters do not fall back to the
    // defaults.
    app->setDomainMgr(nullptr);
    app->setAccountSDK(nullptr);
    app->setDcInfo(nullptr);
    app->setFpccomb(nullptr);
    QVERIFY(!app->getDomainMgr());
    QVERIFY(!app->getAccountSDK());
    QVERIFY(!app->getDcInfo());
    QVERIFY(!app->getFpccomb());
    QVERIFY(!KFpccomb::getInstance());

    app->restoreDefaultServices();
    // Comparing with the pointers saved at the start shows that the defaults were kept, not
    // created anew.
    QCOMPARE(app->getDomainMgr(), domainMgr);
    QCOMPARE(app->getAccountSDK(), accountSdk);
    QCOMPARE(app->getDcInfo(), dcInfo);
    QCOMPARE(app->getFpccomb(), fpccomb);
}

void tst_KCoreApplication::replacementDestroyed()
{
    KCoreApplication* app = KCoreApplication::current();
    QVERIFY(app);
    auto* dcInfo = new KDcInfoC;
    auto* fpccomb = new KFpccomb;
    app->setDcInfo(dcInfo);
    app->setFpccomb(fpccomb);
    // Deleted while still installed. The getters must then return null and not a dangling pointer,
    // so a caller may destroy its replacement without unsetting it first.
    delete dcInfo;
    delete fpccomb;
    QVERIFY(!app->getDcInfo());
    QVERIFY(!KFpccomb::getInstance());
    app->restoreDefaultServices();
    QVERIFY(app->getDcInfo());
}

CLOUDNOTIFY_TEST_MAIN(tst_KCoreApplication)
#include "tst_kcoreapplication.moc"
