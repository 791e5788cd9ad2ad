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
};
