// SPDX-License-Identifier: Apache-2.0
#pragma once

// Who this installation and this account are.

#include <QString>
#include <QVariant>

namespace cloud_notify {

// "UUID-<36 upper-case characters>", created once and kept in the native
// settings "roamingdevice" (value "deviceid"); the same id for every program of
// the user. Cached for the life of the process.
QString localDeviceId();
// The product-wide value from KCommonSettings; only when that text is empty the
// machine-wide "Marlowen"/"Dozozu" settings, group "6.0/Common".
QString readCommonSetting(const QString& key, const QVariant& defaultValue);
QString productVersion();      // "Version", "8.1.0.X"
QString distributionSource();  // "DistSrc", "0.0"
QString distributionChannel(); // "DistSrc", empty
// File name of the host executable without its extension ("unknown" without one).
QString executableName();
// Computes executableName() from a given path.
QString executableNameFromPath(const QString& path);
// Cloud setting "usertype", "-1"; read on every call.
QString cloudUserType();
// Whether the account may use the UDP channel.
bool isPrivilegedForUdp(const QString& userType);

} // namespace cloud_notify
