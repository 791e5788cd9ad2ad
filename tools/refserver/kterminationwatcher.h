// SPDX-License-Identifier: Apache-2.0
#pragma once

// Turns SIGINT, SIGTERM and SIGHUP into a Qt signal on the event loop, so that
// a program interrupted at the terminal (or stopped by a test harness) still
// unwinds: its servers close and its private settings directory is removed.
// One watcher per process; the previous handlers come back when it is
// destroyed.

#include <QObject>

class QSocketNotifier;

namespace cloud_notify::refserver {

class KTerminationWatcher : public QObject
{
    Q_OBJECT
public:
    explicit KTerminationWatcher(QObject* parent = nullptr);
    ~KTerminationWatcher() override;

    bool isActive() const { return m_notifier != nullptr; }

signals:
    void terminationRequested(int signalNumber);

private slots:
    void onReadable();

private:
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace cloud_notify::refserver
