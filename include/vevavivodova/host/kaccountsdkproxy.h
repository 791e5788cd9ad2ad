// SPDX-License-Identifier: Apache-2.0
#pragma once

/**
 * @file
 * @brief acctgate::KAccountSdkProxy, the host's account service.
 */

#include "host/hostglobal.h"
#include "host/iaccount.h"
#include "host/iauthprovider.h"

#include <QObject>
#include <QSet>
#include <QSharedPointer>
#include <QString>

namespace acctgate {

/// The host's account service. By default nobody is signed in and no feature is
/// enabled; the host sets the account as its user signs in and out.
class VVHOST_EXPORT KAccountSdkProxy : public QObject
{
    Q_OBJECT
public:
    /// Nobody signed in, no feature enabled, no authorization provider.
    explicit KAccountSdkProxy(QObject* parent = nullptr);
    /// Destroys the service.
    ~KAccountSdkProxy() override;

    /// The signed-in account, null when signed out. The pointer stays valid until
    /// the next setAccount().
    virtual IAccount* getAccount(const QString& caller);
    /// Whether the account feature `feature` is enabled (setEnabled()); the
    /// library asks for "UnreadMsgNotify".
    virtual bool isEnable(const QString& feature);
    /// The provider that authorizes the login service's secure requests; null
    /// when none is set.
    virtual IAuthProvider* getAuthProvider();
    /// Calls `slot` of `receiver` (a SLOT() string) whenever the sign-in changes.
    virtual bool connectToLoginInfoChanged(const QString& caller, const QObject* receiver,
                                           const char* slot);

    /// Sets the signed-in account (null: signed out) and emits
    /// loginInfoChanged().
    void setAccount(QSharedPointer<IAccount> account);
    /// Enables or disables the account feature `feature` (isEnable()).
    void setEnabled(const QString& feature, bool enabled);
    /// Sets the provider getAuthProvider() answers (null: none).
    void setAuthProvider(QSharedPointer<IAuthProvider> provider);

signals:
    /// The sign-in changed: emitted by every setAccount().
    void loginInfoChanged();

private:
    QSharedPointer<IAccount> m_account;
    QSharedPointer<IAuthProvider> m_authProvider;
    QSet<QString> m_enabled;
};

} // namespace acctgate
