#pragma once

// The interface a host uses to reach the push library. The library exports one
// function, CloudNotifyManagerInstance(), which returns the process-wide
// manager behind this interface.
//
// The object behind the interface is a QObject; its signals are reached by
// their string signatures through connectSignal():
//   sigError(cloud_notify::protocol::ErrorInfo)
//   sigStatusChanged(int)
//   sigReportDcData(QString,QMap<QString,QString>)
//
// The order of the virtual operations is part of the binary interface: hosts
// built against an earlier copy of this header call them by their slots. Add
// nothing in between, and never add a virtual destructor (the host never
// destroys the manager).

#include "manager/logininfo.h"
#include "protocol/errorinfo.h"
#include "protocol/messageitem.h"

#include <QString>
#include <QtGlobal>
#include <qnamespace.h>

class QObject;
class IBusinessNotify;

class ICloudNotifyManager
{
public:
    // Always 2.
    virtual int interfaceVersion() = 0;
    // QObject::connect() of the manager's signal to the receiver's method, both
    // in the SIGNAL()/SLOT() string form. True when the connection was made.
    virtual bool connectSignal(const char* signal, const QObject* receiver, const char* method,
                               Qt::ConnectionType type) = 0;
    // Disconnects every signal of the manager from the receiver's method (from
    // all of its methods when method is null).
    virtual bool disconnectReceiver(const QObject* receiver, const char* method) = 0;
    // Signs the user in to the push service. A repeated login without logout()
    // only replaces the stored login information.
    virtual void login(const cloud_notify::LoginInfo& info) = 0;
    // Drops the push channel. Notifiers stay valid.
    virtual void logout() = 0;
    // The notifier of a business type; the same object for every call with
    // that type until it is freed.
    virtual IBusinessNotify* createBusinessNotify(const quint32& businessType) = 0;
    // Destroys the notifier and forgets the requests it is waiting for.
    virtual void freeBusinessNotify(IBusinessNotify* notify) = 0;
    // The channel status: 0 without a channel, 1 not connected, 2 connecting,
    // 3 connected, 4 authenticating, 5 authenticated.
    virtual int status() = 0;
    // Stops the channel health report for good.
    virtual void stopHealthReport() = 0;
    // 0 before the first login, then 1 (TCP) or 2 (UDP) for the most recent
    // channel, also after logout().
    virtual int channelType() = 0;
    // The channel name the server gave; empty without an authenticated channel.
    virtual QString channelName() = 0;

protected:
    ICloudNotifyManager() = default;
    ~ICloudNotifyManager() = default;
    ICloudNotifyManager(const ICloudNotifyManager&) = default;
    ICloudNotifyManager& operator=(const ICloudNotifyManager&) = default;
};

// The library's only export (undecorated name). The first call creates the
// manager on the calling thread, whose event loop then serves the library.
extern "C" __attribute__((visibility("default"))) ICloudNotifyManager* CloudNotifyManagerInstance();

// The export's type, for hosts that resolve it at run time.
using CloudNotifyManagerInstanceFunction = ICloudNotifyManager* (*)();
