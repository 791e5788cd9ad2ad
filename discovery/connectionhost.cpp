// SPDX-License-Identifier: Apache-2.0
#include "discovery/connectionhost.h"

#include "common/log.h"

#include <QDateTime>

namespace cloud_notify {

// Looks up servers by index and tells whether the login answer may still be used. getHostItem()
// copies out of the entry that hostItem() finds, so both share one range check.
bool ConnectionHost::getHostItem(int hostIndex, QString& ip, quint16& port) const
{
    const HostItem* const item = hostItem(hostIndex);
    if (!item) {
        return false;
    }
    ip = item->ip;
    port = item->port;
    return item->isUsable();
}

const HostItem* ConnectionHost::hostItem(int hostIndex) const
{
    CN_DEBUG(CN_ITEM(hostIndex) % QStringLiteral(", ") % CN_ITEM(connectors.size()));
    if (hostIndex < 0 || hostIndex >= connectors.size()) {
        return nullptr;
    }
    const HostItem& item = connectors.at(hostIndex);
    const QString& ip = item.ip;
    const quint16 port = item.port;
    CN_DEBUG(CN_ITEM(ip) % QStringLiteral(", ") % CN_ITEM(port));
    // Points into connectors, so it must not be kept across changes to that list.
    return &item;
}

bool ConnectionHost::isValid() const
{
    if (expireTime < 1 || connectors.isEmpty()) {
        return false;
    }
    // The second equal to expireTime already counts as expired.
    return QDateTime::currentSecsSinceEpoch() < qint64(expireTime);
}

} // namespace cloud_notify
