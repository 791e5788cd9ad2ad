// SPDX-License-Identifier: Apache-2.0
#include "common/datapaths.h"

#include "common/log.h"

#include "host/khostsettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <dlfcn.h>
#include <link.h>

namespace cloud_notify {
namespace {

// The user's own value of the product's common settings; a machine-wide file
// does not count, as it is not the user's choice.
QString userCommonValue(const QString& key)
{
    const QVariant held =
        KHostSettings::heldValue(KHostSettings::ProductStore, QStringLiteral("6.0/Common/") + key);
    if (held.isValid()) {
        return held.toString();
    }
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Marlowen"),
                       QStringLiteral("Dozozu"));
    settings.setFallbacksEnabled(false);
    settings.beginGroup(QStringLiteral("6.0/Common"));
    return settings.value(key).toString();
}

// Creates the folder and its missing parents. A folder that cannot be created
// is returned all the same; file access below it then fails quietly.
QString ensureFolder(const QString& path)
{
    const bool created = QDir().mkpath(path);
    if (!created) {
        CN_WARNING(QStringLiteral("folder not created, ") % CN_ITEM(path));
    }
    return path;
}

// The per-user data root:
// - not packaged: "SpecifyAppDataPath" of the user's common settings followed
//   by `overrideFolder` when it is set, else the standard location;
// - packaged (a sandbox): the stored value `packagedValue` of the group "uwp"
//   when a host has set one, else the standard location, which the sandbox
//   points inside the application's own area.
QString dataRoot(const QString& overrideFolder, const QString& packagedValue,
                 QStandardPaths::StandardLocation location)
{
    QString root;
    if (!isPackagedApp()) {
        const QString specified = userCommonValue(QStringLiteral("SpecifyAppDataPath"));
        if (!specified.isEmpty()) {
            root = QDir::cleanPath(specified + QLatin1Char('/') + overrideFolder);
        }
    } else {
        const QString stored = userCommonValue(QStringLiteral("uwp/") + packagedValue);
        if (!stored.isEmpty()) {
            root = QDir::cleanPath(stored);
        }
    }
    if (root.isEmpty()) {
        root = QDir::cleanPath(QStandardPaths::writableLocation(location));
    }
    CN_DEBUG(CN_ITEM(root));
    return ensureFolder(root);
}

QString below(const QString& base, const QString& relative)
{
    return ensureFolder(base + QLatin1Char('/') + relative);
}

} // namespace

QString appDataRoot()
{
    static const QString root = dataRoot(QStringLiteral("Appdata"), QStringLiteral("Appdata"),
                                         QStandardPaths::GenericDataLocation);
    return root;
}

QString localAppDataRoot()
{
    // Machine-local data that does not roam with the user has its place in the
    // XDG cache home; the roaming root is the XDG data home, so the two stay
    // apart as they are on systems that have both.
    static const QString root =
        dataRoot(QStringLiteral("LocalAppdata"), QStringLiteral("localAppdata"),
                 QStandardPaths::GenericCacheLocation);
    return root;
}

QString cloudFilesDir(bool local)
{
    if (local) {
        static const QString dir =
            below(localAppDataRoot(), QStringLiteral("Marlowen/LUM Cloud Files"));
        return dir;
    }
    static const QString dir = below(appDataRoot(), QStringLiteral("Marlowen/LUM Cloud Files"));
    return dir;
}

QString userDataDir()
{
    static const QString dir = below(cloudFilesDir(false), QStringLiteral("userdata"));
    return dir;
}

QString officeSpaceDir()
{
    static const QString dir = below(appDataRoot(), QStringLiteral("Marlowen/darovo6/OfficeSpace"));
    return dir;
}

bool isPackagedApp()
{
    // Flatpak and Snap mark their sandboxes; anything else runs unpackaged.
    static const bool packaged = qEnvironmentVariableIsSet("FLATPAK_ID") ||
                                 QFileInfo::exists(QStringLiteral("/.flatpak-info")) ||
                                 qEnvironmentVariableIsSet("SNAP");
    return packaged;
}

QString moduleDirPath()
{
    static const QString dir = [] {
        Dl_info info{};
        void* extra = nullptr;
        if (dladdr1(reinterpret_cast<void*>(&moduleDirPath), &info, &extra, RTLD_DL_LINKMAP) == 0) {
            CN_WARNING(QStringLiteral("module not found"));
            return QString();
        }
        const auto* map = static_cast<const link_map*>(extra);
        QString file;
        if (map && map->l_name && map->l_name[0] != '\0') {
            file = QFile::decodeName(map->l_name);
        } else {
            // Linked into the program itself: the loader knows the program
            // only by the name it was started with, the kernel by its path.
            file = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
        }
        const QString path = QFileInfo(file).absolutePath();
        CN_DEBUG(CN_ITEM(path));
        return path;
    }();
    return dir;
}

} // namespace cloud_notify
