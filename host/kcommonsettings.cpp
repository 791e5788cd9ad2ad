// SPDX-License-Identifier: Apache-2.0
#include "host/kcommonsettings.h"

#include "host/khostsettings.h"

KCommonSettings::KCommonSettings(QSettings::Scope scope, QObject* parent)
    : QSettings(QSettings::IniFormat, scope, QStringLiteral("Marlowen"), QStringLiteral("Common"),
                parent)
{}

KCommonSettings::~KCommonSettings() = default;

QVariant KCommonSettings::value(const QString& key, const QVariant& defaultValue) const
{
    const QString prefix = group();
    const QVariant held = KHostSettings::heldValue(
        KHostSettings::CommonStore, prefix.isEmpty() ? key : prefix + QLatin1Char('/') + key);
    return held.isValid() ? held : QSettings::value(key, defaultValue);
}

bool KCommonSettings::contains(const QString& key) const
{
    const QString prefix = group();
    return KHostSettings::contains(KHostSettings::CommonStore,
                                   prefix.isEmpty() ? key : prefix + QLatin1Char('/') + key) ||
           QSettings::contains(key);
}
