#pragma once

#include "host/iaccount.h"

namespace acctgate {

/// A plain account record, for hosts that keep the account themselves and for
/// tests.
class VVHOST_EXPORT KAccount : public IAccount
{
public:
    KAccount();
    ~KAccount() override;

    bool isLogined() const override;
    bool getPrivilegeData(PrivilegeData& data) const override;

    void setLogined(bool logined);
    /// Without privilege data getPrivilegeData() answers false.
    void setPrivilegeData(const PrivilegeData& data);
    void clearPrivilegeData();

private:
    bool m_logined = true;
    bool m_hasPrivilegeData = false;
    PrivilegeData m_privilegeData;
};

} // namespace acctgate
