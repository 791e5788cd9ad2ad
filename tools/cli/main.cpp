// cloudnotify-cli: a command-line host of the push library.
//
//   cloudnotify-cli listen --type 100 --type 200   print every push as a JSON line
//   cloudnotify-cli send --type 100 --data hello   send upstream, print the response
//   cloudnotify-cli demo [--secure --cipher rc4]   the whole story against the
//                                                  in-process reference server
//   ... --udp                                      the same over the UDP channel
//
// listen and send read the user's settings (the INI files under
// $XDG_CONFIG_HOME) beneath a private layer that holds what the command line
// sets for this run; demo runs in a private temporary directory.

#include "host/kcoreapplication.h"
#include "host/klumcloudsettings.h"
#include "host/kxloggerlite.h"
#include "tools/cli/kclihost.h"
#include "tools/cli/kclirun.h"
#include "tools/cli/kdemo.h"
#include "tools/cli/ksettingsoverlay.h"
#include "tools/cli/kudpdemo.h"
#include "tools/refserver/cipherspec.h"
#include "tools/refserver/krefserver.h"
#include "tools/refserver/ksettingssandbox.h"
#include "tools/refserver/kterminationwatcher.h"

#include <QCommandLineParser>
#include <QFile>
#include <QLoggingCategory>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTextStream>
#include <QUrl>

#include <cstdio>
#include <cstring>
#include <memory>

using namespace cloud_notify;
using namespace cloud_notify::cli;

namespace {

constexpr int kDefaultSendTimeout = 30;

constexpr int ExitOk = KCliRun::ExitOk;
constexpr int ExitFailure = KCliRun::ExitFailure;
constexpr int ExitUsage = KCliRun::ExitUsage;
constexpr int ExitInterrupted = KCliRun::ExitInterrupted;

// The log level that lets the host see the lines it reads (info), and the
// one of --verbose (debug).
constexpr int kInfoLogLevel = 5;
constexpr int kDebugLogLevel = 8;
// Every failed exchange of the service discovery becomes a data-collection
// event (per mille).
constexpr int kEveryFailedExchange = 1000;

const QString kLoginPath = QStringLiteral("/api/v1/connectors");

struct Options
{
    QCommandLineOption library{QStringLiteral("library"),
                               QStringLiteral("Path of libvevavivodova.so (default: "
                                              "$VEVAVIVODOVA_LIBRARY, then the one beside "
                                              "the host library, then the system's search "
                                              "path)."),
                               QStringLiteral("path")};
    QCommandLineOption verbose{QStringLiteral("verbose"),
                               QStringLiteral("The library's log lines on standard error, at the "
                                              "debug level (default: none on the terminal).")};
    QCommandLineOption logFile{QStringLiteral("log-file"),
                               QStringLiteral("Write the library's log lines to this file "
                                              "(default: the host logger's file under "
                                              "$XDG_STATE_HOME)."),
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
    QCommandLineOption count{QStringLiteral("count"),
                             QStringLiteral("listen: exit after this many messages (0: no "
                                            "limit)."),
                             QStringLiteral("n"), QStringLiteral("0")};
    QCommandLineOption timeout{QStringLiteral("timeout"),
                               QStringLiteral("listen: exit after this many seconds (0, the "
                                              "default: never). send: give up after this many "
                                              "seconds (at least 1, default 30)."),
                               QStringLiteral("seconds")};
    QCommandLineOption events{QStringLiteral("events"),
                              QStringLiteral("listen, send: also print every data-collection "
                                             "event as a \"dc\" line.")};
    QCommandLineOption server{QStringLiteral("server"),
                              QStringLiteral("listen, send: a push server HOST:PORT to connect "
                                             "to without the login service (TCP only; "
                                             "repeatable: the library picks one of them at "
                                             "random)."),
                              QStringLiteral("host:port")};
    QCommandLineOption loginUrl{QStringLiteral("login-url"),
                                QStringLiteral("listen, send: the login service, e.g. "
                                               "http://127.0.0.1:8080 (the path "
                                               "/api/v1/connectors is added when missing)."),
                                QStringLiteral("url")};
    QCommandLineOption trustPem{QStringLiteral("trust-server-pem"),
                                QStringLiteral("listen, send: trust the certificates of this PEM "
                                               "file for HTTPS (the reference server writes "
                                               "one)."),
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
                                          "on for the run and log in with a user type that may "
                                          "use it (10 unless --user-type is given); demo tells "
                                          "the UDP story instead of the TCP one.")};
    QCommandLineOption secure{QStringLiteral("secure"),
                              QStringLiteral("Channel security (HTTPS login, token, encrypted "
                                             "bodies): listen and send switch it on for the run; "
                                             "demo serves and uses it.")};
    QCommandLineOption plain{QStringLiteral("plain"),
                             QStringLiteral("listen, send: channel security off for the run "
                                            "(plain headers, no token, no cipher).")};
    QCommandLineOption cipher{QStringLiteral("cipher"),
                              QStringLiteral("demo, with --secure: the cipher the server hands "
                                             "out, aes, rc4 or 3des (default aes). For listen "
                                             "and send the login service chooses it."),
                              QStringLiteral("name"), QStringLiteral("aes")};
    QCommandLineOption pcap{QStringLiteral("pcap"),
                            QStringLiteral("demo: record the server's TCP and UDP traffic in this "
                                           "pcap file (the cipher in FILE.keys)."),
                            QStringLiteral("file")};

