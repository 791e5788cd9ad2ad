// SPDX-License-Identifier: Apache-2.0
#include "common/knetworkwatcher.h"

#include "common/kresumewatcher.h"
#include "common/log.h"

#include <QSocketNotifier>
#if QT_VERSION >= QT_VERSION_CHECK(6, 4, 0)
#include <QNetworkInformation>
#endif

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cloud_notify {

namespace {

// Reads per notification at most, so that a flood of messages cannot keep
// the event loop to itself; the rest wakes the notifier again.
constexpr int kReadsPerTurn = 16;
constexpr int kBufferBytes = 16 * 1024;

int openRoutingSocket()
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) {
        return -1;
    }
    sockaddr_nl address;
    std::memset(&address, 0, sizeof(address));
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                        RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

#if QT_VERSION >= QT_VERSION_CHECK(6, 4, 0)
// The process's QNetworkInformation with reachability, loaded at the first
// call; null where no backend loads (tried once).
QNetworkInformation* networkInformation()
{
    static const bool loaded =
        QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
    return loaded ? QNetworkInformation::instance() : nullptr;
}
#endif

} // namespace

KNetworkWatcher::KNetworkWatcher(QObject* parent) : QObject(parent), m_burst(this)
{
    _initBurst();
    _watchResumeAndReachability();
    const int fd = openRoutingSocket();
    if (fd < 0) {
        const int error = errno;
        CN_INFO(QStringLiteral("no routing socket, errno=") % QString::number(error));
        return;
    }
    _watch(fd);
}

KNetworkWatcher::KNetworkWatcher(int descriptor, QObject* parent) : QObject(parent), m_burst(this)
{
    _initBurst();
    if (descriptor >= 0) {
        ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
        _watch(descriptor);
    }
}

KNetworkWatcher::~KNetworkWatcher()
{
    delete m_notifier;
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

void KNetworkWatcher::_initBurst()
{
    m_burst.setSingleShot(true);
    m_burst.setInterval(0);
    connect(&m_burst, &QTimer::timeout, this, [this] {
        CN_INFO(QStringLiteral("network returned"));
        emit sigNetworkReturned();
    });
}

void KNetworkWatcher::_watchResumeAndReachability()
{
    auto* resume = new KResumeWatcher(this);
    connect(resume, &KResumeWatcher::sigResumed, this, &KNetworkWatcher::onResumed);
#if QT_VERSION >= QT_VERSION_CHECK(6, 4, 0)
    if (QNetworkInformation* information = networkInformation()) {
        m_reachability = int(information->reachability());
        connect(information, &QNetworkInformation::reachabilityChanged, this,
                [this](QNetworkInformation::Reachability reachability) {
                    onReachabilityChanged(int(reachability));
                });
    }
#endif
}

void KNetworkWatcher::onResumed()
{
    CN_INFO(QStringLiteral("resumed from sleep"));
    if (!m_burst.isActive()) {
        m_burst.start();
    }
}

bool KNetworkWatcher::isReachabilityReturn(int before, int after)
{
    constexpr int kDisconnected = 1;
    constexpr int kSite = 3;
    constexpr int kOnline = 4;
    return before >= kDisconnected && before < after && after >= kSite && after <= kOnline;
}

void KNetworkWatcher::onReachabilityChanged(int reachability)
{
    const int before = m_reachability;
    m_reachability = reachability;
    CN_INFO(CN_ITEM(before) % QStringLiteral(", ") % CN_ITEM(reachability));
    if (isReachabilityReturn(before, reachability) && !m_burst.isActive()) {
        m_burst.start();
    }
}

void KNetworkWatcher::_watch(int descriptor)
{
    m_fd = descriptor;
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read);
    connect(m_notifier, &QSocketNotifier::activated, this, &KNetworkWatcher::onReadable);
}

bool KNetworkWatcher::isReturn(const void* message, int length)
{
    if (length < int(sizeof(nlmsghdr))) {
        return false;
    }
    const auto* header = static_cast<const nlmsghdr*>(message);
    const int payload = length - int(NLMSG_HDRLEN);
    const void* body = NLMSG_DATA(header);
    switch (header->nlmsg_type) {
    case RTM_NEWLINK: {
        if (payload < int(sizeof(ifinfomsg))) {
            return false;
        }
        const auto* link = static_cast<const ifinfomsg*>(body);
        const unsigned up = IFF_UP | IFF_RUNNING;
        return (link->ifi_flags & up) == up && !(link->ifi_flags & IFF_LOOPBACK);
    }
    case RTM_NEWADDR: {
        if (payload < int(sizeof(ifaddrmsg))) {
            return false;
        }
        const auto* address = static_cast<const ifaddrmsg*>(body);
        return address->ifa_scope != RT_SCOPE_HOST && address->ifa_scope != RT_SCOPE_NOWHERE;
    }
    case RTM_NEWROUTE: {
        if (payload < int(sizeof(rtmsg))) {
            return false;
        }
        const auto* route = static_cast<const rtmsg*>(body);
        return route->rtm_table == RT_TABLE_MAIN && route->rtm_type == RTN_UNICAST;
    }
    default:
        return false;
    }
}

void KNetworkWatcher::onReadable()
{
    alignas(nlmsghdr) char buffer[kBufferBytes];
    bool returned = false;
    for (int read = 0; read < kReadsPerTurn; ++read) {
        const ssize_t received = ::recv(m_fd, buffer, sizeof(buffer), 0);
        if (received < 0) {
            // EAGAIN: all read; ENOBUFS: the kernel dropped messages for us,
            // so something changed.
            if (errno == ENOBUFS) {
                returned = true;
                continue;
            }
            break;
        }
        if (received == 0) {
            break;
        }
        int offset = 0;
        while (int(received) - offset >= int(sizeof(nlmsghdr))) {
            const auto* header = reinterpret_cast<const nlmsghdr*>(buffer + offset);
            const quint32 length = header->nlmsg_len;
            if (length < sizeof(nlmsghdr) || length > quint32(int(received) - offset)) {
                break;
            }
            ++m_messagesRead;
            if (isReturn(header, int(length))) {
                returned = true;
            }
            offset += int(NLMSG_ALIGN(length));
        }
    }
    if (returned && !m_burst.isActive()) {
        m_burst.start();
    }
}

} // namespace cloud_notify
