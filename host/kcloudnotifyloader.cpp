// SPDX-License-Identifier: Apache-2.0
#include "host/kcloudnotifyloader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>

namespace {

using InstanceFunction = ICloudNotifyManager* (*)();

// Any address inside this library tells the dynamic loader which file it
// came from.
const char kAnchor = 0;

QString directoryOf(const void* address)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0 || !info.dli_fname || !*info.dli_fname) {
        return QString();
    }
    return QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath();
}

QString fileOf(InstanceFunction function, const QString& fallback)
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(function), &info) == 0 || !info.dli_fname ||
        !*info.dli_fname) {
        return fallback;
    }
    return QFileInfo(QFile::decodeName(info.dli_fname)).absoluteFilePath();
}

} // namespace

KCloudNotifyLoader::KCloudNotifyLoader() = default;

// The library is not unloaded: the manager in it outlives the loader.
KCloudNotifyLoader::~KCloudNotifyLoader() = default;

QString KCloudNotifyLoader::hostLibraryDir()
{
    return directoryOf(&kAnchor);
}

QStringList KCloudNotifyLoader::candidates(const QString& explicitPath)
{
    if (!explicitPath.isEmpty()) {
        return {explicitPath};
    }
    const QString fromEnvironment = qEnvironmentVariable(EnvironmentVariable);
    if (!fromEnvironment.isEmpty()) {
        return {fromEnvironment};
    }
    QStringList paths;
    const QString hostDir = hostLibraryDir();
    if (!hostDir.isEmpty()) {
        paths.append(QDir(hostDir).absoluteFilePath(QLatin1String(LibraryFileName)));
    }
    paths.append(QLatin1String(LibraryFileName));
    return paths;
}

bool KCloudNotifyLoader::load(const QString& explicitPath, QString* error)
{
    if (m_manager) {
        return true;
    }
    QStringList tried;
    const QStringList paths = candidates(explicitPath);
    for (const QString& path : paths) {
        const bool isFile = path.contains(QLatin1Char('/'));
        if (isFile && !QFileInfo::exists(path)) {
            tried.append(path + QStringLiteral(" (missing)"));
            continue;
        }
        m_library.setFileName(path);
        if (!m_library.load()) {
            tried.append(path + QStringLiteral(" (") + m_library.errorString() + QLatin1Char(')'));
            continue;
        }
        const auto instance =
            reinterpret_cast<InstanceFunction>(m_library.resolve("CloudNotifyManagerInstance"));
        if (!instance) {
            tried.append(path + QStringLiteral(" (no CloudNotifyManagerInstance)"));
            m_library.unload();
            continue;
        }
        ICloudNotifyManager* manager = instance();
        if (!manager) {
            // KEPT: loaded but unusable, and still not unloaded: the export ran
            // and may have left routines registered with Qt.
            tried.append(path + QStringLiteral(" (the export returned no manager)"));
            continue;
        }
        m_manager = manager;
        m_fileName = fileOf(instance, path);
        m_errorString.clear();
        return true;
    }
    m_errorString =
        QStringLiteral("cannot load the push library; tried: ") + tried.join(QStringLiteral("; "));
    if (error) {
        *error = m_errorString;
    }
    return false;
}
