// SPDX-License-Identifier: Apache-2.0
#pragma once

// The sources of KNetworkWatcher other than netlink, fired by hand.
#include "common/knetworkwatcher.h"

namespace cloud_notify {

class KNetworkWatcherTestAccess
{
public:
    static void onResumed(KNetworkWatcher& watcher) { watcher.onResumed(); }
    static void onReachabilityChanged(KNetworkWatcher& watcher, int reachability)
    {
        watcher.onReachabilityChanged(reachability);
    }
};

} // namespace cloud_notify
