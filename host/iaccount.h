#pragma once

#include "host/hostglobal.h"

#include <QDateTime>
#include <QMap>
#include <QString>

namespace acctgate {

/// One privilege of an account.
struct PrivilegeInfo
{
    QString id;
    QString kind; ///< "vip", ...
    QString name;
    QDateTime start;
    QDateTime expiry;
};

/// The account's privileges as of a reference time (the account's notion of now).
struct PrivilegeData
{
    QDateTime referenceTime;
    QMap<QString, PrivilegeInfo> privileges;
};

/// A signed-in account.
class VVHOST_EXPORT IAccount
{
public:
    virtual ~IAccount();
    virtual bool isLogined() const = 0;
    /// Fills `data` and returns true when the account's privilege data is known.
    virtual bool getPrivilegeData(PrivilegeData& data) const = 0;
};

} // namespace acctgate
