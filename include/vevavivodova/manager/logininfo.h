// SPDX-License-Identifier: Apache-2.0
#pragma once

/**
 * @file
 * @brief cloud_notify::LoginInfo, the record a host hands to
 * ICloudNotifyManager::login(), under the include path hosts know.
 *
 * The record is a value type of the protocol layer, next to ErrorInfo and
 * MessageItem (protocol/logininfo.h); this header only includes it.
 */

#include "protocol/logininfo.h"
