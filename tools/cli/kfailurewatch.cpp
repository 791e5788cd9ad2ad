// SPDX-License-Identifier: Apache-2.0
#include "tools/cli/kfailurewatch.h"

#include "protocol/channelkind.h"
#include "tools/cli/exitcode.h"

#include <QAbstractSocket>
#include <QMetaEnum>
#include <QNetworkReply>

namespace cloud_notify::cli {

using protocol::ErrorInfo;

namespace {

// The HTTP status codes the login service answers with on purpose.
constexpr int kLoginRefusedBadRequest = 400;
constexpr int kLoginRefusedUnauthorized = 401;
// The code of a login URL that channel security refuses (not https).
constexpr int kInsecureLoginUrl = 1000;

// valueToKey() gives null for a number the enum does not have; such a code is shown as its plain
// number instead of being lost.
template <typename Enum> QString enumName(int value)
{
    const char* name = QMetaEnum::fromType<Enum>().valueToKey(value);
    return name ? QString::fromLatin1(name) : QString::number(value);
}

// What a failed network request means, by its Qt network error code.
QString networkReason(int qtCode)
{
    // Codes here are QNetworkReply's, which number the same troubles differently from the
    // QAbstractSocket codes of socketReason(): 1 is a refused connection here, but a connection
    // closed by the server there. The two functions must not be swapped.
    switch (qtCode) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("connection refused (nothing listens there)");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("the server closed the connection");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("host not found");
    case QNetworkReply::TimeoutError:
        return QStringLiteral("timed out");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("TLS handshake failed: the server's certificate is not trusted "
                              "(trust it with --trust-server-pem FILE)");
    case QNetworkReply::NoError:
        return QStringLiteral("its answer was unusable (too long)");
    default:
        return QStringLiteral("network error %1")
            .arg(enumName<QNetworkReply::NetworkError>(qtCode));
    }
}

// The exit code a failed login or CDN request stands for, by its Qt network
// error code (the request had no HTTP answer).
int networkExitCode(int qtCode)
{
    // A result of 0 means that no command should stop for this failure. OperationCanceledError is
    // what a reply reports after abort(), so a request cut off that way ranks with the time-outs.
    // Codes not listed count as a failure to connect.
    switch (qtCode) {
    case QNetworkReply::SslHandshakeFailedError:
        return ExitTls;
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::TemporaryNetworkFailureError:
        return 0; // the request is retried, and may well get through
    case QNetworkReply::NoError:
        return ExitProtocol; // an answer too long to be one
    default:
        return ExitConnect;
    }
}

// What a failed TCP connection means, by its socket error code.
QString socketReason(int code)
{
    // Expects a QAbstractSocket::SocketError, where 0 is a refused connection and not "no error".
    // A code that could not be read and became 0 would therefore be told as refused.
    switch (code) {
    case QAbstractSocket::ConnectionRefusedError:
        return QStringLiteral("connection refused (nothing listens there)");
    case QAbstractSocket::RemoteHostClosedError:
        return QStringLiteral("the server closed the connection");
    case QAbstractSocket::HostNotFoundError:
        return QStringLiteral("host not found (or no valid server left)");
    case QAbstractSocket::SocketTimeoutError:
        return QStringLiteral("timed out");
    case QAbstractSocket::NetworkError:
        return QStringLiteral("network unreachable");
    default:
        return QStringLiteral("socket error %1").arg(enumName<QAbstractSocket::SocketError>(code));
    }
}

// Event fields arrive as text. A whole number such as "3" becomes the JSON number 3, while
// anything else, the empty text of an absent field included, stays a string, so the detail shows
// what was really there.
QJsonValue number(const QString& text)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok ? QJsonValue(value) : QJsonValue(text);
}

} // namespace

KFailureWatch::KFailureWatch(QObject* parent) : QObject(parent) {}

// The function is kept and called again for each event, so it can follow the server as it changes.
// Whatever it captures has to live as long as events reach this object.
void KFailureWatch::setPushServerSource(std::function<QString()> source)
{
    m_pushServer = std::move(source);
}

