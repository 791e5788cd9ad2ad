#include "host/kxloggerlite.h"

#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#include <cstdio>
#include <memory>

namespace {

struct LoggerState
{
    QMutex mutex;
    KxLoggerLite::Sink sink;
    bool toStandardError = true;
    std::unique_ptr<QFile> file;
};

LoggerState& state()
{
    static LoggerState s;
    return s;
}

void write(const QString& level, const std::wstring& module, const std::wstring& message)
{
    const QString moduleText = QString::fromStdWString(module);
    const QString messageText = QString::fromStdWString(message);
    LoggerState& s = state();
    KxLoggerLite::Sink sink;
    {
        QMutexLocker lock(&s.mutex);
        if (s.toStandardError || s.file) {
            const QByteArray line = (QDateTime::currentDateTime().toString(Qt::ISODateWithMs) +
                                     QLatin1Char(' ') + level + QLatin1Char(' ') + moduleText +
                                     QLatin1Char(' ') + messageText + QLatin1Char('\n'))
                                        .toUtf8();
            if (s.toStandardError) {
                std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
            }
            if (s.file) {
                s.file->write(line);
                s.file->flush();
            }
        }
        sink = s.sink;
    }
    if (sink) {
        sink(level, moduleText, messageText);
    }
}

} // namespace

void KxLoggerLite::writeMsg(const std::wstring& level, const std::wstring& module,
                            const std::wstring& message)
{
    write(QString::fromStdWString(level), module, message);
}

void KxLoggerLite::writeInfo(const std::wstring& module, const std::wstring& message)
{
    write(QStringLiteral("Info"), module, message);
}

void KxLoggerLite::writeWarning(const std::wstring& module, const std::wstring& message)
{
    write(QStringLiteral("Warning"), module, message);
}

void KxLoggerLite::writeError(const std::wstring& module, const std::wstring& message)
{
    write(QStringLiteral("Error"), module, message);
}

void KxLoggerLite::setSink(Sink sink)
{
    LoggerState& s = state();
    QMutexLocker lock(&s.mutex);
    s.sink = std::move(sink);
}

void KxLoggerLite::setOutput(bool toStandardError, const QString& filePath)
{
    LoggerState& s = state();
    QMutexLocker lock(&s.mutex);
    s.toStandardError = toStandardError;
    s.file.reset();
    if (!filePath.isEmpty()) {
        auto file = std::make_unique<QFile>(filePath);
        if (file->open(QIODevice::WriteOnly | QIODevice::Append)) {
            s.file = std::move(file);
        }
    }
}
