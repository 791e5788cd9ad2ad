// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "host/hostglobal.h"

#include <QSettings>

/// The user's cloud settings store: an INI file "Marlowen/LUMCloudSettings.ini"
/// under the XDG config directory (or wherever QSettings::setPath points the
/// user scope of the INI format).
///
/// Reads go through KHostSettings first: a key the host has set in code
/// answers that value (see value()); writes always go to the file.
class VVHOST_EXPORT KLUMCloudSettings : public QSettings
{
    Q_OBJECT
public:
    /// Opens "Marlowen/LUMCloudSettings.ini" of `scope` (INI format).
    explicit KLUMCloudSettings(QSettings::Scope scope = QSettings::UserScope,
                               QObject* parent = nullptr);
    /// Writes what was set to the file, as QSettings does.
    ~KLUMCloudSettings() override;

    /// The value of `key` (below the current group): the value KHostSettings
    /// holds for it when it holds one, else the stored one, else `defaultValue`.
    QVariant value(const QString& key, const QVariant& defaultValue = QVariant()) const;
    /// Whether KHostSettings holds `key` (below the current group) or the store has it.
    bool contains(const QString& key) const;
};
