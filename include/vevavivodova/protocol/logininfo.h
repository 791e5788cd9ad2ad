// SPDX-License-Identifier: Apache-2.0
#pragma once

/**
 * @file
 * @brief LoginInfo, what the host knows about the signed-in user.
 */

#include <QString>

namespace cloud_notify {

/**
 * @brief What the host knows about the signed-in user, handed to
 * ICloudNotifyManager::login().
 *
 * The manager copies the record and hands the copy to the channel it starts;
 * the channel, the login service and the statistics read it from there. A
 * repeated login() without logout() replaces the stored copy but not what the
 * running channel was given.
 *
 * Every field may be left empty (or false), and the library still runs; which
 * fields a deployment needs depends on its servers:
 * - **required**: #sid (the push server authenticates the user by it when
 *   channel security is off, and the login service's cookie is made from it),
 *   #userType (the login service is asked with it, it picks the TCP login
 *   endpoint, and it decides whether the channel may run over UDP);
 * - **required with a login service that authenticates by cookie**: #sids
 *   (without #sid and #sids both set the login request goes without a
 *   cookie);
 * - **recommended**: #userId, #deviceId, #clientVersion, #clientChannel (the
 *   server and the statistics tell clients apart by them);
 * - **optional**: #relateOtherCompany, #accountDeviceId, #accountDeviceName,
 *   #roamingDeviceId, #appId.
 *
 * Strings go into the authentication payload as they are, up to a first NUL
 * character where there is one.
 *
 * The field order is part of the host interface: hosts compiled against an
 * earlier header fill the same layout. Add nothing in between.
 */
struct LoginInfo
{
    /// Optional (default false). Whether the account is related to another
    /// company; sent to the login service as "relate_other_company" (1 or 0)
    /// when the host's account service enables the feature "UnreadMsgNotify".
    bool relateOtherCompany = false;
    /// Required. The user's session id. With channel security off it is the
    /// "sid" of the authentication payload, which the push server checks; with
    /// it on, the login service's token takes its place. Encrypted into the
    /// login service's cookie together with #sids. Never logged.
    QString sid;
    /// Required where the login service authenticates by cookie: the second
    /// session token, encrypted into the cookie beside #sid. Never logged.
    QString sids;
    /// Recommended. The device id, the authentication payload's "deviceid".
    QString deviceId;
    /// Recommended. The host's version, the authentication payload's
    /// "clientVersion".
    QString clientVersion;
    /// Recommended. The host's distribution channel, the authentication
    /// payload's "clientChannel".
    QString clientChannel;
    /// Recommended. The user id: it goes with every statistics record and
    /// error report, and it names the user of a UDP session.
    QString userId;
    /// Required. The account type: sent to the login service as "usertype",
    /// reported with the statistics, and one of the three inputs of the
    /// transport choice at login: UDP only for an account that passes the
    /// account check (type "10", or, with the feature switch
    /// "EnablePrivilegeID" on, the privileges of the host's account service).
    /// The same check picks the TCP login endpoint ("logintcpnv" or
    /// "logintcp" of the domain manager).
    QString userType;
    /// Optional. The account's device id, the authentication payload's
    /// "accountDeviceId".
    QString accountDeviceId;
    /// Optional. The account's device name, the authentication payload's
    /// "accountDeviceName".
    QString accountDeviceName;
    /// Optional. The roaming device id, the authentication payload's
    /// "roamingDeviceId".
    QString roamingDeviceId;
    /// Optional. The application id, the TCP authentication payload's "appid";
    /// when empty the TCP channel sends "lum-office". The UDP channel does not
    /// send it.
    QString appId;
};

} // namespace cloud_notify
