// SPDX-License-Identifier: Apache-2.0
#include "tools/cli/kclirun.h"

#include "host/kcoreapplication.h"
#include "host/kdcinfoc.h"
#include "protocol/channelkind.h"
#include "tools/cli/kclihost.h"
#include "tools/cli/kjsonevents.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cerrno>
#include <unistd.h>

namespace cloud_notify::cli {

namespace {

// The library acknowledges a push as it delivers it, and writes upstream data
// as it is sent; either frame gets a moment on the wire before the channel
// goes.
constexpr int kLingerMs = 250;

// Lines waiting beyond this many bytes are written without waiting for the
// end of the event loop's turn.
constexpr size_t kFlushBytes = 64 * 1024;

} // namespace

KCliRun::KCliRun(KCliHost& host, const Settings& settings) : m_host(host), m_settings(settings)
{
    m_watch.setChannelSecurity(m_settings.channelSecurity);
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(0);
    QObject::connect(&m_flushTimer, &QTimer::timeout, &m_watch, [this] { _flush(); });
    m_authTimer.setSingleShot(true);
    m_authTimer.setInterval(m_settings.authTimeoutSeconds * 1000);
    QObject::connect(&m_authTimer, &QTimer::timeout, &m_watch, [this] {
        KFailureWatch::Failure failure;
        const QString address = m_logTap.pushServer();
        const QString server = address.isEmpty() ? QStringLiteral("the push server")
                                                 : QStringLiteral("the push server ") + address;
        if (m_status == protocol::StatusAuthenticating) {
            failure.source = QStringLiteral("auth");
            failure.reason = QStringLiteral("%1 did not answer the authentication within %2 s: "
                                            "is it a push server, in this frame format (--plain, "
                                            "--secure)?")
                                 .arg(server)
                                 .arg(m_settings.authTimeoutSeconds);
            failure.exitCode = ExitAuthRefused;
        } else {
            failure.source = QStringLiteral("connect");
            failure.reason = QStringLiteral("cannot connect to %1: no answer within %2 s")
                                 .arg(server)
                                 .arg(m_settings.authTimeoutSeconds);
            failure.exitCode = ExitConnect;
        }
        failure.detail = {{QStringLiteral("timeout"), m_settings.authTimeoutSeconds},
                          {QStringLiteral("status"), m_status}};
        m_watch.report(failure);
    });
    QObject::connect(&m_host, &KCliHost::statusChanged, &m_watch,
                     [this](int status) { _onStatus(status); });
    QObject::connect(&m_host, &KCliHost::errorOccurred, &m_watch, &KFailureWatch::onError);
    QObject::connect(&m_logTap, &KLibraryLogTap::loginRequestTimedOut, &m_watch,
                     &KFailureWatch::onLoginRequestTimedOut);
    QObject::connect(&m_logTap, &KLibraryLogTap::udpAuthRefused, &m_watch,
                     &KFailureWatch::onUdpAuthRefused);
    m_watch.setPushServerSource([this] { return m_logTap.pushServer(); });
    QObject::connect(&m_watch, &KFailureWatch::failed, &m_watch,
                     [this](const KFailureWatch::Failure& failure) { _onFailure(failure); });
    KCoreApplication* app = KCoreApplication::current();
    if (KDcInfoC* dcInfo = app ? app->getDcInfo() : nullptr) {
        QObject::connect(dcInfo, &KDcInfoC::eventPosted, &m_watch,
                         [this](const QString& name, const QMap<QString, QString>& fields, int) {
                             if (m_settings.printEvents) {
                                 _print(KJsonEvents::dataCollection(name, fields));
                             }
                             m_watch.onEvent(name, fields);
                         });
    }
}

KCliRun::~KCliRun()
{
    _flush();
}

void KCliRun::_print(const QByteArray& line, bool always)
{
    if (m_settings.quiet && !always) {
        return;
    }
    m_out.appendLine(line);
    _printed();
}

void KCliRun::_printed()
{
    if (m_out.text().size() >= kFlushBytes) {
        _flush();
    } else if (!m_flushTimer.isActive()) {
        m_flushTimer.start();
    }
}

void KCliRun::_flush()
{
    m_flushTimer.stop();
    const std::string& text = m_out.text();
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break; // standard output closed or failing: the lines are lost
        }
    }
    m_out.clear();
}

void KCliRun::_onStatus(int status)
{
    _print(KJsonEvents::status(status));
    m_watch.setStatus(status);
    m_status = status;
    // What the log tells comes on the way to the channel (the server being
    // connected to, a login or an authentication failing), not while it is
    // up and delivering pushes.
    m_logTap.setListening(status != protocol::StatusAuthenticated);
    // Each step of the way to the push server (connecting, connected,
    // authenticating) gets the time-out anew; a fall back to "not connected"
    // (a retry's wait) and the end of the way stop it.
    const bool onTheWay = status == protocol::StatusConnecting ||
                          status == protocol::StatusConnected ||
                          status == protocol::StatusAuthenticating;
    if (onTheWay && m_settings.authTimeoutSeconds > 0 && !m_settings.keepTrying &&
        !m_authenticated) {
        m_authTimer.start();
    } else {
        m_authTimer.stop();
    }
    if (status == protocol::StatusAuthenticated) {
        m_authenticated = true;
        m_watch.flushRepeats();
        if (m_sending) {
            m_sending = false;
            _sendNow();
        }
    }
}

