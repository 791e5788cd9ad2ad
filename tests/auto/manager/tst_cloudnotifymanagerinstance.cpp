// SPDX-License-Identifier: Apache-2.0
// The manager behind the export as a host's process ends: a host whose main
// only returns from exec() still gets the library's final data-collection
// events into its data-collection service. Each case runs a host in a child
// process (the test executable itself) against an in-process reference
// server there; the events are read from the service's event log afterwards.

#include "childprocess.h"
#include "hostreceiver.h"
#include "kcloudnotifymanagertestaccess.h"
#include "kcloudnotifytestaccess.h"
#include "kconnectiontestaccess.h"

#include "manager/icloudnotifymanager.h"
#include "manager/kcloudnotifymanager.h"
#include "tcp/kcloudnotify.h"
#include "tcp/kconnection.h"
#include "tools/refserver/kpushserver.h"
#include "tools/refserver/krefserver.h"

#include "host/kaccount.h"
#include "host/kaccountsdkproxy.h"
#include "host/kcoreapplication.h"
#include "host/kdcinfoc.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using cloud_notify::KCloudNotify;
using cloud_notify::KCloudNotifyManager;
using cloud_notify::KCloudNotifyManagerTestAccess;
using cloud_notify::KCloudNotifyTestAccess;
using cloud_notify::KConnectionTestAccess;
using cloud_notify::LoginInfo;
using cloud_notify::refserver::CipherSpec;
using cloud_notify::refserver::KRefServer;
using cloud_notify::refserver::PushFaults;
using cloud_notify::refserver::RefServerConfig;
using cloud_notify::test::ChildFunctions;
using cloud_notify::test::ChildResult;
using cloud_notify::test::ChildSteps;
using cloud_notify::test::HostReceiver;

namespace {

constexpr int kWait = 10000;
const QString kFailure = QStringLiteral("failed: ");

struct LoggedEvent
{
    QString name;
    QMap<QString, QString> fields;
};

QList<LoggedEvent> readEventLog(const QString& path)
{
    QList<LoggedEvent> events;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return events;
    }
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray& line : lines) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.isEmpty()) {
            continue;
        }
        LoggedEvent event;
        event.name = object.value(QLatin1String("name")).toString();
        const QJsonObject fields = object.value(QLatin1String("fields")).toObject();
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it) {
            event.fields.insert(it.key(), it.value().toString());
        }
        events.append(event);
    }
    return events;
}

QList<LoggedEvent> named(const QList<LoggedEvent>& events, const QString& name)
{
    QList<LoggedEvent> result;
    for (const LoggedEvent& event : events) {
        if (event.name == name) {
            result.append(event);
        }
    }
    return result;
}

// Fires the reconnect attempt the channel's connection has armed, at once
// instead of after its back-off. False when none is armed.
bool fireArmedReconnect(ICloudNotifyManager* manager)
{
    auto* concrete = dynamic_cast<KCloudNotifyManager*>(manager);
    if (!concrete) {
        return false;
    }
    auto* channel =
        qobject_cast<KCloudNotify*>(KCloudNotifyManagerTestAccess::d(*concrete)->channel().data());
    cloud_notify::KConnection* connection =
        channel ? KCloudNotifyTestAccess::connection(*channel) : nullptr;
    QTimer* timer = connection ? KConnectionTestAccess::reconnectTimer(*connection) : nullptr;
    if (!timer || !timer->isActive()) {
        return false;
    }
    timer->stop();
    KConnectionTestAccess::onReconnectTimeout(*connection);
    return true;
}

