// SPDX-License-Identifier: Apache-2.0
#include "tools/refserver/krefserverconsole.h"

#include "tools/refserver/kloginendpoint.h"
#include "tools/refserver/kpushserver.h"
#include "tools/refserver/krefserver.h"
#include "tools/refserver/kudppushserver.h"

#include <QSocketNotifier>
#include <QTextStream>

#include <unistd.h>

namespace cloud_notify::refserver {

namespace {
// In bytes; limits what may wait for its line end, as onInput() checks it after taking out the
// complete lines.
constexpr int kMaxLine = 64 * 1024;

// "push <type> <text>" and "pushsize <type> <bytes>" on either push server.
// False when the words are not such a command; then *valid stays alone.
// Otherwise *valid tells whether its arguments were good, and *answer what it
// did.
template <typename Server>
bool pushCommand(Server* server, const QStringList& words, bool* valid, QString* answer)
{
    // value() gives an empty string when there are no words, where at() would be out of range.
    const QString command = words.value(0).toLower();
    bool ok = false;
    quint64 id = 0;
    if (command == QLatin1String("push") && words.size() >= 2) {
        const quint32 type = words.at(1).toUInt(&ok);
        if (ok) {
            protocol::MessageItem item;
            // The text is put together again from the split words, so several spaces in a row
            // become one. "push 100" without text sends empty data.
            item.data = words.mid(2).join(QLatin1Char(' ')).toUtf8();
            id = server->push(type, item);
        }
    } else if (command == QLatin1String("pushsize") && words.size() == 3) {
        const quint32 type = words.at(1).toUInt(&ok);
        bool sizeOk = false;
        const int size = words.at(2).toInt(&sizeOk);
        // Both numbers have to parse, and the size may be 0 but not negative. The second flag is
        // needed because toInt() would otherwise overwrite the result for the type.
        ok = ok && sizeOk && size >= 0;
        if (ok) {
            id = server->pushSized(type, size);
        }
    } else {
        // Also reached for "push" without a type or "pushsize" with a wrong number of words; the
        // caller then tries its other commands, finds none and rejects the line.
        return false;
    }
    *valid = ok;
    if (ok) {
        *answer = id ? QStringLiteral("pushed id %1").arg(id) : QStringLiteral("nobody to push to");
    }
    return true;
}

} // namespace

// Neither the server nor the stream is owned, so both must outlive the console. Nothing is read
// before start().
KRefServerConsole::KRefServerConsole(KRefServer* server, QTextStream* out, QObject* parent)
    : QObject(parent), m_server(server), m_out(out)
{}

KRefServerConsole::~KRefServerConsole() = default;

QString KRefServerConsole::helpText()
{
    return QStringLiteral(
        "commands:\n"
        "  push <type> <text>        push a message with this event data\n"
        "  pushsize <type> <bytes>   push a message with event data of this size\n"
        "  drop                      close every client connection\n"
        "  badheader magic|version|headerlen|variant\n"
        "                            send a frame with a broken header\n"
        "  silent on|off             stop or resume writing anything\n"
        "  flood <count> [<type> [<bytes>]]\n"
        "                            push this many messages (-1: without end) as fast as\n"
        "                            each client takes them, now and after each\n"
        "                            authentication (default type 100, 16 bytes)\n"
        "  flood off                 stop flooding\n"
        "  noread on|off             stop or resume reading clients once authenticated\n"
        "  garbage on|off            write bytes that are no frames, without end, to\n"
        "                            authenticated clients\n"
        "  refuse on|off             close every new push connection at once\n"
        "  auth ok|refused|lowercase|none\n"
        "                            how authentication requests are answered\n"
        "  login <sequence>          answers of the next login requests, e.g. 500,429,timeout\n"
        "  status                    connections, authentications, acks, business data\n"
        "  held                      unacknowledged pushes held for redelivery, per client\n"
        "                            (TCP and UDP; see --redeliver)\n"
        "  udp push <type> <text>    push over UDP to every authenticated session\n"
        "  udp pushsize <type> <bytes>\n"
        "  udp detect 33|38|40 [<session>]\n"
        "                            a down detection to a session (default the latest)\n"
        "  udp close [<session>]     close a session (down close session)\n"
        "  udp loss <kind> <percent> [<seed>]\n"
        "                            lose received acks, heartbeats, detections, upstream\n"
        "                            or auth datagrams\n"
        "  udp auth ok|refused|lowercase|none\n"
        "  udp ignoreinit <count>    leave init requests unanswered (-1: all)\n"
        "  udp status                sessions, authentications, acks, pending pushes\n"
        "  quit                      stop the server\n");
}

// A second call does nothing, so there is never more than one notifier on standard input.
void KRefServerConsole::start()
{
    if (m_notifier) {
        return;
    }
    m_notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &KRefServerConsole::onInput);
}

