#pragma once

#include <QString>

namespace cloud_notify {

// What the host knows about the signed-in user, handed to login(). The field
// order is part of the host interface: hosts compiled against an earlier
// header fill the same layout.
struct LoginInfo
{
    bool relateOtherCompany = false;
    QString sid;  // session id
    QString sids; // second session token
    QString deviceId;
    QString clientVersion;
    QString clientChannel;
    QString userId;
    QString userType;
    QString accountDeviceId;
    QString accountDeviceName;
    QString roamingDeviceId;
    QString appId;
};

} // namespace cloud_notify
