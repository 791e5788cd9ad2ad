#pragma once

// What tests reach inside a KConnection (which names this class its friend):
// the reconnect timer, to check the armed back-off wait, and the slot the
// timer fires, to spend an armed attempt without waiting for it.

#include "tcp/kconnection.h"

#include <QTimer>

namespace cloud_notify {

class KConnectionTestAccess
{
public:
    static QTimer* reconnectTimer(KConnection& connection) { return &connection.m_reconnectTimer; }
    // What the reconnect timer does when it fires.
    static void onReconnectTimeout(KConnection& connection) { connection.onReconnectTimeout(); }
};

} // namespace cloud_notify
