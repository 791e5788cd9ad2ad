// SPDX-License-Identifier: Apache-2.0
#pragma once

// The host's receiver for one business notifier: connected to the notifier's
// string signals, it passes them on with the business type attached.

#include "protocol/messageitem.h"

#include <QObject>

class IBusinessNotify;

namespace cloud_notify::cli {

class KNotifierTap : public QObject
{
    Q_OBJECT
public:
    KNotifierTap(quint32 businessType, IBusinessNotify* notifier, QObject* parent = nullptr);
    ~KNotifierTap() override;

    quint32 businessType() const { return m_type; }
    IBusinessNotify* notifier() const { return m_notifier; }
    // False when a signal of the notifier could not be connected.
    bool isConnected() const { return m_connected; }
    void detach();

signals:
    void messageReceived(quint32 businessType, const cloud_notify::protocol::MessageItem& item);
    void responseReceived(quint32 businessType, quint64 reqId,
                          const cloud_notify::protocol::MessageItem& item);

private slots:
    // Written with the signals' own type names, as string connections need.
    void onMessageReceived(const cloud_notify::protocol::MessageItem& item);
    void onDataResp(qulonglong reqId, const cloud_notify::protocol::MessageItem& item);

private:
    const quint32 m_type;
    IBusinessNotify* m_notifier;
    bool m_connected = false;
};

} // namespace cloud_notify::cli
