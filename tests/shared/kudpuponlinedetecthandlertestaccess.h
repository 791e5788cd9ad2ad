// SPDX-License-Identifier: Apache-2.0
#pragma once

// What tests reach inside a KUdpUpOnlineDetectHandler (which names this class
// its friend): its timer, to check the armed interval, and the slot it fires.

#include "udp/kudpuponlinedetecthandler.h"

#include <QTimer>

namespace cloud_notify {

class KUdpUpOnlineDetectHandlerTestAccess
{
public:
    static QTimer* timer(KUdpUpOnlineDetectHandler& h) { return &h.m_timer; }
    static void onTimeOut(KUdpUpOnlineDetectHandler& h) { h.onTimeOut(); }
};

} // namespace cloud_notify
