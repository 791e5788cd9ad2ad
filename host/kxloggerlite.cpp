// SPDX-License-Identifier: Apache-2.0
#include "host/kxloggerlite.h"

#include "host/krotatingfile.h"

#include <QBasicTimer>
#include <QCoreApplication>
#include <QDir>
#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QTimerEvent>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

namespace {

// Flushes the buffered output on the application's thread a short while after
// the first line that found the buffer empty. The timer runs only while
// output waits: an idle process is never woken by it.
class FlushTimer : public QObject
{
public:
    using QObject::QObject;
    ~FlushTimer() override;

    void arm(int intervalMs)
    {
        m_intervalMs = intervalMs;
        m_timer.start(intervalMs, this);
    }
    void disarm() { m_timer.stop(); }
    bool isArmed() const { return m_timer.isActive(); }
    int intervalMs() const { return m_timer.isActive() ? m_intervalMs : 0; }

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    QBasicTimer m_timer;
    int m_intervalMs = 0;
};

// The local time of one second as "yyyy-MM-ddThh:mm:ss", made once per second
// of wall time: lines within a second share it and add their milliseconds.
struct TimestampCache
{
    time_t second = -1;
    time_t lastZoneCheck = -1;
    char text[24] = {};
    int length = 0;
    // The whole stamp of the last millisecond written, milliseconds included.
    long millisecond = -1;
    char full[28] = {};
    int fullLength = 0;
};

// Bytes that wait, grown by doubling and never cleared byte by byte.
class OutputBuffer
{
public:
    bool empty() const { return m_size == 0; }
    const char* data() const { return m_data.get(); }
    size_t size() const { return m_size; }
    void clear()
    {
        m_size = 0;
        // A buffer that grew for one long line does not stay that large.
        if (m_capacity > 2 * KxLoggerLite::FlushBytes) {
            m_data.reset();
            m_capacity = 0;
        }
    }
    // Room for `n` more bytes at the end; commit() says how many were used.
    char* reserveTail(size_t n)
    {
        if (m_capacity - m_size < n) {
            const size_t capacity =
                std::max({2 * m_capacity, m_size + n, KxLoggerLite::FlushBytes + 4096});
            std::unique_ptr<char[]> grown(new char[capacity]);
            if (m_size > 0) {
                std::memcpy(grown.get(), m_data.get(), m_size);
            }
            m_data = std::move(grown);
            m_capacity = capacity;
        }
        return m_data.get() + m_size;
    }
    void commit(const char* end) { m_size = size_t(end - m_data.get()); }

private:
    std::unique_ptr<char[]> m_data;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

struct LoggerState
{
    QMutex mutex;
    std::shared_ptr<const KxLoggerLite::Sink> sink;
    bool toStandardError = false;
    // The default output: the file at defaultLogFilePath(), looked up when
    // the first line is written.
    bool defaultFile = true;
    bool defaultFileResolved = false;
    KRotatingFile file{KxLoggerLite::LogFileMaxBytes, KxLoggerLite::LogFileKeptFiles};
    // An open failure not reported yet (the path and the reason).
    QString unreportedFailure;
    // Lines not yet written to standard error or the file, in UTF-8.
    OutputBuffer buffer;
    FlushTimer* flushTimer = nullptr;
    TimestampCache timestamp;
};

void flushAtExit();

LoggerState& state()
{
    // Never destroyed: lines may come during static teardown; whatever is
    // buffered then is written by the exit handler.
    static LoggerState* const s = [] {
        auto* created = new LoggerState;
        std::atexit(flushAtExit);
        return created;
    }();
    return *s;
}

void writeFully(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        data += n;
        size -= size_t(n);
    }
}

// Writes the buffer out; the caller holds the mutex.
void flushLocked(LoggerState& s)
{
    if (s.flushTimer) {
        s.flushTimer->disarm();
    }
    if (s.buffer.empty()) {
        return;
    }
    if (s.toStandardError) {
        writeFully(STDERR_FILENO, s.buffer.data(), s.buffer.size());
    }
    if (s.defaultFile && !s.defaultFileResolved) {
        s.file.setPath(KxLoggerLite::defaultLogFilePath());
        s.defaultFileResolved = true;
    }
    if (!s.file.path().isEmpty() && !s.file.openFailed()) {
        s.file.write(s.buffer.data(), qint64(s.buffer.size()));
        if (s.file.openFailed()) {
            s.unreportedFailure = s.file.path() + QStringLiteral(": ") + s.file.errorString();
        }
    }
    s.buffer.clear();
}

// Whether lines are written anywhere but the sink.
bool hasOutput(const LoggerState& s)
{
    return s.toStandardError ||
           ((s.defaultFile || !s.file.path().isEmpty()) && !s.file.openFailed());
}

void flushAtExit()
{
    LoggerState& s = state();
    QMutexLocker lock(&s.mutex);
    flushLocked(s);
}

FlushTimer::~FlushTimer()
{
    LoggerState& s = state();
    QMutexLocker lock(&s.mutex);
    flushLocked(s);
    if (s.flushTimer == this) {
        s.flushTimer = nullptr;
    }
}

void FlushTimer::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_timer.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    LoggerState& s = state();
    QMutexLocker lock(&s.mutex);
    flushLocked(s);
}

