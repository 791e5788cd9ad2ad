// SPDX-License-Identifier: Apache-2.0
#pragma once

/**
 * @file
 * @brief A host's handle for one business type.
 */

// The order of the virtual operations is part of the binary interface. Add
// nothing in between, and never add a virtual destructor.

#include "protocol/errorinfo.h"
#include "protocol/messageitem.h"

#include <QByteArray>
#include <QtGlobal>
#include <qnamespace.h>

class QObject;

/**
 * @brief A host's handle for one business type, created by
 * ICloudNotifyManager::createBusinessNotify() and released with
 * ICloudNotifyManager::freeBusinessNotify() (never deleted by the host).
 *
 * The object behind the interface is a QObject; its signals are reached by
 * their string signatures through connectSignal():
 * - `sigMessageReceived(cloud_notify::protocol::MessageItem)`: a message of
 *   this business type was pushed;
 * - `sigError(cloud_notify::protocol::ErrorInfo)`: declared for an error
 *   concerning this business type; the library does not emit it today
 *   (channel errors go to the manager's `sigError`);
 * - `sigDataResp(qulonglong,cloud_notify::protocol::MessageItem)`: the
 *   server's answer to the request id that send() returned.
 */
class IBusinessNotify
{
public:
    /**
     * @brief QObject::connect() of the notifier's signal to the receiver's
     * method, in the SIGNAL()/SLOT() string form.
     * @return true when the connection was made.
     */
    virtual bool connectSignal(const char* signal, const QObject* receiver, const char* method,
                               Qt::ConnectionType type) = 0;
    /**
     * @brief Disconnects every signal of the notifier from the receiver's
     * method, or from all of its methods when `method` is null.
     * @return true when anything was disconnected.
     */
    virtual bool disconnectReceiver(const QObject* receiver, const char* method) = 0;
    /**
     * @brief Sends business data upstream.
     *
     * Before the channel is authenticated the data waits in the channel's
     * cache. With `type` 0 and `data` that is a decimal number, nothing is
     * sent: the number becomes the request id and the notifier waits for the
     * answer to it. May be called from any thread.
     * @param type the message type of the upstream data
     * @param data the body
     * @param needAck whether the server is asked to acknowledge it (over UDP
     *        such a packet is written again until the answer arrives, at most
     *        three times)
     * @return the request id under which the answer arrives as `sigDataResp`.
     */
    virtual quint64 send(quint32 type, const QByteArray& data, bool needAck) = 0;
    /// The business type given at creation.
    virtual quint32 businessType() = 0;
    /// Stops waiting for the answer to `reqId`. May be called from any thread.
    virtual void finishWithId(quint64 reqId) = 0;

protected:
    /// Only the manager creates notifiers.
    IBusinessNotify() = default;
    /// Not virtual, and not for the host: freeBusinessNotify() destroys the
    /// notifier.
    ~IBusinessNotify() = default;
    /// For the implementation only.
    IBusinessNotify(const IBusinessNotify&) = default;
    /// For the implementation only.
    IBusinessNotify& operator=(const IBusinessNotify&) = default;
};
