// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace cloud_notify::test {

// Points the XDG config, data, cache and state homes and every QSettings scope at a
// fresh temporary directory, and restores the previous locations when destroyed.
// Settings stores opened after construction read and write below dir().
class IsolatedEnvironment
{
public:
    IsolatedEnvironment();
    ~IsolatedEnvironment();
    IsolatedEnvironment(const IsolatedEnvironment&) = delete;
    IsolatedEnvironment& operator=(const IsolatedEnvironment&) = delete;

    QString dir() const;
    QString configDir() const;       // XDG_CONFIG_HOME and the user scope of QSettings
    QString systemConfigDir() const; // the system scope of QSettings
    QString dataDir() const;         // XDG_DATA_HOME
    QString cacheDir() const;        // XDG_CACHE_HOME
    QString stateDir() const;        // XDG_STATE_HOME (the host logger's default file)

private:
    QTemporaryDir m_dir;
    QByteArray m_oldConfigHome;
    QByteArray m_oldDataHome;
    QByteArray m_oldCacheHome;
    QByteArray m_oldStateHome;
    bool m_hadConfigHome;
    bool m_hadDataHome;
    bool m_hadCacheHome;
    bool m_hadStateHome;
    IsolatedEnvironment* m_previous;
};

} // namespace cloud_notify::test
