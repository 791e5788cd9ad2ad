// SPDX-License-Identifier: Apache-2.0
// example-host: a small host of the push library. It loads the library, logs
// in, listens to one business type, sends one request upstream and prints
// every push, the answer, every status change and every error.
//
//   example-host [--type 100] [--data hello] [--once] [--timeout 30] [--user-type 0]
//                [--verbose]
//
// The library reads its settings from the INI files under $XDG_CONFIG_HOME.
// To try it against the reference server:
//   cloudnotify-refserver --client-settings-dir /tmp/rs --script 100:16 &
//   XDG_CONFIG_HOME=/tmp/rs example-host --once

#include "kpushreceiver.h"

#include <host/kcloudnotifyloader.h>
#include <host/kcoreapplication.h>
#include <host/kxloggerlite.h>
#include <manager/ibusinessnotify.h>
#include <manager/icloudnotifymanager.h>

#include <QCommandLineParser>
#include <QTimer>

#include <cstdio>

int main(int argc, char* argv[])
{
    KCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("A small host of the push library."));
    parser.addHelpOption();
    const QCommandLineOption typeOption(QStringLiteral("type"),
                                        QStringLiteral("Business type (default 100)."),
                                        QStringLiteral("number"), QStringLiteral("100"));
    const QCommandLineOption dataOption(QStringLiteral("data"),
                                        QStringLiteral("Data of the request (default hello)."),
                                        QStringLiteral("text"), QStringLiteral("hello"));
    const QCommandLineOption onceOption(QStringLiteral("once"),
                                        QStringLiteral("Exit after one push and the answer."));
    const QCommandLineOption timeoutOption(QStringLiteral("timeout"),
                                           QStringLiteral("Give up after this many seconds "
                                                          "(default 0: never)."),
                                           QStringLiteral("seconds"), QStringLiteral("0"));
    const QCommandLineOption userTypeOption(
        QStringLiteral("user-type"),
        QStringLiteral("User type of the login (default 0; 10 may use the UDP channel)."),
        QStringLiteral("type"), QStringLiteral("0"));
    const QCommandLineOption verboseOption(QStringLiteral("verbose"),
                                           QStringLiteral("The library's log lines on standard "
                                                          "error."));
    parser.addOptions(
        {typeOption, dataOption, onceOption, timeoutOption, userTypeOption, verboseOption});
    parser.process(app);
    const quint32 businessType = parser.value(typeOption).toUInt();
    const QByteArray data = parser.value(dataOption).toUtf8();
    const int timeoutSeconds = parser.value(timeoutOption).toInt();
    const QString userType = parser.value(userTypeOption);
    const bool once = parser.isSet(onceOption);
    // The library logs through the host logger, to standard error unless told
    // otherwise.
    KxLoggerLite::setOutput(parser.isSet(verboseOption));

    // [host]
    // The push library: VEVAVIVODOVA_LIBRARY, else beside libvevavivodova-host,
    // else the dynamic loader's search.
    KCloudNotifyLoader loader;
    if (!loader.load()) {
        std::fprintf(stderr, "%s\n", loader.errorString().toLocal8Bit().constData());
        return 2;
    }
    std::printf("library %s\n", loader.fileName().toLocal8Bit().constData());
    ICloudNotifyManager* manager = loader.manager();

    KPushReceiver receiver(once); // quits after a push and the answer when once is set
    manager->connectSignal(SIGNAL(sigStatusChanged(int)), &receiver, SLOT(onStatusChanged(int)),
                           Qt::AutoConnection);
    manager->connectSignal(SIGNAL(sigError(cloud_notify::protocol::ErrorInfo)), &receiver,
                           SLOT(onError(cloud_notify::protocol::ErrorInfo)), Qt::AutoConnection);

    IBusinessNotify* notify = manager->createBusinessNotify(businessType);
    notify->connectSignal(SIGNAL(sigMessageReceived(cloud_notify::protocol::MessageItem)),
                          &receiver, SLOT(onMessageReceived(cloud_notify::protocol::MessageItem)),
                          Qt::AutoConnection);
    notify->connectSignal(
        SIGNAL(sigDataResp(qulonglong, cloud_notify::protocol::MessageItem)), &receiver,
        SLOT(onDataResp(qulonglong, cloud_notify::protocol::MessageItem)), Qt::AutoConnection);
    notify->connectSignal(SIGNAL(sigError(cloud_notify::protocol::ErrorInfo)), &receiver,
                          SLOT(onError(cloud_notify::protocol::ErrorInfo)), Qt::AutoConnection);

    cloud_notify::LoginInfo info; // the signed-in user's values
    info.sid = QStringLiteral("example-session");
    info.userId = QStringLiteral("example-user");
    info.userType = userType;
    info.deviceId = QStringLiteral("example-device");
    info.clientVersion = QStringLiteral("1.0");
    info.clientChannel = QStringLiteral("example");
    manager->login(info);

    // Kept until the channel is authenticated, then sent; the server's answer
    // arrives as sigDataResp under this request id.
    receiver.expectAnswer(notify->send(businessType, data, true));

    if (timeoutSeconds > 0) {
        QTimer::singleShot(timeoutSeconds * 1000, &receiver, [] {
            std::fprintf(stderr, "example-host: timed out\n");
            QCoreApplication::exit(1);
        });
    }
    const int code = app.exec();
    manager->logout();
    manager->freeBusinessNotify(notify);
    // [host]
    return code;
}