// The child's host: a signed-in user, the manager logged in over TCP, and
// once the channel is authenticated the application quits, so that exec()
// returns and the process goes on to destroy the application object, as a
// host's main that ends with "return app.exec();" does. The push server
// refuses the first `refusals` authentications (the argument); each refused
// attempt's reconnect is fired at once. Answers the path of the
// data-collection service's event log.
QString hostReturnsFromExec(const QString& refusalsText)
{
    const int refusals = refusalsText.toInt();
    KRefServer server;
    RefServerConfig config;
    config.cipher = CipherSpec();
    QString error;
    if (!server.start(config, &error)) {
        return kFailure + error;
    }
    server.trustCertificateInProcess();
    server.writeClientSettings(true);

    KCoreApplication* app = KCoreApplication::current();
    auto account = QSharedPointer<acctgate::KAccount>::create();
    account->setLogined(true);
    app->getAccountSDK()->setAccount(account);

    ICloudNotifyManager* manager = CloudNotifyManagerInstance();
    HostReceiver host;
    if (!host.listenTo(manager)) {
        return kFailure + QStringLiteral("no connection to the manager");
    }
    PushFaults faults = server.push()->faults();
    faults.authAnswer = refusals > 0 ? PushFaults::AuthAnswer::Refused : PushFaults::AuthAnswer::Ok;
    server.push()->setFaults(faults);
    int refused = 0;
    bool reconnectMissing = false;
    int previous = -1;
    host.onStatusHook = [&](int status) {
        const int before = previous;
        previous = status;
        if (status == 5) {
            QCoreApplication::quit();
        } else if (status == 1 && before == 4) {
            // An authentication refused: the next attempt, answered OK once
            // the refusals are spent.
            if (++refused >= refusals) {
                PushFaults ok = server.push()->faults();
                ok.authAnswer = PushFaults::AuthAnswer::Ok;
                server.push()->setFaults(ok);
            }
            QTimer::singleShot(0, [&] {
                if (!fireArmedReconnect(manager)) {
                    reconnectMissing = true;
                    QCoreApplication::quit();
                }
            });
        }
    };
    LoginInfo info;
    info.sid = QStringLiteral("teardown-session");
    info.deviceId = QStringLiteral("teardown-device");
    info.userId = QStringLiteral("42");
    info.userType = QStringLiteral("1");
    manager->login(info);
    QTimer::singleShot(kWait, app, &QCoreApplication::quit);
    QCoreApplication::exec();
    if (reconnectMissing) {
        return kFailure + QStringLiteral("no reconnect armed after a refusal");
    }
    if (manager->status() != 5 || refused != refusals) {
        return kFailure + QStringLiteral("not authenticated, status %1 after %2 refusals")
                              .arg(manager->status())
                              .arg(refused);
    }
    return app->getDcInfo()->eventLogPath();
}

ChildFunctions childFunctions()
{
    return {{QStringLiteral("hostReturnsFromExec"), hostReturnsFromExec}};
}

} // namespace

class TestCloudNotifyManagerInstance : public QObject
{
    Q_OBJECT

private slots:
    void finalEventsWhenTheHostReturnsFromExec_data()
    {
        QTest::addColumn<int>("refusals");
        QTest::newRow("authenticated at once") << 0;
        QTest::newRow("three refused attempts first") << 3;
    }

    void finalEventsWhenTheHostReturnsFromExec()
    {
        QFETCH(int, refusals);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        ChildSteps steps;
        // Successful attempts are sampled at 1 % by default.
        steps
            .set(QStringLiteral("cloud"),
                 QStringLiteral("vevavivodova/connection_success_probability"), 1000)
            .call(QStringLiteral("hostReturnsFromExec"), QString::number(refusals));
        const ChildResult result = cloud_notify::test::runChild(dir.path(), steps);
        QVERIFY2(result.ok, qPrintable(result.error));
        QCOMPARE(result.values.size(), 1);
        const QString logPath = result.values.first();
        QVERIFY2(!logPath.startsWith(kFailure), qPrintable(logPath + result.standardError));

        const QList<LoggedEvent> events = readEventLog(logPath);
        // The channel's connection report: when exec() returns.
        QCOMPARE(named(events, QStringLiteral("cloud_push_appexit")).size(), 1);
        // The health report's final events: when the application object
        // goes, while its data-collection service is still there.
        // Every attempt: each refused one failed (status 1), the last one
        // authenticated (status 0).
        const QList<LoggedEvent> health = named(events, QStringLiteral("cloud_push_health"));
        QCOMPARE(health.size(), refusals + 1);
        int failed = 0;
        int succeeded = 0;
        for (const LoggedEvent& entry : health) {
            QCOMPARE(entry.fields.value(QStringLiteral("channel_type")), QStringLiteral("tcp"));
            const QString status = entry.fields.value(QStringLiteral("status"));
            failed += status == QLatin1String("1") ? 1 : 0;
            succeeded += status == QLatin1String("0") ? 1 : 0;
        }
        QCOMPARE(failed, refusals);
        QCOMPARE(succeeded, 1);
        const QList<LoggedEvent> alive = named(events, QStringLiteral("cloud_push_alive"));
        QCOMPARE(alive.size(), 1);
        QCOMPARE(alive.first().fields.value(QStringLiteral("channel_type")), QStringLiteral("tcp"));
        const qint64 keepAlive =
            alive.first().fields.value(QStringLiteral("keep_alive_time")).toLongLong();
        const qint64 total = alive.first().fields.value(QStringLiteral("total_time")).toLongLong();
        QVERIFY(keepAlive >= 0 && keepAlive <= total);
    }
};

CLOUDNOTIFY_TEST_MAIN_WITH_CHILD(TestCloudNotifyManagerInstance, childFunctions)

#include "tst_cloudnotifymanagerinstance.moc"
