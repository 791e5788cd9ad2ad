// SPDX-License-Identifier: Apache-2.0
#pragma once

// What tests reach inside a KConnection (which names this class its friend):
// the reconnect timer and its generator, to check the armed back-off wait, and
// the wait for a peer that takes nothing, with the slots the timers fire, to
// spend an armed attempt or give up on the peer without waiting.

#include "common/knetworkwatcher.h"
#include "tcp/kconnection.h"

#include <QTimer>

#include <random>

namespace cloud_notify {

class KConnectionTestAccess
{
public:
    static QTimer* reconnectTimer(KConnection& connection) { return &connection.m_reconnectTimer; }
    // The generator the reconnect waits are drawn with, to seed it.
    static std::mt19937& random(KConnection& connection) { return connection.m_random; }
    // What the reconnect timer does when it fires.
    static void onReconnectTimeout(KConnection& connection) { connection.onReconnectTimeout(); }
    // Single-shot, armed while reading waits for the peer to take what was
    // written.
    static QTimer* unsentStallTimer(KConnection& connection)
    {
        return &connection.m_unsentStallTimer;
    }
    // What that timer does when it fires.
    static void onUnsentStallTimeout(KConnection& connection) { connection.onUnsentStallTimeout(); }
    // The watcher of the machine's network.
    static KNetworkWatcher* networkWatcher(KConnection& connection)
    {
        return connection.m_networkWatcher;
    }
};

} // namespace cloud_notify
