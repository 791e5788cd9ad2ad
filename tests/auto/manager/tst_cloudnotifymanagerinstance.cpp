// The manager behind the export as a host's process ends: a host whose main
// only returns from exec() still gets the library's final data-collection
// events into its data-collection service. Each case runs a host in a child
// process (the test executable itself) against an in-process reference
// server there; the events are read from the service's event log afterwards.

#include "childprocess.h"
#include "hostreceiver.h"

#include "manager/icloudnotifymanager.h"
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

using cloud_notify::LoginInfo;
using cloud_notify::refserver::CipherSpec;
using cloud_notify::refserver::KRefServer;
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

// The child's host: a signed-in user, the manager logged in over TCP, and
// once the channel is authenticated the application quits, so that exec()
// returns and the process goes on to destroy the application object, as a
// host's main that ends with "return app.exec();" does. Answers the path of
// the data-collection service's event log.
QString hostReturnsFromExec(const QString&)
{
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
    host.onStatusHook = [](int status) {
        if (status == 5) {
            QCoreApplication::quit();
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
    if (manager->status() != 5) {
        return kFailure + QStringLiteral("not authenticated, status %1").arg(manager->status());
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
    void finalEventsWhenTheHostReturnsFromExec()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        ChildSteps steps;
        // Successful attempts are sampled at 1 % by default.
        steps
            .set(QStringLiteral("cloud"),
                 QStringLiteral("vevavivodova/connection_success_probability"), 1000)
            .call(QStringLiteral("hostReturnsFromExec"));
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
        const QList<LoggedEvent> health = named(events, QStringLiteral("cloud_push_health"));
        QCOMPARE(health.size(), 1);
        QCOMPARE(health.first().fields.value(QStringLiteral("type")), QStringLiteral("1"));
        QCOMPARE(health.first().fields.value(QStringLiteral("status")), QStringLiteral("0"));
        QCOMPARE(health.first().fields.value(QStringLiteral("channel_type")),
                 QStringLiteral("tcp"));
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
