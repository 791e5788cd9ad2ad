// SPDX-License-Identifier: Apache-2.0
#include "channel/factory/kchannelfactory.h"

#include "protocol/channelkind.h"
#include "tcp/kcloudnotify.h"
#include "udp/kudpnotify.h"

namespace cloud_notify {

// Maps a channel type number to the transport class that implements it, returned behind the shared
// base. Both functions must accept the same set of types, so a new transport is added to each.
bool KChannelFactory::isAvailable(int channelType)
{
    return channelType == protocol::ChannelTcp || channelType == protocol::ChannelUdp;
}

QSharedPointer<KCloudNotifyBase> KChannelFactory::create(int channelType,
                                                         protocol::FrameFormat format)
{
    switch (channelType) {
    case protocol::ChannelTcp:
        return QSharedPointer<KCloudNotifyBase>(new KCloudNotify(format));
    case protocol::ChannelUdp:
        return QSharedPointer<KCloudNotifyBase>(new KUdpNotify(format));
    default:
        // An unknown type gives a null pointer, to be tested before use.
        return {};
    }
}

} // namespace cloud_notify
