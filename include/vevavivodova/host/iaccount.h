// SPDX-License-Identifier: Apache-2.0
#pragma once

/**
 * @file
 * @brief The account interface the library asks about the signed-in user.
 */

#include "host/hostglobal.h"

#include <QDateTime>
#include <QMap>
#include <QString>

namespace acctgate {

/// One privilege of an account.
struct PrivilegeInfo
{
    QString id;       ///< the privilege's id
    QString kind;     ///< "vip", ...; a "vip" privilege lets the account use UDP
    QString name;     ///< its display name
    QDateTime start;  ///< from when it holds
    QDateTime expiry; ///< until when it holds (compared with PrivilegeData::referenceTime)
};

/// The account's privileges as of a reference time (the account's notion of now).
struct PrivilegeData
{
    QDateTime referenceTime;                 ///< the account's notion of now
    QMap<QString, PrivilegeInfo> privileges; ///< the privileges, by their id
};

/// A signed-in account.
class VVHOST_EXPORT IAccount
{
public:
    /// Destroys the account.
    virtual ~IAccount();
    /// Whether the user is signed in (the channel health report says so).
    virtual bool isLogined() const = 0;
    /// Fills `data` and returns true when the account's privilege data is known.
    virtual bool getPrivilegeData(PrivilegeData& data) const = 0;
};

} // namespace acctgate
