// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "discovery/connectionhost.h"
#include "discovery/kconnectionhosthandler.h"

#include <QString>
#include <QtGlobal>

namespace cloud_notify {

// The connector walk of the UDP session. Like the TCP handler, and each move
// to a usable entry is also recorded as the current server of the UDP
// statistics collector.
class KUdpConnectionHostHandler
{
public:
    KUdpConnectionHostHandler() = default;

    bool isValid() const { return m_handler.isValid(); }
    bool currentHost(QString& ip, quint16& port) const { return m_handler.currentHost(ip, port); }
    const HostItem* currentHostItem() const { return m_handler.currentHostItem(); }
    void nextHost();
    void setHost(const ConnectionHost& host);

    const ConnectionHost& host() const { return m_handler.host(); }
    int hostIndex() const { return m_handler.hostIndex(); }

private:
    void _recordServer() const;

    KConnectionHostHandler m_handler;
};

} // namespace cloud_notify
