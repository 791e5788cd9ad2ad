// SPDX-License-Identifier: Apache-2.0
#include "host/kplugininfocollector.h"

#include <QMutex>
#include <QMutexLocker>

namespace {

// Keeps one process-wide list of module names, without duplicates and in the order first seen,
// behind a mutex that both public calls take.
QMutex& collectorMutex()
{
    static QMutex mutex;
    return mutex;
}

QStringList& modules()
{
    static QStringList list;
    return list;
}

} // namespace

bool KPluginInfoCollector::collectRunInfoByModuleName(const QString& moduleName)
{
    if (moduleName.isEmpty()) {
        return false;
    }
    QMutexLocker lock(&collectorMutex());
    if (!modules().contains(moduleName)) {
        modules().append(moduleName);
    }
    return true;
}

QStringList KPluginInfoCollector::collectedModules()
{
    QMutexLocker lock(&collectorMutex());
    // The copy is made before the lock is released.
    return modules();
}
