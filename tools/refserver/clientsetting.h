// SPDX-License-Identifier: Apache-2.0
#pragma once

// One settings value a client library needs to reach the reference server.

#include <QString>
#include <QVariant>

namespace cloud_notify::refserver {

struct ClientSetting
{
    enum Store
    {
        Cloud,  // KLUMCloudSettings (Marlowen/LUMCloudSettings.ini)
        Common, // KCommonSettings (Marlowen/Common.ini)
    };

    Store store = Cloud;
    QString key;
    QVariant value;
};

} // namespace cloud_notify::refserver
