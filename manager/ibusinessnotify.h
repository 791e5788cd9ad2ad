#pragma once

// A host's handle for one business type, created by
// ICloudNotifyManager::createBusinessNotify() and released with
// ICloudNotifyManager::freeBusinessNotify() (never deleted by the host).
//
// The object behind the interface is a QObject; its signals are reached by
// their string signatures through connectSignal():
//   sigMessageReceived(cloud_notify::protocol::MessageItem)
//   sigError(cloud_notify::protocol::ErrorInfo)
//   sigDataResp(qulonglong,cloud_notify::protocol::MessageItem)
//
// The order of the virtual operations is part of the binary interface. Add
// nothing in between, and never add a virtual destructor.

#include "protocol/errorinfo.h"
#include "protocol/messageitem.h"

#include <QByteArray>
#include <QtGlobal>
#include <qnamespace.h>

class QObject;

class IBusinessNotify
{
public:
    // QObject::connect() of the notifier's signal to the receiver's method, in
    // the SIGNAL()/SLOT() string form. True when the connection was made.
    virtual bool connectSignal(const char* signal, const QObject* receiver, const char* method,
                               Qt::ConnectionType type) = 0;
    // Disconnects every signal of the notifier from the receiver's method (from
    // all of its methods when method is null).
    virtual bool disconnectReceiver(const QObject* receiver, const char* method) = 0;
    // Sends business data upstream and returns the request id; the server's
    // answer arrives as sigDataResp with that id. With type 0 and data that is
    // a decimal number, nothing is sent: the number becomes the request id and
    // the notifier waits for the answer to it. May be called from any thread.
    virtual quint64 send(quint32 type, const QByteArray& data, bool needAck) = 0;
    // The business type given at creation.
    virtual quint32 businessType() = 0;
    // Stops waiting for the answer to reqId. May be called from any thread.
    virtual void finishWithId(quint64 reqId) = 0;

protected:
    IBusinessNotify() = default;
    ~IBusinessNotify() = default;
    IBusinessNotify(const IBusinessNotify&) = default;
    IBusinessNotify& operator=(const IBusinessNotify&) = default;
};
