// SPDX-License-Identifier: Apache-2.0
// The login service of the end-to-end benchmark's runs that need one: the
// reference server's login service and CDN documents on loopback, handing out
// the blaster's port as the one connector of the transport (tcp or udp), with
// no cipher (the sessions run unencrypted, as the runs without a login service
// do). It writes the client settings of that channel into the given
// configuration folder, prints "ready" and runs until it is ended.
//
//   e2e_login <tcp|udp> <port> <config dir> [log level]

#include "tools/refserver/kloginendpoint.h"
#include "tools/refserver/krefserver.h"
#include "tools/refserver/kterminationwatcher.h"
#include "tools/refserver/refserverconfig.h"

#include <QCoreApplication>
#include <QSettings>

#include <cstdio>
#include <cstdlib>

using cloud_notify::refserver::KRefServer;
using cloud_notify::refserver::RefServerConfig;

int main(int argc, char* argv[])
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: e2e_login <tcp|udp> <port> <config dir> [log level]\n");
        return 2;
    }
    const bool udp = qstrcmp(argv[1], "udp") == 0;
    QCoreApplication app(argc, argv);
    // The driver ends the run with SIGTERM.
    cloud_notify::refserver::KTerminationWatcher termination;
    QObject::connect(&termination,
                     &cloud_notify::refserver::KTerminationWatcher::terminationRequested, &app,
                     &QCoreApplication::quit);

    RefServerConfig config;
    config.frameFormat = cloud_notify::protocol::FrameFormat::Secure;
    config.https = false;
    config.cipher = cloud_notify::refserver::CipherSpec();
    KRefServer server;
    QString error;
    if (!server.start(config, &error)) {
        std::fprintf(stderr, "e2e_login: %s\n", qPrintable(error));
        return 1;
    }
    const QStringList connectors{QStringLiteral("127.0.0.1:") + QString::fromLatin1(argv[2])};
    if (udp) {
        server.login()->setUdpConnectors(connectors);
    } else {
        server.login()->setConnectors(connectors);
    }
    const QString configDir = QString::fromLocal8Bit(argv[3]);
    if (!server.writeClientSettingsTo(configDir, true, udp)) {
        std::fprintf(stderr, "e2e_login: cannot write the client settings\n");
        return 1;
    }
    if (argc > 4) {
        QSettings cloud(configDir + QStringLiteral("/Marlowen/LUMCloudSettings.ini"),
                        QSettings::IniFormat);
        cloud.setValue(QStringLiteral("usercenter/velalog/nvo_log_level"),
                       QString::fromLatin1(argv[4]));
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
