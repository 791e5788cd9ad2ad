// SPDX-License-Identifier: Apache-2.0
#include "tools/cli/kudpdemo.h"

#include "host/klumcloudsettings.h"
#include "manager/icloudnotifymanager.h"
#include "protocol/kudplinkpacket.h"
#include "protocol/messagetypes.h"
#include "tools/refserver/kcdnendpoint.h"
#include "tools/refserver/kloginendpoint.h"
#include "tools/refserver/kudppushserver.h"

#include <QTextStream>

namespace cloud_notify::cli {

using protocol::MessageItem;
using refserver::KUdpPushServer;

namespace {

// Generous bounds for each wait: a step normally takes milliseconds; the
// authentication follows a session 1 s after it is up, a restart 1 s after
// the session was closed.
constexpr int kStepTimeoutMs = 10000;
constexpr int kRestartTimeoutMs = 20000;
// The server resends an unacknowledged push after this long.
constexpr int kResendIntervalMs = 300;
// Goes to the server together with the loss rate. The lossy step passes only if at least one
// acknowledgement is lost and a push is resent, so a change here can change its outcome.
constexpr quint32 kLossSeed = 4;

// These texts serve both as the payload sent and as the value the waits look for, so a changed
// text stays consistent on both sides.
const QByteArray kDocumentPush = "report-2024.docx was created by alice";
const QByteArray kMessagePush = "You have 3 unread messages";
// The responder set in _startServer() compares the data with this text exactly and only then
// answers with kRequestAnswer.
const QByteArray kRequest = "list the changes since revision 6";
const QByteArray kRequestAnswer = "2 changes: notes.txt renamed, report-2024.docx created";

} // namespace

KUdpDemo::KUdpDemo(const DemoOptions& options, QTextStream& out, QObject* parent)
    : KDemoBase(options, out, parent)
{}

// Gives an empty string while _lossyAcknowledgements() has m_quietPushes set, so that its many
// similar pushes yield no text here.
QString KUdpDemo::_pushText(quint32 type, const MessageItem& item) const
{
    if (m_quietPushes) {
        return QString();
    }
    return QStringLiteral("notifier %1 received a push: %2").arg(type).arg(_quote(item.data));
}

// Connects the server's signals to the transcript and to the counters that the steps wait on.
// Handlers update their state first and emit progress() last, so whoever reacts to it sees the new
// values. The endpoints must exist already when this runs, which is before _startServer().
void KUdpDemo::_watchServer()
{
    KUdpPushServer* udp = m_server.udp();
    connect(m_server.login(), &refserver::KLoginEndpoint::loginRequestReceived, this,
            [this](int index, const QString& reply) {
                const refserver::LoginRequestRecord record =
                    m_server.login()->requests().value(index);
                // The four texts go into one arg() call, which replaces the markers in a single
                // pass: a "%1" inside the decoded query is left as text and not filled in by a
                // later argument.
                m_transcript.say(QStringLiteral("server"),
                                 QStringLiteral("login service: %1 %2?%3, answered %4")
                                     .arg(QString::fromLatin1(record.method), record.path,
                                          record.query.toString(QUrl::FullyDecoded), reply));
                m_transcript.more(QStringLiteral("the answer names the UDP push server "
                                                 "127.0.0.1:%1 and a session token")
                                      .arg(m_server.udpPort()));
                emit progress();
            });
    connect(m_server.cdn(), &refserver::KCdnEndpoint::documentRequested, this,
            [this](const QString& path, int status) {
                // Requests for other documents are left out of the transcript and cause no
                // progress().
                if (path == refserver::KCdnEndpoint::kUdpParamsPath) {
                    m_transcript.say(QStringLiteral("server"),
                                     QStringLiteral("CDN: %1 served (%2)").arg(path).arg(status));
                    emit progress();
                }
            });
    connect(udp, &KUdpPushServer::initReceived, this, [this](int session, quint64 msgId) {
        m_transcript.say(QStringLiteral("server"),
                         QStringLiteral("init request %1 from client %2").arg(msgId).arg(session));
        emit progress();
    });
    connect(udp, &KUdpPushServer::sessionStarted, this, [this](int, quint64 sessionId) {
        // Never reset: the first login waits for a count above zero, the restart for a count above
        // the one noted before the close.
        ++m_sessionsStarted;
        // Continues the entry written for the init request by the handler above, so it relies on
        // that signal coming first.
        m_transcript.more(QStringLiteral("answered with session id %1").arg(sessionId));
        emit progress();
    });
    connect(udp, &KUdpPushServer::upDetectReceived, this, [this](int, quint64 msgId) {
        ++m_upDetections;
        m_transcript.say(QStringLiteral("server"),
                         QStringLiteral("online detection %1 from the client, answered under "
                                        "the same id")
                             .arg(msgId));
        emit progress();
    });
    connect(udp, &KUdpPushServer::clientAuthenticated, this, [this](int, bool encrypted) {
        ++m_authentications;
        // The signal carries only the encryption flag, so the type is read from the newest record.
        // This needs the record to be stored before the signal is emitted, as last() must not be
        // called on an empty list.
        const refserver::AuthRecord auth = m_server.udp()->auths().last();
        m_transcript.say(QStringLiteral("server"),
                         QStringLiteral("authentication (type %1, %2), answered \"OK\"%3")
                             .arg(auth.type)
                             .arg(m_server.secure() ? QStringLiteral("with the login token")
                                                    : QStringLiteral("with the session id"))
                             .arg(encrypted
                                      ? QStringLiteral("; bodies encrypted with ") +
                                            refserver::CipherSpec::nameForType(m_options.cipherType)
                                      : QString()));
        emit progress();
    });
    connect(udp, &KUdpPushServer::authRefused, this, [this](int, const QString& answer) {
        m_transcript.say(QStringLiteral("server"),
                         QStringLiteral("authentication NOT accepted (answer \"%1\")").arg(answer));
        emit progress();
    });
    connect(udp, &KUdpPushServer::ackRecorded, this, [this](quint64 msgId, quint32 type) {
        // Recorded even when the transcript is quiet, because the waits look ids up here. It is a
        // set, so a repeated acknowledgement of the same id changes nothing.
        m_acked.insert(msgId);
        if (!m_quietPushes) {
            m_transcript.say(QStringLiteral("server"),
                             QStringLiteral("the client acknowledged message %1 (type %2)")
                                 .arg(msgId)
                                 .arg(type));
        }
        emit progress();
    });
    connect(udp, &KUdpPushServer::pushSent, this, [this](int, quint64, quint32, int attempt) {
        // Only attempts after the first count: a push sent three times, as attempts 1, 2 and 3,
        // adds 0 + 1 + 1 = 2.
        m_resends += attempt > 1 ? 1 : 0;
        emit progress();
    });
    connect(udp, &KUdpPushServer::businessDataReceived, this,
            [this](quint64 msgId, quint32 type, const QByteArray& data) {
                // Again the newest record, which belongs to this signal only as long as the
                // handler runs before further data is recorded.
                const refserver::BusinessRecord record = m_server.udp()->businessData().last();
                _sayUpstream(msgId, type, data, record);
                emit progress();
            });
    connect(udp, &KUdpPushServer::closeRequestReceived, this,
            [this](int session, const QString& deviceId) {
                // _logout() waits for this count to rise above zero before it releases the host.
                ++m_closeRequests;
                m_transcript.say(QStringLiteral("server"),
                                 QStringLiteral("close request from client %1 (device %2)")
                                     .arg(session)
                                     .arg(deviceId));
                emit progress();
            });
    connect(udp, &KUdpPushServer::protocolError, this, [this](int session, const QString& what) {
        m_transcript.say(QStringLiteral("server"),
                         QStringLiteral("client %1: %2").arg(session).arg(what));
        emit progress();
    });
}

bool KUdpDemo::_startServer()
{
    QString error;
    const bool started = _startReferenceServer(error);
    if (started) {
        // run() loads the library only after this method has succeeded, so the settings naming the
        // server's ports are written by then.
        m_server.writeClientSettings(true, true);
        KUdpPushServer* udp = m_server.udp();
        // Short parameters: a heartbeat every 5 s, a restart 1 s after a
        // session broke (fixed wait), quick resends of unacknowledged pushes.
        refserver::UdpSessionParams params;
        params.heartbeatInterval = 5;
        params.restartStrategy = 2;
        params.restartFactor = 1;
        udp->setSessionParams(params);
        udp->setResendIntervalMs(kResendIntervalMs);
        // Ten attempts 300 ms apart span about 9 * 300 = 2700 ms, which leaves the 10 s wait in
        // _lossyAcknowledgements() ample room for the last of them.
        udp->setMaxPushAttempts(10);
        // Answers the known request with its prepared text and echoes other data unchanged; the
        // type goes into the header as decimal digits. The lambda captures nothing, so it does not
        // depend on the lifetime of this object.
        udp->setResponder([](quint32 type, const QByteArray& data) {
            MessageItem answer;
            answer.header.insert("request_type", QByteArray::number(type));
            answer.data = data == kRequest ? kRequestAnswer : data;
            return answer;
        });
        m_server.trustCertificateInProcess();
        m_transcript.say(QStringLiteral("server"),
                         QStringLiteral("the reference server listens on 127.0.0.1:"));
        m_transcript.more(QStringLiteral("UDP push       port %1 (%2-byte datagram headers)")
                              .arg(m_server.udpPort())
                              .arg(KUdpMessage::headerLength(m_server.config().frameFormat)));
        m_transcript.more(
            QStringLiteral("login service  %1").arg(m_server.httpBaseUrl().toString()));
        m_transcript.more(QStringLiteral("session parameters: heartbeat %1 s, restart after %2 s "
                                         "(fixed), pushes resent every %3 ms")
                              .arg(params.heartbeatInterval)
                              .arg(params.restartFactor)
                              .arg(kResendIntervalMs));
        m_transcript.more(QStringLiteral("the library's settings now point at these ports, with "
                                         "\"udpBiz\" on"));
    }
    // The result decides in run() whether the demo goes on; error is the detail to show for a
    // failed start.
    return m_transcript.step(QStringLiteral("reference server started"), started, error);
}

bool KUdpDemo::_loadLibrary()
{
    QString error;
    const bool loaded = _loadHostLibrary(error);
    return m_transcript.step(QStringLiteral("library loaded"), loaded, error);
}

// Logs in and follows the session up to authentication. The steps' results are not acted on: after
// a failed wait the next one still runs, so with four waits of 10 s a dead connection can hold
// this method for about 40 s.
void KUdpDemo::_loginAndSession()
{
    // Both notifiers are set up before login, so a receiver exists by the time the first push can
    // arrive.
    for (quint32 type : {kDocumentsType, kMessagesType}) {
        m_host.serve(type);
    }
    m_transcript.say(QStringLiteral("host"),
                     QStringLiteral("creates notifiers for types %1 and %2, then logs in as "
                                    "demo-user with user type %3 (may use UDP)")
                         .arg(kDocumentsType)
                         .arg(kMessagesType)
                         .arg(refserver::KRefServer::kUdpUserType));
    LoginInfo info;
    info.sid = QStringLiteral("demo-session");
    info.sids = QStringLiteral("demo-session-2");
    info.deviceId = QStringLiteral("demo-device");
    info.clientVersion = QStringLiteral("0.1.0");
    info.clientChannel = QStringLiteral("demo");
    info.userId = QStringLiteral("demo-user");
    info.userType = refserver::KRefServer::kUdpUserType;
    m_host.login(info);

    refserver::KLoginEndpoint* login = m_server.login();
    // Only the newest request counts, and the list is fetched anew at each check. A request with
    // "protocol=udp" that got a regular answer ends the wait; one for another protocol, or one
    // answered with a different kind of reply, does not.
    const bool answered = _wait(
        [login] {
            const auto requests = login->requests();
            return !requests.isEmpty() &&
                   requests.last().reply.kind == refserver::LoginReply::Answer &&
                   requests.last().query.queryItemValue(QStringLiteral("protocol")) ==
                       QLatin1String("udp");
        },
        kStepTimeoutMs);
    m_transcript.step(QStringLiteral("login service answered the UDP request"), answered,
                      QStringLiteral("no UDP login request reached the server"));
    // The waits test counters, not the signals themselves, so a session that started during the
    // previous wait is still noticed.
    m_transcript.step(QStringLiteral("session started with a session id"),
                      _wait([this] { return m_sessionsStarted > 0; }, kStepTimeoutMs));
    m_transcript.step(QStringLiteral("online detection answered"),
                      _wait([this] { return m_upDetections > 0; }, kStepTimeoutMs));
    // Asks both sides: the host must report status 5 and the server must have accepted an
    // authentication. Either alone could hold before the other side is ready.
    const bool authenticated =
        _wait([this] { return m_host.status() == 5 && m_authentications > 0; }, kStepTimeoutMs);
    m_transcript.step(QStringLiteral("authenticated (status 5)"), authenticated,
                      QStringLiteral("status %1").arg(m_host.status()));
}

void KUdpDemo::_pushTwoTypes()
{
    KUdpPushServer* udp = m_server.udp();
    MessageItem document;
    document.header.insert("event_type", "file_create");
    document.data = kDocumentPush;
    MessageItem message;
    message.header.insert("event_type", "nop");
    message.data = kMessagePush;
    m_transcript.say(QStringLiteral("server"),
                     QStringLiteral("pushes one message of type %1 and one of type %2")
                         .arg(kDocumentsType)
                         .arg(kMessagesType));
    // push() returns the message id that the acknowledgement will carry; zero is treated as a
    // failed push below.
    const quint64 first = udp->push(kDocumentsType, document);
    const quint64 second = udp->push(kMessagesType, message);
    // The step names have the type numbers written out, so they must be changed together with
    // kDocumentsType and kMessagesType.
    m_transcript.step(
        QStringLiteral("push of type 100 reached notifier 100"),
        _wait([this] { return _received(kDocumentsType, kDocumentPush); }, kStepTimeoutMs));
    m_transcript.step(
        QStringLiteral("push of type 200 reached notifier 200"),
        _wait([this] { return _received(kMessagesType, kMessagePush); }, kStepTimeoutMs));
    // With a zero id the && skips the wait and the step fails at once. Acknowledgements that came
    // in during the two waits above are already in m_acked and count.
    m_transcript.step(
        QStringLiteral("both pushes acknowledged to the server"),
        first && second &&
            _wait([this, first,
                   second] { return m_acked.contains(first) && m_acked.contains(second); },
                  kStepTimeoutMs));
}

// Sends a series of pushes while the server drops part of the acknowledgements, and checks that
// resending still gets them all confirmed. The loss is switched on before the first push and off
// again only after the wait.
void KUdpDemo::_lossyAcknowledgements()
{
    KUdpPushServer* udp = m_server.udp();
    // Changes a copy of the current faults, so settings other than the loss of acknowledgements
    // and the seed keep their values; the same copy is used to end the loss.
    refserver::UdpFaults faults = udp->faults();
    faults.setLoss(refserver::UdpLossKind::Acks, kAckLossPercent);
    faults.lossSeed = kLossSeed;
    udp->setFaults(faults);
    m_transcript.say(QStringLiteral("server"),
                     QStringLiteral("from now on loses %1 % of the acknowledgements it gets, and "
                                    "pushes %2 messages of type %3")
                         .arg(kAckLossPercent)
                         .arg(kLossyPushes)
                         .arg(kDocumentsType));
    m_quietPushes = true;
    // m_resends runs over the whole demo, so the step takes the difference: 2 before and 7 after
    // means 5 resent here.
    const int resendsBefore = m_resends;
    QList<quint64> ids;
    for (int i = 0; i < kLossyPushes; ++i) {
        MessageItem item;
        item.data = QByteArray("lossy push ") + QByteArray::number(i + 1);
        ids.append(udp->push(kDocumentsType, item));
    }
    // The ids are captured by value. A zero id from a failed push can never be satisfied, so the
    // wait then runs to its time-out and the last step fails.
    const bool allAcked = _wait(
        [this, ids] {
            for (quint64 id : ids) {
                if (id == 0 || !m_acked.contains(id)) {
                    return false;
                }
            }
            return true;
        },
        kStepTimeoutMs);
    // Cleared once the wait is over, whether it succeeded or not, so that later steps show their
    // pushes and acknowledgements again.
    m_quietPushes = false;
    const int lost = udp->lostCount(refserver::UdpLossKind::Acks);
    const int resent = m_resends - resendsBefore;
    m_transcript.say(QStringLiteral("server"),
                     QStringLiteral("%1 acknowledgement%2 lost, %3 push%4 resent")
                         .arg(lost)
                         .arg(lost == 1 ? QString() : QStringLiteral("s"))
                         .arg(resent)
                         .arg(resent == 1 ? QString() : QStringLiteral("es")));
    // The steps that follow expect their messages to be acknowledged normally, so the loss must
    // not outlive this one.
    faults.setLoss(refserver::UdpLossKind::Acks, 0);
    udp->setFaults(faults);
    // Needs a loss and a resend: if chance spares every acknowledgement, this step fails although
    // the pushes have arrived. The rate, the number of pushes and the seed therefore belong
    // together.
    m_transcript.step(QStringLiteral("lost acknowledgements made the server resend"),
                      lost > 0 && m_resends > resendsBefore);
    m_transcript.step(QStringLiteral("every push acknowledged in the end"), allAcked);
}

void KUdpDemo::_upstreamRequest()
{
    m_transcript.say(
        QStringLiteral("host"),
        QStringLiteral("notifier %1 sends %2 upstream").arg(kDocumentsType).arg(_quote(kRequest)));
    // The id returned here is the key under which the response is looked up; zero makes the step
    // fail whatever arrives.
    const quint64 reqId = m_host.send(kDocumentsType, kDocumentsType, kRequest, true);
    const bool answered =
        _wait([this, reqId] { return m_responses.contains(reqId); }, kStepTimeoutMs);
    // Without a response value() gives a default-made entry, so the comparisons below can be
    // evaluated after a time-out too; the detail text then says "no response".
    const Received response = m_responses.value(reqId);
    m_transcript.step(QStringLiteral("upstream request answered under its id"),
                      reqId != 0 && answered && response.type == kDocumentsType &&
                          response.item.data == kRequestAnswer,
                      answered ? QStringLiteral("unexpected response")
                               : QStringLiteral("no response"));
}

// First checks that the client answers a detection, then closes its session from the server's side
// and waits for the library to return to the authenticated state by itself.
void KUdpDemo::_serverClosesSession()
{
    KUdpPushServer* udp = m_server.udp();
    // Taken once, before the close, so that the detection and the close request both go to the
    // same session.
    const int session = udp->latestSession();
    bool alive = false;
    // The handler writes to the local variable alive by reference, so this connection must not
    // outlast the method; its handle is kept for the disconnect below.
    const QMetaObject::Connection watch =
        connect(udp, &KUdpPushServer::detectAnswered, this,
                [this, &alive](int, qint64 linkType, quint64 msgId, bool correct) {
                    alive = correct;
                    m_transcript.say(QStringLiteral("server"),
                                     QStringLiteral("the client answered detection %1 (type %2) "
                                                    "with id + 1 and type %3")
                                         .arg(msgId)
                                         .arg(linkType)
                                         .arg(linkType + 1));
                    emit progress();
                });
    m_transcript.say(QStringLiteral("server"),
                     QStringLiteral("checks that the client is alive (down detection, type %1)")
                         .arg(protocol::LinkDownAliveDetect));
    udp->downDetect(session, protocol::LinkDownAliveDetect);
    m_transcript.step(QStringLiteral("down detection answered"),
                      _wait([&alive] { return alive; }, kStepTimeoutMs));
    // Done after a failed wait as well: a late answer would otherwise write to a variable that is
    // gone.
    disconnect(watch);

    // Noted before the close request goes out, so that the restart cannot slip in ahead of the
    // comparison. With 1 session before, the wait below needs a count of 2.
    const int sessionsBefore = m_sessionsStarted;
    const int authenticationsBefore = m_authentications;
    m_transcript.say(
        QStringLiteral("server"),
        QStringLiteral("closes the session (type %1)").arg(protocol::LinkDownCloseSession));
    udp->downCloseSession(session);
    // Leaving status 5 is awaited first, since the old session's status would otherwise look like
    // a finished restart.
    m_transcript.step(QStringLiteral("the host noticed the closed session"),
                      _wait([this] { return m_host.status() != 5; }, kStepTimeoutMs));
    m_transcript.say(QStringLiteral("host"),
                     QStringLiteral("the library starts a new session after 1 s..."));
    m_transcript.step(QStringLiteral("new session started"),
                      _wait([this, sessionsBefore] { return m_sessionsStarted > sessionsBefore; },
                            kRestartTimeoutMs));
    // Status 5 is not enough here, as it says nothing about which session it belongs to; the
    // server must also have counted a further authentication.
    m_transcript.step(QStringLiteral("authenticated again"),
                      _wait(
                          [this, authenticationsBefore] {
                              return m_host.status() == 5 &&
                                     m_authentications > authenticationsBefore;
                          },
                          kStepTimeoutMs),
                      QStringLiteral("status %1").arg(m_host.status()));
}

void KUdpDemo::_logout()
{
    m_transcript.say(QStringLiteral("host"), QStringLiteral("logout"));
    m_host.logout();
    // The host is released only after this wait, so it still exists while the close request is on
    // its way to the server.
    m_transcript.step(QStringLiteral("logout sent the close request"),
                      _wait([this] { return m_closeRequests > 0; }, kStepTimeoutMs));
    m_host.release();
}

int KUdpDemo::run()
{
    _introduce(QStringLiteral("cloudnotify-cli demo --udp: the push library against the "
                              "reference server (UDP, %1)\n\n"
                              "Two actors share this process: \"server\" is the reference push "
                              "server, \"host\" is this\nprogram using libvevavivodova.so "
                              "through its public interface.\n")
                   .arg(_modeText()));

    // Both sides are watched before anything starts, so that the first events already reach the
    // transcript and the counters.
    _watchServer();
    _watchHost();

    m_transcript.heading(QStringLiteral("Start"));
    // The && keeps the library from being loaded when the server did not start. The parts below
    // build on each other: the pushes need the session from the login, and the logout comes last
    // because it releases the host.
    if (_startServer() && _loadLibrary()) {
        m_transcript.heading(QStringLiteral("Login, session and authentication"));
        _loginAndSession();
        m_transcript.heading(QStringLiteral("Pushes of two business types"));
        _pushTwoTypes();
        m_transcript.heading(QStringLiteral("Lost acknowledgements"));
        _lossyAcknowledgements();
        m_transcript.heading(QStringLiteral("An upstream request"));
        _upstreamRequest();
        m_transcript.heading(QStringLiteral("The server closes the session"));
        _serverClosesSession();
        m_transcript.heading(QStringLiteral("Logout"));
        _logout();
    }
    // Reached after a failed start too, so the demo is closed in the same way and its result
    // becomes the return value in both cases.
    return _finish(QStringLiteral("--verbose shows the library's log.\n"));
}

} // namespace cloud_notify::cli
