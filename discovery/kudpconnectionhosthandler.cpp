// SPDX-License-Identifier: Apache-2.0
#include "discovery/kudpconnectionhosthandler.h"

#include "report/kudpinfocollector.h"

namespace cloud_notify {

void KUdpConnectionHostHandler::nextHost()
{
    m_handler.nextHost();
    _recordServer();
}

void KUdpConnectionHostHandler::setHost(const ConnectionHost& host)
{
    m_handler.setHost(host);
    _recordServer();
}

void KUdpConnectionHostHandler::_recordServer() const
{
    QString ip;
    quint16 port = 0;
    if (m_handler.currentHost(ip, port)) {
        KUdpInfoCollector::instance()->setServer(ip);
    }
}

} // namespace cloud_notify
