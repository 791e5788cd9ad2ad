// SPDX-License-Identifier: Apache-2.0
#pragma once

// How a KRefServer starts.

#include "protocol/frameformat.h"
#include "tools/refserver/cipherspec.h"

#include <QString>
#include <QtGlobal>

namespace cloud_notify::refserver {

struct RefServerConfig
{
    // Ports on 127.0.0.1; 0 lets the system choose.
    quint16 pushPort = 0;
    quint16 udpPort = 0;
    quint16 httpPort = 0;
    quint16 httpsPort = 0;
    // The header variant the push servers speak (and the channel-security
    // switch of the client settings it writes).
    protocol::FrameFormat frameFormat = protocol::FrameFormat::Plain;
    // Serve the login service and the CDN documents over HTTPS as well.
    bool https = true;
    // The cipher handed out with channel security on (unset: none, the
    // sessions then run unencrypted).
    CipherSpec cipher = CipherSpec::random(1);
    QString channelName = QStringLiteral("refserver-channel");
    // When set, the push servers record their traffic in this pcap file, and
    // the cipher (type, key and IV as hexadecimal bytes) goes into the same
    // path with ".keys" appended, for a dissector to decrypt the bodies.
    QString pcapFile;
};

} // namespace cloud_notify::refserver
