// SPDX-License-Identifier: Apache-2.0
#include "discovery/kconnectionhosthandler.h"

#include "common/log.h"

namespace cloud_notify {

bool KConnectionHostHandler::isValid() const
{
    const bool bSuc = m_host.isValid();
    CN_DEBUG(CN_ITEM(bSuc));
    QString ip;
    quint16 port = 0;
    // Only the verdict of the look-up counts here; the address and port are discarded.
    return bSuc && m_host.getHostItem(m_hostIndex, ip, port);
}

bool KConnectionHostHandler::currentHost(QString& ip, quint16& port) const
{
    return m_host.getHostItem(m_hostIndex, ip, port);
}

const HostItem* KConnectionHostHandler::currentHostItem() const
{
    const HostItem* const item = m_host.hostItem(m_hostIndex);
    return item && item->isUsable() ? item : nullptr;
}

void KConnectionHostHandler::nextHost()
{
    ++m_hostIndex;
    // With an empty list 1 >= 0 holds at once, so the index stays 0.
    if (m_hostIndex >= m_host.connectors.size()) {
        m_hostIndex = 0;
    }
}

void KConnectionHostHandler::setHost(const ConnectionHost& host)
{
    m_host.connectors = host.connectors;
    m_host.token = host.token;
    m_host.expireTime = host.expireTime;
    m_host.algorithmType = host.algorithmType;
    m_host.key = host.key;
    m_host.iv = host.iv;
}

} // namespace cloud_notify
