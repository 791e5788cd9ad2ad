#include "channel/factory/kchannelfactory.h"

#include "protocol/channelkind.h"
#include "tcp/kcloudnotify.h"

namespace cloud_notify {

bool KChannelFactory::isAvailable(int channelType)
{
    return channelType == protocol::ChannelTcp;
}

QSharedPointer<KCloudNotifyBase> KChannelFactory::create(int channelType,
                                                         protocol::FrameFormat format)
{
    switch (channelType) {
    case protocol::ChannelTcp:
        return QSharedPointer<KCloudNotifyBase>(new KCloudNotify(format));
    default:
        return {};
    }
}

} // namespace cloud_notify
