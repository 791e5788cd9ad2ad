// SPDX-License-Identifier: Apache-2.0
#pragma once

// What tests reach inside KxLoggerLite (which names this class its friend):
// the flush timer's armed interval and what it does when it fires, and the
// bytes waiting in the buffer, to check the buffering without waiting for the
// timer.

#include "host/kxloggerlite.h"

class KxLoggerLiteTestAccess
{
public:
    // The flush timer's interval while it is armed, else 0.
    static int armedFlushIntervalMs() { return KxLoggerLite::_armedFlushIntervalMs(); }
    // What the flush timer does when it fires (nothing while it is not armed).
    static void fireFlushTimer() { KxLoggerLite::_fireFlushTimer(); }
    static int bufferedBytes() { return KxLoggerLite::_bufferedBytes(); }
};
