// SPDX-License-Identifier: Apache-2.0
#pragma once

/**
 * @file
 * @brief acctgate::KAccount, a plain account record.
 */

#include "host/iaccount.h"

namespace acctgate {

/// A plain account record, for hosts that keep the account themselves and for
/// tests.
class VVHOST_EXPORT KAccount : public IAccount
{
public:
    /// A signed-in account without privilege data.
    KAccount();
    /// Destroys the record.
    ~KAccount() override;

    /// What setLogined() set; true by default.
    bool isLogined() const override;
    /// The data setPrivilegeData() set; false without it.
    bool getPrivilegeData(PrivilegeData& data) const override;

    /// Sets what isLogined() answers.
    void setLogined(bool logined);
    /// Sets the privilege data. Without privilege data getPrivilegeData()
    /// answers false.
    void setPrivilegeData(const PrivilegeData& data);
    /// Drops the privilege data: getPrivilegeData() answers false again.
    void clearPrivilegeData();

private:
    bool m_logined = true;
    bool m_hasPrivilegeData = false;
    PrivilegeData m_privilegeData;
};

} // namespace acctgate