void KCliRun::_onFailure(const KFailureWatch::Failure& failure)
{
    _print(KJsonEvents::error(failure));
    if (failure.source != QLatin1String("timeout")) {
        m_lastFailure = failure.reason; // for a time-out to tell
    }
    if (m_ended || failure.count != 1) {
        return;
    }
    if (failure.fatal) {
        end(failure.exitCode != 0 ? failure.exitCode : int(ExitFailure), failure.reason);
    } else if (failure.exitCode != 0 && !m_settings.keepTrying && !m_authenticated) {
        end(failure.exitCode, failure.reason);
    }
}

void KCliRun::end(int code, const QString& reason)
{
    if (m_ended) {
        return;
    }
    m_ended = true;
    m_exitCode = code;
    m_endReason = reason;
    // Queued: the event loop may not run yet, and the caller may be deep in a
    // signal of the library.
    QTimer::singleShot(0, &m_watch, [code] { QCoreApplication::exit(code); });
}

int KCliRun::listen()
{
    QObject::connect(&m_host, &KCliHost::responseReceived, &m_watch,
                     [this](quint32 type, quint64 id, const protocol::MessageItem& item) {
                         if (!m_settings.quiet) {
                             KJsonEvents::response(m_out, type, id, item);
                             _printed();
                         }
                     });
    QObject::connect(&m_host, &KCliHost::messageReceived, &m_watch,
                     [this](quint32 type, const protocol::MessageItem& item) {
                         KJsonEvents::message(m_out, type, item);
                         _printed();
                         if (m_settings.count > 0 && ++m_messages == m_settings.count) {
                             QTimer::singleShot(kLingerMs, &m_watch, [this] { end(ExitOk); });
                         }
                     });
    for (quint32 type : m_settings.types) {
        if (!_serve(type)) {
            return ExitFailure;
        }
    }
    if (m_settings.timeoutSeconds > 0) {
        QTimer::singleShot(m_settings.timeoutSeconds * 1000, &m_watch, [this] { _onTimeout(); });
    }
    m_host.login(m_settings.login);
    return _exec();
}

bool KCliRun::_serve(quint32 type)
{
    if (m_host.serve(type)) {
        return true;
    }
    QTextStream(stderr) << "cloudnotify-cli: no notifier for type " << type << '\n';
    return false;
}

int KCliRun::send()
{
    const quint32 type = m_settings.types.value(0);
    QObject::connect(&m_host, &KCliHost::responseReceived, &m_watch,
                     [this](quint32 businessType, quint64 id, const protocol::MessageItem& item) {
                         KJsonEvents::response(m_out, businessType, id, item);
                         _printed();
                         if (id == m_reqId && m_settings.needAck) {
                             end(ExitOk);
                         }
                     });
    if (!_serve(type)) {
        return ExitFailure;
    }
    QTimer::singleShot(m_settings.timeoutSeconds * 1000, &m_watch, [this] { _onTimeout(); });
    m_host.login(m_settings.login);
    if (m_settings.needAck) {
        // Kept by the library until the channel authenticates.
        _sendNow();
    } else {
        // Nothing keeps it: it goes once the channel is authenticated.
        m_sending = true;
    }
    return _exec();
}

void KCliRun::_sendNow()
{
    const quint32 type = m_settings.types.value(0);
    m_reqId = m_host.send(type, type, m_settings.data, m_settings.needAck);
    if (m_reqId == 0) {
        end(ExitFailure, QStringLiteral("the library did not take the data"));
        return;
    }
    if (!m_settings.needAck) {
        QTimer::singleShot(kLingerMs, &m_watch, [this] { end(ExitOk); });
    }
}

void KCliRun::_onTimeout()
{
    KFailureWatch::Failure failure;
    failure.source = QStringLiteral("timeout");
    failure.detail = {{QStringLiteral("timeout"), m_settings.timeoutSeconds}};
    int code = ExitOk;
    if (!m_authenticated) {
        failure.reason =
            QStringLiteral("not authenticated within %1 s").arg(m_settings.timeoutSeconds);
        code = ExitNoAuth;
    } else if (m_reqId != 0 && m_settings.needAck) {
        failure.reason = QStringLiteral("no answer to request %1 within %2 s")
                             .arg(m_reqId)
                             .arg(m_settings.timeoutSeconds);
        failure.detail.prepend({QStringLiteral("id"), QString::number(m_reqId)});
        code = ExitNotDone;
    } else if (m_settings.count > 0 && m_messages < m_settings.count) {
        failure.reason = QStringLiteral("%1 of %2 pushes within %3 s")
                             .arg(m_messages)
                             .arg(m_settings.count)
                             .arg(m_settings.timeoutSeconds);
        failure.detail.append({QStringLiteral("messages"), m_messages});
        code = ExitNotDone;
    }
    if (code == ExitOk) {
        end(ExitOk);
        return;
    }
    const QString last = m_lastFailure;
    m_watch.report(failure);
    end(code, code == ExitNoAuth && !last.isEmpty()
                  ? failure.reason + QStringLiteral(" (last failure: ") + last + QLatin1Char(')')
                  : failure.reason);
}

// Runs the event loop of the logged-in host until the command ends; then
// tells what repeated, logs out, releases the library and says why a failed
// command ended.
int KCliRun::_exec()
{
    const int loopCode = QCoreApplication::exec();
    const int code = m_ended ? m_exitCode : loopCode;
    _flush();
    m_watch.flushRepeats();
    m_host.logout();
    m_host.release();
    _flush();
    if (code != ExitOk && !m_endReason.isEmpty()) {
        QTextStream(stderr) << "cloudnotify-cli: " << m_endReason << '\n';
    }
    return code;
}

} // namespace cloud_notify::cli
