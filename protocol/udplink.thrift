// SPDX-License-Identifier: Apache-2.0
// Bodies of the UDP link-layer packets.

namespace cpp cloudnotify.apps.notifyapp.msg.protocol.udplink

// Client to server.
struct ClientLinkUp {
    1: string version,
    2: string sid,
    3: string deviceID,
    4: i64 type = 0,
    5: string clientType,
    6: string clientChannel,
    7: string clientVersion,
    8: string data,
}

// Server to client.
struct ServerLinkDown {
    1: string version,
    2: string sid,
    3: string deviceID,
    4: i64 type,
    5: i64 clientHeartbeatInterval,
    6: i64 clientDetectDistance,
    7: i64 clientDetectTryNum,
    8: i64 restartStrategy,
    9: i64 restartFactor,
    10: string data,
}
