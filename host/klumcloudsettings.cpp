/*
 * Opens an INI-format QSettings store under fixed organization and application names; the caller
 * chooses the scope.
 */
#include "host/klumcloudsettings.h"

KLUMCloudSettings::KLUMCloudSettings(QSettings::Scope scope, QObject* parent)
    : QSettings(QSettings::IniFormat, scope, QStringLiteral("Marlowen"),
                QStringLiteral("LUMCloudSettings"), parent)
{}

KLUMCloudSettings::~KLUMCloudSettings() = default;
