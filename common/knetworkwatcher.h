// SPDX-License-Identifier: Apache-2.0
#pragma once

// Tells when the machine's own network may have come back: a link that is up
// and running again, a new address or a new route (a cable plugged in, Wi-Fi
// joined, a resume from sleep). It listens to the kernel's routing messages
// on a netlink socket (link, IPv4 and IPv6 address and route groups) with a
// QSocketNotifier on the event loop. The messages of one burst give one
// sigNetworkReturned, once the event loop turns. Loopback links, host-scope
// addresses and routes outside the main table do not count.
//
// Where no netlink socket can be opened the watcher stays silent
// (isWatching() false); nothing else changes then.
//
// The watcher made with the default constructor hears two more sources,
// into the same burst: the machine's wake-up from sleep (KResumeWatcher,
// logind on the system bus) and, in the Qt 6 build, QNetworkInformation's
// reachability where a backend loads, when it rises from a known level to
// Site or Online. Each stays silent where it is not to be had.

#include <QObject>
#include <QTimer>

class QSocketNotifier;

namespace cloud_notify {

class KNetworkWatcher : public QObject
{
    Q_OBJECT
public:
    explicit KNetworkWatcher(QObject* parent = nullptr);
    // Reads routing messages from `descriptor` (a datagram socket, which the
    // watcher then owns and closes) instead of a socket of its own.
    KNetworkWatcher(int descriptor, QObject* parent);
    ~KNetworkWatcher() override;

    bool isWatching() const { return m_fd >= 0; }
    // Routing messages read so far, whether they counted or not.
    quint64 messagesRead() const { return m_messagesRead; }

    // Whether one routing message (its header and payload, `length` bytes)
    // tells of a network that may have come back.
    static bool isReturn(const void* message, int length);
    // Whether a reachability change (QNetworkInformation::Reachability
    // values: 0 unknown, 1 disconnected, 2 local, 3 site, 4 online) tells of
    // a network that came back.
    static bool isReachabilityReturn(int before, int after);

signals:
    void sigNetworkReturned();

private:
    friend class KNetworkWatcherTestAccess;

private slots:
    void onReadable();
    // The machine woke up from sleep.
    void onResumed();
    void onReachabilityChanged(int reachability);

private:
    void _initBurst();
    void _watch(int descriptor);
    // The other sources of the default constructor.
    void _watchResumeAndReachability();

    int m_fd = -1;
    QSocketNotifier* m_notifier = nullptr;
    // Coalesces the messages of one burst into one signal.
    QTimer m_burst;
    quint64 m_messagesRead = 0;
    // The reachability last reported (0: unknown).
    int m_reachability = 0;
};

} // namespace cloud_notify
