// SPDX-License-Identifier: Apache-2.0
#pragma once

// Reading the message number of a Windows message out of a native event. Qt
// hands Windows messages to native event filters as a pointer to the system's
// message structure, under the event types below; on other systems no such
// event is ever delivered and the number is always -1.

#include <QByteArray>
#include <QtGlobal>

namespace cloud_notify {

// The leading members of the Windows message structure.
struct NativeWindowMessage
{
    void* hwnd;
    quint32 message;
};

constexpr qint64 WmQueryEndSession = 17;
constexpr qint64 WmEndSession = 22;

// The message number, or -1 when `message` is null or not a Windows message
// (another system's events have other layouts and are not read).
inline qint64 nativeWindowMessageNumber(const QByteArray& eventType, const void* message)
{
    if (!message || (eventType != "windows_generic_MSG" && eventType != "windows_dispatcher_MSG")) {
        return -1;
    }
    return static_cast<const NativeWindowMessage*>(message)->message;
}

} // namespace cloud_notify
