// The host services and the library's environment code in a plain
// QCoreApplication: every getter of the host application answers null and
// the callers go on without it.

#include "common/config.h"
#include "common/identity.h"

#include "eventcapture.h"
#include "isolatedenvironment.h"

#include "host/featsw.h"
#include "host/kcommonsettings.h"
#include "host/kcoreapplication.h"
#include "host/kfpccomb.h"

#include <QtTest>

using cloud_notify::test::EventCapture;
using cloud_notify::test::IsolatedEnvironment;

class tst_PlainApplication : public QObject
{
    Q_OBJECT
private slots:
    void gettersAnswerNull();
    void accountCheckWithoutApplication();
    void channelSecurityWithoutDomainManager();
    void eventCaptureWithoutService();

private:
    IsolatedEnvironment m_environment;
};

void tst_PlainApplication::gettersAnswerNull()
{
    QVERIFY(QCoreApplication::instance());
    QVERIFY(!KCoreApplication::current());
    QVERIFY(!KFpccomb::getInstance());
}

// Without the application object the account cannot be asked: privileged.
void tst_PlainApplication::accountCheckWithoutApplication()
{
    KCommonSettings().setValue(QStringLiteral("featsw/EnablePrivilegeID"), true);
    QVERIFY(featsw::support("EnablePrivilegeID"));
    QVERIFY(cloud_notify::isPrivilegedForUdp(QStringLiteral("1")));
    KCommonSettings().setValue(QStringLiteral("featsw/EnablePrivilegeID"), false);
    QVERIFY(!cloud_notify::isPrivilegedForUdp(QStringLiteral("1")));
    QVERIFY(cloud_notify::isPrivilegedForUdp(QStringLiteral("10")));
}

// No domain manager to ask: not an intranet, so channel security is on.
void tst_PlainApplication::channelSecurityWithoutDomainManager()
{
    KCommonSettings().setValue(QStringLiteral("domain/intranet"), true);
    QVERIFY(cloud_notify::channelSecurityEnabled());
}

void tst_PlainApplication::eventCaptureWithoutService()
{
    EventCapture capture;
    QVERIFY(capture.events().isEmpty());
}

QTEST_GUILESS_MAIN(tst_PlainApplication)
#include "tst_plainapplication.moc"
