// SPDX-License-Identifier: Apache-2.0
#include "tools/cli/kdemobase.h"

#include "tools/refserver/cipherspec.h"

#include <QEventLoop>
#include <QTextStream>
#include <QTimer>

namespace cloud_notify::cli {

using protocol::MessageItem;

KDemoBase::KDemoBase(const DemoOptions& options, QTextStream& out, QObject* parent)
    : QObject(parent), m_options(options), m_out(out), m_transcript(out)
{}

KDemoBase::~KDemoBase()
{
    // m_statuses, m_messages and m_responses are declared after m_host and so are destroyed before
    // it. Releasing the host here, while they still exist, lets a signal raised by the release
    // find them alive.
    m_host.release();
}

void KDemoBase::interrupt()
{
    if (!m_interrupted) {
        // Set before progress() is emitted, because the handler in _wait() reads the flag to
        // decide whether to quit its loop.
        m_interrupted = true;
        m_transcript.say(QStringLiteral("host"), QStringLiteral("interrupted"));
        emit progress();
    }
}

QString KDemoBase::_modeText() const
{
    return m_options.secure
               ? QStringLiteral("channel security on, %1")
                     .arg(refserver::CipherSpec::nameForType(m_options.cipherType).toUpper())
               : QStringLiteral("channel security off");
}

void KDemoBase::_introduce(const QString& opening)
{
    m_out << opening;
    if (!m_options.settingsDir.isEmpty()) {
        m_out << "Settings and data of this run live in " << m_options.settingsDir
              << " (removed at exit).\n";
    }
    m_out.flush();
}

int KDemoBase::_finish(const QString& hint)
{
    const bool passed = m_transcript.summary();
    m_out << hint;
    m_out.flush();
    m_server.stop();
    // An interrupt outranks the result: 130 is returned even if the recorded steps passed.
    if (m_interrupted) {
        return 130;
    }
    return passed ? 0 : 1;
}

bool KDemoBase::_wait(const std::function<bool()>& done, int timeoutMs)
{
    // Tested first because a progress() from before this call is not repeated: without this, an
    // event that has already come would be waited for until the deadline. It also lets a met
    // condition win over an interrupt.
    if (done()) {
        return true;
    }
    if (m_interrupted) {
        return false;
    }
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    const QMetaObject::Connection watch = connect(this, &KDemoBase::progress, &loop, [&] {
        if (m_interrupted || done()) {
            loop.quit();
        }
    });
    deadline.start(timeoutMs);
    loop.exec();
    // The handler holds loop and done by reference, so the connection must not outlive this call.
    disconnect(watch);
    // Asked afresh, whatever ended the loop, so a condition met just as time ran out still counts.
    return done();
}

QString KDemoBase::_quote(const QByteArray& data)
{
    return QLatin1Char('"') + QString::fromUtf8(data) + QLatin1Char('"');
}

bool KDemoBase::_received(quint32 type, const QByteArray& data) const
{
    for (const Received& received : m_messages) {
        if (received.type == type && received.item.data == data) {
            return true;
        }
    }
    return false;
}

void KDemoBase::_watchHost()
{
    // The handlers store their event before emitting progress(), since a waiting condition is
    // evaluated during that emit and would otherwise miss it.
    connect(&m_host, &KCliHost::statusChanged, this, [this](int status) {
        m_statuses.append(status);
        m_transcript.say(
            QStringLiteral("host"),
            QStringLiteral("status %1 (%2)").arg(status).arg(KCliHost::statusName(status)));
        emit progress();
    });
    connect(&m_host, &KCliHost::errorOccurred, this, [this](const protocol::ErrorInfo& error) {
        m_transcript.say(
            QStringLiteral("host"),
            QStringLiteral("library error type %1, code %2").arg(error.type).arg(error.code));
        emit progress();
    });
    connect(&m_host, &KCliHost::messageReceived, this,
            [this](quint32 type, const MessageItem& item) {
                m_messages.append(Received{type, item});
                const QString text = _pushText(type, item);
                if (!text.isEmpty()) {
                    m_transcript.say(QStringLiteral("host"), text);
                }
                emit progress();
            });
    connect(&m_host, &KCliHost::responseReceived, this,
            [this](quint32 type, quint64 reqId, const MessageItem& item) {
                // A second response under the same id replaces the first.
                m_responses.insert(reqId, Received{type, item});
                m_transcript.say(QStringLiteral("host"),
                                 QStringLiteral("notifier %1 received the response to request "
                                                "%2: %3")
                                     .arg(type)
                                     .arg(reqId)
                                     .arg(_quote(item.data)));
                emit progress();
            });
}

void KDemoBase::_sayUpstream(quint64 msgId, quint32 type, const QByteArray& data,
                             const refserver::BusinessRecord& record)
{
    m_transcript.say(
        QStringLiteral("server"),
        QStringLiteral("upstream data, type %1, id %2: %3%4")
            .arg(type)
            .arg(msgId)
            .arg(_quote(data))
            .arg(record.encrypted ? QStringLiteral(" (arrived encrypted)") : QString()));
    if (record.answered) {
        m_transcript.more(
            QStringLiteral("answered with type 7168 under the same id %1").arg(msgId));
    }
}

bool KDemoBase::_startReferenceServer(QString& error)
{
    refserver::RefServerConfig config;
    config.frameFormat = protocol::frameFormatFor(m_options.secure);
    config.cipher = refserver::CipherSpec::random(m_options.cipherType);
    config.pcapFile = m_options.pcapFile;
    return m_server.start(config, &error);
}

bool KDemoBase::_loadHostLibrary(QString& error)
{
    const bool loaded = m_host.load(m_options.libraryPath, &error);
    if (loaded) {
        m_transcript.say(QStringLiteral("host"),
                         QStringLiteral("loaded %1").arg(m_host.libraryFileName()));
    }
    return loaded;
}

} // namespace cloud_notify::cli
