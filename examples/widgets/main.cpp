// SPDX-License-Identifier: Apache-2.0
// example-widgets: a Qt Widgets host of the push library. A QApplication with
// a KHostServices beside it; every setting comes from the command line through
// KHostSettings, so no INI file is needed. It signs in, lists the pushes of one
// business type as they arrive and shows the channel status.
//
//   example-widgets --login-url http://127.0.0.1:8080 [--udp] [--secure]
//                   [--server host:port]... [--type 4001] [--user-type 1]
//                   [--set cloud:key=value]... [--sign-in] [--quit-after N]
//                   [--screenshot file.png] [--log-file file]
//
// Against the reference server (plain format), the push server given directly:
//   cloudnotify-refserver --push-port 10001 --script 4001:16 --no-console &
//   example-widgets --server 127.0.0.1:10001 --sign-in
// Each status change, push and error is also printed on standard output.

#include "kpushwindow.h"

#include <host/kcloudnotifyloader.h>
#include <host/khostservices.h>
#include <host/khostsettings.h>
#include <manager/icloudnotifymanager.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QPixmap>
#include <QTimer>
#include <QUrl>

#include <cstdio>

namespace {

// "cloud:key=value" or "common:key=value" into the settings layer.
bool applySetting(const QString& text)
{
    const int colon = text.indexOf(QLatin1Char(':'));
    const int equals = text.indexOf(QLatin1Char('='), colon + 1);
    if (colon <= 0 || equals <= colon + 1) {
        return false;
    }
    const QString storeName = text.left(colon);
    KHostSettings::Store store;
    if (storeName == QLatin1String("cloud")) {
        store = KHostSettings::CloudStore;
    } else if (storeName == QLatin1String("common")) {
        store = KHostSettings::CommonStore;
    } else {
        return false;
    }
    KHostSettings::setValue(store, text.mid(colon + 1, equals - colon - 1), text.mid(equals + 1));
    return true;
}

int fail(const QString& message)
{
    std::fprintf(stderr, "example-widgets: %s\n", message.toLocal8Bit().constData());
    return 2;
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    // The host services the library relies on, beside the application object
    // and before the library is loaded.
    KHostServices services;

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("A Qt Widgets host of the push library."));
    parser.addHelpOption();
    const QCommandLineOption loginUrl(QStringLiteral("login-url"),
                                      QStringLiteral("The login service (http or https URL)."),
                                      QStringLiteral("url"));
    const QCommandLineOption server(
        QStringLiteral("server"),
        QStringLiteral("A TCP push server host:port (repeatable; without --login-url the TCP "
                       "channel connects to these directly)."),
        QStringLiteral("host:port"));
    const QCommandLineOption udp(QStringLiteral("udp"),
                                 QStringLiteral("Prefer the UDP channel (user type 10)."));
    const QCommandLineOption secure(QStringLiteral("secure"),
                                    QStringLiteral("Channel security on (default: plain)."));
    const QCommandLineOption type(QStringLiteral("type"),
                                  QStringLiteral("Business type (default 4001)."),
                                  QStringLiteral("number"), QStringLiteral("4001"));
    const QCommandLineOption userType(QStringLiteral("user-type"),
                                      QStringLiteral("User type (default 1; 10 with --udp)."),
                                      QStringLiteral("text"));
    const QCommandLineOption set(
        QStringLiteral("set"),
        QStringLiteral("Any setting by name: cloud:<key>=<value> or common:<key>=<value>."),
        QStringLiteral("setting"));
    const QCommandLineOption signIn(QStringLiteral("sign-in"),
                                    QStringLiteral("Sign in at start, without a click."));
    const QCommandLineOption quitAfter(QStringLiteral("quit-after"),
                                       QStringLiteral("Quit after this many pushes."),
                                       QStringLiteral("count"));
    const QCommandLineOption screenshot(
        QStringLiteral("screenshot"),
        QStringLiteral("With --quit-after: save the window as this PNG file before quitting."),
        QStringLiteral("file"));
    const QCommandLineOption logFile(QStringLiteral("log-file"),
                                     QStringLiteral("Write the library's log to this file."),
                                     QStringLiteral("file"));
    parser.addOptions({loginUrl, server, udp, secure, type, userType, set, signIn, quitAfter,
                       screenshot, logFile});
    parser.process(app);

    // The settings, in code: read above the INI stores, which stay the default.
    // They are filled before the library is loaded, as some are read once.
    KHostSettings::setChannelSecurity(parser.isSet(secure));
    KHostSettings::setUdpPreferred(parser.isSet(udp));
    if (parser.isSet(server)) {
        KHostSettings::setPushServers(parser.values(server));
    }
    if (parser.isSet(loginUrl)) {
        const QUrl url(parser.value(loginUrl), QUrl::StrictMode);
        if (!url.isValid() || url.host().isEmpty()) {
            return fail(
                QStringLiteral("--login-url takes a URL, not \"%1\"").arg(parser.value(loginUrl)));
        }
        KHostSettings::setLoginUrl(url);
    }
    for (const QString& setting : parser.values(set)) {
        if (!applySetting(setting)) {
            return fail(
                QStringLiteral("--set takes cloud:<key>=<value> or common:<key>=<value>, not "
                               "\"%1\"")
                    .arg(setting));
        }
    }
    if (parser.isSet(logFile)) {
        KHostSettings::setLogFile(parser.value(logFile));
    }
    bool typeOk = false;
    const quint32 businessType = parser.value(type).toUInt(&typeOk);
    int quitCount = 0;
    if (parser.isSet(quitAfter)) {
        bool ok = false;
        quitCount = parser.value(quitAfter).toInt(&ok);
        if (!ok || quitCount < 1) {
            return fail(QStringLiteral("--quit-after takes a positive number"));
        }
    }
    if (!typeOk) {
        return fail(QStringLiteral("--type takes a number"));
    }

    KCloudNotifyLoader loader;
    if (!loader.load()) {
        return fail(loader.errorString());
    }

    cloud_notify::LoginInfo info; // the signed-in user's values
    info.sid = QStringLiteral("widgets-session");
    info.userId = QStringLiteral("widgets-user");
    info.deviceId = QStringLiteral("widgets-device");
    info.clientVersion = QStringLiteral("1.0");
    info.clientChannel = QStringLiteral("example");
    info.userType = parser.isSet(userType) ? parser.value(userType)
                    : parser.isSet(udp)    ? QStringLiteral("10")
                                           : QStringLiteral("1");

    KPushWindow window(loader.manager(), businessType, info);
    window.show();
    if (quitCount > 0) {
        const QString shot = parser.value(screenshot);
        QObject::connect(&window, &KPushWindow::pushListed, &window,
                         [&window, quitCount, shot](int count) {
                             if (count < quitCount) {
                                 return;
                             }
                             // After the list has been laid out and painted.
                             QTimer::singleShot(0, &window, [&window, shot] {
                                 int code = 0;
                                 if (!shot.isEmpty() && !window.grab().save(shot, "PNG")) {
                                     std::fprintf(stderr, "example-widgets: cannot write %s\n",
                                                  shot.toLocal8Bit().constData());
                                     code = 1;
                                 }
                                 QCoreApplication::exit(code);
                             });
                         });
    }
    if (parser.isSet(signIn)) {
        QTimer::singleShot(0, &window, &KPushWindow::signIn);
    }
    return app.exec();
}