    QList<QCommandLineOption> all() const
    {
        return {library,  verbose, logFile,  type,     data,  noAck,  count,  timeout,
                events,   server,  loginUrl, trustPem, sid,   sids,   userId, userType,
                deviceId, appId,   udp,      secure,   plain, cipher, pcap};
    }
};

const char* const kExitCodeText = "Exit codes:\n"
                                  "  0    success\n"
                                  "  1    a failure the library does not recover from (login "
                                  "refused, no server,\n"
                                  "       no cipher), or the library cannot be loaded\n"
                                  "  2    usage error (unknown command or option, an option the "
                                  "command\n"
                                  "       does not take, a bad value)\n"
                                  "  3    --timeout ran out before the channel authenticated\n"
                                  "  4    send: authenticated, but no answer within --timeout\n"
                                  "  130  interrupted (SIGINT, SIGTERM)\n";

int fail(const QString& message, int code = ExitUsage)
{
    QTextStream(stderr) << "cloudnotify-cli: " << message << '\n';
    return code;
}

bool isCommand(const QString& name)
{
    return name == QLatin1String("listen") || name == QLatin1String("send") ||
           name == QLatin1String("demo");
}

// The options each command takes, besides --library, --verbose, --log-file.
QStringList optionsOf(const QString& command)
{
    const QStringList login{QStringLiteral("trust-server-pem"),
                            QStringLiteral("sid"),
                            QStringLiteral("sids"),
                            QStringLiteral("user-id"),
                            QStringLiteral("user-type"),
                            QStringLiteral("device-id"),
                            QStringLiteral("app-id"),
                            QStringLiteral("udp"),
                            QStringLiteral("secure"),
                            QStringLiteral("plain"),
                            QStringLiteral("server"),
                            QStringLiteral("login-url"),
                            QStringLiteral("events"),
                            QStringLiteral("type"),
                            QStringLiteral("timeout")};
    if (command == QLatin1String("listen")) {
        return login + QStringList{QStringLiteral("count")};
    }
    if (command == QLatin1String("send")) {
        return login + QStringList{QStringLiteral("data"), QStringLiteral("no-ack")};
    }
    return {QStringLiteral("udp"), QStringLiteral("secure"), QStringLiteral("cipher"),
            QStringLiteral("pcap")};
}

// An option given that the command does not take; empty when none.
QString ignoredOption(const QCommandLineParser& parser, const QString& command)
{
    static const QStringList everyCommand{QStringLiteral("library"), QStringLiteral("verbose"),
                                          QStringLiteral("log-file"), QStringLiteral("help"),
                                          QStringLiteral("version")};
    const QStringList taken = everyCommand + optionsOf(command);
    const QStringList given = parser.optionNames();
    for (const QString& name : given) {
        if (!taken.contains(name)) {
            return name.size() == 1 ? QStringLiteral("-") + name : QStringLiteral("--") + name;
        }
    }
    return QString();
}

bool parseSeconds(const QString& text, int minimum, int& seconds)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < minimum || value > 24 * 3600 * 365) {
        return false;
    }
    seconds = value;
    return true;
}

// "host:port" with a port from 1 to 65535.
bool isServerAddress(const QString& text)
{
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0) {
        return false;
    }
    bool ok = false;
    const uint port = text.mid(colon + 1).toUInt(&ok);
    return ok && port >= 1 && port <= 65535 && !text.left(colon).contains(QLatin1Char('|'));
}

