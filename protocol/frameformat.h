// SPDX-License-Identifier: Apache-2.0
#pragma once

// The two header variants of the push protocol. With channel security a TCP
// frame carries a security flag after the message id (version 3, 25 header
// bytes) and a datagram does the same (version 6, 34 bytes); without it the
// flag is absent (versions 1 and 2, 24 and 33 bytes), and the authentication
// request has its own message type in each variant.
//
// A process decides the variant once (from "enableCloudChannelSecurity") and
// hands it to every object that reads or writes headers; a server may speak
// either variant on each of its listeners.

#include <QtGlobal>

namespace cloud_notify::protocol {

// The first four header bytes of every frame and datagram.
constexpr quint32 kFrameMagic = 0x4B837900;

enum class FrameFormat : unsigned char
{
    Plain,
    Secure,
};

constexpr FrameFormat frameFormatFor(bool channelSecurity)
{
    return channelSecurity ? FrameFormat::Secure : FrameFormat::Plain;
}

constexpr bool isSecure(FrameFormat format)
{
    return format == FrameFormat::Secure;
}

} // namespace cloud_notify::protocol
