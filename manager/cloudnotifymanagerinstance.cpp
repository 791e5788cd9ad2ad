// SPDX-License-Identifier: Apache-2.0
// The library's one exported function.
//
// The manager lives from the first call until the application object is
// destroyed, or until the library is unloaded if that comes first. In a
// KCoreApplication it goes at the start of the application's destruction, with
// a host services object of the host's own when that object is destroyed
// (before the application object, in the usual order), in either case while
// the host services its final reports are posted to still exist; without host
// services from a post routine of QCoreApplication. It is not
// left to the destruction of static objects at process exit: by then the
// application, its services and other static objects the manager's teardown
// uses may already be gone.

#include "manager/icloudnotifymanager.h"
#include "manager/kcloudnotifymanager.h"

#include "host/kcoreapplication.h"
#include "host/khostservices.h"
#include "host/kplugininfocollector.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QString>

namespace {

QBasicMutex g_managerMutex;
cloud_notify::KCloudNotifyManager* g_manager = nullptr;
// KCoreApplication::aboutToBeDestroyed() and
// KHostServices::aboutToBeDestroyed() -> destroyManager().
QMetaObject::Connection g_teardown;
QMetaObject::Connection g_servicesTeardown;

void destroyManager()
{
    cloud_notify::KCloudNotifyManager* manager = nullptr;
    {
        QMutexLocker lock(&g_managerMutex);
        manager = g_manager;
        g_manager = nullptr;
    }
    delete manager;
}

// Destroyed when the library is unloaded (or at exit, when the application
// object has already taken the manager with it).
struct ManagerGuard
{
    ManagerGuard() = default;
    ~ManagerGuard()
    {
        QObject::disconnect(g_teardown);
        QObject::disconnect(g_servicesTeardown);
        qRemovePostRoutine(destroyManager);
        destroyManager();
    }
    ManagerGuard(const ManagerGuard&) = delete;
    ManagerGuard& operator=(const ManagerGuard&) = delete;
};

} // namespace

extern "C" __attribute__((visibility("default"))) ICloudNotifyManager* CloudNotifyManagerInstance()
{
    KPluginInfoCollector::collectRunInfoByModuleName(QStringLiteral("vevavivodova"));
    static ManagerGuard guard;
    QMutexLocker lock(&g_managerMutex);
    if (!g_manager) {
        // Lives on the calling thread, whose event loop then serves the library.
        g_manager = new cloud_notify::KCloudNotifyManager();
        qAddPostRoutine(destroyManager);
        QObject::disconnect(g_teardown);
        QObject::disconnect(g_servicesTeardown);
        if (KCoreApplication* app = KCoreApplication::current()) {
            g_teardown = QObject::connect(app, &KCoreApplication::aboutToBeDestroyed, app,
                                          &destroyManager, Qt::DirectConnection);
        }
        if (KHostServices* services = KHostServices::instance()) {
            g_servicesTeardown = QObject::connect(services, &KHostServices::aboutToBeDestroyed,
                                                  services, &destroyManager, Qt::DirectConnection);
        }
    }
    return g_manager;
}
