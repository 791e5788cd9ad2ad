// SPDX-License-Identifier: Apache-2.0
#include "report/kconnectionnativeeventfilter.h"

#include "common/log.h"
#include "report/nativewindowmessage.h"

#include <QMetaObject>
#include <QObject>

namespace cloud_notify {

// Passes the Windows end-session message on to the report that is currently set, and lets the
// message continue.
KConnectionNativeEventFilter::KConnectionNativeEventFilter() = default;

KConnectionNativeEventFilter::~KConnectionNativeEventFilter() = default;

bool KConnectionNativeEventFilter::nativeEventFilter(const QByteArray& eventType, void* message,
                                                     NativeEventResult* /*result*/)
{
    if (m_report && nativeWindowMessageNumber(eventType, message) == WmEndSession) {
        CN_INFO(QStringLiteral("end session"));
        // Called by name through the meta-object, so the slot can stay private; renaming it breaks
        // this call without a compile error.
        QMetaObject::invokeMethod(m_report.data(), "onAboutToQuit");
    }
    return false;
}

} // namespace cloud_notify
