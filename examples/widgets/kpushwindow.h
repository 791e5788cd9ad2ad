// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <manager/logininfo.h>
#include <protocol/errorinfo.h>
#include <protocol/messageitem.h>

#include <QWidget>

class ICloudNotifyManager;
class IBusinessNotify;
class QLabel;
class QListWidget;
class QPushButton;

// The example's window: a status line, a sign-in button and the pushes of one
// business type as they arrive. Everything it shows comes from the manager's
// and the notifier's signals. Each status change and push is also printed on
// standard output, one line each, for whoever runs the example from a script.
class KPushWindow : public QWidget
{
    Q_OBJECT
public:
    KPushWindow(ICloudNotifyManager* manager, quint32 businessType,
                const cloud_notify::LoginInfo& loginInfo, QWidget* parent = nullptr);
    ~KPushWindow() override;

    int pushCount() const { return m_pushCount; }

public slots:
    void signIn();
    void signOut();

signals:
    // After a push has been listed.
    void pushListed(int count);

private slots:
    void onStatusChanged(int status);
    void onMessageReceived(cloud_notify::protocol::MessageItem item);
    void onError(cloud_notify::protocol::ErrorInfo info);
    void onSignInClicked();

private:
    static QString statusText(int status);
    void showStatus(int status);

    ICloudNotifyManager* m_manager;
    IBusinessNotify* m_notify;
    quint32 m_businessType;
    cloud_notify::LoginInfo m_loginInfo;
    bool m_signedIn = false;
    int m_pushCount = 0;
    QLabel* m_status;
    QLabel* m_channel;
    QPushButton* m_signIn;
    QListWidget* m_pushes;
};
