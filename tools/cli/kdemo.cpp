// SPDX-License-Identifier: Apache-2.0
#include "tools/cli/kdemo.h"

#include "host/klumcloudsettings.h"
#include "manager/icloudnotifymanager.h"
#include "protocol/messagetypes.h"
#include "tools/refserver/kloginendpoint.h"
#include "tools/refserver/kpushserver.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

namespace cloud_notify::cli {

using protocol::MessageItem;
using refserver::KPushServer;

namespace {

// Generous bounds for each wait: a step normally takes milliseconds, the
// reconnection 3 to 6 s (the library's smallest back-off).
constexpr int kStepTimeoutMs = 10000;
constexpr int kReconnectTimeoutMs = 20000;

// Bodies double as identities: the waits look a push up by its exact bytes, and the responder
// picks its answer by comparing the request. The pushes must therefore differ from each other, and
// so must the requests.
const QByteArray kDocumentPush = "report-2024.docx was created by alice";
const QByteArray kMessagePush = "You have 3 unread messages";
const QByteArray kRequest = "list the changes since revision 6";
const QByteArray kOutageRequest = "mark every message as read";
const QByteArray kOutagePush = "a message written while you were away";
const QByteArray kRequestAnswer = "2 changes: notes.txt renamed, report-2024.docx created";
const QByteArray kOutageAnswer = "3 messages marked as read";

} // namespace

KDemo::KDemo(const DemoOptions& options, QTextStream& out, QObject* parent)
    : KDemoBase(options, out, parent)
{}

QString KDemo::_headerText(const MessageItem& item)
{
    QStringList pairs;
    for (auto it = item.header.constBegin(); it != item.header.constEnd(); ++it) {
        pairs.append(QString::fromUtf8(it.key()) + QLatin1Char('=') +
                     QString::fromUtf8(it.value()));
    }
    return QLatin1Char('{') + pairs.join(QStringLiteral(", ")) + QLatin1Char('}');
}

QString KDemo::_pushText(quint32 type, const MessageItem& item) const
{
    // The number goes in first, then both strings in one arg() call. Chained calls would take a
    // "%3" inside the header text for a place marker and put the body there.
    return QStringLiteral("notifier %1 received a push: %2 %3")
        .arg(type)
        .arg(_headerText(item), _quote(item.data));
}

QString KDemo::_redactedAnswer(const QByteArray& body) const
{
    QJsonObject answer = QJsonDocument::fromJson(body).object();
    // object() is empty for broken JSON, for an array and for {} alike, so these cases end in the
    // plain text branch, cut to 120 bytes.
    if (answer.isEmpty()) {
        return QString::fromUtf8(body.left(120));
    }
    // The token and the cipher key are secrets: shown by their size only.
    const QString token = answer.value(QStringLiteral("Token")).toString();
    // A missing token reads as an empty string, and skipping it keeps the entry from being
    // invented in the printed answer. One of 40 characters prints as "<40 characters, not shown>".
    if (!token.isEmpty()) {
        answer.insert(QStringLiteral("Token"),
                      QStringLiteral("<%1 characters, not shown>").arg(token.size()));
    }
    if (answer.contains(QStringLiteral("EncryptInfo"))) {
        QJsonObject info = answer.value(QStringLiteral("EncryptInfo")).toObject();
        for (const QString& key : {QStringLiteral("Key"), QStringLiteral("Iv")}) {
            info.insert(key, QStringLiteral("<not shown>"));
        }
        // info is a copy of the nested object: unless it is put back, answer still holds the real
        // key and IV.
        answer.insert(QStringLiteral("EncryptInfo"), info);
    }
    return QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Indented)).trimmed();
}

// Runs before the server starts and before the library is loaded, so both values are in the store
// by the time library code runs.
void KDemo::_writeSettings()
{
    KLUMCloudSettings settings;
    settings.setValue(QStringLiteral("vevavivodova/enableCloudChannelSecurity"), m_options.secure);
    // The smallest reconnect back-off the library allows, so that the outage
    // below lasts seconds, not minutes.
    settings.setValue(QStringLiteral("vevavivodova/key_/CldntfyRetryWaitSeconds"), 3);
    settings.sync();
}

