// cloudnotify-cli: a command-line host of the push library.
//
//   cloudnotify-cli listen --type 100 --type 200   print every push as a JSON line
//   cloudnotify-cli send --type 100 --data hello   send upstream, print the response
//   cloudnotify-cli demo [--secure --cipher rc4]   the whole story against the
//                                                  in-process reference server
//   ... --udp                                      the same over the UDP channel
//
// listen and send use the user's settings (the INI files under
// $XDG_CONFIG_HOME); demo runs in a private temporary directory.

#include "host/kcoreapplication.h"
#include "host/klumcloudsettings.h"
#include "host/kxloggerlite.h"
#include "tools/cli/kclihost.h"
#include "tools/cli/kdemo.h"
#include "tools/cli/kjsonevents.h"
#include "tools/cli/kudpdemo.h"
#include "tools/refserver/cipherspec.h"
#include "tools/refserver/krefserver.h"
#include "tools/refserver/ksettingssandbox.h"
#include "tools/refserver/kterminationwatcher.h"

#include <QCommandLineParser>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTextStream>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <memory>

using namespace cloud_notify;
using namespace cloud_notify::cli;

namespace {

// Milliseconds that listen keeps its event loop running after the last counted message. Pushes
// that arrive in that quarter of a second are still printed.
constexpr int kAckLingerMs = 250;

// One object holds every option, so that registration in main and the lookups in loginInfo,
// runListen and runSend use the same definitions. A new member must also go into the addOptions
// list in main, or the parser rejects it on the command line as unknown.
struct Options
{
    QCommandLineOption library{QStringLiteral("library"),
                               QStringLiteral("Path of libvevavivodova.so (default: the one of "
                                              "this build tree, then lib/ next to bin/, then the "
                                              "system's search path)."),
                               QStringLiteral("path")};
    QCommandLineOption verbose{QStringLiteral("verbose"),
                               QStringLiteral("Library log lines on standard error.")};
    QCommandLineOption logFile{QStringLiteral("log-file"),
                               QStringLiteral("Write the library's log lines to this file."),
                               QStringLiteral("file")};
    // listen and send
    QCommandLineOption type{QStringLiteral("type"),
                            QStringLiteral("listen: a business type to listen to (repeatable). "
                                           "send: the business type to send."),
                            QStringLiteral("number")};
    QCommandLineOption data{QStringLiteral("data"), QStringLiteral("send: the text to send."),
                            QStringLiteral("text")};
    QCommandLineOption noAck{QStringLiteral("no-ack"),
                             QStringLiteral("send: do not keep the data for later when the "
                                            "channel is not authenticated yet.")};
    // The default of 0 means no limit, because the message handler counts only while the limit is
    // above 0.
    QCommandLineOption count{QStringLiteral("count"),
                             QStringLiteral("listen: exit after this many messages."),
                             QStringLiteral("n"), QStringLiteral("0")};
    // No default value is given here because the commands differ: listen reads an absent value as
    // 0 and never stops, while send tests isSet and falls back to 30 seconds.
    QCommandLineOption timeout{QStringLiteral("timeout"),
                               QStringLiteral("listen: exit after this many seconds (0: never). "
                                              "send: give up after this many seconds (default "
                                              "30)."),
                               QStringLiteral("seconds")};
    QCommandLineOption trustPem{QStringLiteral("trust-server-pem"),
                                QStringLiteral("Trust the certificates of this PEM file for "
                                               "HTTPS (the reference server writes one)."),
                                QStringLiteral("file")};
    QCommandLineOption sid{QStringLiteral("sid"), QStringLiteral("Session id of the login."),
                           QStringLiteral("text"), QStringLiteral("cloudnotify-cli")};
    QCommandLineOption sids{QStringLiteral("sids"), QStringLiteral("Second session token."),
                            QStringLiteral("text"), QStringLiteral("cloudnotify-cli-2")};
    QCommandLineOption userId{QStringLiteral("user-id"), QStringLiteral("User id of the login."),
                              QStringLiteral("text"), QStringLiteral("cli-user")};
    QCommandLineOption userType{QStringLiteral("user-type"),
                                QStringLiteral("User type of the login (default 0)."),
                                QStringLiteral("text"), QStringLiteral("0")};
    QCommandLineOption deviceId{QStringLiteral("device-id"),
                                QStringLiteral("Device id of the login."), QStringLiteral("text"),
                                QStringLiteral("cli-device")};
    QCommandLineOption appId{QStringLiteral("app-id"),
                             QStringLiteral("Application id of the login (default: the "
                                            "library's own)."),
                             QStringLiteral("text")};
    QCommandLineOption udp{QStringLiteral("udp"),
                           QStringLiteral("Use the UDP channel: listen and send switch \"udpBiz\" "
                                          "on in the settings and log in with a user type that "
                                          "may use it (10 unless --user-type is given); demo "
                                          "tells the UDP story instead of the TCP one.")};
    // demo
    QCommandLineOption secure{QStringLiteral("secure"),
                              QStringLiteral("demo: with channel security (HTTPS login, token, "
                                             "encrypted bodies).")};
    // Turned into a number by CipherSpec::typeForName, which also takes "tripledes" and ignores
    // case. The name is checked for every demo run, with or without --secure.
    QCommandLineOption cipher{QStringLiteral("cipher"),
                              QStringLiteral("demo: the cipher with --secure: aes, rc4 or 3des "
                                             "(default aes)."),
                              QStringLiteral("name"), QStringLiteral("aes")};
};

// Turns the login options into the record that both listen and send hand to host.login. Options
// left out contribute the defaults declared in Options, except for the user type under --udp.
LoginInfo loginInfo(const QCommandLineParser& parser, const Options& o)
{
    LoginInfo info;
    info.sid = parser.value(o.sid);
    info.sids = parser.value(o.sids);
    info.userId = parser.value(o.userId);
    info.userType = parser.value(o.userType);
    // isSet looks at the command line and not at the default, so an explicit choice wins: --udp
    // alone logs in with kUdpUserType, while --udp --user-type 0 keeps "0".
    if (parser.isSet(o.udp) && !parser.isSet(o.userType)) {
        info.userType = refserver::KRefServer::kUdpUserType;
    }
    info.deviceId = parser.value(o.deviceId);
    info.appId = parser.value(o.appId);
    info.clientVersion = QStringLiteral(CLOUDNOTIFY_VERSION);
    info.clientChannel = QStringLiteral("cli");
    return info;
}

// Adds the certificates of a PEM file to the process-wide default TLS configuration. Connections
// pick up that default when they are created, so this has to run before the library is loaded and
// opens any. On failure it returns false and fills in error, which must not be null; the
// configuration is then unchanged.
bool trustPemFile(const QString& path, QString* error)
{
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(path, QSsl::Pem);
    // The list is empty both for a file that cannot be read and for one without a PEM certificate,
    // so one message covers the two cases.
    if (certificates.isEmpty()) {
        *error = QStringLiteral("no certificate in ") + path;
        return false;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // The new certificates are appended to the existing ones; replacing the list would make
    // servers that verify against the usual authorities fail.
    configuration.setCaCertificates(configuration.caCertificates() + certificates);
    QSslConfiguration::setDefaultConfiguration(configuration);
    return true;
}

// Reports on standard error, so that standard output carries nothing but JSON lines for listen and
// send. The fixed result 2 lets callers write "return fail(...)" and keeps setup errors apart from
// 1 (send timed out) and 130 (interrupted).
int fail(const QString& message)
{
    QTextStream(stderr) << "cloudnotify-cli: " << message << '\n';
    return 2;
}

// One JSON line on standard output, written at once.
void printLine(QTextStream& out, const QByteArray& line)
{
    out << line << '\n';
    // QTextStream buffers its output, so without the flush a program reading the pipe would see an
    // event only once the buffer fills or the stream is destroyed.
    out.flush();
}

// Status changes and errors of the host as JSON lines.
void printStatusAndErrors(KCliHost& host, QTextStream& out)
{
    // The handlers hold the stream by reference, so it must outlive the signals of the host. The
    // callers keep it as a local variable across runUntilExit, which means that events raised
    // during logout are still printed.
    QObject::connect(&host, &KCliHost::statusChanged, &host,
                     [&out](int status) { printLine(out, KJsonEvents::status(status)); });
    QObject::connect(
        &host, &KCliHost::errorOccurred, &host,
        [&out](const protocol::ErrorInfo& error) { printLine(out, KJsonEvents::error(error)); });
}

// Runs the event loop of a logged-in host until a handler exits it; then the
// host logs out and releases the library. Returns the exit code.
int runUntilExit(KCliHost& host)
{
    // Blocks until a handler calls QCoreApplication::exit. The code is kept in a variable because
    // logout and release still have to run, in that order, before it can be returned.
    const int code = QCoreApplication::exec();
    host.logout();
    host.release();
    return code;
}

// Checks the options first, then connects the handlers, registers the types, and logs in last, so
// that no event of the login can come before its handler. Bad options return 2 before the host is
// touched.
int runListen(KCliHost& host, const QCommandLineParser& parser, const Options& o)
{
    QList<quint32> types;
    const QStringList values = parser.values(o.type);
    for (const QString& value : values) {
        bool ok = false;
        // toUInt clears ok for text, for negative numbers and for values above 4294967295, so
        // "abc" and "-1" both end in the message below.
        const quint32 type = value.toUInt(&ok);
        if (!ok) {
            return fail(QStringLiteral("--type takes a number, not \"%1\"").arg(value));
        }
        types.append(type);
    }
    if (types.isEmpty()) {
        return fail(QStringLiteral("listen needs at least one --type"));
    }
    // toInt gives 0 for an option that was not given, and 0 switches off both the message limit
    // and the timer.
    const int count = parser.value(o.count).toInt();
    const int timeout = parser.value(o.timeout).toInt();

    QTextStream out(stdout);
    int messages = 0;
    printStatusAndErrors(host, out);
    // Responses are printed but do not count towards --count.
    QObject::connect(&host, &KCliHost::responseReceived, &host,
                     [&](quint32 type, quint64 id, const protocol::MessageItem& item) {
                         printLine(out, KJsonEvents::response(type, id, item));
                     });
    QObject::connect(&host, &KCliHost::messageReceived, &host,
                     [&](quint32 type, const protocol::MessageItem& item) {
                         // Printed before the limit is checked, so the last counted message also
                         // appears. With --count 3 the third message makes the counter equal 3 and
                         // starts the timer; a fourth one during the delay is printed, but 4 is
                         // not 3, so no second timer starts. With a limit of 0 the counter is
                         // never touched.
                         printLine(out, KJsonEvents::message(type, item));
                         if (count > 0 && ++messages == count) {
                             // The library acknowledges a push as it delivers it; give
                             // that frame a moment on the wire before the channel goes.
                             QTimer::singleShot(kAckLingerMs, &host,
                                                [] { QCoreApplication::exit(0); });
                         }
                     });
    // Every type is registered before the login, so that a push arriving right after it finds its
    // notifier. One refused type ends the command.
    for (quint32 type : qAsConst(types)) {
        if (!host.serve(type)) {
            return fail(QStringLiteral("no notifier for type %1").arg(type));
        }
    }
    // The clock starts before the login, so the seconds include the time the login takes. Reaching
    // the limit is a normal end with code 0.
    if (timeout > 0) {
        QTimer::singleShot(timeout * 1000, &host, [] { QCoreApplication::exit(0); });
    }
    host.login(loginInfo(parser, o));
    return runUntilExit(host);
}

// Sends one piece of data and waits for the response with the same request id. The result is 0
// when that response arrives, 1 on timeout, 2 when the options are wrong or the data is not taken,
// and 130 when interrupted.
int runSend(KCliHost& host, const QCommandLineParser& parser, const Options& o)
{
    bool ok = false;
    const quint32 type = parser.value(o.type).toUInt(&ok);
    // parser.value returns the last of several values, so without the size check a repeated --type
    // would silently drop the earlier ones.
    if (!ok || parser.values(o.type).size() != 1) {
        return fail(QStringLiteral("send needs one numeric --type"));
    }
    // An explicit --timeout 0 is kept as 0 and waits without limit, since the timer below starts
    // only for positive values.
    const int timeout = parser.isSet(o.timeout) ? parser.value(o.timeout).toInt() : 30;
    QTextStream out(stdout);
    // Declared ahead of the handler, which captures it by reference and so compares with the id
    // assigned later by host.send.
    quint64 reqId = 0;
    printStatusAndErrors(host, out);
    QObject::connect(&host, &KCliHost::responseReceived, &host,
                     [&](quint32 businessType, quint64 id, const protocol::MessageItem& item) {
                         printLine(out, KJsonEvents::response(businessType, id, item));
                         // Other responses are printed as well, but only the one to this request
                         // ends the program.
                         if (id == reqId) {
                             QCoreApplication::exit(0);
                         }
                     });
    host.serve(type);
    host.login(loginInfo(parser, o));
    // Called straight after the login, before the event loop runs, so the channel may not be
    // authenticated yet. The last argument is true unless --no-ack is given and asks for the data
    // to be kept until it is.
    reqId = host.send(type, type, parser.value(o.data).toUtf8(), !parser.isSet(o.noAck));
    if (reqId == 0) {
        return fail(QStringLiteral("the library did not take the data"));
    }
    if (timeout > 0) {
        QTimer::singleShot(timeout * 1000, &host, [] {
            QTextStream(stderr) << "cloudnotify-cli: no response in time\n";
            QCoreApplication::exit(1);
        });
    }
    return runUntilExit(host);
}

} // namespace

// Runs in a fixed order: private directory for demo, application object, options, signal watcher,
// logging and certificates, then the chosen command. Settings and trust must be in place before a
// library is loaded.
int main(int argc, char* argv[])
{
    // The demo runs in a private settings directory, set up before anything
    // (the application object included) opens a settings store.
    const bool demo = argc > 1 && std::strcmp(argv[1], "demo") == 0;
    // Stays empty for listen and send. Being declared before the application object and the story,
    // it is destroyed after them, so the directory exists for as long as they may use it.
    std::unique_ptr<refserver::KSettingsSandbox> sandbox;
    if (demo) {
        sandbox = std::make_unique<refserver::KSettingsSandbox>();
        if (!sandbox->isValid()) {
            return fail(QStringLiteral("cannot create a private settings directory"));
        }
    }

    KCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("cloudnotify-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(CLOUDNOTIFY_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Command-line host of the push library.\n\n"
        "  listen  log in and print every push, response, status change and error as one "
        "JSON line\n"
        "  send    send upstream data of a business type and print the response\n"
        "  demo    run the whole story against the in-process reference server, with a "
        "summary\n\n"
        "The command comes first. listen and send use the usual INI settings under "
        "$XDG_CONFIG_HOME; demo uses a private temporary directory."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("listen, send or demo"));
    Options o;
    parser.addOptions({o.library, o.verbose, o.logFile, o.type, o.data, o.noAck, o.count, o.timeout,
                       o.trustPem, o.sid, o.sids, o.userId, o.userType, o.deviceId, o.appId, o.udp,
                       o.secure, o.cipher});
    // Ends the program by itself for --help, --version and unknown options.
    parser.process(app);

    const QStringList positional = parser.positionalArguments();
    const QString command = positional.value(0);
    // value(0) gives an empty string when no command was typed, which matches none of the three
    // names. The size test also turns away extra words, as in "listen 100".
    if (positional.size() != 1 ||
        (command != QLatin1String("listen") && command != QLatin1String("send") &&
         command != QLatin1String("demo"))) {
        return fail(QStringLiteral("give one command: listen, send or demo (see --help)"));
    }
    // "cloudnotify-cli --udp demo" parses as demo, but argv[1] was "--udp", so no private
    // directory was made; going on would run the story on the user's own settings.
    if (command == QLatin1String("demo") && !demo) {
        return fail(QStringLiteral("put \"demo\" first: cloudnotify-cli demo [options]"));
    }

    // Ctrl-C or a TERM signal ends every command the normal way: logged out,
    // and the demo's private directory removed.
    refserver::KTerminationWatcher termination;

    // The library logs through the host logger: quiet unless asked.
    KxLoggerLite::setOutput(parser.isSet(o.verbose), parser.value(o.logFile));

    if (parser.isSet(o.trustPem)) {
        QString error;
        if (!trustPemFile(parser.value(o.trustPem), &error)) {
            return fail(error);
        }
    }

    if (demo) {
        DemoOptions options;
        options.secure = parser.isSet(o.secure);
        options.cipherType = refserver::CipherSpec::typeForName(parser.value(o.cipher));
        // The option defaults to aes, so 0 can only come from a name that was typed and not
        // recognised.
        if (options.cipherType == 0) {
            return fail(QStringLiteral("unknown cipher \"%1\" (aes, rc4, 3des)")
                            .arg(parser.value(o.cipher)));
        }
        options.libraryPath = parser.value(o.library);
        options.settingsDir = sandbox->dir();
        QTextStream out(stdout);
        if (parser.isSet(o.udp)) {
            KUdpDemo story(options, out);
            QObject::connect(&termination, &refserver::KTerminationWatcher::terminationRequested,
                             &story, &KUdpDemo::interrupt);
            return story.run();
        }
        KDemo story(options, out);
        QObject::connect(&termination, &refserver::KTerminationWatcher::terminationRequested,
                         &story, &KDemo::interrupt);
        return story.run();
    }

    // Written and synced before host.load, so the library finds the value when it starts. It stays
    // in the user's settings after the run.
    if (parser.isSet(o.udp)) {
        // What makes the manager choose the UDP channel, besides the user
        // type of the login.
        KLUMCloudSettings settings;
        settings.setValue(QStringLiteral("vevavivodova/key_/udpBiz"), true);
        settings.sync();
    }

    // 130 is the shell's convention for an interrupt, 128 plus signal number 2, and is used for
    // TERM too. Leaving through exit lets runUntilExit log out and release the library.
    QObject::connect(&termination, &refserver::KTerminationWatcher::terminationRequested, &app,
                     [] { QCoreApplication::exit(130); });
    KCliHost host;
    QString error;
    if (!host.load(parser.value(o.library), &error)) {
        return fail(error);
    }
    // The demo has returned above and other names were rejected, so whatever is not listen here is
    // send.
    if (command == QLatin1String("listen")) {
        return runListen(host, parser, o);
    }
    return runSend(host, parser, o);
}
