#pragma once

#include <string>
#include <utility>
#include <vector>

/** What the container takes from an HTML page, as a browser would: the first <object> element with
    a "clsid:" class id (its id, size and <param> children, in order) and the page's <script> blocks.
    A tolerant reader of well-formed pages: attribute values in double or single quotes or bare.
*/
struct PageDocument
{
    std::wstring classId; // the text after "clsid:", without braces
    std::wstring elementId;
    int width = 0, height = 0;
    std::vector<std::pair<std::wstring, std::wstring>> parameters;
    std::vector<std::wstring> scripts;
    bool vbscript = false; // the first script block's language is VBScript

    /** Reads a page; false with a reason when it has no usable control element. */
    bool parse (const std::wstring& html, std::wstring& problem);
};
