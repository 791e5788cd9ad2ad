// SPDX-License-Identifier: Apache-2.0
#pragma once

// A private settings and data directory for a program: points the XDG config,
// data and cache homes and every QSettings scope at a fresh temporary
// directory, so that nothing the program (or a library it loads) reads or
// writes touches the user's files. Create it first thing in main, before any
// settings store or application object exists; it holds for the life of the
// sandbox and the directory is removed with it.

#include <QString>
#include <QTemporaryDir>

namespace cloud_notify::refserver {

class KSettingsSandbox
{
public:
    KSettingsSandbox();
    ~KSettingsSandbox();
    KSettingsSandbox(const KSettingsSandbox&) = delete;
    KSettingsSandbox& operator=(const KSettingsSandbox&) = delete;

    bool isValid() const { return m_dir.isValid(); }
    QString dir() const { return m_dir.path(); }
    QString configDir() const;
    QString dataDir() const;

private:
    QTemporaryDir m_dir;
};

} // namespace cloud_notify::refserver
