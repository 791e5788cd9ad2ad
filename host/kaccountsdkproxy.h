#pragma once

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
    explicit KAccountSdkProxy(QObject* parent = nullptr);
    ~KAccountSdkProxy() override;

    /// The signed-in account, null when signed out. The pointer stays valid until
    /// the next setAccount().
    virtual IAccount* getAccount(const QString& caller);
    virtual bool isEnable(const QString& feature);
    virtual IAuthProvider* getAuthProvider();
    /// Calls `slot` of `receiver` (a SLOT() string) whenever the sign-in changes.
    virtual bool connectToLoginInfoChanged(const QString& caller, const QObject* receiver,
                                           const char* slot);

    void setAccount(QSharedPointer<IAccount> account);
    void setEnabled(const QString& feature, bool enabled);
    void setAuthProvider(QSharedPointer<IAuthProvider> provider);

signals:
    void loginInfoChanged();

private:
    QSharedPointer<IAccount> m_account;
    QSharedPointer<IAuthProvider> m_authProvider;
    QSet<QString> m_enabled;
};

} // namespace acctgate
