// SPDX-License-Identifier: Apache-2.0
#include "host/kdomainmgr.h"

#include "host/kcommonsettings.h"

KDomainMgr::KDomainMgr(QObject* parent) : QObject(parent) {}

KDomainMgr::~KDomainMgr() = default;

bool KDomainMgr::isIntranet() const
{
    KCommonSettings settings;
    return settings.value(QStringLiteral("domain/intranet"), false).toBool();
}

QString KDomainMgr::getDomainUrl(const QString& key) const
{
    // Without this an empty key would query the bare group path.
    if (key.isEmpty()) {
        return QString();
    }
    KCommonSettings settings;
    return settings.value(QStringLiteral("domain/urls/") + key).toString();
}
