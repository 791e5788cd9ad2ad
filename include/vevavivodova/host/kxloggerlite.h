// SPDX-License-Identifier: Apache-2.0
#pragma once

/**
 * @file
 * @brief KxLoggerLite, the host's logger.
 */

#include "host/hostglobal.h"

#include <QString>
#include <QtGlobal>

#include <functional>
#include <string>
#include <string_view>

class KxLoggerLiteTestAccess;

/**
 * @brief The host's logger, which the push library writes every log line to.
 *
 * A line reads "yyyy-MM-ddThh:mm:ss.zzz <level> <module> <message>" (local
 * time). By default lines go to a log file, defaultLogFilePath(), kept below
 * LogFileMaxBytes: when a write would pass the cap the file becomes
 * "host.log.1" (older ones move up to "host.log.<LogFileKeptFiles>", the
 * oldest is dropped) and writing goes on in a fresh file; no line is split or
 * dropped by a rotation. Nothing goes to standard error unless setOutput()
 * asks for it. A file that cannot be opened is not fatal: its lines are
 * dropped until the output is set again, and the failure is reported once as
 * a warning in the logging category below.
 *
 * Warnings and errors are also handed to Qt's message handler as qCWarning()
 * and qCCritical() in the logging category "vevavivodova"
 * (LoggingCategoryName), so a host's qInstallMessageHandler() and
 * QT_LOGGING_RULES see them. Qt's default handler prints them on standard
 * error; QT_LOGGING_RULES="vevavivodova.warning=false" silences the warnings,
 * "vevavivodova.warning=false;vevavivodova.critical=false" warnings and
 * errors. A message handler may log back into this logger: such a line is
 * written, but not handed to Qt again.
 *
 * Output to standard error and the file is buffered: a warning or an error
 * line writes everything that waits at once, and so do a full buffer
 * (FlushBytes), flush(), setOutput(), setDefaultOutput() and the end of the
 * process (the application object's destruction or exit()). Other lines wait
 * at most FlushIntervalMs for a timer on the application's thread that runs
 * only while output waits. Lines written on another thread, or while no
 * application object exists, are written at once. The sink gets every line at
 * once, on the writing thread.
 *
 * All functions are static and thread-safe.
 */
class VVHOST_EXPORT KxLoggerLite
{
public:
    /// The longest time a buffered line waits, in milliseconds.
    static constexpr int FlushIntervalMs = 100;
    /// Buffered bytes that are written at once.
    static constexpr size_t FlushBytes = 32 * 1024;
    /// The size cap of the log file; a single longer line gets a file of its own.
    static constexpr qint64 LogFileMaxBytes = 4 * 1024 * 1024;
    /// Rotated log files kept besides the current one ("host.log.1" the newest).
    static constexpr int LogFileKeptFiles = 3;
    /// The Qt logging category of warnings and errors.
    static constexpr const char* LoggingCategoryName = "vevavivodova";

    /// Writes a line with the level name `level` ("Debug" for the library's
    /// debug lines); buffered.
    static void writeMsg(const std::wstring& level, const std::wstring& module,
                         const std::wstring& message);
    /// Writes an "Info" line; buffered.
    static void writeInfo(const std::wstring& module, const std::wstring& message);
    /// Writes a "Warning" line and everything that waits, and hands it to Qt
    /// as qCWarning() in the logging category.
    static void writeWarning(const std::wstring& module, const std::wstring& message);
    /// Writes an "Error" line and everything that waits, and hands it to Qt as
    /// qCCritical() in the logging category.
    static void writeError(const std::wstring& module, const std::wstring& message);
    /// Writes what waits in the buffer.
    static void flush();

    /// The level of a line written with writeUtf8().
    enum class Level
    {
        Debug,
        Info,
        Warning,
        Error,
    };
    /// Writes a line as writeMsg() with the level name "Debug", writeInfo(),
    /// writeWarning() or writeError() would, with the module and the message
    /// given as valid UTF-8: the same bytes, the same sink call and the same
    /// hand-over to Qt, without wide strings.
    static void writeUtf8(Level level, std::string_view module, std::string_view message);
    /// Makes the message of a line in place: writes at most the room it was
    /// given of valid UTF-8 at `out` and returns the end. It runs with the
    /// logger locked, so it must not call the logger.
    using Utf8Formatter = char* (*)(char* out, const void* context);
    /// Writes a line as writeUtf8() does, its message being what
    /// `format(out, context)` writes, at most `room` bytes: the message is
    /// made where the line is buffered, so it is neither built nor copied
    /// anywhere else.
    static void writeUtf8(Level level, std::string_view module, size_t room, Utf8Formatter format,
                          const void* context);

    /// The level and module of a line laid out once, for a writer that
    /// writes many lines with the same two: writeUtf8(head, ...) copies them
    /// as one piece.
    class VVHOST_EXPORT LineHead
    {
    public:
        /// `module` is valid UTF-8.
        LineHead(Level level, std::string_view module);

        /// Heads shorter than this are copied as one fixed-size block.
        static constexpr size_t ShortRoom = 32;

    private:
        friend class KxLoggerLite;
        Level m_level;
        // " <level> <module> ", in m_short when it fits, else in m_long.
        size_t m_size = 0;
        char m_short[ShortRoom] = {};
        std::string m_long;
        std::string m_module;
    };
    /// Writes a line as writeUtf8(level, module, room, format, context) does,
    /// with the level and module of `head`.
    static void writeUtf8(const LineHead& head, size_t room, Utf8Formatter format,
                          const void* context);

    /// Receives every line: its level name, module and message.
    using Sink =
        std::function<void(const QString& level, const QString& module, const QString& message)>;
    /// Every line is also handed to the sink, on the writing thread and outside
    /// the logger's lock; an empty function removes it. A sink replaced while
    /// another thread is inside it finishes that call.
    static void setSink(Sink sink);
    /// Where lines are written besides the sink, in place of the default log
    /// file: standard error when `toStandardError` is true, and `filePath`
    /// (capped and rotated like the default file, its folders made) when it is
    /// not empty; setOutput(false) writes nowhere. What waits is written to
    /// the old places first.
    static void setOutput(bool toStandardError, const QString& filePath = QString());
    /// Back to the default output: the file at defaultLogFilePath(), looked up
    /// again when the next line is written, and nothing on standard error.
    static void setDefaultOutput();
    /// The default log file: "Marlowen/host/host.log" under the XDG state
    /// directory ($XDG_STATE_HOME, or ~/.local/state when that is unset or
    /// relative), as the environment says now.
    static QString defaultLogFilePath();
    /// The log file lines are written to now (empty when none).
    static QString logFilePath();

    /// Static functions only.
    KxLoggerLite() = delete;

private:
    friend class KxLoggerLiteTestAccess;

    // The flush timer's interval while it is armed, else 0.
    static int _armedFlushIntervalMs();
    static int _bufferedBytes();
    // What the flush timer does when it fires, when it is armed.
    static void _fireFlushTimer();
};
