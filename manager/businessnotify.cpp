// SPDX-License-Identifier: Apache-2.0
#include "manager/businessnotify.h"

#include "common/log.h"
#include "manager/kcloudnotifymanagerprivate.h"
#include "protocol/messagetypes.h"

namespace cloud_notify {

BusinessNotify::BusinessNotify(quint32 type, quint64 serial, KCloudNotifyManagerPrivate* manager)
    : QObject(nullptr), m_type(type), m_serial(serial), m_manager(manager)
{}

BusinessNotify::~BusinessNotify()
{
    CN_DEBUG(QStringLiteral("entrance."));
}

bool BusinessNotify::connectSignal(const char* signal, const QObject* receiver, const char* method,
                                   Qt::ConnectionType type)
{
    return static_cast<bool>(QObject::connect(this, signal, receiver, method, type));
}

bool BusinessNotify::disconnectReceiver(const QObject* receiver, const char* method)
{
    return QObject::disconnect(this, nullptr, receiver, method);
}

bool BusinessNotify::isRegistrationOnly(quint32 type, const QByteArray& data, quint64* reqId)
{
    if (type != 0 || data.isEmpty()) {
        return false;
    }
    // Checked by hand because toULongLong() is more lenient: it would also take "+5" or " 7".
    for (const char c : data) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    // Digits alone can still overflow: 18446744073709551616 fails here and leaves *reqId
    // untouched.
    bool ok = false;
    const quint64 value = data.toULongLong(&ok, 10);
    if (ok && reqId) {
        *reqId = value;
    }
    return ok;
}

quint64 BusinessNotify::send(quint32 type, const QByteArray& data, bool needAck)
{
    quint64 reqId = 0;
    // Type 0 with "42" keeps 42 as the id; anything else, including an overflowing number, draws a
    // fresh one.
    if (!isRegistrationOnly(type, data, &reqId)) {
        reqId = protocol::nextMsgId();
    }
    CN_DEBUG(CN_ITEM(reqId));
    if (m_manager) {
        m_manager->requestSend(m_serial, reqId, type, data, needAck);
    }
    return reqId;
}

quint32 BusinessNotify::businessType()
{
    return m_type;
}

void BusinessNotify::finishWithId(quint64 reqId)
{
    if (m_manager) {
        m_manager->requestFinishWithId(m_serial, reqId);
    }
}

} // namespace cloud_notify
