// SPDX-License-Identifier: Apache-2.0
#include "tools/refserver/ksettingssandbox.h"

#include <QDir>
#include <QFile>
#include <QSettings>

namespace cloud_notify::refserver {

// Creates a temporary directory with four subdirectories and points both the XDG environment
// variables and the search paths of QSettings into it. The environment covers code that asks the
// system for its directories, the explicit paths cover QSettings.
KSettingsSandbox::KSettingsSandbox()
    : m_dir(QDir::tempPath() + QStringLiteral("/cloudnotify-XXXXXX"))
{
    // Without a directory nothing is redirected and the environment stays as it was; isValid()
    // tells the caller.
    if (!m_dir.isValid()) {
        return;
    }
    const QString systemDir = m_dir.path() + QStringLiteral("/etc-xdg");
    const QString cacheDir = m_dir.path() + QStringLiteral("/cache");
    for (const QString& path : {configDir(), dataDir(), systemDir, cacheDir}) {
        QDir().mkpath(path);
    }
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configDir()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataDir()));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cacheDir));
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(systemDir));
    // QSettings::setPath() has no effect on QSettings objects that already exist, so both formats
    // and both scopes are set here, ahead of the first one.
    for (QSettings::Format format : {QSettings::IniFormat, QSettings::NativeFormat}) {
        QSettings::setPath(format, QSettings::UserScope, configDir());
        QSettings::setPath(format, QSettings::SystemScope, systemDir);
    }
}

KSettingsSandbox::~KSettingsSandbox() = default;

QString KSettingsSandbox::configDir() const
{
    return m_dir.path() + QStringLiteral("/config");
}

QString KSettingsSandbox::dataDir() const
{
    return m_dir.path() + QStringLiteral("/data");
}

} // namespace cloud_notify::refserver
