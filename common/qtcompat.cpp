// SPDX-License-Identifier: Apache-2.0
#include "common/qtcompat.h"

#include <QSettings>

namespace cloud_notify {

void setIniUtf8(QSettings& settings)
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    settings.setIniCodec("UTF-8");
#else
    Q_UNUSED(settings)
#endif
}

} // namespace cloud_notify
