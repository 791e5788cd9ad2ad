// SPDX-License-Identifier: Apache-2.0
#pragma once

// The signed-in user of the channel suites: fixed values, one account type.

#include "protocol/logininfo.h"

#include <QString>

namespace cloud_notify::test {

// userType is stored unchanged and unchecked. Fields not assigned here keep whatever LoginInfo's
// own construction gives them.
inline LoginInfo sampleLoginInfo(const QString& userType)
{
    LoginInfo info;
    info.sid = QStringLiteral("sid-1");
    info.sids = QStringLiteral("sids-1");
    info.deviceId = QStringLiteral("dev-1");
    info.clientVersion = QStringLiteral("12.1.0");
    info.clientChannel = QStringLiteral("chan-1");
    info.userId = QStringLiteral("user-1");
    info.userType = userType;
    info.accountDeviceId = QStringLiteral("adev-1");
    info.accountDeviceName = QStringLiteral("Desk 1");
    info.roamingDeviceId = QStringLiteral("roam-1");
    info.appId = QStringLiteral("app-1");
    return info;
}

} // namespace cloud_notify::test