// Connected before the server starts, so its first event is already caught. Each handler updates
// its records and writes its lines before it emits progress(), so whoever reacts to that signal
// finds the state up to date.
void KDemo::_watchServer()
{
    KPushServer* push = m_server.push();
    connect(
        m_server.login(), &refserver::KLoginEndpoint::loginRequestReceived, this,
        [this](int index, const QString& reply) {
            const refserver::LoginRequestRecord record = m_server.login()->requests().value(index);
            m_transcript.say(
                QStringLiteral("server"),
                QStringLiteral("login service: %1 %2?%3 over %4, answered %5")
                    .arg(QString::fromLatin1(record.method), record.path,
                         record.query.toString(QUrl::FullyDecoded),
                         record.overTls ? QStringLiteral("HTTPS") : QStringLiteral("HTTP"), reply));
            if (record.cookiePresent) {
                m_transcript.more(QStringLiteral("(with the authentication cookie of the "
                                                 "RSA-encrypted session ids)"));
            }
            if (!record.answerBody.isEmpty()) {
                const QStringList lines =
                    _redactedAnswer(record.answerBody).split(QLatin1Char('\n'));
                for (const QString& line : lines) {
                    m_transcript.more(QStringLiteral("  ") + line);
                }
            }
            emit progress();
        });
    connect(push, &KPushServer::clientConnected, this, [this](int session) {
        m_transcript.say(QStringLiteral("server"),
                         QStringLiteral("push connection %1 accepted").arg(session));
        emit progress();
    });
    connect(push, &KPushServer::clientAuthenticated, this, [this](int session, bool encrypted) {
        // Counts up and is not reset here: _dropAndReconnect() compares it with an earlier value
        // to tell a new authentication from the old one.
        ++m_authentications;
        // last() needs a non-empty list, so the server has to store its record before it emits
        // this signal. The handler for business data relies on the same order.
        const refserver::AuthRecord auth = m_server.push()->auths().last();
        m_transcript.say(
            QStringLiteral("server"),
            QStringLiteral("connection %1 authenticated (auth type %2, %3), answered \"OK\"%4")
                .arg(session)
                .arg(auth.type)
                .arg(m_server.secure() ? QStringLiteral("with the login token")
                                       : QStringLiteral("with the session id"))
                .arg(encrypted ? QStringLiteral("; bodies encrypted with ") +
                                     refserver::CipherSpec::nameForType(m_options.cipherType)
                               : QString()));
        emit progress();
    });
    connect(push, &KPushServer::authRefused, this, [this](int session, const QString& answer) {
        m_transcript.say(QStringLiteral("server"),
                         QStringLiteral("connection %1 NOT authenticated (answer \"%2\")")
                             .arg(session)
                             .arg(answer));
        emit progress();
    });
    connect(push, &KPushServer::clientDisconnected, this, [this](int session) {
        m_transcript.say(QStringLiteral("server"),
                         QStringLiteral("push connection %1 closed").arg(session));
        emit progress();
    });
    connect(push, &KPushServer::ackRecorded, this, [this](quint64 msgId, quint32 type) {
        // Kept in a set, so an acknowledgement that arrives before a stage starts to wait for it
        // is still found.
        m_acked.insert(msgId);
        m_transcript.say(
            QStringLiteral("server"),
            QStringLiteral("the client acknowledged message %1 (type %2)").arg(msgId).arg(type));
        emit progress();
    });
    connect(push, &KPushServer::businessDataReceived, this,
            [this](quint64 msgId, quint32 type, const QByteArray& data) {
                const refserver::BusinessRecord record = m_server.push()->businessData().last();
                _sayUpstream(msgId, type, data, record);
                emit progress();
            });
    connect(push, &KPushServer::protocolError, this, [this](int session, const QString& what) {
        m_transcript.say(QStringLiteral("server"),
                         QStringLiteral("connection %1: %2").arg(session).arg(what));
        emit progress();
    });
}

