#pragma once

#include "host/hostglobal.h"

#include <QSettings>

/// The user's cloud settings store: an INI file "Marlowen/LUMCloudSettings.ini"
/// under the XDG config directory (or wherever QSettings::setPath points the
/// user scope of the INI format).
class VVHOST_EXPORT KLUMCloudSettings : public QSettings
{
    Q_OBJECT
public:
    explicit KLUMCloudSettings(QSettings::Scope scope = QSettings::UserScope,
                               QObject* parent = nullptr);
    ~KLUMCloudSettings() override;

    /// The value of `key` (below the current group): the value KHostSettings
    /// holds for it when it holds one, else the stored one, else `defaultValue`.
    QVariant value(const QString& key, const QVariant& defaultValue = QVariant()) const;
    /// Whether KHostSettings holds `key` (below the current group) or the store has it.
    bool contains(const QString& key) const;
};
