// SPDX-License-Identifier: Apache-2.0
#include "host/kdomainmgr.h"

#include "isolatedenvironment.h"
#include "testmain.h"

#include "host/kcommonsettings.h"
#include "host/kcoreapplication.h"

#include <QPointer>
#include <QtTest>

#include <memory>

using cloud_notify::test::IsolatedEnvironment;

namespace {

// Answers both questions differently from a default manager without settings, so a test can tell
// from the answers which manager the application hands out.
class IntranetDomainMgr : public KDomainMgr
{
public:
    bool isIntranet() const override { return true; }
    QString getDomainUrl(const QString& key) const override
    {
        return QStringLiteral("https://intranet.test/") + key;
    }
};

} // namespace

class tst_KDomainMgr : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void intranet_data();
    void intranet();
    void domainUrls();
    void replacedInApplication();

private:
    std::unique_ptr<IsolatedEnvironment> m_environment;
};

void tst_KDomainMgr::init()
{
    m_environment = std::make_unique<IsolatedEnvironment>();
}

void tst_KDomainMgr::cleanup()
{
    // QtTest also runs this after a failed check, which may have left a replacement in the
    // application. The defaults go back before the environment is taken down.
    if (KCoreApplication* app = KCoreApplication::current()) {
        app->restoreDefaultServices();
    }
    m_environment.reset();
}

void tst_KDomainMgr::intranet_data()
{
    // QVariant lets a row choose the stored type as well as the value; an invalid one means that
    // nothing is written.
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<bool>("expected");
    QTest::newRow("absent") << QVariant() << false;
    QTest::newRow("true") << QVariant(true) << true;
    QTest::newRow("false") << QVariant(false) << false;
    // A value stored as text must be understood as well as a real bool.
    QTest::newRow("text 1") << QVariant(QStringLiteral("1")) << true;
}

void tst_KDomainMgr::intranet()
{
    QFETCH(QVariant, stored);
    QFETCH(bool, expected);
    if (stored.isValid()) {
        // The temporary settings object ends with this statement, before the manager reads the
        // value.
        KCommonSettings().setValue(QStringLiteral("domain/intranet"), stored);
    }
    KDomainMgr mgr;
    QCOMPARE(mgr.isIntranet(), expected);
}

void tst_KDomainMgr::domainUrls()
{
    KDomainMgr mgr;
    // An unknown key gives an empty string, not an error. QCOMPARE treats null and empty strings
    // as equal, so callers should test with isEmpty().
    QCOMPARE(mgr.getDomainUrl(QStringLiteral("nvopush-login")), QString());
    {
        // The block destroys the settings object before the manager reads the values. The manager
        // already existed before they were written and must still find them.
        KCommonSettings settings;
        settings.setValue(QStringLiteral("domain/urls/nvopush-login"),
                          QStringLiteral("http://login.test:8080"));
        settings.setValue(QStringLiteral("domain/urls/logintcp"),
                          QStringLiteral("https://tcp.test"));
    }
    QCOMPARE(mgr.getDomainUrl(QStringLiteral("nvopush-login")),
             QStringLiteral("http://login.test:8080"));
    QCOMPARE(mgr.getDomainUrl(QStringLiteral("logintcp")), QStringLiteral("https://tcp.test"));
    QCOMPARE(mgr.getDomainUrl(QStringLiteral("login-psvr")), QString());
    // An empty key finds nothing, even though other entries now exist in the same group.
    QCOMPARE(mgr.getDomainUrl(QString()), QString());
    // Read on every call.
    KCommonSettings().setValue(QStringLiteral("domain/urls/logintcp"),
                               QStringLiteral("https://other.test"));
    // The same manager gives the new value, so it must not keep an earlier answer.
    QCOMPARE(mgr.getDomainUrl(QStringLiteral("logintcp")), QStringLiteral("https://other.test"));
}

void tst_KDomainMgr::replacedInApplication()
{
    KCoreApplication* app = KCoreApplication::current();
    QVERIFY(app);
    KDomainMgr* original = app->getDomainMgr();
    QVERIFY(original);
    // With no setting stored the default manager answers false, so a true below can come only from
    // the replacement.
    QVERIFY(!original->isIntranet());

    // Allocated on the heap so that it can be deleted while still set.
    auto* replacement = new IntranetDomainMgr;
    app->setDomainMgr(replacement);
    QVERIFY(app->getDomainMgr()->isIntranet());
    QCOMPARE(app->getDomainMgr()->getDomainUrl(QStringLiteral("k")),
             QStringLiteral("https://intranet.test/k"));
    // Not owned: once gone, the getter answers null.
    delete replacement;
    QVERIFY(!app->getDomainMgr());
    app->restoreDefaultServices();
    // Restoring brings back the same default object, not a new one.
    QCOMPARE(app->getDomainMgr(), original);
}

CLOUDNOTIFY_TEST_MAIN(tst_KDomainMgr)
#include "tst_kdomainmgr.moc"
