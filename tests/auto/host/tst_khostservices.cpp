// SPDX-License-Identifier: Apache-2.0
// The host services object: its default services, replacement and removal,
// which object instance() answers beside a KCoreApplication, and its
// aboutToBeDestroyed() while the services are still there.

#include "host/khostservices.h"

#include "testmain.h"

#include "host/kaccountsdkproxy.h"
#include "host/kcoreapplication.h"
#include "host/kdcinfoc.h"
#include "host/kdomainmgr.h"
#include "host/kfpccomb.h"

#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

class tst_KHostServices : public QObject
{
    Q_OBJECT
private slots:
    void defaultServices();
    void instanceOrder();
    void replaceRemoveRestore();
    void destroyedWhileServicesStillThere();
};

void tst_KHostServices::defaultServices()
{
    KHostServices services;
    QVERIFY(services.getDomainMgr());
    QVERIFY(services.getAccountSDK());
    QVERIFY(services.getDcInfo());
    QVERIFY(services.getFpccomb());
    QCOMPARE(services.getDomainMgr()->parent(), &services);
    QCOMPARE(services.getFpccomb()->parent(), &services);
    QVERIFY(services.getFpccomb()->hasInitFinished());
    QCOMPARE(KFpccomb::getInstance(), services.getFpccomb());
}

// The host's own object wins over the application's; the newest of several;
// the application's again when they are gone.
void tst_KHostServices::instanceOrder()
{
    KCoreApplication* app = KCoreApplication::current();
    QVERIFY(app);
    QVERIFY(app->services());
    QCOMPARE(KHostServices::instance(), app->services());
    QCOMPARE(KFpccomb::getInstance(), app->getFpccomb());
    {
        KHostServices first;
        QCOMPARE(KHostServices::instance(), &first);
        auto second = std::make_unique<KHostServices>();
        QCOMPARE(KHostServices::instance(), second.get());
        QCOMPARE(KFpccomb::getInstance(), second->getFpccomb());
        second.reset();
        QCOMPARE(KHostServices::instance(), &first);
    }
    QCOMPARE(KHostServices::instance(), app->services());
}

void tst_KHostServices::replaceRemoveRestore()
{
    KHostServices services;
    KDomainMgr* domainMgr = services.getDomainMgr();
    KDcInfoC* dcInfo = services.getDcInfo();
    {
        KDomainMgr otherDomainMgr;
        acctgate::KAccountSdkProxy otherAccountSdk;
        KFpccomb otherFpccomb;
        services.setDomainMgr(&otherDomainMgr);
        services.setAccountSDK(&otherAccountSdk);
        services.setFpccomb(&otherFpccomb);
        services.setDcInfo(nullptr);
        QCOMPARE(services.getDomainMgr(), &otherDomainMgr);
        QCOMPARE(services.getAccountSDK(), &otherAccountSdk);
        QCOMPARE(services.getFpccomb(), &otherFpccomb);
        QCOMPARE(KFpccomb::getInstance(), &otherFpccomb);
        QVERIFY(!services.getDcInfo());
    }
    // Replacements are not owned: gone with their owner, their getters null.
    QVERIFY(!services.getDomainMgr());
    QVERIFY(!services.getAccountSDK());
    QVERIFY(!services.getFpccomb());
    services.restoreDefaultServices();
    QCOMPARE(services.getDomainMgr(), domainMgr);
    QCOMPARE(services.getDcInfo(), dcInfo);
    QVERIFY(services.getAccountSDK());
    QVERIFY(services.getFpccomb());
}

// A receiver of aboutToBeDestroyed() still finds this object through
// instance() and reaches its services; afterwards nothing of it is left.
void tst_KHostServices::destroyedWhileServicesStillThere()
{
    auto services = std::make_unique<KHostServices>();
    KHostServices* const raw = services.get();
    QPointer<KDcInfoC> dcInfo = services->getDcInfo();
    bool sawServices = false;
    connect(raw, &KHostServices::aboutToBeDestroyed, this, [raw, &sawServices] {
        KHostServices* current = KHostServices::instance();
        sawServices = current == raw && current->getDcInfo() && current->getDomainMgr() &&
                      current->getAccountSDK() && current->getFpccomb();
    });
    QSignalSpy spy(raw, &KHostServices::aboutToBeDestroyed);
    services.reset();
    QCOMPARE(spy.size(), 1);
    QVERIFY(sawServices);
    QVERIFY(dcInfo.isNull());
    QCOMPARE(KHostServices::instance(), KCoreApplication::current()->services());
}

CLOUDNOTIFY_TEST_MAIN(tst_KHostServices)
#include "tst_khostservices.moc"
