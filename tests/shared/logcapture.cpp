// SPDX-License-Identifier: Apache-2.0
#include "logcapture.h"

#include "host/kxloggerlite.h"

#include <QMutexLocker>

namespace cloud_notify::test {

// Gathers the logger's output in one mutex-guarded list, which the sink installed here fills and
// the accessors read. The destructor clears the sink and asks for the default output instead of
// restoring earlier settings, so captures don't nest.
LogCapture::LogCapture(bool echo) : m_shared(std::make_shared<Shared>())
{
    KxLoggerLite::setOutput(echo);
    KxLoggerLite::setSink(
        [shared = m_shared](const QString& level, const QString& module, const QString& message) {
            QMutexLocker lock(&shared->mutex);
            shared->lines.append(Line{level, module, message});
        });
}

LogCapture::~LogCapture()
{
    KxLoggerLite::setSink(nullptr);
    KxLoggerLite::setDefaultOutput();
}

QList<LogCapture::Line> LogCapture::lines() const
{
    QMutexLocker lock(&m_shared->mutex);
    // The copy is made before the lock is released, so lines logged later don't change the
    // caller's list.
    return m_shared->lines;
}

QStringList LogCapture::messages() const
{
    QMutexLocker lock(&m_shared->mutex);
    QStringList result;
    // Constness doesn't pass through the shared_ptr, so qAsConst keeps the loop from detaching a
    // list that lines() handed out.
    for (const Line& line : qAsConst(m_shared->lines)) {
        result.append(line.message);
    }
    return result;
}

bool LogCapture::contains(const QString& text) const
{
    QMutexLocker lock(&m_shared->mutex);
    for (const Line& line : qAsConst(m_shared->lines)) {
        if (line.message.contains(text)) {
            return true;
        }
    }
    return false;
}

void LogCapture::clear()
{
    QMutexLocker lock(&m_shared->mutex);
    m_shared->lines.clear();
}

} // namespace cloud_notify::test