// Reads once per activation, at most 4096 bytes; if more is waiting, the notifier fires again. A
// line may arrive in pieces: after "sta" nothing runs and the bytes stay in m_pending, then
// "tus\ndrop\n" completes "status" and "drop", which run in that order.
void KRefServerConsole::onInput()
{
    char chunk[4096];
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof(chunk));
    if (got <= 0) {
        // End of input (or an error): keep serving, stop reading.
        m_notifier->setEnabled(false);
        // Left enabled, the notifier would fire without pause, since a closed input always counts
        // as readable. The disabled notifier stays in place, so start() does not resume reading.
        return;
    }
    m_pending.append(chunk, int(got));
    for (int newline = m_pending.indexOf('\n'); newline >= 0; newline = m_pending.indexOf('\n')) {
        // Decoding waits for the whole line, so a UTF-8 character split between two reads comes
        // out right. Trimming also removes the carriage return of a line ending in CR LF.
        const QString line = QString::fromUtf8(m_pending.left(newline)).trimmed();
        m_pending.remove(0, newline + 1);
        if (!line.isEmpty() && !execute(line)) {
            _print(QStringLiteral("? ") + line + QStringLiteral("  (try \"help\")"));
        }
    }
    // Only an unfinished line is left here. Exactly 65536 bytes are still kept, one more discards
    // them, so input without line ends can't grow the buffer forever.
    if (m_pending.size() > kMaxLine) {
        m_pending.clear();
        _print(QStringLiteral("? line too long"));
    }
}

void KRefServerConsole::_print(const QString& line)
{
    *m_out << line << '\n';
    // Flushed after each answer, so that a program reading the output through a pipe sees it at
    // once.
    m_out->flush();
}

