// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "discovery/hostitem.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QtGlobal>

namespace cloud_notify {

// The login service's answer: the servers in the order given, the session
// token, the channel cipher parameters and the end of their validity.
class ConnectionHost
{
public:
    // The entry at `hostIndex`. False, with `ip` and `port` untouched, when the
    // index is out of range; otherwise both are set and the result tells whether
    // the entry is usable (an address and a port above 0).
    bool getHostItem(int hostIndex, QString& ip, quint16& port) const;
    // The entry at `hostIndex` in place, null when the index is out of range
    // (the same lookup, and the same debug lines, as getHostItem()).
    const HostItem* hostItem(int hostIndex) const;
    // Not expired (now earlier than expireTime, which is at least 1) and with at
    // least one connector.
    bool isValid() const;

    QList<HostItem> connectors;
    QString token;
    quint32 expireTime = 0; // seconds since the epoch; 0: never valid
    int algorithmType = 0;
    QString key;
    QString iv;
};

} // namespace cloud_notify

Q_DECLARE_METATYPE(cloud_notify::ConnectionHost)
