// SPDX-License-Identifier: Apache-2.0
#pragma once

// What a push server still owes its clients: every push written to an
// authenticated client that the client has not acknowledged yet, per client
// (the device id of its authentication), in message-id order. When a client
// authenticates again (a new TCP connection, a new UDP session) the server
// takes what it holds for that client and writes it again, under the same
// message ids, as a push server that keeps unacknowledged messages does.
//
// Bounded: at most kMaxPushesPerClient pushes per client (the oldest gives
// way) and kMaxClients clients (the one that authenticated least lately
// gives way with everything held for it).

#include "protocol/messageitem.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace cloud_notify::refserver {

class KRedeliveryStore
{
public:
    static constexpr int kMaxPushesPerClient = 1000;
    static constexpr int kMaxClients = 256;

    struct Held
    {
        quint64 msgId = 0;
        quint32 type = 0;
        protocol::MessageItem item;
    };

    bool isEnabled() const { return m_enabled; }
    // Off: nothing is held (what was held is dropped).
    void setEnabled(bool on);

    // A push written to `client`; kept until acknowledged.
    void keep(const QString& client, quint64 msgId, quint32 type,
              const protocol::MessageItem& item);
    // The client acknowledged the push.
    void acknowledged(const QString& client, quint64 msgId);
    // What is held for the client, oldest first; it stays held until
    // acknowledged (writing it again keeps it again).
    QList<Held> heldFor(const QString& client);

    int heldCount(const QString& client) const;
    int totalHeld() const;
    // Pushes dropped by the bounds so far.
    int droppedCount() const { return m_dropped; }
    // One line per client: "<client>: <n> held (<id>, ...)", the ids cut
    // after ten.
    QStringList describe() const;
    void clear();

private:
    void _touch(const QString& client);

    bool m_enabled = false;
    QMap<QString, QMap<quint64, Held>> m_held;
    // Clients by how lately they were seen, least lately first.
    QStringList m_order;
    int m_dropped = 0;
};

} // namespace cloud_notify::refserver
