// SPDX-License-Identifier: Apache-2.0
#include "host/khostservices.h"

#include "host/kaccountsdkproxy.h"
#include "host/kcoreapplication.h"
#include "host/kdcinfoc.h"
#include "host/kdomainmgr.h"
#include "host/kfpccomb.h"

#include <QList>
#include <QMutex>
#include <QMutexLocker>

namespace {

// Every host services object that exists, oldest first.
struct Registry
{
    QMutex mutex;
    QList<KHostServices*> live;
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

} // namespace

KHostServices::KHostServices(QObject* parent) : KHostServices(parent, false) {}

KHostServices::KHostServices(QObject* parent, bool applicationOwned)
    : QObject(parent), m_applicationOwned(applicationOwned)
{
    _init();
    Registry& r = registry();
    QMutexLocker lock(&r.mutex);
    r.live.append(this);
}

void KHostServices::_init()
{
    // A KCoreApplication's services have always been its own children.
    QObject* owner = m_applicationOwned && parent() ? parent() : this;
    m_defaultDomainMgr = new KDomainMgr(owner);
    m_defaultAccountSdk = new acctgate::KAccountSdkProxy(owner);
    m_defaultDcInfo = new KDcInfoC(owner);
    m_defaultFpccomb = new KFpccomb(owner);
    m_defaultFpccomb->loadFile(KFpccomb::defaultFilePath());
    m_defaultFpccomb->setInitFinished();
    restoreDefaultServices();
}

KHostServices::~KHostServices()
{
    emit aboutToBeDestroyed();
    {
        Registry& r = registry();
        QMutexLocker lock(&r.mutex);
        r.live.removeAll(this);
    }
    // The services go before the QObject part would take them, so that no
    // getter answers one that is being destroyed.
    m_domainMgr = nullptr;
    m_accountSdk = nullptr;
    m_dcInfo = nullptr;
    m_fpccomb = nullptr;
    delete m_defaultFpccomb;
    delete m_defaultDcInfo;
    delete m_defaultAccountSdk;
    delete m_defaultDomainMgr;
}

KHostServices* KHostServices::instance()
{
    KHostServices* owned = nullptr;
    {
        Registry& r = registry();
        QMutexLocker lock(&r.mutex);
        for (auto it = r.live.crbegin(); it != r.live.crend(); ++it) {
            if (!(*it)->m_applicationOwned) {
                return *it;
            }
        }
        if (!r.live.isEmpty()) {
            owned = r.live.constLast();
        }
    }
    // The one of the running KCoreApplication only: a KCoreApplication being
    // destroyed is no longer one.
    KCoreApplication* app = KCoreApplication::current();
    return owned && app && owned->parent() == app ? owned : nullptr;
}

KDomainMgr* KHostServices::getDomainMgr() const
{
    return m_domainMgr.data();
}

acctgate::KAccountSdkProxy* KHostServices::getAccountSDK() const
{
    return m_accountSdk.data();
}

KDcInfoC* KHostServices::getDcInfo() const
{
    return m_dcInfo.data();
}

KFpccomb* KHostServices::getFpccomb() const
{
    return m_fpccomb.data();
}

void KHostServices::setDomainMgr(KDomainMgr* domainMgr)
{
    m_domainMgr = domainMgr;
}

void KHostServices::setAccountSDK(acctgate::KAccountSdkProxy* accountSdk)
{
    m_accountSdk = accountSdk;
}

void KHostServices::setDcInfo(KDcInfoC* dcInfo)
{
    m_dcInfo = dcInfo;
}

void KHostServices::setFpccomb(KFpccomb* fpccomb)
{
    m_fpccomb = fpccomb;
}

void KHostServices::restoreDefaultServices()
{
    m_domainMgr = m_defaultDomainMgr;
    m_accountSdk = m_defaultAccountSdk;
    m_dcInfo = m_defaultDcInfo;
    m_fpccomb = m_defaultFpccomb;
}
