// SPDX-License-Identifier: Apache-2.0
// cloudnotify-cli: a command-line host of the push library.
//
//   cloudnotify-cli listen --type 100 --type 200   print every push as a JSON line
//   cloudnotify-cli send --type 100 --data hello   send upstream, print the response
//   cloudnotify-cli demo [--secure --cipher rc4]   the whole story against the
//                                                  in-process reference server
//   ... --udp                                      the same over the UDP channel
//   cloudnotify-cli help listen                    the options of one command
//
// listen and send read the user's settings (the INI files under
// $XDG_CONFIG_HOME) beneath the host settings layer (KHostSettings), which
// holds what the command line sets for this run in memory only; demo runs in
// a private temporary directory.

#include "host/kcoreapplication.h"
#include "host/khostsettings.h"
#include "host/klumcloudsettings.h"
#include "host/kxloggerlite.h"
#include "tools/cli/exitcode.h"
#include "tools/cli/kclihost.h"
#include "tools/cli/kclirun.h"
#include "tools/cli/kdemo.h"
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

// A connection or authentication left unanswered this long ends listen and
// send (unless --keep-trying): a server of another kind or format never
// answers, nor does a UDP port nothing listens on.
constexpr int kDefaultAuthTimeout = 10;

// The log level of --verbose (debug), the highest there is.
constexpr int kDebugLogLevel = 8;
// Every failed exchange of the service discovery becomes a data-collection
// event (per mille).
constexpr int kEveryFailedExchange = 1000;

struct Options
{
    QCommandLineOption library{QStringLiteral("library"),
                               QStringLiteral("Path of libvevavivodova.so (default: "
                                              "$VEVAVIVODOVA_LIBRARY, then the one beside "
                                              "the host library, then the system's search "
                                              "path)."),
                               QStringLiteral("path")};
    QCommandLineOption verbose{{QStringLiteral("v"), QStringLiteral("verbose")},
                               QStringLiteral("The library's log lines on standard error, at the "
                                              "debug level (default: none on the terminal).")};
    QCommandLineOption quiet{{QStringLiteral("q"), QStringLiteral("quiet")},
                             QStringLiteral("listen, send: only the pushes (listen) or the answer "
                                            "(send) on standard output; a failure that ends the "
                                            "command is still said on standard error.")};
    QCommandLineOption version{QStringLiteral("version"),
                               QStringLiteral("Print the version and exit.")};
    QCommandLineOption logFile{QStringLiteral("log-file"),
                               QStringLiteral("Write the library's log lines to this file "
                                              "(default: the host logger's file under "
                                              "$XDG_STATE_HOME)."),
                               QStringLiteral("file")};
    // listen and send
    QCommandLineOption logLevel{QStringLiteral("log-level"),
                                QStringLiteral("listen, send: the library's log level for the "
                                               "run, 0 (errors) to 8 (debug) (default: the "
                                               "user's setting; 8 with --verbose or --udp)."),
                                QStringLiteral("level")};
    QCommandLineOption type{QStringLiteral("type"),
                            QStringLiteral("listen: a business type to listen to (repeatable). "
                                           "send: the business type to send."),
                            QStringLiteral("number")};
    QCommandLineOption data{QStringLiteral("data"),
                            QStringLiteral("send: the text to send (\"-\": standard input)."),
                            QStringLiteral("text")};
    QCommandLineOption dataFile{QStringLiteral("data-file"),
                                QStringLiteral("send: send the bytes of this file."),
                                QStringLiteral("file")};
    QCommandLineOption noAck{QStringLiteral("no-ack"),
                             QStringLiteral("send: send once the channel is authenticated, ask for "
                                            "no answer, and exit 0 once sent.")};
    QCommandLineOption count{QStringLiteral("count"),
                             QStringLiteral("listen: exit after this many messages (0: no "
                                            "limit)."),
                             QStringLiteral("n"), QStringLiteral("0")};
    QCommandLineOption timeout{QStringLiteral("timeout"),
                               QStringLiteral("listen: exit after this many seconds (0, the "
                                              "default: never; exit 4 when fewer than --count "
                                              "pushes came). send: give up after this many "
                                              "seconds (at least 1, default 30)."),
                               QStringLiteral("seconds")};
    QCommandLineOption keepTrying{QStringLiteral("keep-trying"),
                                  QStringLiteral("listen, send: let the library retry every "
                                                 "failure, as it does for any host, until "
                                                 "--timeout (default: stop at the first failure "
                                                 "a retry will not mend soon).")};
    QCommandLineOption authTimeout{QStringLiteral("auth-timeout"),
                                   QStringLiteral("listen, send: stop when the push server "
                                                  "leaves the connection (exit 6) or the "
                                                  "authentication (exit 8) unanswered this "
                                                  "many seconds (default 10; 0: wait as the "
                                                  "library does). Not with --keep-trying."),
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
                                QStringLiteral("User type of the login, a number (default 0)."),
                                QStringLiteral("number"), QStringLiteral("0")};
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
        return {library,     verbose,  quiet, version, logFile, logLevel, type,     data,
                dataFile,    noAck,    count, timeout, events,  server,   loginUrl, keepTrying,
                authTimeout, trustPem, sid,   sids,    userId,  userType, deviceId, appId,
                udp,         secure,   plain, cipher,  pcap};
    }
};

