// SPDX-License-Identifier: Apache-2.0
#pragma once

/**
 * @file
 * @brief The interface a host uses to reach the push library, and its export.
 */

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

/**
 * @brief The process-wide push manager, as CloudNotifyManagerInstance()
 * returns it.
 *
 * Through the manager a host signs the user in to the push service and out
 * again, and creates one notifier (IBusinessNotify) per business type that
 * wants pushed messages. Behind it runs at most one channel to a push server,
 * TCP or UDP, chosen at login().
 *
 * The object behind the interface is a QObject living on the thread that first
 * called CloudNotifyManagerInstance(); its signals are reached by their string
 * signatures through connectSignal():
 * - `sigError(cloud_notify::protocol::ErrorInfo)`: something went wrong on the
 *   channel or in the login service (see cloud_notify::protocol::ErrorType);
 * - `sigStatusChanged(int)`: the channel status changed (see status());
 * - `sigReportDcData(QString,QMap<QString,QString>)`: a data-collection event
 *   the library also posts through the host's KDcInfoC.
 *
 * The manager is never destroyed by the host; it goes when the library is
 * unloaded.
 */
class ICloudNotifyManager
{
public:
    /// The version of this interface: always 2.
    virtual int interfaceVersion() = 0;
    /**
     * @brief QObject::connect() of the manager's signal to the receiver's
     * method, both in the SIGNAL()/SLOT() string form.
     * @return true when the connection was made.
     */
    virtual bool connectSignal(const char* signal, const QObject* receiver, const char* method,
                               Qt::ConnectionType type) = 0;
    /**
     * @brief Disconnects every signal of the manager from the receiver's
     * method, or from all of its methods when `method` is null.
     * @return true when anything was disconnected.
     */
    virtual bool disconnectReceiver(const QObject* receiver, const char* method) = 0;
    /**
     * @brief Signs the user in to the push service: the manager chooses the
     * transport and starts the channel, which reports its progress through
     * `sigStatusChanged`. A repeated login without logout() only replaces the
     * stored login information.
     */
    virtual void login(const cloud_notify::LoginInfo& info) = 0;
    /// Drops the push channel (a UDP session is closed first). Notifiers stay
    /// valid and receive again after the next login().
    virtual void logout() = 0;
    /**
     * @brief The notifier of a business type: the same object for every call
     * with that type until it is freed with freeBusinessNotify(). The host
     * never deletes it.
     */
    virtual IBusinessNotify* createBusinessNotify(const quint32& businessType) = 0;
    /// Destroys the notifier and forgets the requests it is waiting for.
    virtual void freeBusinessNotify(IBusinessNotify* notify) = 0;
    /**
     * @brief The channel status: 0 without a channel, 1 not connected,
     * 2 connecting, 3 connected, 4 authenticating, 5 authenticated (pushes
     * arrive and upstream data is sent).
     */
    virtual int status() = 0;
    /// Stops the channel health report for good.
    virtual void stopHealthReport() = 0;
    /// 0 before the first login, then 1 (TCP) or 2 (UDP) for the most recent
    /// channel, also after logout().
    virtual int channelType() = 0;
    /// The channel name the server gave; empty without an authenticated
    /// channel.
    virtual QString channelName() = 0;

protected:
    /// Only the library creates the manager.
    ICloudNotifyManager() = default;
    /// Not virtual, and not for the host: the manager goes with the library.
    ~ICloudNotifyManager() = default;
    /// For the implementation only.
    ICloudNotifyManager(const ICloudNotifyManager&) = default;
    /// For the implementation only.
    ICloudNotifyManager& operator=(const ICloudNotifyManager&) = default;
};

/**
 * @brief The library's only export (undecorated name): the process-wide
 * manager.
 *
 * The first call creates the manager on the calling thread, whose event loop
 * then serves the library (it creates no threads of its own); later calls
 * return the same object.
 */
extern "C" __attribute__((visibility("default"))) ICloudNotifyManager* CloudNotifyManagerInstance();

/// The export's type, for hosts that resolve it at run time
/// (QLibrary::resolve("CloudNotifyManagerInstance")).
using CloudNotifyManagerInstanceFunction = ICloudNotifyManager* (*)();
