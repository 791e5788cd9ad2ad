#pragma once

#include "host/hostglobal.h"

#include <QString>

#include <functional>
#include <string>

class KxLoggerLiteTestAccess;

// The host's logger. Lines go to standard error and/or a file, and to a sink a
// host or a test installs. All functions are static and thread-safe.
//
// Output to standard error and the file is buffered: a warning or an error
// line writes everything that waits at once, and so do a full buffer
// (FlushBytes), flush(), setOutput() and the end of the process (the
// application object's destruction or exit()). Other lines wait at most
// FlushIntervalMs for a timer on the application's thread that runs only
// while output waits. Lines written on another thread, or while no
// application object exists, are written at once. The sink gets every line
// at once, on the writing thread.
class VVHOST_EXPORT KxLoggerLite
{
public:
    static constexpr int FlushIntervalMs = 100;
    static constexpr size_t FlushBytes = 32 * 1024;

    static void writeMsg(const std::wstring& level, const std::wstring& module,
                         const std::wstring& message);
    static void writeInfo(const std::wstring& module, const std::wstring& message);
    static void writeWarning(const std::wstring& module, const std::wstring& message);
    static void writeError(const std::wstring& module, const std::wstring& message);
    // Writes what waits in the buffer.
    static void flush();

    using Sink =
        std::function<void(const QString& level, const QString& module, const QString& message)>;
    // Every line is also handed to the sink, on the writing thread and outside
    // the logger's lock; an empty function removes it. A sink replaced while
    // another thread is inside it finishes that call.
    static void setSink(Sink sink);
    // Where lines are written besides the sink. Standard error is on by default;
    // an empty path writes no file. What waits is written to the old places
    // first.
    static void setOutput(bool toStandardError, const QString& filePath = QString());

    KxLoggerLite() = delete;

private:
    friend class KxLoggerLiteTestAccess;

    // The flush timer's interval while it is armed, else 0.
    static int _armedFlushIntervalMs();
    static int _bufferedBytes();
    // What the flush timer does when it fires, when it is armed.
    static void _fireFlushTimer();
};
