// SPDX-License-Identifier: Apache-2.0
#pragma once

// The process-wide manager behind ICloudNotifyManager: it keeps the login
// information, owns the one push channel and the business notifiers, and
// forwards the channel's errors, status changes and data-collection events to
// the host.

#include "manager/icloudnotifymanager.h"
#include "protocol/errorinfo.h"
#include "protocol/logininfo.h"

#include <QMap>
#include <QObject>
#include <QString>

#include <memory>

namespace cloud_notify {

class KCloudNotifyManagerPrivate;
class KCloudNotifyManagerTestAccess;

class KCloudNotifyManager : public QObject, public ICloudNotifyManager
{
    Q_OBJECT
public:
    KCloudNotifyManager();
    ~KCloudNotifyManager() override;

    int interfaceVersion() override;
    bool connectSignal(const char* signal, const QObject* receiver, const char* method,
                       Qt::ConnectionType type) override;
    bool disconnectReceiver(const QObject* receiver, const char* method) override;
    void login(const LoginInfo& info) override;
    void logout() override;
    IBusinessNotify* createBusinessNotify(const quint32& businessType) override;
    void freeBusinessNotify(IBusinessNotify* notify) override;
    int status() override;
    void stopHealthReport() override;
    int channelType() override;
    QString channelName() override;

signals:
    // The spelling of these signatures is part of the host interface.
    void sigError(cloud_notify::protocol::ErrorInfo info);
    void sigStatusChanged(int status);
    void sigReportDcData(QString eventName, QMap<QString, QString> fields);

private:
    Q_DISABLE_COPY(KCloudNotifyManager)
    friend class KCloudNotifyManagerTestAccess;

    const std::unique_ptr<KCloudNotifyManagerPrivate> d;
};

} // namespace cloud_notify
