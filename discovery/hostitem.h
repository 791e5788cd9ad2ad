// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QMetaType>
#include <QString>
#include <QtGlobal>

namespace cloud_notify {

// One push server offered by the login service.
struct HostItem
{
    int weight = 0;   // "Weight" as delivered; not used for selection
    QString ip;       // host part of "Addr": an address or a host name
    quint16 port = 0; // port part of "Addr", greater than 0 in a stored item
    QString protocol; // "Protocol" as delivered, not interpreted

    // An address and a port above 0: an entry a connection can be made to.
    bool isUsable() const { return !ip.isEmpty() && port > 0; }
};

} // namespace cloud_notify

Q_DECLARE_METATYPE(cloud_notify::HostItem)
