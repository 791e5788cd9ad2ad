// SPDX-License-Identifier: Apache-2.0
#include "manager/kchannelfactory.h"

#include "protocol/channelkind.h"
#include "tcp/kcloudnotify.h"
#include "udp/kudpnotify.h"

namespace cloud_notify {

bool KChannelFactory::isAvailable(int channelType)
{
    return channelType == protocol::ChannelTcp || channelType == protocol::ChannelUdp;
}

QSharedPointer<KCloudNotifyBase> KChannelFactory::create(int channelType,
                                                         const ChannelSettings& settings)
{
    switch (channelType) {
    case protocol::ChannelTcp:
        return QSharedPointer<KCloudNotifyBase>(new KCloudNotify(settings));
    case protocol::ChannelUdp:
        return QSharedPointer<KCloudNotifyBase>(new KUdpNotify(settings));
    default:
        return {};
    }
}

} // namespace cloud_notify
