// SPDX-License-Identifier: Apache-2.0
#pragma once

// The readable account that "cloudnotify-cli demo" prints: timed lines of who
// did what, a PASS or FAIL line for each checked step, and a closing summary.

#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QStringList>

class QTextStream;

namespace cloud_notify::cli {

class KDemoTranscript
{
public:
    explicit KDemoTranscript(QTextStream& out);

    void heading(const QString& text);
    // "[ 1.23s] host    text"
    void say(const QString& who, const QString& text);
    // A continuation line under the last one.
    void more(const QString& text);
    // A checked step; returns ok.
    bool step(const QString& name, bool ok, const QString& failure = QString());
    // The table of all steps; true when every step passed.
    bool summary();

    int failures() const;
    static QStringList wrap(const QString& text, int width);
    double seconds() const { return m_clock.elapsed() / 1000.0; }

private:
    struct Step
    {
        QString name;
        bool ok = false;
        double at = 0;
    };

    QTextStream& m_out;
    QElapsedTimer m_clock;
    QList<Step> m_steps;
};

} // namespace cloud_notify::cli