bool KDemo::_startServer()
{
    QString error;
    const bool started = _startReferenceServer(error);
    if (started) {
        // The settings point at the server's ports, so this follows the start. run() loads the
        // library afterwards, which then finds them in place.
        m_server.writeClientSettings();
        // The server's answers to the two upstream requests of the story.
        m_server.push()->setResponder([](quint32 type, const QByteArray& data) {
            // The body alone selects the answer: kRequest gets kRequestAnswer, kOutageRequest gets
            // kOutageAnswer, and another body comes back unchanged. The type only goes into the
            // request_type header, as decimal text.
            MessageItem answer;
            answer.header.insert("request_type", QByteArray::number(type));
            answer.data = data == kRequest         ? kRequestAnswer
                          : data == kOutageRequest ? kOutageAnswer
                                                   : data;
            return answer;
        });
        // A self-signed certificate fails normal TLS verification, so an HTTPS login needs this
        // before the library makes its first request.
        m_server.trustCertificateInProcess();
        m_transcript.say(QStringLiteral("server"),
                         QStringLiteral("the reference server listens on 127.0.0.1:"));
        m_transcript.more(QStringLiteral("TCP push       port %1 (%2-byte frame headers)")
                              .arg(m_server.pushPort())
                              .arg(m_server.secure() ? 25 : 24));
        m_transcript.more(
            QStringLiteral("login service  %1 and %2")
                .arg(m_server.httpBaseUrl().toString(), m_server.httpsBaseUrl().toString()));
        m_transcript.more(QStringLiteral("(the HTTPS port has a self-signed certificate made just "
                                         "now; this process trusts it)"));
        m_transcript.more(QStringLiteral("the library's settings now point at these ports"));
    }
    return m_transcript.step(QStringLiteral("reference server started"), started, error);
}

bool KDemo::_loadLibrary()
{
    QString error;
    const bool loaded = _loadHostLibrary(error);
    // The manager is only asked after a successful load, since it may be null otherwise. The step
    // wants exactly 2: a library that reports 3 loads but still fails it.
    const int version = loaded ? m_host.manager()->interfaceVersion() : 0;
    if (loaded) {
        m_transcript.more(QStringLiteral("CloudNotifyManagerInstance() gave the manager, "
                                         "interface version %1")
                              .arg(version));
    }
    return m_transcript.step(QStringLiteral("library loaded, interface version 2"),
                             loaded && version == 2, error);
}

void KDemo::_loginAndAuthenticate()
{
    // The notifiers exist before the login, so a push that follows authentication at once already
    // has a receiver.
    for (quint32 type : {kDocumentsType, kMessagesType}) {
        m_host.serve(type);
    }
    m_transcript.say(QStringLiteral("host"),
                     QStringLiteral("creates notifiers for business types %1 (documents) and "
                                    "%2 (messages), then logs in as demo-user")
                         .arg(kDocumentsType)
                         .arg(kMessagesType));
    LoginInfo info;
    info.sid = QStringLiteral("demo-session");
    info.sids = QStringLiteral("demo-session-2");
    info.deviceId = QStringLiteral("demo-device");
    info.clientVersion = QStringLiteral("0.1.0");
    info.clientChannel = QStringLiteral("demo");
    info.userId = QStringLiteral("demo-user");
    info.userType = QStringLiteral("0");
    m_host.login(info);

    refserver::KLoginEndpoint* login = m_server.login();
    const bool answered = _wait(
        [login] {
            const auto requests = login->requests();
            // Only the latest request counts, so a first one with another kind of reply does not
            // spoil the step if an answered one follows. isEmpty() comes first because last() must
            // not be called on an empty list.
            return !requests.isEmpty() &&
                   requests.last().reply.kind == refserver::LoginReply::Answer;
        },
        kStepTimeoutMs);
    m_transcript.step(QStringLiteral("login service answered with the push server"), answered,
                      QStringLiteral("no login request reached the server"));
    KPushServer* push = m_server.push();
    m_transcript.step(QStringLiteral("connected to the push server"),
                      _wait([push] { return push->connectionsAccepted() > 0; }, kStepTimeoutMs));
    // Both ends have to agree: status 5 is the host's "authenticated", and the counter shows that
    // the server has accepted it. Waiting for the pair keeps the step from passing while one side
    // lags behind.
    const bool authenticated =
        _wait([this] { return m_host.status() == 5 && m_authentications > 0; }, kStepTimeoutMs);
    QString detail;
    bool ok = authenticated;
    if (m_server.secure()) {
        const QString name = m_host.channelName();
        m_transcript.say(QStringLiteral("host"),
                         QStringLiteral("channel name given by the server: \"%1\"").arg(name));
        // A wrong channel name fails the step even though authentication worked, and the detail
        // then shows that name. Without authentication the detail is the status instead, for
        // example "status 3" for a host that is connected but got no further.
        ok = ok && name == m_server.config().channelName;
        detail = QStringLiteral("channel name \"%1\"").arg(name);
    }
    m_transcript.step(QStringLiteral("authenticated (status 5)"), ok,
                      authenticated ? detail : QStringLiteral("status %1").arg(m_host.status()));
}

