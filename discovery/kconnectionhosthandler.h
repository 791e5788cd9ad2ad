// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "discovery/connectionhost.h"

#include <QString>
#include <QtGlobal>

namespace cloud_notify {

// Walks the connector list of a login answer for the TCP connection: a current
// position that moves on, in answer order, and wraps to the first entry.
class KConnectionHostHandler
{
public:
    KConnectionHostHandler() = default;

    // The record is valid and its current entry is usable.
    bool isValid() const;
    bool currentHost(QString& ip, quint16& port) const;
    // The current entry in place when it is usable, else null.
    const HostItem* currentHostItem() const;
    // Moves to the next entry, back to the first after the last.
    void nextHost();
    // Replaces the record; the position is kept (nextHost() brings an index that
    // is out of range for a shorter list back to 0).
    void setHost(const ConnectionHost& host);

    const ConnectionHost& host() const { return m_host; }
    int hostIndex() const { return m_hostIndex; }

private:
    ConnectionHost m_host;
    int m_hostIndex = 0;
};

} // namespace cloud_notify