bool KRefServerConsole::execute(const QString& line)
{
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString command = words.value(0).toLower();
    KPushServer* push = m_server->push();
    bool ok = false;
    if (command == QLatin1String("help")) {
        _print(helpText());
        return true;
    }
    if (command == QLatin1String("quit") || command == QLatin1String("exit")) {
        emit quitRequested();
        return true;
    }
    QString answer;
    if (pushCommand(push, words, &ok, &answer)) {
        if (ok) {
            _print(answer);
        }
        return ok;
    }
    if (command == QLatin1String("drop")) {
        push->dropAll();
        _print(QStringLiteral("connections dropped"));
        return true;
    }
    if (command == QLatin1String("badheader") && words.size() == 2) {
        const QString kind = words.at(1).toLower();
        BadHeader header = BadHeader::Magic;
        if (kind == QLatin1String("version")) {
            header = BadHeader::Version;
        } else if (kind == QLatin1String("headerlen")) {
            header = BadHeader::HeaderLength;
        } else if (kind == QLatin1String("variant")) {
            header = BadHeader::OtherVariant;
        } else if (kind != QLatin1String("magic")) {
            return false;
        }
        _print(push->sendBadHeader(header) ? QStringLiteral("sent")
                                           : QStringLiteral("nobody connected"));
        return true;
    }
    if (command == QLatin1String("silent") && words.size() == 2) {
        PushFaults faults = push->faults();
        faults.silent = words.at(1).toLower() == QLatin1String("on");
        push->setFaults(faults);
        _print(faults.silent ? QStringLiteral("silent") : QStringLiteral("talking"));
        return true;
    }
    if (command == QLatin1String("flood") && words.size() == 2 &&
        words.at(1).toLower() == QLatin1String("off")) {
        PushFaults faults = push->faults();
        faults.floodPushes = 0;
        push->setFaults(faults);
        push->stopFloods();
        _print(QStringLiteral("flood off"));
        return true;
    }
    if (command == QLatin1String("flood") && words.size() >= 2 && words.size() <= 4) {
        PushFaults faults = push->faults();
        const qint64 count = words.at(1).toLongLong(&ok);
        bool typeOk = true;
        bool sizeOk = true;
        const quint32 type = words.size() > 2 ? words.at(2).toUInt(&typeOk) : faults.floodPushType;
        const int size = words.size() > 3 ? words.at(3).toInt(&sizeOk) : faults.floodPushSize;
        if (!ok || !typeOk || !sizeOk || size < 0) {
            return false;
        }
        faults.floodPushes = count;
        faults.floodPushType = type;
        faults.floodPushSize = size;
        push->setFaults(faults);
        const int started =
            count != 0 ? push->startFlood(count, type, size, faults.floodPushesPerTurn) : 0;
        _print(QStringLiteral("flood of %1 (type %2, %3 bytes) on %4 clients")
                   .arg(count)
                   .arg(type)
                   .arg(size)
                   .arg(started));
        return true;
    }
    if (command == QLatin1String("noread") && words.size() == 2) {
        PushFaults faults = push->faults();
        faults.stopReadingAfterAuth = words.at(1).toLower() == QLatin1String("on");
        push->setFaults(faults);
        _print(faults.stopReadingAfterAuth ? QStringLiteral("not reading authenticated clients")
                                           : QStringLiteral("reading"));
        return true;
    }
    if (command == QLatin1String("garbage") && words.size() == 2) {
        PushFaults faults = push->faults();
        faults.endlessGarbage = words.at(1).toLower() == QLatin1String("on");
        push->setFaults(faults);
        if (faults.endlessGarbage) {
            _print(QStringLiteral("garbage to %1 clients").arg(push->startGarbage()));
        } else {
            push->stopGarbage();
            _print(QStringLiteral("garbage off"));
        }
        return true;
    }
    if (command == QLatin1String("refuse") && words.size() == 2) {
        PushFaults faults = push->faults();
        faults.refuseConnections = words.at(1).toLower() == QLatin1String("on");
        push->setFaults(faults);
        _print(faults.refuseConnections ? QStringLiteral("refusing connections")
                                        : QStringLiteral("accepting connections"));
        return true;
    }
    if (command == QLatin1String("auth") && words.size() == 2) {
        const QString mode = words.at(1).toLower();
        PushFaults faults = push->faults();
        if (!PushFaults::authAnswerForName(mode, faults.authAnswer)) {
            return false;
        }
        push->setFaults(faults);
        _print(QStringLiteral("auth answers: ") + mode);
        return true;
    }
    if (command == QLatin1String("login") && words.size() == 2) {
        QList<LoginReply> replies;
        if (!LoginReply::parseList(words.at(1), replies)) {
            return false;
        }
        m_server->login()->setReplySequence(replies);
        _print(QStringLiteral("next login answers: ") + words.at(1));
        return true;
    }
    if (command == QLatin1String("udp") && words.size() >= 2) {
        return _executeUdp(words.mid(1));
    }
    if (command == QLatin1String("held") && words.size() == 1) {
        const KRedeliveryStore* stores[] = {&push->redelivery(), &m_server->udp()->redelivery()};
        const char* names[] = {"tcp", "udp"};
        for (int i = 0; i < 2; ++i) {
            const KRedeliveryStore& store = *stores[i];
            _print(QStringLiteral("%1: redelivery %2, %3 held, %4 dropped by the bounds")
                       .arg(QLatin1String(names[i]))
                       .arg(store.isEnabled() ? QStringLiteral("on") : QStringLiteral("off"))
                       .arg(store.totalHeld())
                       .arg(store.droppedCount()));
            const QStringList lines = store.describe();
            for (const QString& line : lines) {
                _print(QStringLiteral("  ") + line);
            }
        }
        return true;
    }
    if (command == QLatin1String("status")) {
        _print(QStringLiteral("connections %1, authenticated %2, login requests %3, acks %4, "
                              "business messages %5, heartbeats %6, queued pushes %7")
                   .arg(push->connectionCount())
                   .arg(push->authenticatedCount())
                   .arg(m_server->login()->requestCount())
                   .arg(push->acks().size())
                   .arg(push->businessData().size())
                   .arg(push->heartbeatCount())
                   .arg(push->offlineQueueSize()));
        return true;
    }
    return false;
}

