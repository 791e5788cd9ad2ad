// SPDX-License-Identifier: Apache-2.0
#include "host/kaccount.h"

#include "host/iauthprovider.h"

namespace acctgate {

IAccount::~IAccount() = default;
IAuthProvider::~IAuthProvider() = default;

KAccount::KAccount() = default;
KAccount::~KAccount() = default;

bool KAccount::isLogined() const
{
    return m_logined;
}

bool KAccount::getPrivilegeData(PrivilegeData& data) const
{
    // On false the caller's data is left untouched, so it must not be taken for a fresh answer.
    if (!m_hasPrivilegeData) {
        return false;
    }
    data = m_privilegeData;
    return true;
}

void KAccount::setLogined(bool logined)
{
    m_logined = logined;
}

void KAccount::setPrivilegeData(const PrivilegeData& data)
{
    m_privilegeData = data;
    m_hasPrivilegeData = true;
}

void KAccount::clearPrivilegeData()
{
    m_privilegeData = PrivilegeData();
    m_hasPrivilegeData = false;
}

} // namespace acctgate
