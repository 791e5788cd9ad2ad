#pragma once

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

namespace cloud_notify::test {

// Collects every line the host logger receives while it exists. Standard error
// output is switched off meanwhile unless `echo` is true.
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
    mutable QMutex m_mutex;
    QList<Line> m_lines;
};

} // namespace cloud_notify::test
