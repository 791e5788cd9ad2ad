// SPDX-License-Identifier: Apache-2.0
#pragma once

/**
 * @file
 * @brief KHostServices: the host services of any Qt application object.
 */

#include "host/hostglobal.h"

#include <QObject>
#include <QPointer>

class KDomainMgr;
class KDcInfoC;
class KFpccomb;
namespace acctgate {
class KAccountSdkProxy;
}

/**
 * @brief The host services the push library relies on: the domain manager, the
 * account service, the data-collection service and the remote configuration.
 *
 * A host whose application object is a QApplication, a QGuiApplication or a
 * plain QCoreApplication creates one beside it, after the application object
 * and before the push library is loaded, and keeps it until the application
 * ends:
 *
 * @code
 * QApplication app(argc, argv);
 * KHostServices services;
 * KCloudNotifyLoader loader;
 * @endcode
 *
 * The library finds every service through instance(). A KCoreApplication owns
 * one of its own, so hosts built on it need nothing more. Without any, every
 * service getter of the library answers null and the manager's `login` fails
 * with the error ErrorNoHostServices.
 *
 * It owns the default services; a host or a test may replace any of them (the
 * replacement is not owned), or remove one with nullptr so that its getter
 * answers null. Use it on the application's thread.
 */
class VVHOST_EXPORT KHostServices : public QObject
{
    Q_OBJECT
public:
    /// Creates the default services. The remote configuration loads
    /// KFpccomb::defaultFilePath() and is then ready.
    explicit KHostServices(QObject* parent = nullptr);
    /// Emits aboutToBeDestroyed() first, then destroys the default services.
    ~KHostServices() override;

    /// The services in use: the most recently created host services object that
    /// still exists, else the running KCoreApplication's own, else null.
    static KHostServices* instance();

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
    /// First thing in the destructor, while this object and its services are
    /// still there: the push library's manager is destroyed from here (its
    /// final reports still reach the services).
    void aboutToBeDestroyed();

private:
    friend class KCoreApplication;
    // The one a KCoreApplication owns: instance() answers it only while no
    // other exists.
    KHostServices(QObject* parent, bool applicationOwned);
    void _init();

    bool m_applicationOwned = false;
    KDomainMgr* m_defaultDomainMgr = nullptr;
    acctgate::KAccountSdkProxy* m_defaultAccountSdk = nullptr;
    KDcInfoC* m_defaultDcInfo = nullptr;
    KFpccomb* m_defaultFpccomb = nullptr;

    QPointer<KDomainMgr> m_domainMgr;
    QPointer<acctgate::KAccountSdkProxy> m_accountSdk;
    QPointer<KDcInfoC> m_dcInfo;
    QPointer<KFpccomb> m_fpccomb;
};
