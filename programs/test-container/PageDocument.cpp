/*
 * Turns the text of an HTML page into PageDocument's fields by plain text search, without building
 * a tree. parse finds tags through findTag in a lower-case copy of the page and cuts the results
 * out of the original, so their case is kept; attributesOf then splits a tag's text into a map.
 * The control element comes first, and script blocks are collected only once it has a class id and
 * an id.
 */
#include "PageDocument.h"

#include <cwctype>
#include <map>

namespace
{
std::wstring lower (std::wstring text)
{
    // Converts one character at a time, so the length stays the same and an index into the copy
    // fits the original too.
    for (auto& c : text)
        c = (wchar_t)std::towlower (c);

    return text;
}

/** The attributes of a start tag, names in lower case; text is what follows the tag name. */
std::map<std::wstring, std::wstring> attributesOf (const std::wstring& text)
{
    std::map<std::wstring, std::wstring> attributes;
    size_t i = 0;

    while (i < text.size())
    {
        while (i < text.size() && (std::iswspace (text[i]) || text[i] == L'/'))
            ++i;

        const auto nameStart = i;

        while (i < text.size() && ! std::iswspace (text[i]) && text[i] != L'=' && text[i] != L'/')
            ++i;

        const auto name = lower (text.substr (nameStart, i - nameStart));

        while (i < text.size() && std::iswspace (text[i]))
            ++i;

        std::wstring value;

        // An attribute without '=' keeps an empty value. A stray '=' with no name before it is
        // consumed here as well, which keeps the outer loop moving.
        if (i < text.size() && text[i] == L'=')
        {
            ++i;

            while (i < text.size() && std::iswspace (text[i]))
                ++i;

            if (i < text.size() && (text[i] == L'"' || text[i] == L'\''))
            {
                const auto quote = text[i++];
                const auto end = text.find (quote, i);
                // Without a closing quote the value runs to the end of the tag's text.
                value = text.substr (i, end == std::wstring::npos ? std::wstring::npos : end - i);
                i = end == std::wstring::npos ? text.size() : end + 1;
            }
            else
            {
                const auto valueStart = i;

                while (i < text.size() && ! std::iswspace (text[i]))
                    ++i;

                value = text.substr (valueStart, i - valueStart);
            }
        }

        if (! name.empty())
            attributes[name] = value;
    }

    return attributes;
}

/** The next start tag of that name at or after from: its attribute text and where it ends. */
bool findTag (const std::wstring& html, const std::wstring& lowered, const std::wstring& name, size_t from,
              size_t& tagStart, size_t& tagEnd, std::wstring& attributeText)
{
    for (auto at = lowered.find (L"<" + name, from); at != std::wstring::npos; at = lowered.find (L"<" + name, at + 1))
    {
        const auto after = at + 1 + name.size();

        // The name must end here: a search for param passes over <params but accepts <param> and
        // <param/.
        if (after < lowered.size() && ! std::iswspace (lowered[after]) && lowered[after] != L'>' &&
            lowered[after] != L'/')
            continue;

        const auto close = html.find (L'>', after);

        if (close == std::wstring::npos)
            return false;

        tagStart = at;
        tagEnd = close + 1;
        attributeText = html.substr (after, close - after);
        return true;
    }

    return false;
}
} // namespace

bool PageDocument::parse (const std::wstring& html, std::wstring& problem)
{
    const auto lowered = lower (html);
    size_t start = 0, end = 0;
    std::wstring attributeText;

    for (size_t from = 0; findTag (html, lowered, L"object", from, start, end, attributeText); from = end)
    {
        auto attributes = attributesOf (attributeText);
        // An absent attribute reads as an empty string, so an object without classid fails the
        // prefix test below and the search goes on.
        const auto classAttribute = attributes[L"classid"];

        if (lower (classAttribute).rfind (L"clsid:", 0) != 0)
            continue;

        classId = classAttribute.substr (6);

        // Drops the first and last characters: {AB} has size 4, so substr (1, 2) leaves AB.
        if (! classId.empty() && classId.front() == L'{')
            classId = classId.substr (1, classId.size() - 2);

        elementId = attributes[L"id"];
        width = _wtoi (attributes[L"width"].c_str());
        height = _wtoi (attributes[L"height"].c_str());

        const auto objectEnd = lowered.find (L"</object", end);

        // Ends at the first param beyond the closing tag; with no closing tag, params are taken up
        // to the end of the page. This overwrites start and end, which the outer loop no longer
        // needs because of the break.
        for (size_t p = end; findTag (html, lowered, L"param", p, start, end, attributeText) &&
                             (objectEnd == std::wstring::npos || start < objectEnd);
             p = end)
        {
            auto param = attributesOf (attributeText);
            parameters.emplace_back (param[L"name"], param[L"value"]);
        }

        break;
    }

    if (classId.empty())
    {
        problem = L"the page has no <object classid=\"clsid:...\"> element";
        return false;
    }

    if (elementId.empty())
    {
        problem = L"the page's control element has no id";
        return false;
    }

    for (size_t from = 0; findTag (html, lowered, L"script", from, start, end, attributeText);)
    {
        const auto close = lowered.find (L"</script", end);

        if (close == std::wstring::npos)
            break;

        if (scripts.empty())
        {
            auto script = attributesOf (attributeText);
            vbscript = lower (script[L"language"]) == L"vbscript" || lower (script[L"type"]) == L"text/vbscript";
        }

        scripts.push_back (html.substr (end, close - end));
        // One past the '<' of the closing tag is enough, since the '/' there cannot match a start
        // tag.
        from = close + 1;
    }

    return true;
}
