// SPDX-License-Identifier: Apache-2.0
// cloudnotify-refserver: the reference server as a program. It runs the login
// service, the CDN documents and the TCP and UDP push servers on 127.0.0.1, prints
// where they listen and what a client needs in its settings, reports what
// clients do, and takes commands on standard input.

#include "host/klumcloudsettings.h"
#include "tools/refserver/kcdnendpoint.h"
#include "tools/refserver/kloginendpoint.h"
#include "tools/refserver/kpushserver.h"
#include "tools/refserver/krefserver.h"
#include "tools/refserver/krefserverconsole.h"
#include "tools/refserver/ksettingssandbox.h"
#include "tools/refserver/kterminationwatcher.h"
#include "tools/refserver/kudppushserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTextStream>

#include <cstdio>

using namespace cloud_notify::refserver;

namespace {

struct Options
{
    QCommandLineOption secure{QStringLiteral("secure"),
                              QStringLiteral("Channel security on: 25-byte headers, version 3, "
                                             "auth type 7173, token and encrypted bodies.")};
    QCommandLineOption cipher{QStringLiteral("cipher"),
                              QStringLiteral("Cipher handed out with --secure: aes, rc4, 3des or "
                                             "none (default aes)."),
                              QStringLiteral("name"), QStringLiteral("aes")};
    QCommandLineOption cipherKey{QStringLiteral("cipher-key"),
                                 QStringLiteral("Cipher key text (default: random)."),
                                 QStringLiteral("text")};
    QCommandLineOption cipherIv{QStringLiteral("cipher-iv"),
                                QStringLiteral("Cipher IV text (default: random)."),
                                QStringLiteral("text")};
    QCommandLineOption pcap{QStringLiteral("pcap"),
                            QStringLiteral("Record the TCP and UDP push traffic in this pcap file "
                                           "(and the cipher in FILE.keys), for Wireshark."),
                            QStringLiteral("file")};
    QCommandLineOption pushPort{QStringLiteral("push-port"),
                                QStringLiteral("TCP push port (default 0: chosen by the system)."),
                                QStringLiteral("port"), QStringLiteral("0")};
    QCommandLineOption httpPort{QStringLiteral("http-port"),
                                QStringLiteral("HTTP port of the login service and the CDN "
                                               "documents (default 0)."),
                                QStringLiteral("port"), QStringLiteral("0")};
    QCommandLineOption httpsPort{QStringLiteral("https-port"),
                                 QStringLiteral("HTTPS port of the same (default 0)."),
                                 QStringLiteral("port"), QStringLiteral("0")};
    QCommandLineOption noHttps{QStringLiteral("no-https"), QStringLiteral("Serve no HTTPS.")};
    QCommandLineOption channelName{QStringLiteral("channel-name"),
                                   QStringLiteral("\"channel_name\" of the secure auth answer."),
                                   QStringLiteral("name"), QStringLiteral("refserver-channel")};
    QCommandLineOption expectedSid{QStringLiteral("expected-sid"),
                                   QStringLiteral("Refuse clients whose session id differs "
                                                  "(auth without channel security, and the "
                                                  "cookie with --cookie-check)."),
                                   QStringLiteral("sid")};
    QCommandLineOption cookieCheck{QStringLiteral("cookie-check"),
                                   QStringLiteral("Answer 403 to plain HTTP login requests "
                                                  "whose cookie does not decrypt with the "
                                                  "server's published key.")};
    QCommandLineOption loginSequence{QStringLiteral("login-sequence"),
                                     QStringLiteral("Answers of the first login requests, e.g. "
                                                    "500,429,timeout,401 (also malformed, "
                                                    "noconnectors, zerotimeout)."),
                                     QStringLiteral("list")};
    QCommandLineOption loginTimeout{QStringLiteral("login-timeout"),
                                    QStringLiteral("\"Timeout\" of login answers, seconds "
                                                   "(default 3600)."),
                                    QStringLiteral("seconds"), QStringLiteral("3600")};
    QCommandLineOption retryRate{QStringLiteral("retry-rate"),
                                 QStringLiteral("\"login_retry_rate\" of the CDN login "
                                                "parameters (default 100)."),
                                 QStringLiteral("percent"), QStringLiteral("100")};
    QCommandLineOption authAnswer{QStringLiteral("auth-answer"),
                                  QStringLiteral("Answer to authentication: ok, refused, "
                                                 "lowercase or none (default ok)."),
                                  QStringLiteral("mode"), QStringLiteral("ok")};
    QCommandLineOption dropAfter{QStringLiteral("drop-after"),
                                 QStringLiteral("Close each connection after it has written "
                                                "this many frames."),
                                 QStringLiteral("frames"), QStringLiteral("0")};
    QCommandLineOption chunk{QStringLiteral("chunk"),
                             QStringLiteral("Split writes into pieces of this many bytes."),
                             QStringLiteral("bytes"), QStringLiteral("0")};
    QCommandLineOption chunkDelay{QStringLiteral("chunk-delay"),
                                  QStringLiteral("Milliseconds between pieces (default 1)."),
                                  QStringLiteral("ms"), QStringLiteral("1")};
    QCommandLineOption silent{QStringLiteral("silent"),
                              QStringLiteral("Accept and read, never write.")};
    QCommandLineOption refuse{QStringLiteral("refuse"),
                              QStringLiteral("Close every push connection at once.")};
    QCommandLineOption noHeartbeat{QStringLiteral("no-heartbeat-answer"),
                                   QStringLiteral("Leave heartbeats unanswered.")};
    QCommandLineOption flood{QStringLiteral("flood"),
                             QStringLiteral("After each authentication, push this many messages "
                                            "(-1: without end) as fast as the client takes "
                                            "them."),
                             QStringLiteral("count"), QStringLiteral("0")};
    QCommandLineOption floodType{QStringLiteral("flood-type"),
                                 QStringLiteral("Message type of the flood (default 100)."),
                                 QStringLiteral("type"), QStringLiteral("100")};
    QCommandLineOption floodSize{QStringLiteral("flood-size"),
                                 QStringLiteral("Event data bytes of each flood message "
                                                "(default 16)."),
                                 QStringLiteral("bytes"), QStringLiteral("16")};
    QCommandLineOption floodPerTurn{QStringLiteral("flood-per-turn"),
                                    QStringLiteral("Flood messages written per turn of the event "
                                                   "loop (default 256; 0: a flood with an end "
                                                   "all at once)."),
                                    QStringLiteral("count"), QStringLiteral("256")};
    QCommandLineOption noRead{QStringLiteral("no-read"),
                              QStringLiteral("Stop reading each connection once it is "
                                             "authenticated (its acknowledgements pile up).")};
    QCommandLineOption garbage{QStringLiteral("garbage"),
                               QStringLiteral("After each authentication, write bytes that are "
                                              "no frames, without end.")};
    QCommandLineOption script{QStringLiteral("script"),
                              QStringLiteral("Pushes after each authentication, over TCP and "
                                             "UDP: type:size items, comma-separated (e.g. "
                                             "100:64,200:4096)."),
                              QStringLiteral("list")};
    QCommandLineOption clientSettingsDir{
        QStringLiteral("client-settings-dir"),
        QStringLiteral("Write the settings a client needs into <dir>/Marlowen/*.ini; run the "
                       "client with XDG_CONFIG_HOME=<dir>."),
        QStringLiteral("dir")};
    QCommandLineOption staticServerList{QStringLiteral("static-server-list"),
                                        QStringLiteral("In those settings, turn the login "
                                                       "service off and list the push server.")};
    // UDP
    QCommandLineOption udpPort{QStringLiteral("udp-port"),
                               QStringLiteral("UDP push port (default 0: chosen by the system)."),
                               QStringLiteral("port"), QStringLiteral("0")};
    QCommandLineOption udpClient{QStringLiteral("udp-client"),
                                 QStringLiteral("In the client settings, switch \"udpBiz\" on "
                                                "(the client then takes UDP with user type 10).")};
    QCommandLineOption udpParams{
        QStringLiteral("udp-params"),
        QStringLiteral("UDP session parameters heartbeat,distance,tries,strategy,factor "
                       "(seconds where a time; default 60,5,3,3,60)."),
        QStringLiteral("list")};
    QCommandLineOption deadPeer{QStringLiteral("dead-peer-timeout"),
                                QStringLiteral("Give up a TCP push connection whose client has "
                                               "been silent this long: keep-alive probes and a "
                                               "user timeout (default 0: the system's limits)."),
                                QStringLiteral("seconds"), QStringLiteral("0")};
    QCommandLineOption sessionFile{
        QStringLiteral("session-file"),
        QStringLiteral("Keep the UDP session table in this file, written as sessions change; "
                       "at start, send each client found there the down close session that "
                       "ends its old session, so that it starts a new one at once."),
        QStringLiteral("path")};
    QCommandLineOption udpResend{QStringLiteral("udp-resend"),
                                 QStringLiteral("Milliseconds between resends of an "
                                                "unacknowledged UDP push (default 1000)."),
                                 QStringLiteral("ms"), QStringLiteral("1000")};
    QCommandLineOption udpLoss{QStringLiteral("udp-loss"),
                               QStringLiteral("Seeded loss of received UDP datagrams, kind:percent "
                                              "items (acks, heartbeats, detections, upstream, "
                                              "auth), e.g. acks:20,heartbeats:50."),
                               QStringLiteral("list")};
    QCommandLineOption udpLossSeed{QStringLiteral("udp-loss-seed"),
                                   QStringLiteral("Seed of the UDP loss draws (default 1)."),
                                   QStringLiteral("n"), QStringLiteral("1")};
    QCommandLineOption udpIgnoreInit{QStringLiteral("udp-ignore-init"),
                                     QStringLiteral("Leave this many UDP init requests "
                                                    "unanswered (-1: all)."),
                                     QStringLiteral("n"), QStringLiteral("0")};
    // Redelivery (KRedeliveryStore)
    QCommandLineOption redeliver{
        QStringLiteral("redeliver"),
        QStringLiteral("Hold every push a client has not acknowledged and write it again, "
                       "under its message id, on the client's next authenticated TCP "
                       "connection or UDP session. At most %1 pushes per client (the oldest "
                       "is dropped) and %2 clients (the one seen least lately is dropped "
                       "with all it held); the console command \"held\" lists them.")
            .arg(KRedeliveryStore::kMaxPushesPerClient)
            .arg(KRedeliveryStore::kMaxClients)};
    QCommandLineOption tcpAckLoss{QStringLiteral("tcp-ack-loss"),
                                  QStringLiteral("Seeded loss of this percentage of the TCP "
                                                 "clients' acknowledgements (default 0)."),
                                  QStringLiteral("percent"), QStringLiteral("0")};
    QCommandLineOption quiet{QStringLiteral("quiet"),
                             QStringLiteral("Neither the server's log lines nor a line per "
                                            "client event (connected, authenticated, acks, "
                                            "business data, login requests): standard output "
                                            "keeps the ports, the settings and the console.")};
    QCommandLineOption noConsole{QStringLiteral("no-console"),
                                 QStringLiteral("Do not read commands from standard input.")};
};

// "60,5,3,3,60": the five session parameters in field order.
bool parseUdpParams(const QString& text, UdpSessionParams& params)
{
    // Empty parts are kept here, unlike in the other two parsers. "60,,3,3,60" still has five
    // parts and then fails on the empty one, where skipping it would shift the later numbers.
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 5) {
        return false;
    }
    // The position in the text picks the field, so this order is the option's format:
    // "60,5,3,3,60" puts 60 in heartbeatInterval, 5 in detectDistance and the last 60 in
    // restartFactor.
    qint64* fields[] = {&params.heartbeatInterval, &params.detectDistance, &params.detectTryNum,
                        &params.restartStrategy, &params.restartFactor};
    for (int i = 0; i < 5; ++i) {
        bool ok = false;
        *fields[i] = parts.at(i).trimmed().toLongLong(&ok);
        // Values are stored as they are read, so on false the fields before the bad one have
        // already changed. A caller must drop params then; main does so by ending the program.
        if (!ok) {
            return false;
        }
    }
    return true;
}

