#pragma once

// Settings of one run of cloudnotify-cli laid over the user's own: the host's
// INI stores (Marlowen/LUMCloudSettings.ini, Marlowen/Common.ini) are read
// from a private temporary directory first, then from the user's config
// directory. Values given on the command line are written into the private
// layer only, so they hold for this run and never change the user's files.
//
// Create it first thing in main, before any settings store exists. Whatever
// the library writes into these stores during the run goes to the private
// layer as well and is dropped with it; machine-wide INI stores are not read
// while it exists.

#include <QString>
#include <QTemporaryDir>
#include <QVariant>

namespace cloud_notify::cli {

class KSettingsOverlay
{
public:
    KSettingsOverlay();
    ~KSettingsOverlay();
    KSettingsOverlay(const KSettingsOverlay&) = delete;
    KSettingsOverlay& operator=(const KSettingsOverlay&) = delete;

    bool isValid() const { return m_dir.isValid(); }
    // The user's config directory whose stores lie below the private layer.
    QString userConfigDir() const { return m_userConfigDir; }

    // A key of the cloud settings store (KLUMCloudSettings) for this run.
    void setCloudValue(const QString& key, const QVariant& value);
    // A key of the product-wide store (KCommonSettings) for this run.
    void setCommonValue(const QString& key, const QVariant& value);
    // A cloud setting as the run sees it (the private layer, else the user's).
    static QVariant cloudValue(const QString& key, const QVariant& defaultValue = QVariant());

private:
    QTemporaryDir m_dir;
    QString m_userConfigDir;
};

} // namespace cloud_notify::cli
