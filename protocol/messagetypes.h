// SPDX-License-Identifier: Apache-2.0
#pragma once

// Message types shared by the TCP and the UDP channel, and the process-wide
// message id counter.

#include "protocol/frameformat.h"

#include <QtGlobal>

namespace cloud_notify::protocol {

enum MessageType : quint32
{
    // The authentication request has two wire values; ask authMessageType().
    MSGTYPE_SYS_AUTH_PLAIN = 0x0001,  // plain frame format
    MSGTYPE_SYS_AUTH_SECURE = 0x1C05, // secure frame format
    MSGTYPE_SYS_ACK = 0x1C00,
    MSGTYPE_SYS_HEARTBEAT = 0x1C03,
    MSGTYPE_SYS_HEARTBEAT_RSP = 0x1C04,
    MSGTYPE_SYS_ACKONLY = 0x2001,
    MSGTYPE_UDP_LINK = 0x3C00,
};

// Datagrams with a type in this range (inclusive) are link-range packets.
constexpr quint32 kUdpLinkRangeFirst = 15360;
constexpr quint32 kUdpLinkRangeLast = 16384;

// The authentication request type of a frame format: 7173 secure, 1 plain.
constexpr quint32 authMessageType(FrameFormat format)
{
    return isSecure(format) ? MSGTYPE_SYS_AUTH_SECURE : MSGTYPE_SYS_AUTH_PLAIN;
}

// The next message id of the process: 1, 2, 3, ... (never persisted). Safe to
// call from any thread.
quint64 nextMsgId();

} // namespace cloud_notify::protocol
