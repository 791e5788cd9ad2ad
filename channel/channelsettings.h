// SPDX-License-Identifier: Apache-2.0
#pragma once

// What a push channel and its connection are configured with, as plain
// values. The manager reads them from the host's settings store when it
// creates a channel and hands them down through the channel factory; the
// channels and connections never read the store themselves. Every default
// here is the value an empty store gives, and every value the manager reads
// is already saturated into its range.

#include "protocol/frameformat.h"

#include <QString>
#include <QtGlobal>

namespace cloud_notify {

// How the kernel watches a quiet TCP connection:
// - idleSeconds: silence before the first keep-alive probe (1..32767);
// - intervalSeconds: between unanswered probes (1..32767);
// - probeCount: unanswered probes after which the connection is given up
//   (TCP_KEEPCNT); 0 keeps the system's count (9 on Linux), else 1..127;
// - userTimeoutMs: how long sent bytes may stay unacknowledged, or probes
//   unanswered, before the connection is given up (TCP_USER_TIMEOUT); 0 keeps
//   the system's behaviour, else 1 s..86400 s.
struct TcpKeepAliveSettings
{
    int idleSeconds = 120;
    int intervalSeconds = 120;
    int probeCount = 0;
    int userTimeoutMs = 0;
};

// What the TCP connection and the TCP channel hold against the network and
// the peer.
struct TcpLimits
{
    // Bytes written that the peer has not taken yet, above which the
    // connection stops reading until they are down to half of it.
    qint64 maxUnsentBytes = 1024 * 1024;
    // How long the peer may take nothing while reading is stopped for it.
    int unsentStallTimeoutMs = 30 * 1000;
    // Bytes the socket takes from the network before the connection has read
    // them.
    qint64 readBufferSize = 256 * 1024;
    TcpKeepAliveSettings keepAlive;
    // Frame headers in a row that put the stream out of step before the
    // connection is given up.
    int maxOutOfStepErrors = 3;
    // The smallest reconnect wait ("CldntfyRetryWaitSeconds", at least 3 s).
    int retryWaitMs = 10 * 1000;
    // The longest reconnect wait ("tcpReconnectMaxInterval").
    int reconnectMaxIntervalSeconds = 600;
    // Whether the connection asks the login service for its hosts
    // ("enableTcpLoginService"); without it the configured host is used.
    bool useLoginService = true;
};

// What the UDP connection holds for business packets and its restarts.
struct UdpSendLimits
{
    // Resend interval of a business packet that waits for an acknowledgement.
    int bizPkgIntervalMs = 150000;
    // Tries of one business packet before it is given up.
    int bizPkgMaxTryTimes = 3;
    // Business packets that may wait for an acknowledgement at once.
    int bizPkgMaxCache = 5;
    // The longest wait before a session restart ("udpReconnectMaxInterval").
    int reconnectMaxIntervalSeconds = 600;
};

// Everything a channel is made with.
struct ChannelSettings
{
    // The frame format the channel speaks (from channel security).
    protocol::FrameFormat frameFormat = protocol::FrameFormat::Plain;
    TcpLimits tcp;
    UdpSendLimits udp;

    // The TCP channel's servers without the login service
    // ("CldntfyServerList": "host:port" entries separated by '|'); none gives
    // the built-in push server.
    QString tcpServerList;
    // Whether the UDP channel starts at all ("udpConnection"), and the UDP
    // protocol version the server may speak ("UdpVersionSwitch"; 0, or above
    // the client's, keeps the channel from starting).
    bool udpConnectionEnabled = true;
    int udpVersionSwitch = 10;

    // The TCP channel's heartbeat: on when heartbeatSwitch is not 0, one
    // every heartbeatCheckElapseSeconds (at least 30), the connection given
    // up after heartbeatMaxCheckCount (at least 5) without an answer.
    int heartbeatSwitch = 0;
    int heartbeatCheckElapseSeconds = 60;
    int heartbeatMaxCheckCount = 5;

    // Cipher failures: reported up to maxReportTimesForEncryptFail in a row,
    // then a new login, up to maxReloginTimesForEncryptFail of them, then the
    // fallback to clear text when allowPlainFallback.
    int maxReportTimesForEncryptFail = 5000;
    int maxReloginTimesForEncryptFail = 5;
    bool allowPlainFallback = true;
    // The sampled report of cipher results ("cloud_push_encrypt"): whether
    // it is sent at all, and the rates per 1000 of successes and failures.
    bool reportEncryptInfo = true;
    int encryptInfoOkRatio = 1;
    int encryptInfoFailRatio = 1000;

    // The window of pushes handed to the host lately: how long one is
    // remembered (0..86400 s) and how many at most (0..8192).
    int deliveredWindowSeconds = 600;
    int deliveredWindowIds = 8192;

    // The least spacing of forced reconnects of the TCP and of the UDP channel
    // ("tcpReconnectExpiredInterval", "udpReconnectExpiredInterval").
    int tcpReconnectExpiredIntervalSeconds = 60;
    int udpReconnectExpiredIntervalSeconds = 60;
};

} // namespace cloud_notify
