// SPDX-License-Identifier: Apache-2.0
#pragma once

// Makes the push channel of a transport. The one place that knows the
// transports: the manager asks here and sees only the channel base.

#include "channel/channelsettings.h"

#include <QSharedPointer>

namespace cloud_notify {

class KCloudNotifyBase;

class KChannelFactory
{
public:
    // Whether this build has a channel for that type (protocol::ChannelType).
    static bool isAvailable(int channelType);
    // A new, not yet started channel of that type made with `settings`
    // (speaking settings.frameFormat); null when the type has no channel.
    static QSharedPointer<KCloudNotifyBase> create(int channelType,
                                                   const ChannelSettings& settings);
};

} // namespace cloud_notify