// Never destroyed, like the state: warnings may come during static teardown.
const QLoggingCategory& category()
{
    static const QLoggingCategory* const c =
        new QLoggingCategory(KxLoggerLite::LoggingCategoryName, QtWarningMsg);
    return *c;
}

// Set while this thread is inside Qt's message handler for one of our lines:
// a handler that logs back into the logger gets its line written, but not
// handed to Qt again.
thread_local bool t_inMessageHandler = false;

// `makeText` runs only when the category takes the message.
template <typename MakeText> void sendToQt(QtMsgType type, const MakeText& makeText)
{
    if (t_inMessageHandler) {
        return;
    }
    const QLoggingCategory& c = category();
    if (!c.isEnabled(type)) {
        return;
    }
    const QString text = makeText();
    t_inMessageHandler = true;
    QMessageLogger logger(nullptr, 0, nullptr, c.categoryName());
    if (type == QtCriticalMsg) {
        logger.critical("%s", text.toUtf8().constData());
    } else {
        logger.warning("%s", text.toUtf8().constData());
    }
    t_inMessageHandler = false;
}

// Tells Qt once that the log file cannot be written; the caller holds no lock.
void reportFailure(QString failure)
{
    if (!failure.isEmpty()) {
        sendToQt(QtWarningMsg, [&failure]() -> QString {
            return QStringLiteral("cannot write the log file ") + failure;
        });
    }
}

QString takeFailure(LoggerState& s)
{
    QString failure;
    failure.swap(s.unreportedFailure);
    return failure;
}

void appendTwoDigits(char*& at, int value)
{
    *at++ = char('0' + value / 10 % 10);
    *at++ = char('0' + value % 10);
}

// "yyyy-MM-ddThh:mm:ss.zzz" in local time. The broken-down time is made once
// per second; the time zone is looked up again once a minute at most, so a
// line costs no file system access.
char* putTimestamp(LoggerState& s, char* out)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    TimestampCache& cache = s.timestamp;
    const int ms = int(now.tv_nsec / 1000000);
    if (now.tv_sec == cache.second && ms == cache.millisecond) {
        std::memcpy(out, cache.full, size_t(cache.fullLength));
        return out + cache.fullLength;
    }
    if (now.tv_sec != cache.second) {
        if (cache.lastZoneCheck < 0 || now.tv_sec - cache.lastZoneCheck >= 60) {
            tzset();
            cache.lastZoneCheck = now.tv_sec;
        }
        tm local;
        localtime_r(&now.tv_sec, &local);
        char* at = cache.text;
        const int year = local.tm_year + 1900;
        appendTwoDigits(at, year / 100);
        appendTwoDigits(at, year % 100);
        *at++ = '-';
        appendTwoDigits(at, local.tm_mon + 1);
        *at++ = '-';
        appendTwoDigits(at, local.tm_mday);
        *at++ = 'T';
        appendTwoDigits(at, local.tm_hour);
        *at++ = ':';
        appendTwoDigits(at, local.tm_min);
        *at++ = ':';
        appendTwoDigits(at, local.tm_sec);
        cache.length = int(at - cache.text);
        cache.second = now.tv_sec;
    }
    char* at = cache.full;
    std::memcpy(at, cache.text, size_t(cache.length));
    at += cache.length;
    *at++ = '.';
    *at++ = char('0' + ms / 100);
    *at++ = char('0' + ms / 10 % 10);
    *at++ = char('0' + ms % 10);
    cache.fullLength = int(at - cache.full);
    cache.millisecond = ms;
    std::memcpy(out, cache.full, size_t(cache.fullLength));
    return out + cache.fullLength;
}

