#pragma once

/** Whether the plug-in adds a reference of its own to the scriptable object it answers a browser with.

    WebKit before version 420 took no reference of its own on that answer, so an extra one would never be given
    back. The rule reads the decimal number right after the first " AppleWebKit/" (blanks, a sign, then digits;
    0 when there are none): 1 to 419, and any negative number, mean an old WebKit and give false; 0, 420 and above,
    and every user agent without that text (or none at all) give true. A number too long for an int counts as
    its sign says; nothing overflows.
*/
bool shouldRetainForUserAgent (const char* userAgent) noexcept;