LoginInfo loginInfo(const QCommandLineParser& parser, const Options& o)
{
    LoginInfo info;
    info.sid = parser.value(o.sid);
    info.sids = parser.value(o.sids);
    info.userId = parser.value(o.userId);
    info.userType = parser.value(o.userType);
    if (parser.isSet(o.udp) && !parser.isSet(o.userType)) {
        info.userType = refserver::KRefServer::kUdpUserType;
    }
    info.deviceId = parser.value(o.deviceId);
    info.appId = parser.value(o.appId);
    info.clientVersion = QStringLiteral(CLOUDNOTIFY_VERSION);
    info.clientChannel = QStringLiteral("cli");
    return info;
}

bool trustPemFile(const QString& path, QString* error)
{
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(path, QSsl::Pem);
    if (certificates.isEmpty()) {
        *error = QStringLiteral("no certificate in ") + path;
        return false;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(configuration.caCertificates() + certificates);
    QSslConfiguration::setDefaultConfiguration(configuration);
    return true;
}

// The checked values of a listen or send command line.
struct Run
{
    QString command;
    QList<quint32> types;
    int count = 0;
    int timeout = 0; // seconds, 0: none
    QStringList servers;
    QUrl loginUrl;
};

// Checks the values of listen and send; an error text when one is bad.
QString checkRun(const QCommandLineParser& parser, const Options& o, Run& run)
{
    const QStringList values = parser.values(o.type);
    for (const QString& value : values) {
        bool ok = false;
        const quint32 type = value.toUInt(&ok);
        if (!ok) {
            return QStringLiteral("--type takes a number, not \"%1\"").arg(value);
        }
        run.types.append(type);
    }
    const bool send = run.command == QLatin1String("send");
    if (send && run.types.size() != 1) {
        return QStringLiteral("send needs one numeric --type");
    }
    if (!send && run.types.isEmpty()) {
        return QStringLiteral("listen needs at least one --type");
    }
    if (!send) {
        bool ok = false;
        run.count = parser.value(o.count).toInt(&ok);
        if (!ok || run.count < 0) {
            return QStringLiteral("--count takes a number of messages, not \"%1\"")
                .arg(parser.value(o.count));
        }
    }
    run.timeout = send ? kDefaultSendTimeout : 0;
    if (parser.isSet(o.timeout) &&
        !parseSeconds(parser.value(o.timeout), send ? 1 : 0, run.timeout)) {
        return send ? QStringLiteral("send --timeout takes the seconds to wait for the answer, "
                                     "at least 1, not \"%1\"")
                          .arg(parser.value(o.timeout))
                    : QStringLiteral("--timeout takes seconds (0: never), not \"%1\"")
                          .arg(parser.value(o.timeout));
    }
    if (parser.isSet(o.secure) && parser.isSet(o.plain)) {
        return QStringLiteral("--secure and --plain exclude each other");
    }
    run.servers = parser.values(o.server);
    for (const QString& server : qAsConst(run.servers)) {
        if (!isServerAddress(server)) {
            return QStringLiteral("--server takes HOST:PORT, not \"%1\"").arg(server);
        }
    }
    if (!run.servers.isEmpty() && parser.isSet(o.udp)) {
        return QStringLiteral("--server is for the TCP channel; the UDP channel always asks the "
                              "login service (give --login-url)");
    }
    if (!run.servers.isEmpty() && parser.isSet(o.loginUrl)) {
        return QStringLiteral("--server and --login-url exclude each other: the server list is "
                              "used without the login service");
    }
    if (parser.isSet(o.loginUrl)) {
        run.loginUrl = QUrl(parser.value(o.loginUrl), QUrl::StrictMode);
        const QString scheme = run.loginUrl.scheme();
        if (!run.loginUrl.isValid() || run.loginUrl.host().isEmpty() ||
            (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
            return QStringLiteral("--login-url takes an http or https URL, not \"%1\"")
                .arg(parser.value(o.loginUrl));
        }
    }
    return QString();
}

// Writes what the command line sets into the run's private settings layer,
// before the library reads any of it.
void applySettings(KSettingsOverlay& overlay, const QCommandLineParser& parser, const Options& o,
                   const Run& run)
{
    if (parser.isSet(o.udp)) {
        // What makes the manager choose the UDP channel, besides the user
        // type of the login.
        overlay.setCloudValue(QStringLiteral("vevavivodova/key_/udpBiz"), true);
    }
    if (parser.isSet(o.secure) || parser.isSet(o.plain)) {
        overlay.setCloudValue(QStringLiteral("vevavivodova/enableCloudChannelSecurity"),
                              parser.isSet(o.secure));
    }
    if (!run.servers.isEmpty()) {
        overlay.setCloudValue(QStringLiteral("vevavivodova/key_/CldntfyServerList"),
                              run.servers.join(QLatin1Char('|')));
        overlay.setCloudValue(QStringLiteral("vevavivodova/enableTcpLoginService"), false);
    }
    if (!run.loginUrl.isEmpty()) {
        // The domain manager's keys carry the service's base, to which the
        // library adds the login path; the https setting carries the whole
        // URL and overrides what secure mode would choose.
        QUrl base = run.loginUrl.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment |
                                          QUrl::StripTrailingSlash);
        QString path = base.path();
        if (path.endsWith(kLoginPath)) {
            path.chop(kLoginPath.size());
        }
        base.setPath(path);
        const QString baseText = base.toString(QUrl::StripTrailingSlash);
        for (const char* key :
             {"nvopush-login-tcp", "nvopush-login", "logintcp", "logintcpnv", "login-psvr"}) {
            overlay.setCommonValue(QStringLiteral("domain/urls/") + QLatin1String(key), baseText);
        }
        overlay.setCloudValue(QStringLiteral("vevavivodova/key_/loginServiceUrlHttps"),
                              QString(baseText + kLoginPath));
        overlay.setCloudValue(QStringLiteral("vevavivodova/enableTcpLoginService"), true);
    }
    const QString levelKey = QStringLiteral("usercenter/velalog/nvo_log_level");
    const int userLevel = KSettingsOverlay::cloudValue(levelKey, kInfoLogLevel).toInt();
    // A refused UDP authentication is logged at the debug level only.
    const bool debug = parser.isSet(o.verbose) || parser.isSet(o.udp);
    overlay.setCloudValue(levelKey, debug ? kDebugLogLevel : qMax(userLevel, kInfoLogLevel));
    overlay.setCloudValue(QStringLiteral("usercenter/rpcerrrv"),
                          QString::number(kEveryFailedExchange));
}

int runDemo(const QCommandLineParser& parser, const Options& o,
            const refserver::KSettingsSandbox& sandbox, refserver::KTerminationWatcher& termination)
{
    if (parser.isSet(o.cipher) && !parser.isSet(o.secure)) {
        return fail(QStringLiteral("--cipher needs --secure (the unencrypted channel has no "
                                   "cipher)"));
    }
    DemoOptions options;
    options.secure = parser.isSet(o.secure);
    options.cipherType = refserver::CipherSpec::typeForName(parser.value(o.cipher));
    if (options.cipherType == 0) {
        return fail(
            QStringLiteral("unknown cipher \"%1\" (aes, rc4, 3des)").arg(parser.value(o.cipher)));
    }
    if (parser.isSet(o.verbose)) {
        KLUMCloudSettings settings;
        settings.setValue(QStringLiteral("usercenter/velalog/nvo_log_level"), kDebugLogLevel);
        settings.sync();
    }
    options.libraryPath = parser.value(o.library);
    options.settingsDir = sandbox.dir();
    options.pcapFile = parser.value(o.pcap);
    QTextStream out(stdout);
    if (parser.isSet(o.udp)) {
        KUdpDemo story(options, out);
        QObject::connect(&termination, &refserver::KTerminationWatcher::terminationRequested,
                         &story, &KUdpDemo::interrupt);
        return story.run();
    }
    KDemo story(options, out);
    QObject::connect(&termination, &refserver::KTerminationWatcher::terminationRequested, &story,
                     &KDemo::interrupt);
    return story.run();
}

} // namespace

