#include "host/kcoreapplication.h"

#include "host/kaccountsdkproxy.h"
#include "host/kdcinfoc.h"
#include "host/kdomainmgr.h"
#include "host/kfpccomb.h"

KCoreApplication::KCoreApplication(int& argc, char** argv)
    : QCoreApplication(argc, argv), m_defaultDomainMgr(new KDomainMgr(this)),
      m_defaultAccountSdk(new acctgate::KAccountSdkProxy(this)),
      m_defaultDcInfo(new KDcInfoC(this)), m_defaultFpccomb(new KFpccomb(this))
{
    m_defaultFpccomb->loadFile(KFpccomb::defaultFilePath());
    m_defaultFpccomb->setInitFinished();
    restoreDefaultServices();
}

KCoreApplication::~KCoreApplication()
{
    emit aboutToBeDestroyed();
}

KCoreApplication* KCoreApplication::current()
{
    return qobject_cast<KCoreApplication*>(QCoreApplication::instance());
}

KDomainMgr* KCoreApplication::getDomainMgr() const
{
    return m_domainMgr.data();
}

acctgate::KAccountSdkProxy* KCoreApplication::getAccountSDK() const
{
    return m_accountSdk.data();
}

KDcInfoC* KCoreApplication::getDcInfo() const
{
    return m_dcInfo.data();
}

KFpccomb* KCoreApplication::getFpccomb() const
{
    return m_fpccomb.data();
}

void KCoreApplication::setDomainMgr(KDomainMgr* domainMgr)
{
    m_domainMgr = domainMgr;
}

void KCoreApplication::setAccountSDK(acctgate::KAccountSdkProxy* accountSdk)
{
    m_accountSdk = accountSdk;
}

void KCoreApplication::setDcInfo(KDcInfoC* dcInfo)
{
    m_dcInfo = dcInfo;
}

void KCoreApplication::setFpccomb(KFpccomb* fpccomb)
{
    m_fpccomb = fpccomb;
}

void KCoreApplication::restoreDefaultServices()
{
    m_domainMgr = m_defaultDomainMgr;
    m_accountSdk = m_defaultAccountSdk;
    m_dcInfo = m_defaultDcInfo;
    m_fpccomb = m_defaultFpccomb;
}
