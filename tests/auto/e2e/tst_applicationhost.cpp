// SPDX-License-Identifier: Apache-2.0
// A desktop host: a QApplication (tst_widgetshost) or a QGuiApplication
// (tst_guihost), offscreen, with a KHostServices beside it and its settings in
// code (KHostSettings) over an empty config directory. It loads the shared
// library as a host does and receives a push over TCP and over UDP from the
// reference server. Last, without any host services, login fails at once.

#include "hostreceiver.h"
#include "isolatedenvironment.h"
#include "logcapture.h"

#include "manager/ibusinessnotify.h"
#include "manager/icloudnotifymanager.h"
#include "manager/kchannelfactory.h"
#include "protocol/channelkind.h"
#include "protocol/errorinfo.h"
#include "tools/refserver/kcdnendpoint.h"
#include "tools/refserver/kpushserver.h"
#include "tools/refserver/krefserver.h"
#include "tools/refserver/kudppushserver.h"

#include "host/kcloudnotifyloader.h"
#include "host/kcoreapplication.h"
#include "host/kdcinfoc.h"
#include "host/khostservices.h"
#include "host/khostsettings.h"

#include <QDir>
#include <QDirIterator>
#include <QLibrary>
#include <QPointer>
#include <QtTest>

#ifdef CLOUDNOTIFY_WIDGETS_HOST
#include <QApplication>
using HostApplication = QApplication;
#else
#include <QGuiApplication>
using HostApplication = QGuiApplication;
#endif

using cloud_notify::LoginInfo;
using cloud_notify::protocol::ErrorInfo;
using cloud_notify::protocol::MessageItem;
using cloud_notify::refserver::CipherSpec;
using cloud_notify::refserver::KCdnEndpoint;
using cloud_notify::refserver::KRefServer;
using cloud_notify::refserver::RefServerConfig;
using cloud_notify::test::HostReceiver;
using cloud_notify::test::LogCapture;

namespace {
constexpr int kWait = 10000;
constexpr quint32 kType = 4101;

// The INI files below `dir`.
QStringList iniFiles(const QString& dir)
{
    QStringList files;
    QDirIterator it(dir, {QStringLiteral("*.ini")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        files.append(it.next());
    }
    return files;
}
} // namespace

class TestApplicationHost : public QObject
{
    Q_OBJECT
public:
    TestApplicationHost(const QString& configDir, KHostServices* services)
        : m_configDir(configDir), m_services(services)
    {}

private:
    QString m_configDir;
    QPointer<KHostServices> m_services;
    KRefServer m_server;
    KCloudNotifyLoader m_loader;
    ICloudNotifyManager* m_manager = nullptr;
    IBusinessNotify* m_notify = nullptr;
    HostReceiver m_host;
    HostReceiver m_receiver;

private slots:
    void initTestCase()
    {
        // Nothing on disk tells the library where the servers are.
        QVERIFY(iniFiles(m_configDir).isEmpty());
        QVERIFY(qobject_cast<HostApplication*>(QCoreApplication::instance()));
        QVERIFY(!KCoreApplication::current());
        QCOMPARE(KHostServices::instance(), m_services.data());

        RefServerConfig config;
        config.cipher = CipherSpec();
        QString error;
        QVERIFY2(m_server.start(config, &error), qPrintable(error));
        QVERIFY(!m_server.secure());

        // What a host sets in code before loading the library and logging in.
        KHostSettings::setChannelSecurity(false);
        KHostSettings::setLoginUrl(m_server.loginUrl(false));
        KHostSettings::setValue(KHostSettings::CloudStore,
                                QStringLiteral("vevavivodova/key_/authPubKeyUrl"),
                                m_server.cdnUrl(KCdnEndpoint::kPublicKeysPath).toString());
        // Every connection record reported (read in the group "vevavivodova").
        KHostSettings::setValue(KHostSettings::CloudStore,
                                QStringLiteral("vevavivodova/connection_success_probability"),
                                1000);

        QVERIFY2(m_loader.load(QStringLiteral(VEVAVIVODOVA_LIBRARY_PATH)),
                 qPrintable(m_loader.errorString()));
        m_manager = m_loader.manager();
        QVERIFY(m_manager);
        QVERIFY(m_host.listenTo(m_manager));
        m_notify = m_manager->createBusinessNotify(kType);
        QVERIFY(m_notify);
        QVERIFY(m_receiver.listenTo(m_notify));
    }

    void receivesPush_data()
    {
        QTest::addColumn<bool>("udp");
        QTest::newRow("tcp") << false;
        QTest::newRow("udp") << true;
    }