// The stamp's length: "yyyy-MM-ddThh:mm:ss.zzz" (a year past 9999 is longer).
constexpr size_t kTimestampRoom = 32;

// Room for the UTF-8 text of a part of the line, and the text itself.
size_t utf8Room(const std::wstring& text)
{
    return 4 * text.size();
}

size_t utf8Room(const char* latin1)
{
    return std::strlen(latin1);
}

size_t utf8Room(std::string_view utf8)
{
    return utf8.size();
}

// Wide text (UTF-32 code points) as UTF-8; what is not a code point becomes
// U+FFFD.
char* putUtf8(char* at, const std::wstring& text)
{
    for (const wchar_t wide : text) {
        auto c = static_cast<unsigned long>(wide);
        if (c < 0x80) {
            *at++ = char(c);
            continue;
        }
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            c = 0xFFFD;
        }
        if (c < 0x800) {
            *at++ = char(0xC0 | (c >> 6));
        } else if (c < 0x10000) {
            *at++ = char(0xE0 | (c >> 12));
            *at++ = char(0x80 | ((c >> 6) & 0x3F));
        } else {
            *at++ = char(0xF0 | (c >> 18));
            *at++ = char(0x80 | ((c >> 12) & 0x3F));
            *at++ = char(0x80 | ((c >> 6) & 0x3F));
        }
        *at++ = char(0x80 | (c & 0x3F));
    }
    return at;
}

char* putUtf8(char* at, const char* latin1)
{
    const size_t length = std::strlen(latin1);
    std::memcpy(at, latin1, length);
    return at + length;
}

char* putUtf8(char* at, std::string_view utf8)
{
    std::memcpy(at, utf8.data(), utf8.size());
    return at + utf8.size();
}

QString toQString(const std::wstring& text)
{
    return QString::fromStdWString(text);
}

QString toQString(const char* latin1)
{
    return QString::fromLatin1(latin1);
}

QString toQString(std::string_view utf8)
{
    return QString::fromUtf8(utf8.data(), int(utf8.size()));
}

enum class Urgency
{
    Buffered,
    Warning,
    Error,
};

// Warnings and errors are written at once, and handed to Qt's message
// handler in the logging category; other lines wait in the buffer for the
// flush timer, a full buffer or the end of the process. Lines from a thread
// other than the application's, or without an application, are written at
// once.
template <typename Level, typename Text>
void write(const Level& level, Urgency urgency, const Text& module, const Text& message)
{
    const bool urgent = urgency != Urgency::Buffered;
    LoggerState& s = state();
    std::shared_ptr<const KxLoggerLite::Sink> sink;
    QString failure;
    {
        QMutexLocker lock(&s.mutex);
        if (hasOutput(s)) {
            // Room for the longest form first, then plain stores.
            OutputBuffer& out = s.buffer;
            char* at = out.reserveTail(kTimestampRoom + utf8Room(level) + utf8Room(module) +
                                       utf8Room(message) + 4);
            at = putTimestamp(s, at);
            *at++ = ' ';
            at = putUtf8(at, level);
            *at++ = ' ';
            at = putUtf8(at, module);
            *at++ = ' ';
            at = putUtf8(at, message);
            *at++ = '\n';
            out.commit(at);

            QCoreApplication* app = QCoreApplication::instance();
            const bool buffered = !urgent && app && out.size() < KxLoggerLite::FlushBytes &&
                                  QThread::currentThread() == app->thread() &&
                                  !QCoreApplication::closingDown();
            if (!buffered) {
                flushLocked(s);
            } else if (!s.flushTimer || !s.flushTimer->isArmed()) {
                if (!s.flushTimer) {
                    s.flushTimer = new FlushTimer(app);
                }
                s.flushTimer->arm(KxLoggerLite::FlushIntervalMs);
            }
        }
        sink = s.sink;
        failure = takeFailure(s);
    }
    reportFailure(std::move(failure));
    if (sink && *sink) {
        (*sink)(toQString(level), toQString(module), toQString(message));
    }
    if (urgent) {
        sendToQt(urgency == Urgency::Error ? QtCriticalMsg : QtWarningMsg, [&]() -> QString {
            return toQString(module) + QLatin1Char(' ') + toQString(message);
        });
    }
}

} // namespace

