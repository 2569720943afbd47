#pragma once

/** The page script the demo runs when no --page is given, built into the program from
    pages/default-page.js.
*/
struct DefaultPage
{
    static const char* getText() noexcept;
    static const char* getFileName() noexcept;
};
