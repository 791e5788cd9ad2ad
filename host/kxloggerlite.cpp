// SPDX-License-Identifier: Apache-2.0
#include "host/kxloggerlite.h"

#include "host/klogbuffer.h"
#include "host/klogtimestamp.h"
#include "host/krotatingfile.h"

#include <QBasicTimer>
#include <QCoreApplication>
#include <QDir>
#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QTimerEvent>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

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
    bool event(QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    QBasicTimer m_timer;
    int m_intervalMs = 0;
};

struct LoggerState
{
    // A QBasicMutex locks and unlocks inline.
    QBasicMutex mutex;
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
    KLogBuffer buffer{KxLoggerLite::FlushBytes};
    FlushTimer* flushTimer = nullptr;
    KLogTimestamp timestamp;
    // The id of the flush timer's thread, the application's, while the
    // timer exists and has not moved: a line there compares ids in place of
    // looking up the current QThread.
    bool appThreadKnown = false;
    pthread_t appThreadId{};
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
    s.appThreadKnown = false;
}

bool FlushTimer::event(QEvent* event)
{
    if (event->type() == QEvent::ThreadChange) {
        // Moved with the application object: its thread is looked up again.
        LoggerState& s = state();
        std::lock_guard<QBasicMutex> lock(s.mutex);
        s.appThreadKnown = false;
    }
    return QObject::event(event);
}

