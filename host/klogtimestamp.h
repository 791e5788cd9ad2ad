// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstring>
#include <ctime>

// The stamp of a log line, "yyyy-MM-ddThh:mm:ss.zzz" in local time, made as
// seldom as it changes: the broken-down time once per second of wall time,
// the milliseconds once per millisecond; lines within one millisecond copy
// the same text. The time zone is looked up again once a minute at most, so a
// line costs no file system access.
//
// Not thread-safe: the owner serializes the calls.
class KLogTimestamp
{
public:
    /// The room put() needs: the whole cached text is copied.
    static constexpr size_t Room = 32;

    // Writes the stamp of now at `out`, which has Room bytes of room, and
    // returns its end.
    char* put(char* out)
    {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        const int ms = int(now.tv_nsec / 1000000);
        if (now.tv_sec != m_second || ms != m_millisecond) {
            _make(now.tv_sec, ms);
        }
        std::memcpy(out, m_full, sizeof(m_full));
        return out + m_fullLength;
    }

private:
    void _make(time_t second, int ms);

    time_t m_second = -1;
    time_t m_lastZoneCheck = -1;
    // The second's text, "yyyy-MM-ddThh:mm:ss".
    char m_text[24] = {};
    int m_length = 0;
    // The whole stamp of the last millisecond written.
    int m_millisecond = -1;
    char m_full[Room] = {};
    int m_fullLength = 0;
};
