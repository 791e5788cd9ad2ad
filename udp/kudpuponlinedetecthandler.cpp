#include "udp/kudpuponlinedetecthandler.h"

#include "udp/kudpconnection.h"

namespace cloud_notify {

KUdpUpOnlineDetectHandler::KUdpUpOnlineDetectHandler(KUdpConnection* connection)
    : QObject(connection), m_timer(this), m_connection(connection)
{}

KUdpUpOnlineDetectHandler::~KUdpUpOnlineDetectHandler() = default;

void KUdpUpOnlineDetectHandler::startDetect() {}

bool KUdpUpOnlineDetectHandler::handleDetectRsp(const KUdpMessage&, const protocol::UdpServerLink&)
{
    return false;
}

void KUdpUpOnlineDetectHandler::onTimeOut() {}

} // namespace cloud_notify