// Whether the calling thread is the thread of `app`. The flush timer is a
// child of the application object made on its thread, and goes with it: while
// it exists, the id of that thread is known, and the lines written there (all
// of them buffered) cost a comparison of ids.
inline bool onApplicationThread(const LoggerState& s, const QCoreApplication* app)
{
    if (s.flushTimer && s.appThreadKnown) {
        return pthread_equal(pthread_self(), s.appThreadId) != 0;
    }
    return QThread::currentThread() == app->thread();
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

// The room for the stamp.
constexpr size_t kTimestampRoom = KLogTimestamp::Room;

// Bytes copied with a few loads and stores when they are short (level names,
// the module), by memcpy otherwise.
inline char* putBytes(char* at, const char* from, size_t size)
{
    if (size > 16) {
        std::memcpy(at, from, size);
    } else if (size >= 8) {
        std::memcpy(at, from, 8);
        std::memcpy(at + size - 8, from + size - 8, 8);
    } else if (size >= 4) {
        std::memcpy(at, from, 4);
        std::memcpy(at + size - 4, from + size - 4, 4);
    } else {
        for (size_t i = 0; i < size; ++i) {
            at[i] = from[i];
        }
    }
    return at + size;
}

// The parts of a line (level name, module, message) as the different entry
// points give them. Each tells the room its UTF-8 text needs, writes that
// text, and gives it as a QString for the sink and Qt's message handler:
// from the bytes it wrote (toQString) or without them (detached).

// Wide text (UTF-32 code points).
struct WideText
{
    const std::wstring& text;

    size_t room() const { return 4 * text.size(); }
    // What is not a code point becomes U+FFFD.
    char* put(char* at) const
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
    QString toQString(const char*, const char*) const { return detached(); }
    QString detached() const { return QString::fromStdWString(text); }
};

// Valid UTF-8.
struct Utf8Text
{
    std::string_view text;

    size_t room() const { return text.size(); }
    char* put(char* at) const { return putBytes(at, text.data(), text.size()); }
    QString toQString(const char*, const char*) const { return detached(); }
    QString detached() const { return QString::fromUtf8(text.data(), int(text.size())); }
};

// UTF-8 that a formatter makes in place.
struct FormattedText
{
    size_t size;
    KxLoggerLite::Utf8Formatter format;
    const void* context;

    size_t room() const { return size; }
    char* put(char* at) const { return format ? format(at, context) : at; }
    QString toQString(const char* start, const char* end) const
    {
        return QString::fromUtf8(start, int(end - start));
    }
    // Made in a buffer of its own, for lines that go nowhere but the sink or
    // Qt's message handler.
    QString detached() const
    {
        char local[1024];
        std::unique_ptr<char[]> heap;
        char* text = local;
        if (size > sizeof(local)) {
            heap.reset(new char[size]);
            text = heap.get();
        }
        return toQString(text, put(text));
    }
};

enum class Urgency
{
    Buffered,
    Warning,
    Error,
};

// Appends a line to the buffer; the caller holds the mutex and there is an
// output. Returns where the message starts and ends in the buffer.
template <typename LevelText, typename ModuleText, typename MessageText>
Q_ALWAYS_INLINE std::pair<const char*, const char*>
appendLine(LoggerState& s, const LevelText& level, const ModuleText& module,
           const MessageText& message)
{
    // Room for the longest form first, then plain stores.
    KLogBuffer& out = s.buffer;
    char* at = out.reserveTail(kTimestampRoom + level.room() + module.room() + message.room() + 4);
    at = s.timestamp.put(at);
    *at++ = ' ';
    at = level.put(at);
    *at++ = ' ';
    at = module.put(at);
    *at++ = ' ';
    char* const start = at;
    at = message.put(at);
    char* const end = at;
    *at++ = '\n';
    out.commit(at);
    return {start, end};
}

// A line of a head laid out once: the stamp, the head (" <level> <module> "),
// the message. The caller holds the mutex and there is an output.
Q_ALWAYS_INLINE void appendLine(LoggerState& s, const char* head, size_t headSize, size_t headRoom,
                                const FormattedText& message)
{
    KLogBuffer& out = s.buffer;
    char* at = out.reserveTail(kTimestampRoom + headRoom + message.room() + 1);
    at = s.timestamp.put(at);
    if (headRoom > headSize) {
        // A short head: copied whole, its tail overwritten by the message.
        std::memcpy(at, head, KxLoggerLite::LineHead::ShortRoom);
    } else {
        std::memcpy(at, head, headSize);
    }
    at = message.put(at + headSize);
    *at++ = '\n';
    out.commit(at);
}

// After a line is appended: it waits for the flush timer, or everything is
// written now (an urgent line, a full buffer, another thread than the
// application's, no application object or one going away).
Q_ALWAYS_INLINE void flushOrArm(LoggerState& s, bool urgent)
{
    const QCoreApplication* app = QCoreApplication::instance();
    const bool buffered = !urgent && app && s.buffer.size() < KxLoggerLite::FlushBytes &&
                          onApplicationThread(s, app) && !QCoreApplication::closingDown();
    if (!buffered) {
        flushLocked(s);
    } else if (!s.flushTimer || !s.flushTimer->isArmed()) {
        if (!s.flushTimer) {
            s.flushTimer = new FlushTimer(QCoreApplication::instance());
            s.appThreadKnown = true;
            s.appThreadId = pthread_self();
        }
        s.flushTimer->arm(KxLoggerLite::FlushIntervalMs);
    }
}

// After a line went into the buffer: the flush timer armed or the buffer
// written, and an open failure that came of it reported outside the lock.
Q_ALWAYS_INLINE void finishBufferedLine(LoggerState& s, std::unique_lock<QBasicMutex>& lock)
{
    flushOrArm(s, false);
    if (!s.unreportedFailure.isEmpty()) {
        QString failure = takeFailure(s);
        lock.unlock();
        reportFailure(std::move(failure));
    }
}

// Warnings and errors are written at once, and handed to Qt's message
// handler in the logging category; other lines wait in the buffer for the
// flush timer, a full buffer or the end of the process. Lines from a thread
// other than the application's, or without an application, are written at
// once.
template <typename LevelText, typename ModuleText, typename MessageText>
void write(const LevelText& level, Urgency urgency, const ModuleText& module,
           const MessageText& message)
{
    const bool urgent = urgency != Urgency::Buffered;
    LoggerState& s = state();
    if (!urgent) {
        // The common line: into the buffer, nothing to hand to anyone.
        std::unique_lock<QBasicMutex> lock(s.mutex);
        if (!s.sink && s.unreportedFailure.isEmpty()) {
            if (hasOutput(s)) {
                appendLine(s, level, module, message);
                finishBufferedLine(s, lock);
            }
            return;
        }
    }
    std::shared_ptr<const KxLoggerLite::Sink> sink;
    QString failure;
    // The message for the sink and Qt.
    QString messageText;
    {
        QMutexLocker lock(&s.mutex);
        sink = s.sink;
        const bool wantText = urgent || sink;
        if (hasOutput(s)) {
            const auto [start, end] = appendLine(s, level, module, message);
            if (wantText) {
                messageText = message.toQString(start, end);
            }
            flushOrArm(s, urgent);
        } else if (wantText) {
            messageText = message.detached();
        }
        failure = takeFailure(s);
    }
    reportFailure(std::move(failure));
    if (sink && *sink) {
        (*sink)(level.detached(), module.detached(), messageText);
    }
    if (urgent) {
        sendToQt(urgency == Urgency::Error ? QtCriticalMsg : QtWarningMsg,
                 [&]() -> QString { return module.detached() + QLatin1Char(' ') + messageText; });
    }
}

constexpr std::string_view kDebug = "Debug";
constexpr std::string_view kInfo = "Info";
constexpr std::string_view kWarning = "Warning";
constexpr std::string_view kError = "Error";

std::string_view levelName(KxLoggerLite::Level level)
{
    switch (level) {
    case KxLoggerLite::Level::Debug:
        return kDebug;
    case KxLoggerLite::Level::Info:
        return kInfo;
    case KxLoggerLite::Level::Warning:
        return kWarning;
    case KxLoggerLite::Level::Error:
        return kError;
    }
    return kDebug;
}

Urgency urgencyOf(KxLoggerLite::Level level)
{
    switch (level) {
    case KxLoggerLite::Level::Warning:
        return Urgency::Warning;
    case KxLoggerLite::Level::Error:
        return Urgency::Error;
    case KxLoggerLite::Level::Debug:
    case KxLoggerLite::Level::Info:
        break;
    }
    return Urgency::Buffered;
}

} // namespace