    void receivesPush()
    {
        QFETCH(bool, udp);
        if (udp &&
            !cloud_notify::KChannelFactory::isAvailable(cloud_notify::protocol::ChannelUdp)) {
            QSKIP("this build has no UDP channel");
        }
        m_host.clear();
        m_receiver.clear();
        // Read at each channel creation: may change between logout and login.
        KHostSettings::setUdpPreferred(udp);
        KHostSettings::setValue(
            KHostSettings::CloudStore, QStringLiteral("vevavivodova/key_/cdnServiceUrl"),
            m_server.cdnUrl(udp ? KCdnEndpoint::kUdpParamsPath : KCdnEndpoint::kTcpParamsPath)
                .toString());

        LoginInfo info;
        info.sid = QStringLiteral("app-session");
        info.deviceId = QStringLiteral("app-device");
        info.userId = QStringLiteral("77");
        info.userType = udp ? KRefServer::kUdpUserType : QStringLiteral("1");
        m_manager->login(info);
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->status(), 5, kWait);
        QCOMPARE(m_manager->channelType(), udp ? 2 : 1);

        MessageItem item;
        item.header.insert(QByteArrayLiteral("event_type"), QByteArrayLiteral("file_create"));
        item.data = udp ? QByteArrayLiteral("to a desktop host over udp")
                        : QByteArrayLiteral("to a desktop host over tcp");
        const quint64 pushed =
            udp ? m_server.udp()->push(kType, item) : m_server.push()->push(kType, item);
        QTRY_COMPARE_WITH_TIMEOUT(m_receiver.messages.size(), 1, kWait);
        QCOMPARE(m_receiver.messages.first().item, item);
        if (udp) {
            QTRY_VERIFY_WITH_TIMEOUT(m_server.udp()->isAcked(pushed), kWait);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(m_server.push()->isAcked(pushed), kWait);
        }
        QVERIFY(m_host.errors.isEmpty());
        QVERIFY(m_host.statuses.contains(5));

        m_manager->logout();
        QCOMPARE(m_manager->status(), 0);
        // The layer overrides reads only: still nothing written to disk.
        QVERIFY2(iniFiles(m_configDir).isEmpty(),
                 qPrintable(iniFiles(m_configDir).join(QLatin1Char(' '))));
    }

    // The host services go first (as a stack object declared after the
    // application does at the end of main): the manager goes with them, its
    // final reports posted while they still exist. A manager made afterwards
    // finds no services, and its login fails at once.
    void withoutServicesLoginFailsAtOnce()
    {
        QVERIFY(m_services);
        m_manager->freeBusinessNotify(m_notify);
        m_notify = nullptr;

        bool servicesGone = false;
        QStringList events;
        connect(m_services->getDcInfo(), &KDcInfoC::eventPosted, this,
                [&events, &servicesGone](const QString& name) {
                    if (!servicesGone) {
                        events.append(name);
                    }
                });
        // The manager is a QObject behind the interface: watch it go.
        m_managerDestroyed = false;
        QVERIFY(m_manager->connectSignal(SIGNAL(destroyed(QObject*)), this,
                                         SLOT(onManagerDestroyed(QObject*)), Qt::DirectConnection));
        delete m_services.data();
        servicesGone = true;
        QVERIFY(m_managerDestroyed);
        // The health report's final events reached the data-collection
        // service before it went.
        QVERIFY2(events.contains(QStringLiteral("cloud_push_health")),
                 qPrintable(events.join(QLatin1Char(' '))));
        QVERIFY(!KHostServices::instance());

        QLibrary library(m_loader.fileName());
        auto instance = reinterpret_cast<CloudNotifyManagerInstanceFunction>(
            library.resolve("CloudNotifyManagerInstance"));
        QVERIFY(instance);
        m_manager = instance();
        QVERIFY(m_manager);
        HostReceiver host;
        QVERIFY(host.listenTo(m_manager));

        LogCapture log;
        LoginInfo info;
        info.sid = QStringLiteral("app-session");
        info.userType = QStringLiteral("1");
        m_manager->login(info);
        // At once: inside login, no event loop needed.
        QCOMPARE(host.errors.size(), 1);
        QCOMPARE(host.errors.first().type, int(cloud_notify::protocol::ErrorNoHostServices));
        QCOMPARE(host.errors.first().type, 20);
        QCOMPARE(m_manager->status(), 0);
        QCOMPARE(m_manager->channelType(), 0);
        bool warned = false;
        for (const LogCapture::Line& line : log.lines()) {
            if (line.message.contains(QStringLiteral("no host services"))) {
                QCOMPARE(line.level, QStringLiteral("Warning"));
                warned = true;
            }
        }
        QVERIFY(warned);
        QVERIFY(m_manager->disconnectReceiver(&host, nullptr));
    }

public slots:
    void onManagerDestroyed(QObject*) { m_managerDestroyed = true; }

private:
    bool m_managerDestroyed = false;
};

int main(int argc, char* argv[])
{
    // An empty config directory: XDG_CONFIG_HOME and every QSettings scope.
    cloud_notify::test::IsolatedEnvironment environment;
    HostApplication app(argc, argv);
    // Beside the application, before the library is loaded; destroyed by the
    // last test.
    QPointer<KHostServices> services = new KHostServices;
    TestApplicationHost tc(environment.configDir(), services);
    QTEST_SET_MAIN_SOURCE_PATH
    const int result = QTest::qExec(&tc, argc, argv);
    delete services.data(); // when the last test did not get to it
    return result;
}

#include "tst_applicationhost.moc"
