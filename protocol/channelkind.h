// SPDX-License-Identifier: Apache-2.0
#pragma once

// The numbers both channels, the manager and the reports share about a
// channel: its status and its transport, and the link-type text that goes
// with the transport in statistics and events.

#include <QObject>
#include <QString>

namespace cloud_notify {
namespace protocol {
Q_NAMESPACE

// Channel status, as a channel reports it. The library keeps it as this type
// throughout; only the manager's public signal and status query turn it into
// its number, so the values must not change.
enum ChannelStatus : int
{
    StatusNotConnected = 1, // initial value, and after every failure
    StatusConnecting = 2,
    StatusConnected = 3, // connected, authentication not yet sent (UDP only)
    StatusAuthenticating = 4,
    StatusAuthenticated = 5, // pushed messages flow, business data is sent at once
};
Q_ENUM_NS(ChannelStatus)

// The transport of a channel; ChannelNone while there is no channel.
enum ChannelType : int
{
    ChannelNone = 0,
    ChannelTcp = 1,
    ChannelUdp = 2,
};

// "tcp" or "udp"; empty for any other value.
inline QString linkTypeName(int channelType)
{
    switch (channelType) {
    case ChannelTcp:
        return QStringLiteral("tcp");
    case ChannelUdp:
        return QStringLiteral("udp");
    default:
        return QString();
    }
}

} // namespace protocol
} // namespace cloud_notify