// "acks:20,heartbeats:50".
bool parseUdpLoss(const QString& text, UdpFaults& faults)
{
    // Skipping empty parts lets a trailing comma pass, as in "acks:20,". An empty text gives no
    // items and returns true with faults unchanged.
    const QStringList items = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& item : items) {
        const QStringList parts = item.split(QLatin1Char(':'));
        UdpLossKind kind = UdpLossKind::Acks;
        bool ok = false;
        // value(1) yields an empty string when the item has no colon, where at(1) would read past
        // the end of the list. "acks" alone therefore fails the number conversion and is refused
        // below.
        const int percent = parts.value(1).trimmed().toInt(&ok);
        // The part count is tested as well because value(1) looks only at the second part:
        // "acks:20:5" gives a good 20 but has three parts. The name lookup comes last and fills
        // kind, so kind holds its starting value only until an item has passed all the tests.
        if (parts.size() != 2 || !ok || percent < 0 || percent > 100 ||
            !UdpFaults::lossKindForName(parts.at(0).trimmed(), kind)) {
            return false;
        }
        // Applied item by item. If a later item is bad, the earlier ones are already in faults, so
        // the caller must not use it after false.
        faults.setLoss(kind, percent);
    }
    return true;
}

// Turns "100:64,200:4096" into two pushes in that order: type 100 with size 64, then type 200 with
// size 4096. Items are appended without clearing script first, and those before a bad item stay in
// it, so callers should pass an empty list and drop it on false.
bool parseScript(const QString& text, QList<ScriptedPush>& script)
{
    const QStringList items = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& item : items) {
        const QStringList parts = item.split(QLatin1Char(':'));
        bool typeOk = false;
        bool sizeOk = false;
        ScriptedPush push;
        push.type = parts.value(0).trimmed().toUInt(&typeOk);
        push.size = parts.value(1).trimmed().toInt(&sizeOk);
        // The type is read as unsigned, so "-1:64" already fails in toUInt. The size is signed and
        // needs its own test against negative numbers; a size of 0 is accepted.
        if (parts.size() != 2 || !typeOk || !sizeOk || push.size < 0) {
            return false;
        }
        script.append(push);
    }
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    // The server's own settings (its frame variant, its log level) live in a
    // private directory; a client's settings are only written where asked.
    KSettingsSandbox sandbox;
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("cloudnotify-refserver"));
    QCoreApplication::setApplicationVersion(QStringLiteral(CLOUDNOTIFY_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Reference push server on 127.0.0.1: login service (HTTP and HTTPS), CDN documents "
        "and TCP and UDP push, with fault injection. Type \"help\" on standard input for "
        "commands.\n\n"
        "Exit codes:\n"
        "  0    stopped: \"quit\" on the console, SIGINT, SIGTERM or SIGHUP\n"
        "  1    cannot start (a port in use, the client settings not writable)\n"
        "  2    usage error (unknown option, a bad value)"));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    Options o;
    parser.addOptions(
        {o.secure,      o.cipher,        o.cipherKey,         o.cipherIv,         o.pushPort,
         o.httpPort,    o.httpsPort,     o.noHttps,           o.channelName,      o.expectedSid,
         o.cookieCheck, o.loginSequence, o.loginTimeout,      o.retryRate,        o.authAnswer,
         o.dropAfter,   o.chunk,         o.chunkDelay,        o.silent,           o.refuse,
         o.noHeartbeat, o.script,        o.clientSettingsDir, o.staticServerList, o.quiet,
         o.noConsole});
    parser.addOptions({o.redeliver, o.tcpAckLoss});
    parser.addOptions(
        {o.flood, o.floodType, o.floodSize, o.floodPerTurn, o.noRead, o.garbage, o.deadPeer});
    parser.addOptions({o.udpPort, o.udpClient, o.udpParams, o.sessionFile, o.udpResend, o.udpLoss,
                       o.udpLossSeed, o.udpIgnoreInit});
    parser.addOption(o.pcap);
    if (!parser.parse(QCoreApplication::arguments())) {
        QTextStream(stderr) << "cloudnotify-refserver: " << parser.errorText() << " (see --help)\n";
        return 2;
    }
    if (parser.isSet(help)) {
        QTextStream(stdout) << parser.helpText();
        return 0;
    }
    if (parser.isSet(version)) {
        QTextStream(stdout) << "cloudnotify-refserver " << QCoreApplication::applicationVersion()
                            << '\n';
        return 0;
    }

    QTextStream out(stdout);
    QTextStream err(stderr);
    auto usage = [&err](const QString& message) {
        err << "cloudnotify-refserver: " << message << '\n';
        return 2;
    };
    if (!sandbox.isValid()) {
        return usage(QStringLiteral("cannot create a private settings directory"));
    }
    {
        KLUMCloudSettings settings;
        settings.setValue(QStringLiteral("vevavivodova/enableCloudChannelSecurity"),
                          parser.isSet(o.secure));
        settings.setValue(QStringLiteral("usercenter/velalog/nvo_log_level"),
                          parser.isSet(o.quiet) ? 0 : 5);
    }

    RefServerConfig config;
    bool ok = true;
    auto port = [&](const QCommandLineOption& option) {
        bool valid = false;
        const uint value = parser.value(option).toUInt(&valid);
        ok = ok && valid && value <= 65535;
        return quint16(value);
    };
    config.pushPort = port(o.pushPort);
    config.httpPort = port(o.httpPort);
    config.httpsPort = port(o.httpsPort);
    config.udpPort = port(o.udpPort);
    if (!ok) {
        return usage(QStringLiteral("a port must be a number from 0 to 65535"));
    }
    config.frameFormat = cloud_notify::protocol::frameFormatFor(parser.isSet(o.secure));
    config.https = !parser.isSet(o.noHttps);
    config.pcapFile = parser.value(o.pcap);
    config.channelName = parser.value(o.channelName);
    const QString cipherName = parser.value(o.cipher);
    const int cipherType = CipherSpec::typeForName(cipherName);
    if (cipherType == 0 && cipherName.toLower() != QLatin1String("none")) {
        return usage(
            QStringLiteral("unknown cipher \"%1\" (aes, rc4, 3des, none)").arg(cipherName));
    }
    config.cipher = CipherSpec::random(cipherType);
    if (parser.isSet(o.cipherKey)) {
        config.cipher.key = parser.value(o.cipherKey).toUtf8();
    }
    if (parser.isSet(o.cipherIv)) {
        config.cipher.iv = parser.value(o.cipherIv).toUtf8();
    }

    KRefServer server;
    PushFaults faults;
    const QString authMode = parser.value(o.authAnswer).toLower();
    if (!PushFaults::authAnswerForName(authMode, faults.authAnswer)) {
        return usage(QStringLiteral("unknown --auth-answer \"%1\"").arg(authMode));
    }
    faults.dropAfterFrames = parser.value(o.dropAfter).toInt();
    faults.writeChunkSize = parser.value(o.chunk).toInt();
    faults.writeDelayMs = parser.value(o.chunkDelay).toInt();
    faults.silent = parser.isSet(o.silent);
    faults.refuseConnections = parser.isSet(o.refuse);
    faults.answerHeartbeats = !parser.isSet(o.noHeartbeat);
    bool ackLossOk = false;
    faults.ackLossPercent = parser.value(o.tcpAckLoss).toInt(&ackLossOk);
    if (!ackLossOk || faults.ackLossPercent < 0 || faults.ackLossPercent > 100) {
        return usage(QStringLiteral("--tcp-ack-loss takes a percentage from 0 to 100"));
    }
    bool floodOk = false;
    bool floodTypeOk = false;
    bool floodSizeOk = false;
    bool floodPerTurnOk = false;
    faults.floodPushes = parser.value(o.flood).toLongLong(&floodOk);
    faults.floodPushType = parser.value(o.floodType).toUInt(&floodTypeOk);
    faults.floodPushSize = parser.value(o.floodSize).toInt(&floodSizeOk);
    faults.floodPushesPerTurn = parser.value(o.floodPerTurn).toInt(&floodPerTurnOk);
    if (!floodOk || !floodTypeOk || !floodSizeOk || !floodPerTurnOk || faults.floodPushSize < 0 ||
        faults.floodPushesPerTurn < 0) {
        return usage(QStringLiteral("--flood, --flood-type, --flood-size and --flood-per-turn "
                                    "take numbers"));
    }
    faults.stopReadingAfterAuth = parser.isSet(o.noRead);
    faults.endlessGarbage = parser.isSet(o.garbage);
    server.push()->setFaults(faults);
    server.push()->setExpectedSid(parser.value(o.expectedSid));
    if (parser.isSet(o.script)) {
        QList<ScriptedPush> script;
        if (!parseScript(parser.value(o.script), script)) {
            return usage(QStringLiteral("--script takes type:size items, e.g. 100:64,200:4096"));
        }
        server.push()->setScript(script);
        // The UDP server has no script of its own: the same pushes follow
        // each UDP authentication.
        QObject::connect(
            server.udp(), &KUdpPushServer::clientAuthenticated, &app, [udp = server.udp(), script] {
                for (const ScriptedPush& scripted : script) {
                    cloud_notify::protocol::MessageItem item =
                        scripted.data.isEmpty() ? KPushServer::sizedItem(scripted.size)
                                                : cloud_notify::protocol::MessageItem();
                    if (!scripted.data.isEmpty()) {
                        item.data = scripted.data;
                    }
                    udp->push(scripted.type, item);
                }
            });
    }
    if (parser.isSet(o.loginSequence)) {
        QList<LoginReply> replies;
        QString bad;
        if (!LoginReply::parseList(parser.value(o.loginSequence), replies, &bad)) {
            return usage(QStringLiteral("unknown login answer \"%1\"").arg(bad));
        }
        server.login()->setReplySequence(replies);
    }
    server.login()->setAnswerTimeout(parser.value(o.loginTimeout).toInt());
    if (parser.isSet(o.cookieCheck)) {
        server.login()->setCookiePolicy(KLoginEndpoint::CookieRequired,
                                        parser.value(o.expectedSid));
    }
    server.cdn()->setLoginRetryRate(parser.value(o.retryRate).toInt());

    UdpFaults udpFaults;
    UdpSessionParams udpParams;
    if (parser.isSet(o.udpParams) && !parseUdpParams(parser.value(o.udpParams), udpParams)) {
        return usage(QStringLiteral("--udp-params takes five numbers, e.g. 60,5,3,3,60"));
    }
    if (parser.isSet(o.udpLoss) && !parseUdpLoss(parser.value(o.udpLoss), udpFaults)) {
        return usage(QStringLiteral("--udp-loss takes kind:percent items, e.g. acks:20"));
    }
    bool udpNumbersOk = false;
    bool udpSeedOk = false;
    bool udpIgnoreOk = false;
    const int udpResendMs = parser.value(o.udpResend).toInt(&udpNumbersOk);
    udpFaults.lossSeed = parser.value(o.udpLossSeed).toUInt(&udpSeedOk);
    udpFaults.ignoreInitRequests = parser.value(o.udpIgnoreInit).toInt(&udpIgnoreOk);
    if (!udpNumbersOk || !udpSeedOk || !udpIgnoreOk || udpResendMs < 1) {
        return usage(QStringLiteral("--udp-resend, --udp-loss-seed and --udp-ignore-init take "
                                    "numbers"));
    }
    udpFaults.authAnswer = faults.authAnswer;
    server.udp()->setFaults(udpFaults);
    server.udp()->setSessionParams(udpParams);
    server.udp()->setResendIntervalMs(udpResendMs);
    bool deadPeerOk = false;
    const int deadPeerSeconds = parser.value(o.deadPeer).toInt(&deadPeerOk);
    if (!deadPeerOk || deadPeerSeconds < 0) {
        return usage(QStringLiteral("--dead-peer-timeout takes a number of seconds"));
    }
    server.push()->setDeadPeerLimit(KDeadPeerLimit(deadPeerSeconds));
    server.udp()->setExpectedSid(parser.value(o.expectedSid));
    server.push()->redelivery().setEnabled(parser.isSet(o.redeliver));
    server.udp()->redelivery().setEnabled(parser.isSet(o.redeliver));

    QString error;
    if (!server.start(config, &error)) {
        err << "cloudnotify-refserver: " << error << '\n';
        return 1;
    }
    if (parser.isSet(o.sessionFile)) {
        server.udp()->setSessionFile(parser.value(o.sessionFile));
        server.udp()->announceRestart();
    }

    out << "cloudnotify-refserver " << QCoreApplication::applicationVersion() << '\n'
        << "  channel security: " << (server.secure() ? "on" : "off");
    if (server.secure()) {
        out << " (cipher " << CipherSpec::nameForType(config.cipher.type) << ")";
    }
    out << '\n'
        << "  push server:   127.0.0.1:" << server.pushPort() << '\n'
        << "  UDP push:      127.0.0.1:" << server.udpPort() << '\n'
        << "  login service: " << server.loginUrl(false).toString() << '\n';
    if (server.httpsPort() != 0) {
        out << "                 " << server.loginUrl(true).toString()
            << "  (self-signed certificate, made at start)\n";
    }
    out << "  CDN documents: " << server.cdnUrl(KCdnEndpoint::kTcpParamsPath).toString() << '\n'
        << "                 " << server.cdnUrl(KCdnEndpoint::kPublicKeysPath).toString() << '\n';
    const bool useLoginService = !parser.isSet(o.staticServerList);
    const bool udpClient = parser.isSet(o.udpClient);
    if (parser.isSet(o.clientSettingsDir)) {
        const QString dir = QDir(parser.value(o.clientSettingsDir)).absolutePath();
        if (!server.writeClientSettingsTo(dir, useLoginService, udpClient)) {
            err << "cloudnotify-refserver: cannot write the client settings below " << dir << '\n';
            return 1;
        }
        out << "  client settings written below " << dir
            << "/Marlowen (run the client with XDG_CONFIG_HOME=" << dir << ")\n";
        if (server.httpsPort() != 0 && server.secure()) {
            out << "  note: a client must trust the certificate of the HTTPS port; "
                   "cloudnotify-cli does so with --trust-server-pem\n";
        }
        QFile pem(dir + QStringLiteral("/refserver-cert.pem"));
        if (server.httpsPort() != 0 && pem.open(QIODevice::WriteOnly)) {
            pem.write(server.certificate().toPem());
            out << "  HTTPS certificate: " << pem.fileName() << '\n';
        }
    } else {
        out << "  client settings (Marlowen/LUMCloudSettings.ini and Marlowen/Common.ini):\n";
        const QList<ClientSetting> settings = server.clientSettings(useLoginService, udpClient);
        for (const ClientSetting& setting : settings) {
            out << "    " << (setting.store == ClientSetting::Cloud ? "cloud  " : "common ")
                << setting.key << " = " << setting.value.toString() << '\n';
        }
    }
    out.flush();

    KPushServer* push = server.push();
    const bool quiet = parser.isSet(o.quiet);
    auto event = [&out, quiet](const QString& line) {
        if (quiet) {
            return;
        }
        out << line << '\n';
        out.flush();
    };
    QObject::connect(push, &KPushServer::clientConnected, &app,
                     [&](int id) { event(QStringLiteral("client %1 connected").arg(id)); });
    QObject::connect(push, &KPushServer::clientAuthenticated, &app, [&](int id, bool encrypted) {
        event(QStringLiteral("client %1 authenticated%2")
                  .arg(id)
                  .arg(encrypted ? QStringLiteral(" (encrypted bodies)") : QString()));
    });
    QObject::connect(push, &KPushServer::authRefused, &app, [&](int id, const QString& answer) {
        event(QStringLiteral("client %1 not authenticated (answer \"%2\")").arg(id).arg(answer));
    });
    QObject::connect(push, &KPushServer::clientDisconnected, &app,
                     [&](int id) { event(QStringLiteral("client %1 disconnected").arg(id)); });
    QObject::connect(push, &KPushServer::ackRecorded, &app, [&](quint64 msgId, quint32 type) {
        event(QStringLiteral("ack of message %1 (type %2)").arg(msgId).arg(type));
    });
    QObject::connect(push, &KPushServer::businessDataReceived, &app,
                     [&](quint64 msgId, quint32 type, const QByteArray& data) {
                         event(QStringLiteral("business data id %1 type %2: %3 bytes")
                                   .arg(msgId)
                                   .arg(type)
                                   .arg(data.size()));
                     });
    QObject::connect(push, &KPushServer::protocolError, &app, [&](int id, const QString& what) {
        event(QStringLiteral("client %1: %2").arg(id).arg(what));
    });
    KUdpPushServer* udp = server.udp();
    QObject::connect(udp, &KUdpPushServer::sessionStarted, &app, [&](int id, quint64 sessionId) {
        event(QStringLiteral("udp client %1: session %2 started").arg(id).arg(sessionId));
    });
    QObject::connect(udp, &KUdpPushServer::clientAuthenticated, &app, [&](int id, bool encrypted) {
        event(QStringLiteral("udp client %1 authenticated%2")
                  .arg(id)
                  .arg(encrypted ? QStringLiteral(" (encrypted bodies)") : QString()));
    });
    QObject::connect(udp, &KUdpPushServer::authRefused, &app, [&](int id, const QString& answer) {
        event(
            QStringLiteral("udp client %1 not authenticated (answer \"%2\")").arg(id).arg(answer));
    });
    QObject::connect(udp, &KUdpPushServer::ackRecorded, &app, [&](quint64 msgId, quint32 type) {
        event(QStringLiteral("udp ack of message %1 (type %2)").arg(msgId).arg(type));
    });
    QObject::connect(udp, &KUdpPushServer::businessDataReceived, &app,
                     [&](quint64 msgId, quint32 type, const QByteArray& data) {
                         event(QStringLiteral("udp business data id %1 type %2: %3 bytes")
                                   .arg(msgId)
                                   .arg(type)
                                   .arg(data.size()));
                     });
    QObject::connect(udp, &KUdpPushServer::detectAnswered, &app,
                     [&](int id, qint64 linkType, quint64 msgId, bool correct) {
                         event(QStringLiteral("udp client %1 answered detection %2 (type %3)%4")
                                   .arg(id)
                                   .arg(msgId)
                                   .arg(linkType)
                                   .arg(correct ? QString() : QStringLiteral(" WRONGLY")));
                     });
    QObject::connect(udp, &KUdpPushServer::closeRequestReceived, &app,
                     [&](int id, const QString& deviceId) {
                         event(QStringLiteral("udp client %1 closed its session (device %2)")
                                   .arg(id)
                                   .arg(deviceId));
                     });
    QObject::connect(udp, &KUdpPushServer::protocolError, &app, [&](int id, const QString& what) {
        event(QStringLiteral("udp client %1: %2").arg(id).arg(what));
    });
    QObject::connect(server.login(), &KLoginEndpoint::loginRequestReceived, &app,
                     [&](int index, const QString& reply) {
                         event(
                             QStringLiteral("login request %1 answered %2").arg(index).arg(reply));
                     });

    // Ctrl-C or a TERM signal ends the program the normal way.
    KTerminationWatcher termination;
    QObject::connect(&termination, &KTerminationWatcher::terminationRequested, &app,
                     [] { QCoreApplication::quit(); });

    KRefServerConsole console(&server, &out);
    QObject::connect(&console, &KRefServerConsole::quitRequested, &app, &QCoreApplication::quit);
    if (!parser.isSet(o.noConsole)) {
        console.start();
        out << "type \"help\" for commands\n";
        out.flush();
    }
    return app.exec();
}
