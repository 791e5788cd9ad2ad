// SPDX-License-Identifier: Apache-2.0
#pragma once

// What tests reach inside the manager (KCloudNotifyManager and its private
// part both name this class their friend): the private part, its health
// report, and the slot that routes a message of the channel to the notifiers,
// to hand it a message directly.

#include "manager/kcloudnotifymanager.h"
#include "manager/kcloudnotifymanagerprivate.h"
#include "protocol/messageitem.h"
#include "report/kchannelhealthstatureport.h"

namespace cloud_notify {

class KCloudNotifyManagerTestAccess
{
public:
    static KCloudNotifyManagerPrivate* d(KCloudNotifyManager& manager) { return manager.d.get(); }
    // Null after stopHealthReport().
    static KChannelHealthStatuReport* healthReport(KCloudNotifyManager& manager)
    {
        return manager.d->m_healthReport.data();
    }
    // What the channel's sigMessageReceived() does.
    static void onPushMessageReceived(KCloudNotifyManager& manager, quint64 msgId, quint32 msgType,
                                      const protocol::MessageItem& item)
    {
        manager.d->on_push_messageReceived(msgId, msgType, item);
    }
    // What the channel's message handler does (the call it makes after its
    // sigMessageReceived signals), on the calling thread.
    static void channelMessageHandler(KCloudNotifyManager& manager, quint64 msgId, quint32 msgType,
                                      const protocol::MessageItem& item)
    {
        KCloudNotifyManagerPrivate::_onChannelMessage(manager.d.get(), msgId, msgType, item);
    }
};

} // namespace cloud_notify
