// SPDX-License-Identifier: Apache-2.0
#pragma once

// What tests and fuzz targets reach inside a KUdpDatagramPump (which names
// this class its friend): its socket, and the dispatch of one datagram as the
// socket's reader hands it on.

#include "udp/kudpdatagrampump.h"

#include <QHostAddress>
#include <QUdpSocket>

namespace cloud_notify {

class KUdpDatagramPumpTestAccess
{
public:
    static QUdpSocket* socket(KUdpDatagramPump& p) { return p.m_socket; }
    // One received datagram, as if the socket's reader had read it.
    static void dispatch(KUdpDatagramPump& p, const QByteArray& datagram,
                         const QHostAddress& sender, quint16 senderPort)
    {
        p._dispatchPendingDatagram(datagram, sender, senderPort);
    }
};

} // namespace cloud_notify