const char* const kExitCodeText =
    "Exit codes of listen and send:\n"
    "  0    success\n"
    "  1    any other failure\n"
    "  2    usage error (unknown command or option, an option the command does not\n"
    "       take, a bad value such as --user-type abc)\n"
    "  3    --timeout ran out before the channel authenticated (with --keep-trying,\n"
    "       or while a failure was still being retried)\n"
    "  4    authenticated, but what the command waits for did not come within\n"
    "       --timeout (send: the answer; listen: fewer than --count pushes)\n"
    "  5    the push library cannot be found or loaded (--library,\n"
    "       VEVAVIVODOVA_LIBRARY or the default places)\n"
    "  6    cannot connect (connection refused, unreachable, no answer within\n"
    "       --auth-timeout, no server)\n"
    "  7    TLS failure (an untrusted certificate: --trust-server-pem)\n"
    "  8    the push server refused the authentication, left it unanswered\n"
    "       (--auth-timeout) or closed the connection during it\n"
    "  9    the login service answered with an HTTP error (or its URL was refused)\n"
    "  10   an answer that is not what the protocol expects (a malformed or empty\n"
    "       login answer, an HTTP port as push server, a stream out of step)\n"
    "  11   the channel cipher could not be set up\n"
    "  128+N  killed by signal N (SIGINT 130, SIGTERM 143)\n";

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
                            QStringLiteral("timeout"),
                            QStringLiteral("keep-trying"),
                            QStringLiteral("auth-timeout"),
                            QStringLiteral("log-level"),
                            QStringLiteral("quiet")};
    if (command == QLatin1String("listen")) {
        return login + QStringList{QStringLiteral("count")};
    }
    if (command == QLatin1String("send")) {
        return login + QStringList{QStringLiteral("data"), QStringLiteral("data-file"),
                                   QStringLiteral("no-ack")};
    }
    return {QStringLiteral("udp"), QStringLiteral("secure"), QStringLiteral("cipher"),
            QStringLiteral("pcap")};
}

// What each command does, at the top of its help.
QString commandDescription(const QString& command)
{
    if (command == QLatin1String("listen")) {
        return QStringLiteral(
            "cloudnotify-cli listen: log in and print every push, response, status change and "
            "error as one JSON line on standard output.\n\n"
            "It stops at the first failure a retry will not mend soon (see the exit codes); "
            "--keep-trying lets the library retry, as for any host, until --timeout. With "
            "--count N it ends after N pushes, and exits 4 when --timeout runs out before "
            "them.");
    }
    if (command == QLatin1String("send")) {
        return QStringLiteral(
            "cloudnotify-cli send: log in, send upstream data of one business type and print "
            "the answer (or, with --no-ack, send once authenticated and exit).\n\n"
            "The data is --data TEXT, --data - (standard input) or --data-file FILE. It stops "
            "at the first failure a retry will not mend soon; --keep-trying lets the library "
            "retry until --timeout.");
    }
    return QStringLiteral("cloudnotify-cli demo: run the whole story against the in-process "
                          "reference server, with a summary (exit 0 when every step passed, "
                          "1 otherwise, 128+N when killed by signal N).");
}

