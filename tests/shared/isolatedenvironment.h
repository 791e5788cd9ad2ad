#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace cloud_notify::test {

// Points the XDG config, data and cache homes and every QSettings scope at a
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

private:
    QTemporaryDir m_dir;
    QByteArray m_oldConfigHome;
    QByteArray m_oldDataHome;
    QByteArray m_oldCacheHome;
    bool m_hadConfigHome;
    bool m_hadDataHome;
    bool m_hadCacheHome;
    IsolatedEnvironment* m_previous;
};

} // namespace cloud_notify::test