bool KRefServerConsole::_executeUdp(const QStringList& words)
{
    KUdpPushServer* udp = m_server->udp();
    const QString command = words.value(0).toLower();
    bool ok = false;
    auto sessionArgument = [&](int at) {
        // Takes the session number at this position, or the latest session when the word is
        // missing. It reports through ok, so callers must test ok before using the number: "detect
        // 33" picks the latest session, "detect 33 4" session 4, and "detect 33 x" gives 0 with ok
        // false.
        return words.size() > at ? words.at(at).toInt(&ok) : (ok = true, udp->latestSession());
    };
    QString answer;
    if (pushCommand(udp, words, &ok, &answer)) {
        if (ok) {
            _print(answer);
        }
        return ok;
    }
    if (command == QLatin1String("detect") && (words.size() == 2 || words.size() == 3)) {
        const qint64 type = words.at(1).toLongLong(&ok);
        // Other types are rejected here, before a session is looked up or anything is sent.
        if (!ok || (type != 33 && type != 38 && type != 40)) {
            return false;
        }
        const int session = sessionArgument(2);
        if (!ok) {
            return false;
        }
        const quint64 id = udp->downDetect(session, type);
        // An id of 0 means that the server found no such session; the command still counts as
        // understood.
        _print(id ? QStringLiteral("detection %1 sent to session %2").arg(id).arg(session)
                  : QStringLiteral("no such session"));
        return true;
    }
    // The session is the second word here, not the third as for detect, hence the index 1.
    if (command == QLatin1String("close") && words.size() <= 2) {
        const int session = sessionArgument(1);
        if (!ok) {
            return false;
        }
        const quint64 id = udp->downCloseSession(session);
        _print(id ? QStringLiteral("session %1 closed").arg(session)
                  : QStringLiteral("no such session"));
        return true;
    }
    if (command == QLatin1String("loss") && (words.size() == 3 || words.size() == 4)) {
        UdpFaults faults = udp->faults();
        // Only a start value; lossKindForName() replaces it or the command is rejected.
        UdpLossKind kind = UdpLossKind::Acks;
        const int percent = words.at(2).toInt(&ok);
        bool seedOk = true;
        // Without a fourth word the present seed stays. The seed is one value for all kinds of
        // loss, so giving it with one kind changes it for the others too.
        const quint32 seed = words.size() == 4 ? words.at(3).toUInt(&seedOk) : faults.lossSeed;
        if (!ok || !seedOk || percent < 0 || percent > 100 ||
            !UdpFaults::lossKindForName(words.at(1).toLower(), kind)) {
            return false;
        }
        // Sets the percentage of this kind alone, so several loss commands add up: "udp loss acks
        // 30" leaves a loss set earlier for another kind in place.
        faults.setLoss(kind, percent);
        faults.lossSeed = seed;
        udp->setFaults(faults);
        _print(QStringLiteral("losing %1 % of %2 (seed %3)")
                   .arg(percent)
                   .arg(UdpFaults::lossKindName(kind))
                   .arg(seed));
        return true;
    }
    if (command == QLatin1String("auth") && words.size() == 2) {
        UdpFaults faults = udp->faults();
        if (!PushFaults::authAnswerForName(words.at(1).toLower(), faults.authAnswer)) {
            return false;
        }
        udp->setFaults(faults);
        _print(QStringLiteral("udp auth answers: ") + words.at(1).toLower());
        return true;
    }
    if (command == QLatin1String("ignoreinit") && words.size() == 2) {
        UdpFaults faults = udp->faults();
        // Changes only the local copy, so the 0 that toInt() yields for a bad number never reaches
        // the server. Negative counts are accepted.
        faults.ignoreInitRequests = words.at(1).toInt(&ok);
        if (!ok) {
            return false;
        }
        udp->setFaults(faults);
        _print(QStringLiteral("ignoring %1 init requests").arg(faults.ignoreInitRequests));
        return true;
    }
    if (command == QLatin1String("status")) {
        _print(QStringLiteral("udp sessions %1, authenticated %2, acks %3, business messages %4, "
                              "heartbeats %5, pending pushes %6, close requests %7")
                   .arg(udp->sessionCount())
                   .arg(udp->authenticatedCount())
                   .arg(udp->acks().size())
                   .arg(udp->businessData().size())
                   .arg(udp->heartbeatCount())
                   .arg(udp->pendingPushCount())
                   .arg(udp->closeRequests().size()));
        return true;
    }
    return false;
}

} // namespace cloud_notify::refserver
