// SPDX-License-Identifier: Apache-2.0
#pragma once

// Limits of the TCP connection against a peer that misbehaves, from the group
// "vevavivodova" of the host's cloud settings store, for the channel settings
// the manager hands down (TcpLimits). Each value is read once per process; a
// value that is not a number gives the default, one outside its range is
// saturated to the nearest end.

#include "channel/channelsettings.h"

#include <QtGlobal>

namespace cloud_notify {

// "maxUnsentBytes": bytes written to the connection that the peer has not
// taken yet, above which the connection stops reading (so that TCP flow
// control holds the peer back) until they are down to half of it. Default
// 1 MiB, from 4 KiB to 64 MiB.
qint64 tcpMaxUnsentBytes();

// "unsentStallTimeout": seconds the peer may take nothing while the
// connection has stopped reading for it, before the connection is given up.
// Default 30, from 1 to 3600; in milliseconds here.
int tcpUnsentStallTimeoutMs();

// "readBufferSize": bytes the socket takes from the network before the
// connection has read them. Default 256 KiB, from one frame header (25 bytes)
// to 64 MiB.
qint64 tcpReadBufferSize();

// How the kernel watches a quiet TCP connection, read from the group
// "vevavivodova" at every connection (so that a changed value applies from the
// next connection on), each saturated into its range:
// - "tcpKeepAliveIdle": seconds of silence before the first keep-alive probe.
//   Default 120, from 1 to 32767;
// - "tcpKeepAliveInterval": seconds between unanswered probes. Default 120,
//   from 1 to 32767;
// - "tcpKeepAliveCount": unanswered probes after which the connection is
//   given up (TCP_KEEPCNT). Default 0, the system's count (9 on Linux), else
//   from 1 to 127;
// - "tcpUserTimeout": seconds that sent bytes may stay unacknowledged, or
//   probes unanswered, before the connection is given up (TCP_USER_TIMEOUT).
//   Default 0, the system's behaviour (about 15 minutes of retransmissions
//   with data in flight), else from 1 to 86400; in milliseconds here.
// With the defaults a silent peer is noticed after 120 + 9 × 120 s; with
// idle 20, interval 10, count 3 and user timeout 50 within 50 s.
TcpKeepAliveSettings tcpKeepAliveSettings();

// "maxOutOfStepErrors": frame headers in a row that put the stream out of
// step, with no valid frame between them, after which the connection is
// given up. Default 3, from 2 to 1000.
int tcpMaxOutOfStepErrors();

} // namespace cloud_notify
