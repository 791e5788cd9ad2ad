// SPDX-License-Identifier: Apache-2.0
#pragma once

// Tells when the machine wakes up from sleep or hibernation: logind's
// PrepareForSleep signal on the system bus (org.freedesktop.login1.Manager on
// /org/freedesktop/login1), whose argument false means that the sleep is
// over. KNetworkWatcher takes it as a sign that the network may have come
// back.
//
// Where the build has no Qt D-Bus module, where no system bus can be reached
// or where the signal cannot be subscribed to, the watcher stays silent
// (isWatching() false); nothing else changes then.

#include <QObject>
#include <QString>

namespace cloud_notify {

class KResumeWatcher : public QObject
{
    Q_OBJECT
public:
    // On the system bus.
    explicit KResumeWatcher(QObject* parent = nullptr);
    // On the bus at `address` (a D-Bus address such as
    // "unix:path=/run/dbus/system_bus_socket"), under a connection of its own.
    KResumeWatcher(const QString& address, QObject* parent);
    ~KResumeWatcher() override;

    bool isWatching() const { return m_watching; }

signals:
    void sigResumed();

private slots:
    void onPrepareForSleep(bool start);

private:
    // Subscribes to the signal on the connection named `connectionName`.
    void _subscribe(const QString& connectionName);

    bool m_watching = false;
    // The connection opened for an address; empty on the system bus.
    QString m_ownConnection;
};

} // namespace cloud_notify
