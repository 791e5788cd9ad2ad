// SPDX-License-Identifier: Apache-2.0
#include "report/kchannelnativeeventfilter.h"

#include "common/log.h"
#include "report/nativewindowmessage.h"

namespace cloud_notify {

// Turns the Windows query-end-session message into the signal sigEndSectionReport(). The signal is
// emitted inside the native event dispatch, and the filter then returns false so that the message
// continues to its usual handling whatever the slots do.
KChannelNativeEventFilter::KChannelNativeEventFilter(QObject* parent) : QObject(parent) {}

KChannelNativeEventFilter::~KChannelNativeEventFilter() = default;

bool KChannelNativeEventFilter::nativeEventFilter(const QByteArray& eventType, void* message,
                                                  NativeEventResult* /*result*/)
{
    if (nativeWindowMessageNumber(eventType, message) == WmQueryEndSession) {
        CN_INFO(QStringLiteral("query end session"));
        emit sigEndSectionReport();
    }
    return false;
}

} // namespace cloud_notify
