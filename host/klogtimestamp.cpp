// SPDX-License-Identifier: Apache-2.0
#include "host/klogtimestamp.h"

namespace {

// Builds the stamp in two layers: the text down to the second is laid out again only when the
// second differs from the cached one, and the milliseconds are then added to a copy of it.
void appendTwoDigits(char*& at, int value)
{
    *at++ = char('0' + value / 10 % 10);
    *at++ = char('0' + value % 10);
}

} // namespace

void KLogTimestamp::_make(time_t second, int ms)
{
    if (second != m_second) {
        if (m_lastZoneCheck < 0 || second - m_lastZoneCheck >= 60) {
            // localtime_r() need not look at the zone setting again by itself, so a changed zone
            // is picked up here.
            tzset();
            m_lastZoneCheck = second;
        }
        tm local;
        localtime_r(&second, &local);
        char* at = m_text;
        const int year = local.tm_year + 1900;
        appendTwoDigits(at, year / 100);
        appendTwoDigits(at, year % 100);
        *at++ = '-';
        appendTwoDigits(at, local.tm_mon + 1);
        *at++ = '-';
        appendTwoDigits(at, local.tm_mday);
        *at++ = 'T';
        appendTwoDigits(at, local.tm_hour);
        *at++ = ':';
        appendTwoDigits(at, local.tm_min);
        *at++ = ':';
        appendTwoDigits(at, local.tm_sec);
        m_length = int(at - m_text);
        m_second = second;
    }
    // ms runs from 0 to 999 and keeps its leading zeros: 47 ends the stamp in ".047".
    char* at = m_full;
    std::memcpy(at, m_text, size_t(m_length));
    at += m_length;
    *at++ = '.';
    *at++ = char('0' + ms / 100);
    *at++ = char('0' + ms / 10 % 10);
    *at++ = char('0' + ms % 10);
    m_fullLength = int(at - m_full);
    m_millisecond = ms;
}
