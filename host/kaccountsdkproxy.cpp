// SPDX-License-Identifier: Apache-2.0
#include "host/kaccountsdkproxy.h"

namespace acctgate {

KAccountSdkProxy::KAccountSdkProxy(QObject* parent) : QObject(parent) {}

KAccountSdkProxy::~KAccountSdkProxy() = default;

IAccount* KAccountSdkProxy::getAccount(const QString& /*caller*/)
{
    return m_account.data();
}

bool KAccountSdkProxy::isEnable(const QString& feature)
{
    return m_enabled.contains(feature);
}

IAuthProvider* KAccountSdkProxy::getAuthProvider()
{
    return m_authProvider.data();
}

bool KAccountSdkProxy::connectToLoginInfoChanged(const QString& /*caller*/, const QObject* receiver,
                                                 const char* slot)
{
    if (!receiver || !slot) {
        return false;
    }
    // The host interface hands the slot over as a SLOT() string, so the
    // connection is made by signature.
    return bool(QObject::connect(this, SIGNAL(loginInfoChanged()), receiver, slot));
}

void KAccountSdkProxy::setAccount(QSharedPointer<IAccount> account)
{
    // Stored before the signal, so a directly connected slot that calls getAccount() already sees
    // the new account.
    m_account = std::move(account);
    emit loginInfoChanged();
}

void KAccountSdkProxy::setEnabled(const QString& feature, bool enabled)
{
    if (enabled) {
        m_enabled.insert(feature);
    } else {
        m_enabled.remove(feature);
    }
}

void KAccountSdkProxy::setAuthProvider(QSharedPointer<IAuthProvider> provider)
{
    m_authProvider = std::move(provider);
}

} // namespace acctgate
