// SPDX-License-Identifier: Apache-2.0
#pragma once

// What tests reach inside a KChannelHealthStatuReport (which names this class
// its friend): the report cycle's timer, to check how it is armed, the slot it
// fires, to run a cycle without waiting for it, and the report's clock, to let
// time pass for everything it measures without waiting.

#include "report/kchannelhealthstatureport.h"

#include <QTimer>

namespace cloud_notify {

class KChannelHealthStatuReportTestAccess
{
public:
    // Repeating, armed by init() with the report cycle.
    static QTimer* reportTimer(KChannelHealthStatuReport& report) { return &report.m_reportTimer; }
    // What the report timer does when it fires.
    static void onTimeoutReport(KChannelHealthStatuReport& report) { report.onTimeoutReport(); }
    // As if `ms` more had passed since every running measurement began: the
    // sign-in, the current attempt and the authenticated period.
    static void passTime(KChannelHealthStatuReport& report, qint64 ms)
    {
        for (qint64* since :
             {&report.m_loginTime, &report.m_connectStartTime, &report.m_connectedTime}) {
            if (*since != KChannelHealthStatuReport::kNotStarted) {
                *since -= ms;
            }
        }
    }
};

} // namespace cloud_notify
