// SPDX-License-Identifier: Apache-2.0
#include "host/kcoreapplication.h"

#include "childprocess.h"
#include "testmain.h"

#include "host/kaccountsdkproxy.h"
#include "host/kdcinfoc.h"
#include "host/kdomainmgr.h"
#include "host/kfpccomb.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// In the child: a receiver of aboutToBeDestroyed() posts an event through the
// application's data-collection service, which must still be there. Answers
// the service's event log.
QString postWhileDestroyed(const QString&)
{
    // This call just connects the handler. The event is posted later, when the child tears down
    // its application, after the answer has been returned.
    KCoreApplication* app = KCoreApplication::current();
    // The lambda captures nothing and asks for the application and the service again when the
    // signal arrives, so it also tests that current() still answers at that moment.
    QObject::connect(app, &KCoreApplication::aboutToBeDestroyed, [] {
        KCoreApplication* current = KCoreApplication::current();
        KDcInfoC* dcInfo = current ? current->getDcInfo() : nullptr;
        // With the service already gone no event is written, so the fault shows up as a missing
        // line in the log rather than as a crash of the child.
        if (dcInfo) {
            dcInfo->postGeneralEvent(QStringLiteral("teardown"), {});
        }
    });
    // The path is read now, because the parent opens the file when this application no longer
    // exists.
    return app->getDcInfo()->eventLogPath();
}

cloud_notify::test::ChildFunctions childFunctions()
{
    return {{QStringLiteral("postWhileDestroyed"), postWhileDestroyed}};
}

} // namespace

// The first three cases work on the application of the test process itself and have to put its
// default services back. The teardown case needs an application that really ends, so it runs in a
// child.
class tst_KCoreApplication : public QObject
{
    Q_OBJECT
private slots:
    void defaultServices();
    void replaceRemoveRestore();
    void replacementDestroyed();
    void servicesWhileDestroyed();
};

void tst_KCoreApplication::defaultServices()
{
    KCoreApplication* app = KCoreApplication::current();
    QVERIFY(app);
    // Compares addresses: current() must be the very object Qt holds as its application instance.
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
    // The static getter must agree with the application's getter; the later cases check that it
    // follows replacement and removal too.
    QCOMPARE(KFpccomb::getInstance(), app->getFpccomb());
    QVERIFY(app->getFpccomb()->hasInitFinished());
}

void tst_KCoreApplication::replaceRemoveRestore()
{
    KCoreApplication* app = KCoreApplication::current();
    QVERIFY(app);
    // The default pointers are kept so that the end of the case can show that the same objects
    // came back, not new ones.
    KDomainMgr* domainMgr = app->getDomainMgr();
    acctgate::KAccountSdkProxy* accountSdk = app->getAccountSDK();
    KDcInfoC* dcInfo = app->getDcInfo();
    KFpccomb* fpccomb = app->getFpccomb();

    // The replacements live on the stack, so the application must not delete them. They go out of
    // scope after restoreDefaultServices() has let go of them.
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

    // Null takes the service away; it does not bring back the default. Callers of the getters
    // therefore have to expect null.
    app->setDomainMgr(nullptr);
    app->setAccountSDK(nullptr);
    app->setDcInfo(nullptr);
    app->setFpccomb(nullptr);
    QVERIFY(!app->getDomainMgr());
    QVERIFY(!app->getAccountSDK());
    QVERIFY(!app->getDcInfo());
    QVERIFY(!app->getFpccomb());
    QVERIFY(!KFpccomb::getInstance());

    // The defaults survive being replaced and removed, so restoring yields the addresses saved
    // above.
    app->restoreDefaultServices();
    QCOMPARE(app->getDomainMgr(), domainMgr);
    QCOMPARE(app->getAccountSDK(), accountSdk);
    QCOMPARE(app->getDcInfo(), dcInfo);
    QCOMPARE(app->getFpccomb(), fpccomb);
}

void tst_KCoreApplication::replacementDestroyed()
{
    KCoreApplication* app = KCoreApplication::current();
    QVERIFY(app);
    // Allocated on the heap so that they can be deleted while the application still refers to
    // them.
    auto* dcInfo = new KDcInfoC;
    auto* fpccomb = new KFpccomb;
    app->setDcInfo(dcInfo);
    app->setFpccomb(fpccomb);
    delete dcInfo;
    delete fpccomb;
    // A deleted replacement reads as null, not as a dangling pointer, and the default stays out
    // until it is restored explicitly.
    QVERIFY(!app->getDcInfo());
    QVERIFY(!KFpccomb::getInstance());
    app->restoreDefaultServices();
    QVERIFY(app->getDcInfo());
}

void tst_KCoreApplication::servicesWhileDestroyed()
{
    // The child runs in this directory, which is deleted with the object, so it has to outlive the
    // reading of the log below.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const cloud_notify::test::ChildResult result = cloud_notify::test::runChild(
        dir.path(), cloud_notify::test::ChildSteps().call(QStringLiteral("postWhileDestroyed")));
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.values.size(), 1);
    // The event is posted during teardown, so this check relies on the child having ended its
    // application by the time runChild() returns.
    QFile log(result.values.first());
    QVERIFY(log.open(QIODevice::ReadOnly));
    // The quotes are part of the search text, so the name has to appear as a whole JSON string.
    QVERIFY(log.readAll().contains("\"teardown\""));
}

CLOUDNOTIFY_TEST_MAIN_WITH_CHILD(tst_KCoreApplication, childFunctions)
#include "tst_kcoreapplication.moc"
