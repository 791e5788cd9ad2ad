#pragma once

#include "host/hostglobal.h"

#include <QString>

#include <functional>
#include <string>

// The host's logger. Lines go to standard error and/or a file, and to a sink a
// host or a test installs. All functions are static and thread-safe.
class VVHOST_EXPORT KxLoggerLite
{
public:
    static void writeMsg(const std::wstring& level, const std::wstring& module,
                         const std::wstring& message);
    static void writeInfo(const std::wstring& module, const std::wstring& message);
    static void writeWarning(const std::wstring& module, const std::wstring& message);
    static void writeError(const std::wstring& module, const std::wstring& message);

    using Sink =
        std::function<void(const QString& level, const QString& module, const QString& message)>;
    // Every line is also handed to the sink, on the writing thread and outside
    // the logger's lock; an empty function removes it. A sink replaced while
    // another thread is inside it finishes that call.
    static void setSink(Sink sink);
    // Where lines are written besides the sink. Standard error is on by default;
    // an empty path writes no file.
    static void setOutput(bool toStandardError, const QString& filePath = QString());

    KxLoggerLite() = delete;
};