// Starts from a plain channel failure that is not fatal and has exit code 0; each case changes
// only what differs. The raw numbers go into the detail first, so they are kept whatever the case
// says. It uses no state of the object.
KFailureWatch::Failure KFailureWatch::fromError(const ErrorInfo& error)
{
    Failure failure;
    failure.source = QStringLiteral("channel");
    failure.detail = {{QStringLiteral("type"), error.type},
                      {QStringLiteral("code"), error.code},
                      {QStringLiteral("text"), error.text},
                      {QStringLiteral("msgType"), error.msgType}};
    switch (error.type) {
    case protocol::ErrorNoServer:
        failure.source = QStringLiteral("connect");
        failure.reason = QStringLiteral("no server to connect to (the login service listed none, "
                                        "or the server list is empty)");
        failure.fatal = true;
        failure.exitCode = ExitConnect;
        break;
    case protocol::ErrorLoginService:
        failure.source = QStringLiteral("login");
        // The codes for which fromEvent() returns false on a login request, because the refusal is
        // told here. Keep the two conditions alike: a code dropped there but missing here loses
        // its specific reason, and one named only here could be told twice.
        if (error.code == kLoginRefusedBadRequest || error.code == kLoginRefusedUnauthorized) {
            failure.reason =
                QStringLiteral("the login service refused the login (HTTP %1)").arg(error.code);
        } else if (error.code == kInsecureLoginUrl) {
            failure.reason = QStringLiteral("channel security asks the login service over https "
                                            "only, and the login URL is not https");
        } else {
            // Whatever the wording, all login service errors share the fatal flag and the exit
            // code set below.
            failure.reason = QStringLiteral("the login request failed (code %1)").arg(error.code);
        }
        failure.fatal = true;
        failure.exitCode = ExitLoginHttp;
        break;
    case protocol::ErrorCipherInit:
        failure.source = QStringLiteral("cipher");
        failure.reason = QStringLiteral("the channel cipher could not be set up from the login "
                                        "service's parameters");
        failure.fatal = true;
        failure.exitCode = ExitCipher;
        break;
    // Unlike a failed cipher setup, this concerns a single message, so it stays non-fatal and
    // keeps exit code 0.
    case protocol::ErrorDecrypt:
        failure.source = QStringLiteral("cipher");
        failure.reason = QStringLiteral("a pushed message could not be decrypted");
        break;
    case protocol::ErrorBadPayload:
        failure.reason = QStringLiteral("a pushed message is not a valid payload");
        break;
    case protocol::ErrorFrameSplitTooOften:
        failure.reason = QStringLiteral("a frame arrived in too many pieces");
        break;
    case protocol::ErrorStreamOutOfStep:
        failure.reason = QStringLiteral("the server's stream is out of step (bad frame header): "
                                        "is it a push server (not an HTTP port), in this frame "
                                        "format (--plain, --secure)?");
        // The exit code is set while fatal stays false; the two are independent, and a receiver of
        // failed() has to look at both.
        failure.exitCode = ExitProtocol;
        break;
    case protocol::ErrorUdpPacket:
        failure.reason =
            QStringLiteral("an upstream UDP packet failed (link error %1)").arg(error.code);
        break;
    case protocol::ErrorUdpAuth:
        failure.source = QStringLiteral("auth");
        failure.reason = QStringLiteral("the UDP authentication failed (error %1)").arg(error.code);
        failure.exitCode = ExitAuthRefused;
        break;
    case protocol::ErrorLoginAnswer:
        failure.source = QStringLiteral("login");
        // Codes 1 and 2 have their own wording; every other code is told as the missing validity.
        // A new code of this type needs its own branch here, or it will be described wrongly.
        failure.reason =
            error.code == 1   ? QStringLiteral("the login service's answer is not a JSON object "
                                                 "(or is empty)")
            : error.code == 2 ? QStringLiteral("the login service's answer lists no usable "
                                               "connector")
                              : QStringLiteral("the login service's answer has no validity "
                                               "(\"Timeout\")");
        failure.exitCode = ExitProtocol;
        break;
    default:
        failure.reason =
            QStringLiteral("library error type %1, code %2").arg(error.type).arg(error.code);
        break;
    }
    return failure;
}