int main(int argc, char* argv[])
{
    // The demo runs in a private settings directory, listen and send beneath a
    // private layer over the user's settings; either is set up before anything
    // (the application object included) opens a settings store.
    const QString first = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    std::unique_ptr<refserver::KSettingsSandbox> sandbox;
    std::unique_ptr<KSettingsOverlay> overlay;
    if (first == QLatin1String("demo")) {
        sandbox = std::make_unique<refserver::KSettingsSandbox>();
        if (!sandbox->isValid()) {
            return fail(QStringLiteral("cannot create a private settings directory"), ExitFailure);
        }
    } else if (isCommand(first)) {
        overlay = std::make_unique<KSettingsOverlay>();
        if (!overlay->isValid()) {
            return fail(QStringLiteral("cannot create a private settings directory"), ExitFailure);
        }
    }

    KCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("cloudnotify-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(CLOUDNOTIFY_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral(
            "Command-line host of the push library.\n\n"
            "  listen  log in and print every push, response, status change and "
            "error as one JSON line\n"
            "  send    send upstream data of a business type and print the response\n"
            "  demo    run the whole story against the in-process reference server, "
            "with a summary\n\n"
            "The command comes first. listen and send read the usual INI settings "
            "under $XDG_CONFIG_HOME; what their options set (--server, --login-url, "
            "--udp, --secure, --plain, --verbose) holds for the run only. demo uses a private "
            "temporary directory.\n\n") +
        QLatin1String(kExitCodeText));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("listen, send or demo"));
    Options o;
    parser.addOptions(o.all());
    if (!parser.parse(QCoreApplication::arguments())) {
        return fail(parser.errorText() + QStringLiteral(" (see --help)"));
    }
    if (parser.isSet(help)) {
        QTextStream(stdout) << parser.helpText();
        return ExitOk;
    }
    if (parser.isSet(version)) {
        QTextStream(stdout) << "cloudnotify-cli " << QCoreApplication::applicationVersion() << '\n';
        return ExitOk;
    }

    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty()) {
        return fail(QStringLiteral("give one command: listen, send or demo (see --help)"));
    }
    const QString command = positional.value(0);
    if (!isCommand(command)) {
        return fail(QStringLiteral("unknown command \"%1\": give one of listen, send or demo "
                                   "(see --help)")
                        .arg(command));
    }
    if (positional.size() != 1) {
        return fail(QStringLiteral("%1 takes no arguments besides options, not \"%2\"")
                        .arg(command, positional.value(1)));
    }
    if (command != first) {
        return fail(QStringLiteral("put \"%1\" first: cloudnotify-cli %1 [options]").arg(command));
    }
    const QString ignored = ignoredOption(parser, command);
    if (!ignored.isEmpty()) {
        return fail(QStringLiteral("%1 does not take %2 (see --help)").arg(command, ignored));
    }

    // Ctrl-C or a TERM signal ends every command the normal way: logged out,
    // and the private directories removed.
    refserver::KTerminationWatcher termination;

    // The library logs through the host logger: into its file (the default one
    // unless --log-file names another), on the terminal only when asked. The
    // logger's Qt category stays off here: with --verbose its lines are on
    // standard error already, and the command's own error lines say what
    // failed. QT_LOGGING_RULES still overrides this.
    const QString logFile =
        parser.isSet(o.logFile) ? parser.value(o.logFile) : KxLoggerLite::defaultLogFilePath();
    KxLoggerLite::setOutput(parser.isSet(o.verbose), logFile);
    QLoggingCategory::setFilterRules(
        QStringLiteral("vevavivodova.warning=false\nvevavivodova.critical=false"));

    if (sandbox) {
        return runDemo(parser, o, *sandbox, termination);
    }

    Run run;
    run.command = command;
    const QString error = checkRun(parser, o, run);
    if (!error.isEmpty()) {
        return fail(error);
    }
    if (parser.isSet(o.trustPem)) {
        QString trustError;
        if (!trustPemFile(parser.value(o.trustPem), &trustError)) {
            return fail(trustError);
        }
    }
    applySettings(*overlay, parser, o, run);

    QObject::connect(&termination, &refserver::KTerminationWatcher::terminationRequested, &app,
                     [] { QCoreApplication::exit(ExitInterrupted); });
    KCliHost host;
    QString loadError;
    if (!host.load(parser.value(o.library), &loadError)) {
        // A path given that does not serve is a bad value.
        return fail(loadError, parser.isSet(o.library) ? ExitUsage : ExitFailure);
    }
    KCliRun::Settings settings;
    settings.login = loginInfo(parser, o);
    settings.types = run.types;
    settings.count = run.count;
    settings.timeoutSeconds = run.timeout;
    settings.printEvents = parser.isSet(o.events);
    settings.data = parser.value(o.data).toUtf8();
    settings.needAck = !parser.isSet(o.noAck);
    KCliRun cliRun(host, settings);
    return command == QLatin1String("listen") ? cliRun.listen() : cliRun.send();
}
