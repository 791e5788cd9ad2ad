#pragma once

#include "host/hostglobal.h"

#include <QCoreApplication>
#include <QPointer>

class KDomainMgr;
class KDcInfoC;
class KFpccomb;
namespace acctgate {
class KAccountSdkProxy;
}

/// The host application object. It owns the default host services; a host or a
/// test may replace any of them (the replacement is not owned), or remove one
/// with nullptr so that its getter answers null.
class VVHOST_EXPORT KCoreApplication : public QCoreApplication
{
    Q_OBJECT
public:
    KCoreApplication(int& argc, char** argv);
    ~KCoreApplication() override;

    /// The running application when it is a KCoreApplication, else null.
    static KCoreApplication* current();

    /// The domain manager; null when removed.
    KDomainMgr* getDomainMgr() const;
    /// The account service; null when removed.
    acctgate::KAccountSdkProxy* getAccountSDK() const;
    /// The data-collection service; null when removed.
    KDcInfoC* getDcInfo() const;
    /// The remote configuration service; null when removed.
    KFpccomb* getFpccomb() const;

    /// Replaces a service (not owned; the getter answers null once it is
    /// destroyed), or removes it with nullptr.
    void setDomainMgr(KDomainMgr* domainMgr);
    void setAccountSDK(acctgate::KAccountSdkProxy* accountSdk);
    void setDcInfo(KDcInfoC* dcInfo);
    void setFpccomb(KFpccomb* fpccomb);
    /// Puts the default services back.
    void restoreDefaultServices();

signals:
    // First thing in the destructor, while the application object and its
    // services are still there: what must still reach a service (a final
    // report, say) is done from here. After it the services go, and then,
    // inside QCoreApplication's own destructor, the post routines run, by
    // which time every service getter answers null.
    void aboutToBeDestroyed();

private:
    KDomainMgr* m_defaultDomainMgr;
    acctgate::KAccountSdkProxy* m_defaultAccountSdk;
    KDcInfoC* m_defaultDcInfo;
    KFpccomb* m_defaultFpccomb;

    QPointer<KDomainMgr> m_domainMgr;
    QPointer<acctgate::KAccountSdkProxy> m_accountSdk;
    QPointer<KDcInfoC> m_dcInfo;
    QPointer<KFpccomb> m_fpccomb;
};
