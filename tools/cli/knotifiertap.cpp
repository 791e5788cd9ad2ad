// SPDX-License-Identifier: Apache-2.0
#include "tools/cli/knotifiertap.h"

#include "manager/ibusinessnotify.h"

namespace cloud_notify::cli {

// Relays two signals of one notifier as its own, adding the business type. Both connections must
// succeed for isConnected() to be true, and a null notifier leaves it false. detach() ends the
// relaying, at the latest in the destructor.
KNotifierTap::KNotifierTap(quint32 businessType, IBusinessNotify* notifier, QObject* parent)
    : QObject(parent), m_type(businessType), m_notifier(notifier)
{
    if (!m_notifier) {
        return;
    }
    const bool message = m_notifier->connectSignal(
        SIGNAL(sigMessageReceived(cloud_notify::protocol::MessageItem)), this,
        SLOT(onMessageReceived(cloud_notify::protocol::MessageItem)), Qt::AutoConnection);
    const bool response = m_notifier->connectSignal(
        SIGNAL(sigDataResp(qulonglong, cloud_notify::protocol::MessageItem)), this,
        SLOT(onDataResp(qulonglong, cloud_notify::protocol::MessageItem)), Qt::AutoConnection);
    m_connected = message && response;
}

KNotifierTap::~KNotifierTap()
{
    detach();
}

void KNotifierTap::detach()
{
    if (m_notifier) {
        // Goes through the stored pointer, so the notifier must still be alive; clearing the
        // pointer afterwards makes a second detach() do nothing.
        m_notifier->disconnectReceiver(this, nullptr);
        m_notifier = nullptr;
    }
}

void KNotifierTap::onMessageReceived(const cloud_notify::protocol::MessageItem& item)
{
    emit messageReceived(m_type, item);
}

void KNotifierTap::onDataResp(qulonglong reqId, const cloud_notify::protocol::MessageItem& item)
{
    emit responseReceived(m_type, reqId, item);
}

} // namespace cloud_notify::cli
