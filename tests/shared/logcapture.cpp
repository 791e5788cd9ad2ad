#include "logcapture.h"

#include "host/kxloggerlite.h"

#include <QMutexLocker>

namespace cloud_notify::test {

LogCapture::LogCapture(bool echo)
{
    KxLoggerLite::setOutput(echo);
    KxLoggerLite::setSink(
        [this](const QString& level, const QString& module, const QString& message) {
            QMutexLocker lock(&m_mutex);
            m_lines.append(Line{level, module, message});
        });
}

LogCapture::~LogCapture()
{
    KxLoggerLite::setSink(nullptr);
    KxLoggerLite::setOutput(true);
}

QList<LogCapture::Line> LogCapture::lines() const
{
    QMutexLocker lock(&m_mutex);
    return m_lines;
}

QStringList LogCapture::messages() const
{
    QMutexLocker lock(&m_mutex);
    QStringList result;
    for (const Line& line : m_lines) {
        result.append(line.message);
    }
    return result;
}

bool LogCapture::contains(const QString& text) const
{
    QMutexLocker lock(&m_mutex);
    for (const Line& line : m_lines) {
        if (line.message.contains(text)) {
            return true;
        }
    }
    return false;
}

void LogCapture::clear()
{
    QMutexLocker lock(&m_mutex);
    m_lines.clear();
}

} // namespace cloud_notify::test
