// SPDX-License-Identifier: Apache-2.0
// Body of every pushed business message.

namespace cpp cloudnotify.proto.clouddisk

// Values of the "event_type" header.
const string EVENT_TYPE_NOP = "nop"
const string EVENT_TYPE_FILE_CREATE = "file_create"
const string EVENT_TYPE_FILE_UPDATE = "file_update"
const string EVENT_TYPE_FILE_DELETE = "file_delete"
const string EVENT_TYPE_FILE_RENAME = "file_rename"
const string EVENT_TYPE_FILE_MOVE = "file_move"
// Header keys.
const string HEADER_EVENT_TYPE = "event_type"
const string HEADER_REVISION = "revision"

struct EventPayload {
    1: required map<string, string> header,
    2: required binary event_data,
}
