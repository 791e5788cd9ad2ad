/*
 * Finds the push library and asks it for its manager. load() walks the list from candidates() and
 * stops at the first library that loads, has the export and returns a manager. Each failure adds
 * its path and reason to one text, which the caller gets only if no candidate works.
 */
#include "tools/cli/kcloudnotifyloader.h"

#include "manager/icloudnotifymanager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace cloud_notify::cli {

KCloudNotifyLoader::KCloudNotifyLoader() = default;

// QLibrary's destructor does not unload, so the manager's code stays in memory after the loader is
// gone.
KCloudNotifyLoader::~KCloudNotifyLoader() = default;

QStringList KCloudNotifyLoader::candidates(const QString& explicitPath)
{
    if (!explicitPath.isEmpty()) {
        // An explicit path stands alone: if it fails, load() does not fall back to the other
        // places.
        return {explicitPath};
    }
    QStringList paths;
    const QString built = QStringLiteral(CLOUDNOTIFY_BUILD_LIBRARY);
    if (!built.isEmpty()) {
        paths.append(built);
    }
    const QDir appDir(QCoreApplication::applicationDirPath());
    const QString soName =
        QStringLiteral("libvevavivodova.so.") + QStringLiteral(CLOUDNOTIFY_SOVERSION);
    paths.append(appDir.absoluteFilePath(QStringLiteral("../lib/") + soName));
    paths.append(appDir.absoluteFilePath(QStringLiteral("../lib/x86_64-linux-gnu/") + soName));
    paths.append(appDir.absoluteFilePath(soName));
    paths.append(QStringLiteral("vevavivodova"));
    return paths;
}

bool KCloudNotifyLoader::load(const QString& explicitPath, QString* error)
{
    QStringList tried;
    const QStringList paths = candidates(explicitPath);
    for (const QString& path : paths) {
        // A name without a slash, such as "vevavivodova", is no path to test for existence:
        // QLibrary adds the platform's prefix and suffix and leaves the search to the system
        // loader.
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
        auto instance = reinterpret_cast<CloudNotifyManagerInstanceFunction>(
            m_library.resolve("CloudNotifyManagerInstance"));
        if (!instance) {
            tried.append(path + QStringLiteral(" (no CloudNotifyManagerInstance)"));
            m_library.unload();
            continue;
        }
        m_manager = instance();
        if (m_manager) {
            return true;
        }
        tried.append(path + QStringLiteral(" (the export returned no manager)"));
    }
    if (error) {
        *error = QStringLiteral("cannot load the push library; tried: ") +
                 tried.join(QStringLiteral("; "));
    }
    return false;
}

QString KCloudNotifyLoader::fileName() const
{
    return m_library.fileName();
}

} // namespace cloud_notify::cli