void KDemo::_pushTwoTypes()
{
    KPushServer* push = m_server.push();
    MessageItem document;
    document.header.insert("event_type", "file_create");
    document.header.insert("revision", "7");
    document.data = kDocumentPush;
    MessageItem message;
    message.header.insert("event_type", "nop");
    message.data = kMessagePush;
    m_transcript.say(QStringLiteral("server"),
                     QStringLiteral("pushes one message of type %1 and one of type %2")
                         .arg(kDocumentsType)
                         .arg(kMessagesType));
    const quint64 first = push->push(kDocumentsType, document);
    const quint64 second = push->push(kMessagesType, message);
    m_transcript.more(QStringLiteral("message ids %1 and %2 (the server counts from 2^32, clear "
                                     "of the ids the client gives its requests)")
                          .arg(first)
                          .arg(second));

    // The labels spell out 100 and 200 while the checks use kDocumentsType and kMessagesType, so
    // change them together.
    m_transcript.step(
        QStringLiteral("push of type 100 reached notifier 100"),
        _wait([this] { return _received(kDocumentsType, kDocumentPush); }, kStepTimeoutMs));
    m_transcript.step(
        QStringLiteral("push of type 200 reached notifier 200"),
        _wait([this] { return _received(kMessagesType, kMessagePush); }, kStepTimeoutMs));
    // Read after both waits, when each push has arrived or run into its limit. Any earlier, a
    // misrouted push could still be on its way and go unseen.
    const bool crossed =
        _received(kDocumentsType, kMessagePush) || _received(kMessagesType, kDocumentPush);
    // The tests before _wait() cut it short: with a zero id or a crossed push the step fails
    // without waiting for acknowledgements at all.
    m_transcript.step(
        QStringLiteral("both pushes acknowledged to the server"),
        first && second && !crossed &&
            _wait([this, first,
                   second] { return m_acked.contains(first) && m_acked.contains(second); },
                  kStepTimeoutMs),
        crossed ? QStringLiteral("a push reached the wrong notifier") : QString());
}

void KDemo::_upstreamRequest()
{
    m_transcript.say(
        QStringLiteral("host"),
        QStringLiteral("notifier %1 sends %2 upstream").arg(kDocumentsType).arg(_quote(kRequest)));
    const quint64 reqId = m_host.send(kDocumentsType, kDocumentsType, kRequest, true);
    m_transcript.more(QStringLiteral("request id %1").arg(reqId));
    const bool answered =
        _wait([this, reqId] { return m_responses.contains(reqId); }, kStepTimeoutMs);
    // After a timeout value() yields a default Received, so the comparisons below still have
    // something to work on. The answered flag alone tells "no response" from "unexpected
    // response".
    const Received response = m_responses.value(reqId);
    m_transcript.step(QStringLiteral("upstream request answered under its id"),
                      reqId != 0 && answered && response.type == kDocumentsType &&
                          response.item.data == kRequestAnswer,
                      answered ? QStringLiteral("unexpected response")
                               : QStringLiteral("no response"));

    if (m_server.secure()) {
        const auto auths = m_server.push()->auths();
        const auto business = m_server.push()->businessData();
        // The newest business record is the request sent above, the only one of the session so
        // far. decryptOk shows that the server could read it, not merely that it was marked as
        // encrypted.
        const bool encrypted = !auths.isEmpty() && auths.last().encrypted && !business.isEmpty() &&
                               business.last().encrypted && business.last().decryptOk;
        m_transcript.step(QStringLiteral("bodies encrypted with %1 both ways")
                              .arg(refserver::CipherSpec::nameForType(m_options.cipherType)),
                          encrypted);
    }
}

