// SPDX-License-Identifier: Apache-2.0
#include "host/kcoreapplication.h"

#include "host/khostservices.h"

KCoreApplication::KCoreApplication(int& argc, char** argv)
    : QCoreApplication(argc, argv), m_services(new KHostServices(this, true))
{}

KCoreApplication::~KCoreApplication()
{
    emit aboutToBeDestroyed();
    delete m_services;
    m_services = nullptr;
}

KCoreApplication* KCoreApplication::current()
{
    return qobject_cast<KCoreApplication*>(QCoreApplication::instance());
}

KHostServices* KCoreApplication::services() const
{
    return m_services;
}

KDomainMgr* KCoreApplication::getDomainMgr() const
{
    return m_services ? m_services->getDomainMgr() : nullptr;
}

acctgate::KAccountSdkProxy* KCoreApplication::getAccountSDK() const
{
    return m_services ? m_services->getAccountSDK() : nullptr;
}

KDcInfoC* KCoreApplication::getDcInfo() const
{
    return m_services ? m_services->getDcInfo() : nullptr;
}

KFpccomb* KCoreApplication::getFpccomb() const
{
    return m_services ? m_services->getFpccomb() : nullptr;
}

void KCoreApplication::setDomainMgr(KDomainMgr* domainMgr)
{
    if (m_services) {
        m_services->setDomainMgr(domainMgr);
    }
}

void KCoreApplication::setAccountSDK(acctgate::KAccountSdkProxy* accountSdk)
{
    if (m_services) {
        m_services->setAccountSDK(accountSdk);
    }
}

void KCoreApplication::setDcInfo(KDcInfoC* dcInfo)
{
    if (m_services) {
        m_services->setDcInfo(dcInfo);
    }
}

void KCoreApplication::setFpccomb(KFpccomb* fpccomb)
{
    if (m_services) {
        m_services->setFpccomb(fpccomb);
    }
}

void KCoreApplication::restoreDefaultServices()
{
    if (m_services) {
        m_services->restoreDefaultServices();
    }
}
