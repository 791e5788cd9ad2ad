// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <memory>

namespace cloud_notify::test {

// Collects every line the host logger receives while it exists. Meanwhile the
// logger writes to standard error when `echo` is true, else nowhere; the
// default output (the log file) comes back when the capture ends.
class LogCapture
{
public:
    struct Line
    {
        QString level; // "Debug", "Info", "Warning", "Error"
        QString module;
        QString message;
    };

    explicit LogCapture(bool echo = false);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QList<Line> lines() const;
    QStringList messages() const;
    // Whether any captured line contains `text`.
    bool contains(const QString& text) const;
    void clear();

private:
    // Shared with the installed sink: a line logged on another thread while
    // the capture goes away lands here, not in freed memory.
    struct Shared
    {
        QMutex mutex;
        QList<Line> lines;
    };
    std::shared_ptr<Shared> m_shared;
};

} // namespace cloud_notify::test
