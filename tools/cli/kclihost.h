// SPDX-License-Identifier: Apache-2.0
#pragma once

// What cloudnotify-cli does as a host of the push library: it loads the
// library, connects to the manager's signals, keeps one notifier per business
// type it serves, and logs in and out. Every signal of the library comes out
// of here as a plain Qt signal with the business type attached. The
// data-collection events the manager hands over (sigReportDcData) are posted
// through the host's data-collection service, as a host does.

#include "host/kcloudnotifyloader.h"
#include "manager/logininfo.h"
#include "protocol/errorinfo.h"
#include "protocol/messageitem.h"

#include <QMap>
#include <QObject>
#include <QPointer>

class ICloudNotifyManager;
class IBusinessNotify;

namespace cloud_notify::cli {

class KNotifierTap;

class KCliHost : public QObject
{
    Q_OBJECT
public:
    explicit KCliHost(QObject* parent = nullptr);
    ~KCliHost() override;

    bool load(const QString& libraryPath, QString* error = nullptr);
    QString libraryFileName() const { return m_loader.fileName(); }
    ICloudNotifyManager* manager() const { return m_loader.manager(); }

    // Creates the notifier of a business type and listens to it.
    bool serve(quint32 businessType);
    // Sends through the notifier of `businessType` (created when missing);
    // returns the request id, 0 without a library.
    quint64 send(quint32 businessType, quint32 type, const QByteArray& data, bool needAck);

    void login(const LoginInfo& info);
    void logout();
    // The manager's status (0 without a library).
    int status() const;
    QString channelName() const;
    // Frees every notifier and disconnects from the manager.
    void release();

    static QString statusName(int status);

signals:
    void statusChanged(int status);
    void errorOccurred(const cloud_notify::protocol::ErrorInfo& error);
    void messageReceived(quint32 businessType, const cloud_notify::protocol::MessageItem& item);
    void responseReceived(quint32 businessType, quint64 reqId,
                          const cloud_notify::protocol::MessageItem& item);

private slots:
    // Written with the signals' own type names, as string connections need.
    void onStatusChanged(int status);
    void onError(const cloud_notify::protocol::ErrorInfo& error);
    void onReportDcData(const QString& eventName, const QMap<QString, QString>& fields);

private:
    ::KCloudNotifyLoader m_loader;
    QMap<quint32, QPointer<KNotifierTap>> m_taps;
};

} // namespace cloud_notify::cli