// The options every command takes.
const QStringList& commonOptionNames()
{
    static const QStringList names{QStringLiteral("library"), QStringLiteral("verbose"),
                                   QStringLiteral("log-file"), QStringLiteral("version")};
    return names;
}

QString helpOf(QCommandLineParser& parser, const QString& usage, const QString& tail)
{
    QString text = parser.helpText();
    // The command comes first, before the options.
    const int end = text.indexOf(QLatin1Char('\n'));
    return QStringLiteral("Usage: ") + usage + text.mid(end) + QLatin1Char('\n') + tail;
}

// The help of one command, with only the options it takes.
QString commandHelp(const QString& command, const Options& o)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(commandDescription(command));
    parser.addHelpOption();
    const QStringList taken = commonOptionNames() + optionsOf(command);
    const QList<QCommandLineOption> options = o.all();
    for (const QCommandLineOption& option : options) {
        if (taken.contains(option.names().constLast())) {
            parser.addOption(option);
        }
    }
    return helpOf(parser, QStringLiteral("cloudnotify-cli %1 [options]").arg(command),
                  command == QLatin1String("demo") ? QString() : QLatin1String(kExitCodeText));
}

// The help of the program: its commands and the options of all of them.
QString globalHelp(const Options& o)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Command-line host of the push library.\n\n"
        "  listen  log in and print every push, response, status change and error as one "
        "JSON line\n"
        "  send    send upstream data of a business type and print the response\n"
        "  demo    run the whole story against the in-process reference server, with a "
        "summary\n"
        "  help    help [command]: the options of a command (also: COMMAND --help)\n\n"
        "The command comes first. listen and send read the usual INI settings under "
        "$XDG_CONFIG_HOME; what their options set (--server, --login-url, --udp, --secure, "
        "--plain, --verbose) holds for the run only. demo uses a private temporary "
        "directory."));
    parser.addHelpOption();
    const QList<QCommandLineOption> options = o.all();
    for (const QCommandLineOption& option : options) {
        if (commonOptionNames().contains(option.names().constLast())) {
            parser.addOption(option);
        }
    }
    return helpOf(parser, QStringLiteral("cloudnotify-cli COMMAND [options]"),
                  QLatin1String(kExitCodeText));
}