// Returns false before touching the failure, so the caller's record is then unchanged. On true it
// fills in the source, reason and detail, but it does not set fatal or count, and the cipher
// branch leaves the exit code alone too. Pass a fresh Failure, as onEvent() does, or old values
// remain in it.
bool KFailureWatch::fromEvent(const QString& name, const QMap<QString, QString>& fields,
                              const Context& context, Failure& failure)
{
    const QString& pushServer = context.pushServer;
    if (name == QLatin1String("cloud_perf_velarpc")) {
        // Only "1" is passed over as a success. An event without this field goes on and is told as
        // a failure.
        if (fields.value(QStringLiteral("resulttype")) == QLatin1String("1")) {
            return false;
        }
        const QString host = fields.value(QStringLiteral("host"));
        // toInt() gives 0 for an absent or unreadable field. An HTTP code of 0 leads to the
        // network branch below, and a Qt code of 0 equals QNetworkReply::NoError, which is told
        // there as an unusable answer.
        const int httpCode = fields.value(QStringLiteral("httpcode")).toInt();
        const int qtCode = fields.value(QStringLiteral("qtcode")).toInt();
        // Any other api name is treated as a CDN document request, with its wording and its exit
        // code of 0.
        const bool login = fields.value(QStringLiteral("api")) == QLatin1String("cloudPushLogin");
        if (login &&
            (httpCode == kLoginRefusedBadRequest || httpCode == kLoginRefusedUnauthorized)) {
            // The channel's error tells this one.
            return false;
        }
        const QString what = login ? QStringLiteral("the login service at %1").arg(host)
                                   : QStringLiteral("the CDN document request to %1").arg(host);
        failure.source = login ? QStringLiteral("login") : QStringLiteral("cdn");
        // The HTTP status goes first because Qt also sets an error code for statuses such as 404
        // or 500, and the status says more. A login answered with 500 is thus told as "answered
        // HTTP 500" with ExitLoginHttp.
        if (httpCode > 0) {
            failure.reason = QStringLiteral("%1 answered HTTP %2").arg(what).arg(httpCode);
            failure.exitCode = ExitLoginHttp;
        } else {
            // A failed handshake is a "tls" failure for login and CDN requests alike; only the
            // reason still tells which of the two it was.
            if (qtCode == QNetworkReply::SslHandshakeFailedError) {
                failure.source = QStringLiteral("tls");
            }
            failure.reason = what + QStringLiteral(": ") + networkReason(qtCode);
            failure.exitCode = networkExitCode(qtCode);
        }
        // Has to follow both branches above, since each sets an exit code. A CDN request answered
        // with 404 first gets ExitLoginHttp and loses it again here, so a missing document ends no
        // command.
        if (!login) {
            // The CDN documents are optional: the login goes on without them.
            failure.exitCode = 0;
        }
        failure.detail = {
            {QStringLiteral("api"), fields.value(QStringLiteral("api"))},
            {QStringLiteral("host"), host},
            {QStringLiteral("httpcode"), httpCode},
            {QStringLiteral("qtcode"), qtCode},
            {QStringLiteral("qterror"), enumName<QNetworkReply::NetworkError>(qtCode)}};
        return true;
    }
    if (name == QLatin1String("cloud_push_connectfail")) {
        // The type decides how the code is read: with type 1 it is a socket error, with any other
        // type it is the result of the authentication.
        const int type = fields.value(QStringLiteral("errortype")).toInt();
        const int code = fields.value(QStringLiteral("errorcode")).toInt();
        const QString server = pushServer.isEmpty()
                                   ? QStringLiteral("the push server")
                                   : QStringLiteral("the push server %1").arg(pushServer);
        const bool udp = fields.value(QStringLiteral("linktype")) == QLatin1String("udp");
        // The phase tells two equal socket errors apart. A connection closed while authenticating
        // is an authentication failure with ExitAuthRefused; the same code 1 in the connecting
        // phase falls to the next branch and becomes ExitConnect.
        if (type == 1 && code == QAbstractSocket::RemoteHostClosedError && !udp &&
            context.phase == protocol::StatusAuthenticating) {
            // Closed on the authentication frame: most often a server of the
            // other frame format, which cannot read it.
            failure.source = QStringLiteral("auth");
            failure.reason =
                QStringLiteral("%1 closed the connection during the authentication").arg(server);
            if (context.channelSecurity) {
                failure.reason += QStringLiteral(
                    "; channel security is on: the server may expect the plain format "
                    "(--plain)");
            }
            failure.exitCode = ExitAuthRefused;
        } else if (type == 1) {
            failure.source = QStringLiteral("connect");
            failure.reason =
                QStringLiteral("cannot connect to %1: %2").arg(server, socketReason(code));
            failure.exitCode = ExitConnect;
        } else {
            failure.source = QStringLiteral("auth");
            // Here code 1 means that no answer came in time, and every other code is told as a
            // refusal. It is no socket error, so socketReason() must not be used on it.
            failure.reason = code == 1
                                 ? QStringLiteral("%1 did not answer the authentication in "
                                                  "time")
                                       .arg(server)
                                 : QStringLiteral("%1 refused the authentication").arg(server);
            failure.exitCode = ExitAuthRefused;
        }
        failure.detail = {{QStringLiteral("errortype"), type}, {QStringLiteral("errorcode"), code}};
        // An unknown server is left out of the detail, so that readers never find an empty
        // "server" entry.
        if (!pushServer.isEmpty()) {
            failure.detail.append({QStringLiteral("server"), pushServer});
        }
        return true;
    }
    if (name == QLatin1String("cloud_push_encrypt")) {
        // Decryption failures of the TCP channel and failed initialisations
        // come as channel errors as well; only the others are told here.
        const int type = fields.value(QStringLiteral("errortype")).toInt();
        const bool udp = fields.value(QStringLiteral("linktype")) == QLatin1String("udp");
        // Type 2 is told for both links, type 3 only for UDP. A type 3 over TCP returns false,
        // because fromError() already tells it from ErrorDecrypt.
        if (type != 2 && !(type == 3 && udp)) {
            return false;
        }
        failure.source = QStringLiteral("cipher");
        // The decryption wording matches that of ErrorDecrypt in fromError() letter by letter, and
        // so does the source. report() therefore counts both links as one kind; changing one text
        // alone would split them.
        failure.reason = type == 2 ? QStringLiteral("upstream data could not be encrypted")
                                   : QStringLiteral("a pushed message could not be decrypted");
        failure.detail = {
            {QStringLiteral("errortype"), type},
            {QStringLiteral("encrypttype"), number(fields.value(QStringLiteral("encrypttype")))},
            {QStringLiteral("linktype"), fields.value(QStringLiteral("linktype"))},
            {QStringLiteral("msgtype"), number(fields.value(QStringLiteral("msgtype")))},
            {QStringLiteral("errorcode"), number(fields.value(QStringLiteral("errorcode")))}};
        return true;
    }
    return false;
}