void KDemo::_dropAndReconnect()
{
    KPushServer* push = m_server.push();
    m_transcript.say(QStringLiteral("server"), QStringLiteral("drops the connection"));
    // Taken before dropAll(), so a status change that comes at once still counts as new.
    const int statusesBefore = m_statuses.size();
    push->dropAll();
    // Three signs together: the server has no authenticated client, the host has reported a
    // change, and its status has left 5. The back-off of at least 3 s leaves time to see this
    // state before the library connects again.
    const bool noticed = _wait(
        [this, push, statusesBefore] {
            return push->authenticatedCount() == 0 && m_statuses.size() > statusesBefore &&
                   m_host.status() != 5;
        },
        kStepTimeoutMs);
    m_transcript.step(QStringLiteral("the host noticed the lost connection"), noticed);

    m_transcript.say(QStringLiteral("host"),
                     QStringLiteral("during the outage, notifier %1 sends %2")
                         .arg(kMessagesType)
                         .arg(_quote(kOutageRequest)));
    // Nothing waits between here and the reconnect step, so this request and the push below are
    // both handed over while the link is down. A wait in between could let the library reconnect
    // first, and the queues would no longer be put to the test.
    const quint64 reqId = m_host.send(kMessagesType, kMessagesType, kOutageRequest, true);
    m_transcript.more(QStringLiteral("request id %1: the library keeps it until it is "
                                     "authenticated again")
                          .arg(reqId));
    MessageItem late;
    late.header.insert("event_type", "nop");
    late.data = kOutagePush;
    const quint64 queuedId = push->push(kMessagesType, late);
    m_transcript.say(QStringLiteral("server"),
                     QStringLiteral("nobody is connected: the push %1 waits in the server's "
                                    "queue (%2 queued)")
                         .arg(_quote(kOutagePush))
                         .arg(push->offlineQueueSize()));

    m_transcript.say(QStringLiteral("host"),
                     QStringLiteral("the library reconnects after its back-off (3 to 6 s)..."));
    // Status 5 alone could be left over from the old connection if the loss went unnoticed. With
    // one authentication so far the value here is 1, and the wait succeeds only when the server
    // has counted a second.
    const int authenticationsBefore = m_authentications;
    const bool back = _wait(
        [this, authenticationsBefore] {
            return m_host.status() == 5 && m_authentications > authenticationsBefore;
        },
        kReconnectTimeoutMs);
    m_transcript.step(QStringLiteral("reconnected and authenticated again"), back,
                      QStringLiteral("status %1").arg(m_host.status()));

    // The answer may have come in while the wait above was still running; m_responses keeps it
    // under its id, so it is not missed.
    const bool answered =
        _wait([this, reqId] { return m_responses.contains(reqId); }, kStepTimeoutMs);
    m_transcript.step(QStringLiteral("request sent during the outage answered"),
                      reqId != 0 && answered &&
                          m_responses.value(reqId).item.data == kOutageAnswer &&
                          m_responses.value(reqId).type == kMessagesType);
    const bool delivered = _wait(
        [this, queuedId] {
            return _received(kMessagesType, kOutagePush) && m_acked.contains(queuedId);
        },
        kStepTimeoutMs);
    m_transcript.step(QStringLiteral("push queued during the outage delivered and acknowledged"),
                      queuedId != 0 && delivered);
}

void KDemo::_logout()
{
    KPushServer* push = m_server.push();
    m_transcript.say(QStringLiteral("host"), QStringLiteral("logout"));
    m_host.logout();
    // The host's status is read once, after the server has seen the last connection go; 0 is "no
    // channel". If the wait fails, && leaves the status unread and the step fails.
    const bool closed = _wait([push] { return push->connectionCount() == 0; }, kStepTimeoutMs) &&
                        m_host.status() == 0;
    m_transcript.step(QStringLiteral("logout closed the connection"), closed);
    m_host.release();
}

int KDemo::run()
{
    _introduce(QStringLiteral("cloudnotify-cli demo: the push library against the reference "
                              "server (TCP, %1)\n\n"
                              "Two actors share this process: \"server\" is the reference push "
                              "server, \"host\" is this\nprogram using libvevavivodova.so "
                              "through its public interface, as an application does.\n")
                   .arg(_modeText()));

    _writeSettings();
    _watchServer();
    _watchHost();

    m_transcript.heading(QStringLiteral("Start"));
    // Without a server or a library there is nothing to show, so && skips the whole session, and
    // the library is not even tried when the server failed. The later stages return nothing: a
    // failed step in one does not stop those that follow. _finish() is reached either way.
    if (_startServer() && _loadLibrary()) {
        m_transcript.heading(QStringLiteral("Login and authentication"));
        _loginAndAuthenticate();
        m_transcript.heading(QStringLiteral("Pushes of two business types"));
        _pushTwoTypes();
        m_transcript.heading(QStringLiteral("An upstream request"));
        _upstreamRequest();
        m_transcript.heading(QStringLiteral("The server drops the connection"));
        _dropAndReconnect();
        m_transcript.heading(QStringLiteral("Logout"));
        _logout();
    }
    return _finish(
        QString::fromLatin1(m_options.secure
                                ? "Also try the other ciphers: --secure --cipher aes|rc4|3des."
                                : "Also try: --secure --cipher rc4 (HTTPS login, token, encrypted "
                                  "bodies).") +
        QStringLiteral(" --verbose shows the library's log.\n"));
}

} // namespace cloud_notify::cli
