#include "tools/cli/ksettingsoverlay.h"

#include "host/kcommonsettings.h"
#include "host/klumcloudsettings.h"

#include <QDir>
#include <QSettings>

namespace cloud_notify::cli {

namespace {

// $XDG_CONFIG_HOME, or ~/.config, as the stores find it without the overlay.
QString currentUserConfigDir()
{
    const QByteArray xdg = qgetenv("XDG_CONFIG_HOME");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(QString::fromLocal8Bit(xdg))) {
        return QString::fromLocal8Bit(xdg);
    }
    return QDir::homePath() + QStringLiteral("/.config");
}

} // namespace

KSettingsOverlay::KSettingsOverlay()
    : m_dir(QDir::tempPath() + QStringLiteral("/cloudnotify-cli-XXXXXX")),
      m_userConfigDir(currentUserConfigDir())
{
    if (!m_dir.isValid()) {
        return;
    }
    // A store of the user scope falls back to the same store of the system
    // scope for every key it lacks: the private layer is the user scope, the
    // user's own directory stands in for the system scope. Only the INI
    // format moves; the stores kept in the native format (the device id, the
    // data folders) stay where they are.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_dir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, m_userConfigDir);
}

KSettingsOverlay::~KSettingsOverlay() = default;

void KSettingsOverlay::setCloudValue(const QString& key, const QVariant& value)
{
    KLUMCloudSettings settings;
    settings.setValue(key, value);
    settings.sync();
}

void KSettingsOverlay::setCommonValue(const QString& key, const QVariant& value)
{
    KCommonSettings settings;
    settings.setValue(key, value);
    settings.sync();
}

QVariant KSettingsOverlay::cloudValue(const QString& key, const QVariant& defaultValue)
{
    return KLUMCloudSettings().value(key, defaultValue);
}

} // namespace cloud_notify::cli