// An option given that the command does not take; empty when none.
QString ignoredOption(const QCommandLineParser& parser, const QString& command)
{
    static const QStringList everyCommand{QStringLiteral("library"), QStringLiteral("verbose"),
                                          QStringLiteral("v"),       QStringLiteral("log-file"),
                                          QStringLiteral("help"),    QStringLiteral("h"),
                                          QStringLiteral("?"),       QStringLiteral("version")};
    QStringList taken = everyCommand + optionsOf(command);
    if (taken.contains(QLatin1String("quiet"))) {
        taken.append(QStringLiteral("q"));
    }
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

// The checked values of a listen or send command line.
struct Run
{
    QString command;
    QList<quint32> types;
    int count = 0;
    int timeout = 0; // seconds, 0: none
    int authTimeout = kDefaultAuthTimeout;
    int logLevel = -1; // -1: the user's
    QStringList servers;
    QUrl loginUrl;
    QByteArray data; // send
};

// The data of send: --data TEXT, --data - (standard input) or --data-file.
QString readData(const QCommandLineParser& parser, const Options& o, QByteArray& data)
{
    if (parser.isSet(o.data) && parser.isSet(o.dataFile)) {
        return QStringLiteral("--data and --data-file exclude each other");
    }
    if (parser.isSet(o.dataFile)) {
        QFile file(parser.value(o.dataFile));
        if (!file.open(QIODevice::ReadOnly)) {
            return QStringLiteral("cannot read --data-file %1: %2")
                .arg(file.fileName(), file.errorString());
        }
        data = file.readAll();
        return QString();
    }
    if (parser.value(o.data) == QLatin1String("-")) {
        QFile in;
        if (!in.open(stdin, QIODevice::ReadOnly)) {
            return QStringLiteral("cannot read standard input for --data -");
        }
        data = in.readAll();
        return QString();
    }
    data = parser.value(o.data).toUtf8();
    return QString();
}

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
    if (parser.isSet(o.authTimeout) &&
        !parseSeconds(parser.value(o.authTimeout), 0, run.authTimeout)) {
        return QStringLiteral("--auth-timeout takes seconds (0: the library's own), not \"%1\"")
            .arg(parser.value(o.authTimeout));
    }
    if (parser.isSet(o.logLevel)) {
        bool ok = false;
        run.logLevel = parser.value(o.logLevel).toInt(&ok);
        if (!ok || run.logLevel < 0 || run.logLevel > kDebugLogLevel) {
            return QStringLiteral("--log-level takes 0 to 8, not \"%1\"")
                .arg(parser.value(o.logLevel));
        }
    }
    {
        bool ok = false;
        parser.value(o.userType).toInt(&ok);
        if (!ok) {
            return QStringLiteral("--user-type takes a number, not \"%1\"")
                .arg(parser.value(o.userType));
        }
    }
    if (send) {
        const QString dataError = readData(parser, o, run.data);
        if (!dataError.isEmpty()) {
            return dataError;
        }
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

// Puts what the command line sets into the host settings layer, before the
// library reads any of it. The layer lives in memory only: these values hold
// for this run and never reach the user's INI files, which stay beneath them.
void applySettings(const QCommandLineParser& parser, const Options& o, const Run& run)
{
    if (parser.isSet(o.udp)) {
        // What makes the manager choose the UDP channel, besides the user
        // type of the login.
        KHostSettings::setUdpPreferred(true);
    }
    if (parser.isSet(o.secure) || parser.isSet(o.plain)) {
        KHostSettings::setChannelSecurity(parser.isSet(o.secure));
    }
    if (!run.servers.isEmpty()) {
        // Also switches the TCP login service off: the list is used as it is.
        KHostSettings::setPushServers(run.servers);
    }
    if (!run.loginUrl.isEmpty()) {
        // The domain manager's keys get the service's base, the https key the
        // whole URL (the login path added when missing), which overrides what
        // secure mode would choose; the TCP login service is switched on.
        KHostSettings::setLoginUrl(run.loginUrl);
    }
    // The user's log level stands unless the command line sets one: the
    // pushes and their ids come from the library's signals, not its lines.
    // --verbose shows the debug lines, and over UDP a refused authentication
    // is logged at the debug level only.
    if (run.logLevel >= 0) {
        KHostSettings::setLogLevel(run.logLevel);
    } else if (parser.isSet(o.verbose) || parser.isSet(o.udp)) {
        KHostSettings::setLogLevel(kDebugLogLevel);
    }
    KHostSettings::setValue(KHostSettings::CloudStore, QStringLiteral("usercenter/rpcerrrv"),
                            QString::number(kEveryFailedExchange));
}

// A story's exit code, 128 + the signal that interrupted it.
int signalled(int code, int signalNumber)
{
    return signalNumber > 0 && code != ExitOk ? ExitSignalBase + signalNumber : code;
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
    int signalNumber = 0;
    if (parser.isSet(o.udp)) {
        KUdpDemo story(options, out);
        QObject::connect(&termination, &refserver::KTerminationWatcher::terminationRequested,
                         &story, [&story, &signalNumber](int number) {
                             signalNumber = number;
                             story.interrupt();
                         });
        return signalled(story.run(), signalNumber);
    }
    KDemo story(options, out);
    QObject::connect(&termination, &refserver::KTerminationWatcher::terminationRequested, &story,
                     [&story, &signalNumber](int number) {
                         signalNumber = number;
                         story.interrupt();
                     });
    return signalled(story.run(), signalNumber);
}

} // namespace

int main(int argc, char* argv[])
{
    // The demo runs in a private settings directory, set up before anything
    // (the application object included) opens a settings store. listen and
    // send read the user's settings, with the command line's values held in
    // the host settings layer above them.
    const QString first = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    std::unique_ptr<refserver::KSettingsSandbox> sandbox;
    if (first == QLatin1String("demo")) {
        sandbox = std::make_unique<refserver::KSettingsSandbox>();
        if (!sandbox->isValid()) {
            return fail(QStringLiteral("cannot create a private settings directory"), ExitFailure);
        }
    }

    KCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("cloudnotify-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(CLOUDNOTIFY_VERSION));

    QCommandLineParser parser;
    const QCommandLineOption help = parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QStringLiteral("listen, send, demo or help"));
    Options o;
    parser.addOptions(o.all());
    if (!parser.parse(QCoreApplication::arguments())) {
        return fail(parser.errorText() + QStringLiteral(" (see --help)"));
    }
    const QStringList positional = parser.positionalArguments();
    const QString command = positional.value(0);
    if (command == QLatin1String("help")) {
        // help [command]
        const QString topic = positional.value(1);
        if (positional.size() > 2 || (!topic.isEmpty() && !isCommand(topic))) {
            return fail(QStringLiteral("help takes one of listen, send or demo, not \"%1\"")
                            .arg(positional.mid(1).join(QLatin1Char(' '))));
        }
        QTextStream(stdout) << (topic.isEmpty() ? globalHelp(o) : commandHelp(topic, o));
        return ExitOk;
    }
    if (parser.isSet(help)) {
        QTextStream(stdout) << (isCommand(command) ? commandHelp(command, o) : globalHelp(o));
        return ExitOk;
    }
    if (parser.isSet(o.version)) {
        QTextStream(stdout) << "cloudnotify-cli " << QCoreApplication::applicationVersion() << '\n';
        return ExitOk;
    }

    if (positional.isEmpty()) {
        return fail(QStringLiteral("give one command: listen, send or demo (see --help)"));
    }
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
        return fail(QStringLiteral("%1 does not take %2 (see %1 --help)").arg(command, ignored));
    }

    // Ctrl-C or a TERM signal ends every command the normal way: logged out,
    // and the demo's private directory removed.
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
    applySettings(parser, o, run);

    // A signal before the run exists ends the program at once.
    QMetaObject::Connection early =
        QObject::connect(&termination, &refserver::KTerminationWatcher::terminationRequested, &app,
                         [](int number) { QCoreApplication::exit(ExitSignalBase + number); });
    KCliHost host;
    QString loadError;
    if (!host.load(parser.value(o.library), &loadError)) {
        return fail(loadError, ExitNoLibrary);
    }
    KCliRun::Settings settings;
    settings.login = loginInfo(parser, o);
    settings.types = run.types;
    settings.count = run.count;
    settings.timeoutSeconds = run.timeout;
    settings.authTimeoutSeconds = run.authTimeout;
    settings.keepTrying = parser.isSet(o.keepTrying);
    settings.channelSecurity =
        KHostSettings::value(KHostSettings::CloudStore,
                             QStringLiteral("vevavivodova/enableCloudChannelSecurity"), true)
            .toBool();
    settings.printEvents = parser.isSet(o.events);
    settings.quiet = parser.isSet(o.quiet);
    settings.data = run.data;
    settings.needAck = !parser.isSet(o.noAck);
    KCliRun cliRun(host, settings);
    QObject::disconnect(early);
    QObject::connect(&termination, &refserver::KTerminationWatcher::terminationRequested, &app,
                     [&cliRun](int number) {
                         cliRun.end(ExitSignalBase + number,
                                    QStringLiteral("interrupted by signal %1").arg(number));
                     });
    return command == QLatin1String("listen") ? cliRun.listen() : cliRun.send();
}
