// SPDX-License-Identifier: Apache-2.0
#include "host/klumcloudsettings.h"

#include "host/khostsettings.h"

// A settings store in an INI file whose look-ups ask KHostSettings first and the file second.
// KHostSettings gets the key with the current group put in front, while QSettings adds the group
// itself and so gets the bare key.
KLUMCloudSettings::KLUMCloudSettings(QSettings::Scope scope, QObject* parent)
    : QSettings(QSettings::IniFormat, scope, QStringLiteral("Marlowen"),
                QStringLiteral("LUMCloudSettings"), parent)
{}

KLUMCloudSettings::~KLUMCloudSettings() = default;

// QSettings::value() is not virtual: a call through a QSettings pointer skips the held values.
QVariant KLUMCloudSettings::value(const QString& key, const QVariant& defaultValue) const
{
    const QString prefix = group();
    const QVariant held = KHostSettings::heldValue(
        KHostSettings::CloudStore, prefix.isEmpty() ? key : prefix + QLatin1Char('/') + key);
    return held.isValid() ? held : QSettings::value(key, defaultValue);
}

bool KLUMCloudSettings::contains(const QString& key) const
{
    const QString prefix = group();
    return KHostSettings::contains(KHostSettings::CloudStore,
                                   prefix.isEmpty() ? key : prefix + QLatin1Char('/') + key) ||
           QSettings::contains(key);
}
