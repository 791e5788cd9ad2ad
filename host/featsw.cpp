// SPDX-License-Identifier: Apache-2.0
#include "host/featsw.h"

#include "host/kcommonsettings.h"

#include <QMutex>
#include <QMutexLocker>

namespace featsw {
namespace {

QMutex& resolverMutex()
{
    static QMutex mutex;
    return mutex;
}

Resolver& resolver()
{
    static Resolver current;
    return current;
}

} // namespace

bool support(const char* name)
{
    if (!name || !*name) {
        return false;
    }
    Resolver custom;
    {
        // The lock covers only the copy, so a resolver may itself call support() or setResolver()
        // without deadlocking.
        QMutexLocker lock(&resolverMutex());
        custom = resolver();
    }
    if (custom) {
        return custom(name);
    }
    KCommonSettings settings;
    return settings.value(QLatin1String("featsw/") + QLatin1String(name), false).toBool();
}

void setResolver(Resolver replacement)
{
    QMutexLocker lock(&resolverMutex());
    resolver() = std::move(replacement);
}

} // namespace featsw
