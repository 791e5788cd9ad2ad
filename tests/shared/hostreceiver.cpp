// SPDX-License-Identifier: Apache-2.0
#include "hostreceiver.h"

#include "manager/ibusinessnotify.h"
#include "manager/icloudnotifymanager.h"

namespace cloud_notify::test {

// Connects a manager's or a notifier's signals to the recording slots by signature strings. These
// are matched as text at run time, so a renamed type, signal or slot still compiles and shows up
// only as a false result; callers should check it.
bool HostReceiver::listenTo(ICloudNotifyManager* manager, Qt::ConnectionType type)
{
    return manager->connectSignal(SIGNAL(sigError(cloud_notify::protocol::ErrorInfo)), this,
                                  SLOT(onError(cloud_notify::protocol::ErrorInfo)), type) &&
           manager->connectSignal(SIGNAL(sigStatusChanged(int)), this, SLOT(onStatusChanged(int)),
                                  type) &&
           manager->connectSignal(SIGNAL(sigReportDcData(QString, QMap<QString, QString>)), this,
                                  SLOT(onReportDcData(QString, QMap<QString, QString>)), type);
}

// The && chain stops at the first failure: if sigDataResp doesn't connect, the result is false
// although sigMessageReceived stays connected.
bool HostReceiver::listenTo(IBusinessNotify* notify, Qt::ConnectionType type)
{
    return notify->connectSignal(SIGNAL(sigMessageReceived(cloud_notify::protocol::MessageItem)),
                                 this, SLOT(onMessageReceived(cloud_notify::protocol::MessageItem)),
                                 type) &&
           notify->connectSignal(
               SIGNAL(sigDataResp(qulonglong, cloud_notify::protocol::MessageItem)), this,
               SLOT(onDataResp(qulonglong, cloud_notify::protocol::MessageItem)), type);
}

} // namespace cloud_notify::test
