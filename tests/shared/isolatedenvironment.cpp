// SPDX-License-Identifier: Apache-2.0
#include "isolatedenvironment.h"

#include <QDir>
#include <QSettings>

namespace cloud_notify::test {
namespace {

// Redirects the XDG base directories and the QSettings paths into directories below m_dir for as
// long as an instance lives. Instances can be nested: g_current points to the innermost one, and
// each keeps its predecessor in m_previous. They must be destroyed in reverse order, since the
// destructor goes back to the predecessor's directories.
IsolatedEnvironment* g_current = nullptr;

// Sets both formats, so settings opened either way land in the same place. QSettings objects that
// already exist keep their old path, so those under test have to be created afterwards.
void pointSettingsAt(const QString& userDir, const QString& systemDir)
{
    for (QSettings::Format format : {QSettings::IniFormat, QSettings::NativeFormat}) {
        QSettings::setPath(format, QSettings::UserScope, userDir);
        QSettings::setPath(format, QSettings::SystemScope, systemDir);
    }
}

} // namespace

// The old values are read in the initializer list, before the body overwrites them. qgetenv
// returns an empty array for an unset variable as well as for an empty one, so the separate flags
// record which it was.
IsolatedEnvironment::IsolatedEnvironment()
    : m_oldConfigHome(qgetenv("XDG_CONFIG_HOME")), m_oldDataHome(qgetenv("XDG_DATA_HOME")),
      m_oldCacheHome(qgetenv("XDG_CACHE_HOME")), m_oldStateHome(qgetenv("XDG_STATE_HOME")),
      m_hadConfigHome(qEnvironmentVariableIsSet("XDG_CONFIG_HOME")),
      m_hadDataHome(qEnvironmentVariableIsSet("XDG_DATA_HOME")),
      m_hadCacheHome(qEnvironmentVariableIsSet("XDG_CACHE_HOME")),
      m_hadStateHome(qEnvironmentVariableIsSet("XDG_STATE_HOME")), m_previous(g_current)
{
    QDir().mkpath(configDir());
    QDir().mkpath(systemConfigDir());
    QDir().mkpath(dataDir());
    QDir().mkpath(cacheDir());
    QDir().mkpath(stateDir());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configDir()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataDir()));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cacheDir()));
    qputenv("XDG_STATE_HOME", QFile::encodeName(stateDir()));
    pointSettingsAt(configDir(), systemConfigDir());
    g_current = this;
}

IsolatedEnvironment::~IsolatedEnvironment()
{
    g_current = m_previous;
    // A variable that was unset is removed again instead of being left set but empty.
    if (m_hadConfigHome) {
        qputenv("XDG_CONFIG_HOME", m_oldConfigHome);
    } else {
        qunsetenv("XDG_CONFIG_HOME");
    }
    if (m_hadDataHome) {
        qputenv("XDG_DATA_HOME", m_oldDataHome);
    } else {
        qunsetenv("XDG_DATA_HOME");
    }
    if (m_hadCacheHome) {
        qputenv("XDG_CACHE_HOME", m_oldCacheHome);
    } else {
        qunsetenv("XDG_CACHE_HOME");
    }
    if (m_hadStateHome) {
        qputenv("XDG_STATE_HOME", m_oldStateHome);
    } else {
        qunsetenv("XDG_STATE_HOME");
    }
    // For an inner instance B within A, the variables saved by B already name A's directories, but
    // the QSettings paths weren't saved and are set again from A, which must still be alive.
    if (m_previous) {
        pointSettingsAt(m_previous->configDir(), m_previous->systemConfigDir());
    }
}

QString IsolatedEnvironment::dir() const
{
    return m_dir.path();
}

QString IsolatedEnvironment::configDir() const
{
    return m_dir.path() + QStringLiteral("/config");
}

QString IsolatedEnvironment::systemConfigDir() const
{
    return m_dir.path() + QStringLiteral("/etc-xdg");
}

QString IsolatedEnvironment::dataDir() const
{
    return m_dir.path() + QStringLiteral("/data");
}

QString IsolatedEnvironment::cacheDir() const
{
    return m_dir.path() + QStringLiteral("/cache");
}

QString IsolatedEnvironment::stateDir() const
{
    return m_dir.path() + QStringLiteral("/state");
}

} // namespace cloud_notify::test
