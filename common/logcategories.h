// SPDX-License-Identifier: Apache-2.0
#pragma once

// The library's Qt logging categories, one per layer. The log macros of
// common/log.h write a line only when the threshold and the line's category
// both take it; every library folder names its layer's category in its
// CMakeLists.txt (vevavivodova_log_category()), so a source file's lines go to
// that category without naming it at each call.
//
//     QT_LOGGING_RULES="vevavivodova.udp.debug=false"                    one layer's debug lines
//     off QT_LOGGING_RULES="vevavivodova.*.debug=false;vevavivodova.tcp.debug=true"   only TCP's on
//
// Every category takes every message type unless a rule says otherwise, so
// without rules the threshold alone decides. Levels map onto message types as
// LogDebug -> QtDebugMsg, LogInfo -> QtInfoMsg, LogWarning -> QtWarningMsg,
// LogError -> QtCriticalMsg.
//
// The functions have the form Q_DECLARE_LOGGING_CATEGORY declares, so qCDebug()
// and friends take them as well.

class QLoggingCategory;

namespace cloud_notify::logcategory {

/// "vevavivodova.common": settings, identity, data paths, the network watcher.
const QLoggingCategory& common();
/// "vevavivodova.protocol": frames, datagrams, payloads.
const QLoggingCategory& protocol();
/// "vevavivodova.crypto": the channel ciphers.
const QLoggingCategory& crypto();
/// "vevavivodova.report": statistics and health reports.
const QLoggingCategory& report();
/// "vevavivodova.discovery": login service, hosts, CDN, keys, retries.
const QLoggingCategory& discovery();
/// "vevavivodova.channel": what both channels share.
const QLoggingCategory& channel();
/// "vevavivodova.tcp": the TCP channel and connection.
const QLoggingCategory& tcp();
/// "vevavivodova.udp": the UDP channel, session and connection.
const QLoggingCategory& udp();
/// "vevavivodova.udp.verbose": the UDP lines written per datagram (CN_VERBOSE).
const QLoggingCategory& udpVerbose();
/// "vevavivodova.manager": the manager and the business notifiers.
const QLoggingCategory& manager();

} // namespace cloud_notify::logcategory