void KFailureWatch::onError(const ErrorInfo& error)
{
    report(fromError(error));
}

void KFailureWatch::onEvent(const QString& name, const QMap<QString, QString>& fields)
{
    Failure failure;
    Context context;
    // The source is optional. Without one the server name is empty, and fromEvent() then says just
    // "the push server".
    context.pushServer = m_pushServer ? m_pushServer() : QString();
    context.phase = m_phase;
    context.channelSecurity = m_channelSecurity;
    if (fromEvent(name, fields, context, failure)) {
        report(failure);
    }
}

// After connecting, authenticating and not connected, m_phase is still authenticating. fromEvent()
// relies on this to recognise a connection closed during authentication, even if the status has
// already fallen back when the event arrives.
void KFailureWatch::setStatus(int status)
{
    // A fall back to "not connected" keeps how far the attempt had come.
    if (status != protocol::StatusNotConnected) {
        m_phase = status;
    }
}

// Leaves the exit code at 0 and fatal at false, the same weight networkExitCode() gives to a
// request that timed out.
void KFailureWatch::onLoginRequestTimedOut()
{
    Failure failure;
    failure.source = QStringLiteral("login");
    failure.reason = QStringLiteral("the login service did not answer in time");
    report(failure);
}

void KFailureWatch::onUdpAuthRefused(const QString& answer)
{
    Failure failure;
    failure.source = QStringLiteral("auth");
    failure.reason = QStringLiteral("the UDP push server refused the authentication");
    // The answer goes into the detail and not into the reason. The reason is part of the key in
    // report(), so refusals with differing answers still count as one kind.
    failure.detail = {{QStringLiteral("answer"), answer}};
    failure.exitCode = ExitAuthRefused;
    report(failure);
}

// Two failures are the same kind when source and reason match; differing details, exit codes or
// fatal flags do not separate them, and the first one's values are kept. A varying number placed
// in a reason therefore makes a new kind for each value.
void KFailureWatch::report(const Failure& failure)
{
    // The line break keeps the two parts apart, so that "ab" with "c" and "a" with "bc" do not
    // give the same key.
    const QString key = failure.source + QLatin1Char('\n') + failure.reason;
    auto it = m_kinds.find(key);
    if (it != m_kinds.end()) {
        ++it->count;
        return;
    }
    // m_kinds sorts by key, so this list holds the order of first occurrence for flushRepeats().
    // Both are filled before the signal goes out: a slot that reports the same failure again only
    // raises the count and causes no further signal.
    m_order.append(key);
    m_kinds.insert(key, Kind{failure, 1});
    Failure first = failure;
    // A count set by the caller is replaced, as the first report of a kind always stands for one
    // occurrence.
    first.count = 1;
    emit failed(first);
}

void KFailureWatch::flushRepeats()
{
    // Copies are taken and the members cleared before anything is emitted. A slot that calls
    // report() meanwhile starts a new round and cannot disturb this loop.
    const QList<QString> order = m_order;
    const QMap<QString, Kind> kinds = m_kinds;
    m_order.clear();
    m_kinds.clear();
    for (const QString& key : order) {
        const Kind& kind = kinds[key];
        // The total includes the occurrence already passed on. Five equal failures give one signal
        // with count 1 at once and one with count 5 here; a kind seen once gives nothing more. The
        // next failure of that kind is passed on at once again.
        if (kind.count > 1) {
            Failure repeated = kind.first;
            repeated.count = kind.count;
            emit failed(repeated);
        }
    }
}

} // namespace cloud_notify::cli
