#include "tools/cli/kclirun.h"

#include "host/kcoreapplication.h"
#include "host/kdcinfoc.h"
#include "protocol/channelkind.h"
#include "tools/cli/kclihost.h"
#include "tools/cli/kjsonevents.h"

#include <QCoreApplication>
#include <QTextStream>
#include <QTimer>

namespace cloud_notify::cli {

namespace {

constexpr int kAckLingerMs = 250;

} // namespace

KCliRun::KCliRun(KCliHost& host, const Settings& settings) : m_host(host), m_settings(settings)
{
    QObject::connect(&m_host, &KCliHost::statusChanged, &m_watch, [this](int status) {
        _print(KJsonEvents::status(status));
        if (status == protocol::StatusAuthenticated) {
            m_authenticated = true;
            m_watch.flushRepeats();
        }
    });
    QObject::connect(&m_host, &KCliHost::errorOccurred, &m_watch, &KFailureWatch::onError);
    QObject::connect(&m_logTap, &KLibraryLogTap::loginRequestTimedOut, &m_watch,
                     &KFailureWatch::onLoginRequestTimedOut);
    QObject::connect(&m_logTap, &KLibraryLogTap::udpAuthRefused, &m_watch,
                     &KFailureWatch::onUdpAuthRefused);
    m_watch.setPushServerSource([this] { return m_logTap.pushServer(); });
    QObject::connect(
        &m_watch, &KFailureWatch::failed, &m_watch, [this](const KFailureWatch::Failure& failure) {
            _print(KJsonEvents::error(failure));
            if (failure.fatal && failure.count == 1) {
                // Queued: the event loop may not run yet.
                QTimer::singleShot(0, &m_watch, [] { QCoreApplication::exit(ExitFailure); });
            }
        });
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

void KCliRun::_print(const QByteArray& line)
{
    QTextStream out(stdout);
    out << line << '\n';
    out.flush();
}

int KCliRun::listen()
{
    QObject::connect(&m_host, &KCliHost::responseReceived, &m_watch,
                     [this](quint32 type, quint64 id, const protocol::MessageItem& item) {
                         _print(KJsonEvents::response(type, id, item));
                     });
    QObject::connect(&m_host, &KCliHost::messageReceived, &m_watch,
                     [this](quint32 type, const protocol::MessageItem& item) {
                         _print(KJsonEvents::message(type, m_logTap.takePushId(type), item));
                         if (m_settings.count > 0 && ++m_messages == m_settings.count) {
                             // The library acknowledges a push as it delivers it; give
                             // that frame a moment on the wire before the channel goes.
                             QTimer::singleShot(kAckLingerMs, &m_watch,
                                                [] { QCoreApplication::exit(ExitOk); });
                         }
                     });
    for (quint32 type : m_settings.types) {
        if (!_serve(type)) {
            return ExitFailure;
        }
    }
    if (m_settings.timeoutSeconds > 0) {
        QTimer::singleShot(m_settings.timeoutSeconds * 1000, &m_watch, [this] {
            QCoreApplication::exit(m_authenticated ? ExitOk : _notAuthenticated());
        });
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
                         _print(KJsonEvents::response(businessType, id, item));
                         if (id == m_reqId) {
                             QCoreApplication::exit(ExitOk);
                         }
                     });
    if (!_serve(type)) {
        return ExitFailure;
    }
    m_host.login(m_settings.login);
    m_reqId = m_host.send(type, type, m_settings.data, m_settings.needAck);
    if (m_reqId == 0) {
        m_host.logout();
        m_host.release();
        QTextStream(stderr) << "cloudnotify-cli: the library did not take the data\n";
        return ExitFailure;
    }
    QTimer::singleShot(m_settings.timeoutSeconds * 1000, &m_watch, [this] {
        if (!m_authenticated) {
            QCoreApplication::exit(_notAuthenticated());
            return;
        }
        KFailureWatch::Failure failure;
        failure.source = QStringLiteral("timeout");
        failure.reason = QStringLiteral("no answer to request %1 within %2 s")
                             .arg(m_reqId)
                             .arg(m_settings.timeoutSeconds);
        failure.detail = {{QStringLiteral("id"), QString::number(m_reqId)},
                          {QStringLiteral("timeout"), m_settings.timeoutSeconds}};
        m_watch.report(failure);
        QCoreApplication::exit(ExitNoAnswer);
    });
    return _exec();
}

int KCliRun::_notAuthenticated()
{
    KFailureWatch::Failure failure;
    failure.source = QStringLiteral("timeout");
    failure.reason = QStringLiteral("not authenticated within %1 s").arg(m_settings.timeoutSeconds);
    failure.detail = {{QStringLiteral("timeout"), m_settings.timeoutSeconds}};
    m_watch.report(failure);
    return ExitNoAuth;
}

// Runs the event loop of the logged-in host until a handler exits it; then
// tells what repeated, logs out and releases the library.
int KCliRun::_exec()
{
    const int code = QCoreApplication::exec();
    m_watch.flushRepeats();
    m_host.logout();
    m_host.release();
    return code;
}

} // namespace cloud_notify::cli
