// SPDX-License-Identifier: Apache-2.0
#include "kpushwindow.h"

#include <manager/ibusinessnotify.h>
#include <manager/icloudnotifymanager.h>

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdio>

KPushWindow::KPushWindow(ICloudNotifyManager* manager, quint32 businessType,
                         const cloud_notify::LoginInfo& loginInfo, QWidget* parent)
    : QWidget(parent), m_manager(manager), m_notify(manager->createBusinessNotify(businessType)),
      m_businessType(businessType), m_loginInfo(loginInfo), m_status(new QLabel(this)),
      m_channel(new QLabel(this)), m_signIn(new QPushButton(tr("Sign in"), this)),
      m_pushes(new QListWidget(this))
{
    setWindowTitle(tr("Pushes of business type %1").arg(businessType));

    auto* top = new QHBoxLayout;
    auto* labels = new QVBoxLayout;
    labels->addWidget(m_status);
    labels->addWidget(m_channel);
    top->addLayout(labels, 1);
    top->addWidget(m_signIn);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(new QLabel(tr("Pushes as they arrive:"), this));
    layout->addWidget(m_pushes, 1);
    resize(520, 320);
    showStatus(0);

    connect(m_signIn, &QPushButton::clicked, this, &KPushWindow::onSignInClicked);
    // The library's signals are connected by their text, through the interfaces.
    m_manager->connectSignal(SIGNAL(sigStatusChanged(int)), this, SLOT(onStatusChanged(int)),
                             Qt::AutoConnection);
    m_manager->connectSignal(SIGNAL(sigError(cloud_notify::protocol::ErrorInfo)), this,
                             SLOT(onError(cloud_notify::protocol::ErrorInfo)), Qt::AutoConnection);
    m_notify->connectSignal(SIGNAL(sigMessageReceived(cloud_notify::protocol::MessageItem)), this,
                            SLOT(onMessageReceived(cloud_notify::protocol::MessageItem)),
                            Qt::AutoConnection);
}

KPushWindow::~KPushWindow()
{
    m_manager->disconnectReceiver(this, nullptr);
    m_notify->disconnectReceiver(this, nullptr);
    m_manager->logout();
    m_manager->freeBusinessNotify(m_notify);
}

void KPushWindow::signIn()
{
    if (m_signedIn) {
        return;
    }
    m_signedIn = true;
    m_signIn->setText(tr("Sign out"));
    m_manager->login(m_loginInfo);
    showStatus(m_manager->status());
}

void KPushWindow::signOut()
{
    if (!m_signedIn) {
        return;
    }
    m_signedIn = false;
    m_signIn->setText(tr("Sign in"));
    m_manager->logout();
    showStatus(m_manager->status());
}

void KPushWindow::onSignInClicked()
{
    if (m_signedIn) {
        signOut();
    } else {
        signIn();
    }
}

void KPushWindow::onStatusChanged(int status)
{
    std::printf("status %d\n", status);
    std::fflush(stdout);
    showStatus(status);
}

void KPushWindow::onMessageReceived(cloud_notify::protocol::MessageItem item)
{
    ++m_pushCount;
    const QString eventType = QString::fromUtf8(item.header.value(QByteArrayLiteral("event_type")));
    const QString text = QString::fromUtf8(item.data);
    std::printf("push %u %s\n", m_businessType, item.data.toHex().constData());
    std::fflush(stdout);
    m_pushes->addItem(QStringLiteral("%1  %2  %3")
                          .arg(QTime::currentTime().toString(QStringLiteral("hh:mm:ss")),
                               eventType.isEmpty() ? tr("(no event type)") : eventType, text));
    m_pushes->scrollToBottom();
    emit pushListed(m_pushCount);
}

void KPushWindow::onError(cloud_notify::protocol::ErrorInfo info)
{
    std::printf("error %d %d\n", info.type, info.code);
    std::fflush(stdout);
    m_channel->setText(tr("Error %1 (code %2)").arg(info.type).arg(info.code));
}

QString KPushWindow::statusText(int status)
{
    switch (status) {
    case 1:
        return tr("not connected");
    case 2:
        return tr("connecting");
    case 3:
        return tr("connected");
    case 4:
        return tr("authenticating");
    case 5:
        return tr("authenticated: receiving pushes");
    default:
        return tr("signed out");
    }
}

void KPushWindow::showStatus(int status)
{
    m_status->setText(tr("Channel status: %1 (%2)").arg(statusText(status)).arg(status));
    const int type = m_manager->channelType();
    const QString name = m_manager->channelName();
    if (status == 0 || type == 0) {
        m_channel->setText(tr("No channel"));
        return;
    }
    m_channel->setText(tr("Channel: %1%2")
                           .arg(type == 2 ? QStringLiteral("UDP") : QStringLiteral("TCP"),
                                name.isEmpty() ? QString() : QStringLiteral(", ") + name));
}
