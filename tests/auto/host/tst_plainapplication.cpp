// SPDX-License-Identifier: Apache-2.0
// The host services and the library's environment code in a plain
// QCoreApplication: every getter of the host application answers null and
// the callers go on without it.

#include "common/config.h"
#include "common/identity.h"

#include "eventcapture.h"
#include "isolatedenvironment.h"

#include "logcapture.h"
#include "manager/kcloudnotifymanager.h"
#include "protocol/errorinfo.h"
#include "protocol/logininfo.h"

#include "host/featsw.h"
#include "host/kcommonsettings.h"
#include "host/kcoreapplication.h"
#include "host/kfpccomb.h"
#include "host/khostservices.h"

#include <QtTest>

using cloud_notify::test::EventCapture;
using cloud_notify::test::IsolatedEnvironment;
using cloud_notify::test::LogCapture;

class tst_PlainApplication : public QObject
{
    Q_OBJECT
private slots:
    void gettersAnswerNull();
    void accountCheckWithoutApplication();
    void channelSecurityWithoutDomainManager();
    void eventCaptureWithoutService();
    void loginWithoutServicesFailsAtOnce();
    void loginWithServicesStartsAChannel();

private:
    IsolatedEnvironment m_environment;
};

void tst_PlainApplication::gettersAnswerNull()
{
    QVERIFY(QCoreApplication::instance());
    QVERIFY(!KCoreApplication::current());
    QVERIFY(!KFpccomb::getInstance());
    QVERIFY(!KHostServices::instance());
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

// Nothing to reach a login service or a domain manager with: said at once,
// with the error and a warning, and no channel is made.
void tst_PlainApplication::loginWithoutServicesFailsAtOnce()
{
    qRegisterMetaType<cloud_notify::protocol::ErrorInfo>();
    cloud_notify::KCloudNotifyManager manager;
    QSignalSpy errors(&manager, SIGNAL(sigError(cloud_notify::protocol::ErrorInfo)));
    QSignalSpy statuses(&manager, SIGNAL(sigStatusChanged(int)));
    LogCapture log;
    cloud_notify::LoginInfo info;
    info.sid = QStringLiteral("plain-session");
    manager.login(info);
    QCOMPARE(errors.size(), 1);
    const auto error = errors.first().first().value<cloud_notify::protocol::ErrorInfo>();
    QCOMPARE(error,
             cloud_notify::protocol::ErrorInfo(cloud_notify::protocol::ErrorNoHostServices, 0));
    QCOMPARE(manager.status(), 0);
    QCOMPARE(manager.channelType(), 0);
    QVERIFY(statuses.isEmpty());
    QStringList warnings;
    for (const LogCapture::Line& line : log.lines()) {
        if (line.level == QLatin1String("Warning")) {
            warnings.append(line.message);
        }
    }
    QCOMPARE(warnings.size(), 1);
    QVERIFY(warnings.first().contains(QStringLiteral("no host services")));
    // Again on the next login: nothing was left half made.
    manager.login(info);
    QCOMPARE(errors.size(), 2);
}

// The same plain application with a KHostServices beside it: the login goes
// ahead and a channel is made.
void tst_PlainApplication::loginWithServicesStartsAChannel()
{
    KHostServices services;
    QCOMPARE(KHostServices::instance(), &services);
    QVERIFY(KFpccomb::getInstance());
    cloud_notify::KCloudNotifyManager manager;
    QSignalSpy errors(&manager, SIGNAL(sigError(cloud_notify::protocol::ErrorInfo)));
    cloud_notify::LoginInfo info;
    info.sid = QStringLiteral("plain-session");
    info.userType = QStringLiteral("1");
    manager.login(info);
    QCOMPARE(manager.channelType(), 1);
    for (const QVariantList& error : qAsConst(errors)) {
        QVERIFY(error.first().value<cloud_notify::protocol::ErrorInfo>().type !=
                cloud_notify::protocol::ErrorNoHostServices);
    }
    manager.logout();
}

QTEST_GUILESS_MAIN(tst_PlainApplication)
#include "tst_plainapplication.moc"
