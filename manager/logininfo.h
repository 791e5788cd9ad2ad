#pragma once

// LoginInfo, the record a host hands to ICloudNotifyManager::login(). It is a
// value type of the protocol layer, next to ErrorInfo and MessageItem; this
// header keeps the include path hosts know.

#include "protocol/logininfo.h"
