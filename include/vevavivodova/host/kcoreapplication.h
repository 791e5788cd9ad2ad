// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "host/hostglobal.h"

#include <QCoreApplication>

class KDomainMgr;
class KDcInfoC;
class KFpccomb;
class KHostServices;
namespace acctgate {
class KAccountSdkProxy;
}

/// The host application object. It owns a KHostServices with the default host
/// services and answers for it; a host or a test may replace any of them (the
/// replacement is not owned), or remove one with nullptr so that its getter
/// answers null. Hosts with another application object create a KHostServices
/// of their own.
class VVHOST_EXPORT KCoreApplication : public QCoreApplication
{
    Q_OBJECT
public:
    /// The application object of `argc` and `argv` (as QCoreApplication takes
    /// them), with its host services.
    KCoreApplication(int& argc, char** argv);
    /// Emits aboutToBeDestroyed(), then destroys the host services.
    ~KCoreApplication() override;

    /// The running application when it is a KCoreApplication, else null.
    static KCoreApplication* current();

    /// The host services this application owns (KHostServices::instance()
    /// answers them while no other KHostServices exists).
    KHostServices* services() const;

    /// The domain manager; null when removed.
    KDomainMgr* getDomainMgr() const;
    /// The account service; null when removed.
    acctgate::KAccountSdkProxy* getAccountSDK() const;
    /// The data-collection service; null when removed.
    KDcInfoC* getDcInfo() const;
    /// The remote configuration service; null when removed.
    KFpccomb* getFpccomb() const;

    /// Replaces the domain manager (not owned; the getter answers null once it
    /// is destroyed), or removes it with nullptr.
    void setDomainMgr(KDomainMgr* domainMgr);
    /// Replaces the account service (not owned), or removes it with nullptr.
    void setAccountSDK(acctgate::KAccountSdkProxy* accountSdk);
    /// Replaces the data-collection service (not owned), or removes it with nullptr.
    void setDcInfo(KDcInfoC* dcInfo);
    /// Replaces the remote configuration service (not owned), or removes it
    /// with nullptr.
    void setFpccomb(KFpccomb* fpccomb);
    /// Puts the default services back.
    void restoreDefaultServices();

signals:
    /// First thing in the destructor, while the application object and its
    /// services are still there: what must still reach a service (a final
    /// report, say) is done from here. After it the services go (their own
    /// KHostServices::aboutToBeDestroyed() first), and then, inside
    /// QCoreApplication's own destructor, the post routines run, by which time
    /// every service getter answers null.
    void aboutToBeDestroyed();

private:
    // Owned; destroyed right after aboutToBeDestroyed().
    KHostServices* m_services;
};