void KxLoggerLite::writeMsg(const std::wstring& level, const std::wstring& module,
                            const std::wstring& message)
{
    write(WideText{level}, Urgency::Buffered, WideText{module}, WideText{message});
}

void KxLoggerLite::writeInfo(const std::wstring& module, const std::wstring& message)
{
    write(Utf8Text{kInfo}, Urgency::Buffered, WideText{module}, WideText{message});
}

void KxLoggerLite::writeWarning(const std::wstring& module, const std::wstring& message)
{
    write(Utf8Text{kWarning}, Urgency::Warning, WideText{module}, WideText{message});
}

void KxLoggerLite::writeError(const std::wstring& module, const std::wstring& message)
{
    write(Utf8Text{kError}, Urgency::Error, WideText{module}, WideText{message});
}

void KxLoggerLite::writeUtf8(Level level, std::string_view module, std::string_view message)
{
    write(Utf8Text{levelName(level)}, urgencyOf(level), Utf8Text{module}, Utf8Text{message});
}

void KxLoggerLite::writeUtf8(Level level, std::string_view module, size_t room,
                             Utf8Formatter format, const void* context)
{
    write(Utf8Text{levelName(level)}, urgencyOf(level), Utf8Text{module},
          FormattedText{room, format, context});
}

KxLoggerLite::LineHead::LineHead(Level level, std::string_view module)
    : m_level(level), m_module(module)
{
    const std::string_view name = levelName(level);
    std::string head;
    head.reserve(name.size() + module.size() + 3);
    head += ' ';
    head += name;
    head += ' ';
    head += module;
    head += ' ';
    m_size = head.size();
    if (m_size < ShortRoom) {
        std::memcpy(m_short, head.data(), m_size);
    } else {
        m_long = std::move(head);
    }
}

void KxLoggerLite::writeUtf8(const LineHead& head, size_t room, Utf8Formatter format,
                             const void* context)
{
    const FormattedText message{room, format, context};
    if (head.m_level == Level::Debug || head.m_level == Level::Info) {
        // The common line: into the buffer, nothing to hand to anyone.
        LoggerState& s = state();
        std::unique_lock<QBasicMutex> lock(s.mutex);
        if (!s.sink && s.unreportedFailure.isEmpty() && hasOutput(s)) {
            if (head.m_long.empty()) {
                appendLine(s, head.m_short, head.m_size, LineHead::ShortRoom, message);
            } else {
                appendLine(s, head.m_long.data(), head.m_size, head.m_size, message);
            }
            finishBufferedLine(s, lock);
            return;
        }
    }
    write(Utf8Text{levelName(head.m_level)}, urgencyOf(head.m_level), Utf8Text{head.m_module},
          message);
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