void KxLoggerLite::writeMsg(const std::wstring& level, const std::wstring& module,
                            const std::wstring& message)
{
    write(level, Urgency::Buffered, module, message);
}

void KxLoggerLite::writeInfo(const std::wstring& module, const std::wstring& message)
{
    write("Info", Urgency::Buffered, module, message);
}

void KxLoggerLite::writeWarning(const std::wstring& module, const std::wstring& message)
{
    write("Warning", Urgency::Warning, module, message);
}

void KxLoggerLite::writeError(const std::wstring& module, const std::wstring& message)
{
    write("Error", Urgency::Error, module, message);
}

void KxLoggerLite::writeUtf8(Level level, std::string_view module, std::string_view message)
{
    switch (level) {
    case Level::Debug:
        write("Debug", Urgency::Buffered, module, message);
        break;
    case Level::Info:
        write("Info", Urgency::Buffered, module, message);
        break;
    case Level::Warning:
        write("Warning", Urgency::Warning, module, message);
        break;
    case Level::Error:
        write("Error", Urgency::Error, module, message);
        break;
    }
}

void KxLoggerLite::flush()
{
    LoggerState& s = state();
    QString failure;
    {
        QMutexLocker lock(&s.mutex);
        flushLocked(s);
        failure = takeFailure(s);
    }
    reportFailure(std::move(failure));
}

void KxLoggerLite::setSink(Sink sink)
{
    LoggerState& s = state();
    QMutexLocker lock(&s.mutex);
    s.sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
}

void KxLoggerLite::setOutput(bool toStandardError, const QString& filePath)
{
    LoggerState& s = state();
    QString failure;
    {
        QMutexLocker lock(&s.mutex);
        // What waits goes where it was meant to go.
        flushLocked(s);
        failure = takeFailure(s);
        s.toStandardError = toStandardError;
        s.defaultFile = false;
        s.file.setPath(filePath);
    }
    reportFailure(std::move(failure));
}

void KxLoggerLite::setDefaultOutput()
{
    LoggerState& s = state();
    QString failure;
    {
        QMutexLocker lock(&s.mutex);
        flushLocked(s);
        failure = takeFailure(s);
        s.toStandardError = false;
        s.defaultFile = true;
        s.defaultFileResolved = false;
        s.file.setPath(QString());
    }
    reportFailure(std::move(failure));
}

QString KxLoggerLite::defaultLogFilePath()
{
    QString stateHome = QDir::cleanPath(qEnvironmentVariable("XDG_STATE_HOME"));
    // Relative values are invalid by the XDG rules and are ignored.
    if (stateHome.isEmpty() || QDir::isRelativePath(stateHome)) {
        stateHome = QDir::homePath() + QStringLiteral("/.local/state");
    }
    return stateHome + QStringLiteral("/Marlowen/host/host.log");
}

QString KxLoggerLite::logFilePath()
{
    LoggerState& s = state();
    QMutexLocker lock(&s.mutex);
    if (s.defaultFile && !s.defaultFileResolved) {
        return defaultLogFilePath();
    }
    return s.file.path();
}

int KxLoggerLite::_armedFlushIntervalMs()
{
    LoggerState& s = state();
    QMutexLocker lock(&s.mutex);
    return s.flushTimer ? s.flushTimer->intervalMs() : 0;
}

int KxLoggerLite::_bufferedBytes()
{
    LoggerState& s = state();
    QMutexLocker lock(&s.mutex);
    return int(s.buffer.size());
}

void KxLoggerLite::_fireFlushTimer()
{
    LoggerState& s = state();
    QMutexLocker lock(&s.mutex);
    if (s.flushTimer && s.flushTimer->isArmed()) {
        flushLocked(s);
    }
}
