#pragma once

#include "base/NetworkAllowlist.h"

#include <QHostAddress>

namespace TVL {

// What tvl.cfg says about who may reach the service and how much of it they may take.
struct ProtectionSettings
{
    // radioAddress, applicationAddress: the address each socket is bound to.
    QHostAddress radioAddress = QHostAddress(QHostAddress::AnyIPv4);
    QHostAddress applicationAddress = QHostAddress(QHostAddress::AnyIPv4);
    // radioNetworks, applicationNetworks: where datagrams and connections may come from.
    NetworkAllowlist radioNetworks;
    NetworkAllowlist applicationNetworks;
    // maximumApplications: connections held at once.
    quint32 maximumApplications = 1024;
    // maximumQueuedBytes: bytes that may wait to be sent to all applications together.
    qint64 maximumQueuedBytes = qint64(256) * 1024 * 1024;
    // maximumRadios: radios in the registry; 16,777,216 is the 24-bit unit space.
    quint32 maximumRadios = 16777216;
    // maximumRediscoveryRate: RediscoveryRequests taken from one application in a second. An
    // application asks again for the few radios it doubts; each request makes a radio
    // Unconfirmed, and probing many back takes days.
    quint32 maximumRediscoveryRate = 10;
};

} // namespace TVL
