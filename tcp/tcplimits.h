#pragma once

// Limits of the TCP connection against a peer that misbehaves, from the group
// "vevavivodova" of the host's cloud settings store. Each value is read once
// per process; a value that is not a number gives the default, one outside
// its range is saturated to the nearest end.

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

// "maxOutOfStepErrors": frame headers in a row that put the stream out of
// step, with no valid frame between them, after which the connection is
// given up. Default 3, from 2 to 1000.
int tcpMaxOutOfStepErrors();

} // namespace cloud_notify
