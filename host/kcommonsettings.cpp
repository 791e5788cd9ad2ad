/*
 * Fixes the format and names so that each instance opens the same store per scope.
 */
#include "host/kcommonsettings.h"

KCommonSettings::KCommonSettings(QSettings::Scope scope, QObject* parent)
    : QSettings(QSettings::IniFormat, scope, QStringLiteral("Marlowen"), QStringLiteral("Common"),
                parent)
{}

KCommonSettings::~KCommonSettings() = default;
