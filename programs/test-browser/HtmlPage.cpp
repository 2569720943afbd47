/*
 * Picks the embeds, the scripts and the elements with an id out of an HTML text in one forward
 * pass, without building a tree. HtmlPage::parse() finds each "<" and decides whether it opens a
 * comment, a tag or neither; readTag() reads a tag and returns where to go on, and
 * decodeReferences() cleans up its attribute values. Broken markup is not reported: an unfinished
 * comment, tag or script simply runs to the end of the text.
 */
#include "HtmlPage.h"

namespace
{
// Decodes once from left to right and never rescans its output, so "&amp;lt;" becomes "&lt;" and
// not "<".
juce::String decodeReferences (const juce::String& text)
{
    if (! text.containsChar ('&'))
        return text;

    juce::String result;
    auto p = text.getCharPointer();

    while (! p.isEmpty())
    {
        const auto c = p.getAndAdvance();

        if (c != '&')
        {
            result << juce::String::charToString (c);
            continue;
        }

        const auto rest = juce::String (p);
        const auto end = rest.indexOfChar (';');
        // Only a name of 1 to 9 characters before the semicolon counts, so a lone "&" does not
        // pair with a semicolon far away.
        const auto name = end > 0 && end < 10 ? rest.substring (0, end) : juce::String();
        juce::juce_wchar decoded = 0;

        if (name == "amp")
            decoded = '&';
        else if (name == "lt")
            decoded = '<';
        else if (name == "gt")
            decoded = '>';
        else if (name == "quot")
            decoded = '"';
        else if (name == "apos")
            decoded = '\'';
        else if (name.startsWithChar ('#') && name.length() > 1)
            decoded = (juce::juce_wchar) (name[1] == 'x' || name[1] == 'X' ? name.substring (2).getHexValue32()
                                                                           : name.substring (1).getIntValue());

        // Zero stands for "not recognised", which also covers "&#0;". The "&" is kept and the
        // following characters are copied as plain text.
        if (decoded == 0)
        {
            result << "&";
            continue;
        }

        result << juce::String::charToString (decoded);
        // p is already past the "&", so this skips the name and its semicolon: for "&lt;" end is 2
        // and p moves by 3.
        p += end + 1;
    }

    return result;
}

bool isNameCharacter (juce::juce_wchar c)
{
    return c != 0 && ! juce::CharacterFunctions::isWhitespace (c) && c != '>' && c != '/' && c != '=' && c != '"' &&
           c != '\'' && c != '<';
}

/** Reads a start tag's name and attributes from just after "<"; returns the index after its ">". */
int readTag (const juce::String& html, int start, HtmlPage::Element& element)
{
    // The tag name is lowercased for the comparisons in parse(), while attribute names keep their
    // case and are matched without regard to it in get() and has().
    int i = start;
    const int length = html.length();

    while (i < length && isNameCharacter (html[i]))
        ++i;

    element.tag = html.substring (start, i).toLowerCase();

    for (;;)
    {
        while (i < length && (juce::CharacterFunctions::isWhitespace (html[i]) || html[i] == '/'))
            ++i;

        if (i >= length)
            return length;

        if (html[i] == '>')
            return i + 1;

        const int nameStart = i;

        while (i < length && isNameCharacter (html[i]))
            ++i;

        if (i == nameStart)
        {
            ++i; // a stray character: skip it, as browsers do
            continue;
        }

        HtmlPage::Attribute attribute { html.substring (nameStart, i), {} };

        while (i < length && juce::CharacterFunctions::isWhitespace (html[i]))
            ++i;

        if (i < length && html[i] == '=')
        {
            ++i;

            while (i < length && juce::CharacterFunctions::isWhitespace (html[i]))
                ++i;

            if (i < length && (html[i] == '"' || html[i] == '\''))
            {
                const auto quote = html[i];
                const auto end = html.indexOfChar (i + 1, quote);
                // A missing closing quote makes the rest of the text the value; i then passes the
                // end and the loop returns length.
                const auto valueEnd = end < 0 ? length : end;
                attribute.value = decodeReferences (html.substring (i + 1, valueEnd));
                i = valueEnd + 1;
            }
            else
            {
                const int valueStart = i;

                // A "/" does not end an unquoted value, so src=a/b stays whole, and in <embed
                // src=a/> the value is "a/".
                while (i < length && ! juce::CharacterFunctions::isWhitespace (html[i]) && html[i] != '>')
                    ++i;

                attribute.value = decodeReferences (html.substring (valueStart, i));
            }
        }

        element.attributes.push_back (attribute);
    }
}

int lineOf (const juce::String& html, int index)
{
    int line = 1;

    for (int i = 0; i < index; ++i)
        if (html[i] == '\n')
            ++line;

    return line;
}
} // namespace

juce::String HtmlPage::Element::get (const juce::String& name) const
{
    // With a repeated attribute the first one wins. An attribute without a value and a missing one
    // both give an empty string; has() tells them apart.
    for (const auto& attribute : attributes)
        if (attribute.name.equalsIgnoreCase (name))
            return attribute.value;

    return {};
}

bool HtmlPage::Element::has (const juce::String& name) const
{
    for (const auto& attribute : attributes)
        if (attribute.name.equalsIgnoreCase (name))
            return true;

    return false;
}

HtmlPage HtmlPage::parse (const juce::String& html)
{
    HtmlPage page;
    const int length = html.length();
    int i = 0;

    while (i < length)
    {
        const auto open = html.indexOfChar (i, '<');

        if (open < 0)
            break;

        // Skipped as a whole, so tags inside a comment are not collected.
        if (html.substring (open, open + 4) == "<!--")
        {
            const auto end = html.indexOf (open + 4, "-->");
            i = end < 0 ? length : end + 3;
            continue;
        }

        // Closing tags and declarations such as <!DOCTYPE> end up here, as does a "<" in running
        // text.
        if (! juce::CharacterFunctions::isLetter (html[open + 1]))
        {
            i = open + 1;
            continue;
        }

        Element element;
        i = readTag (html, open + 1, element);

        // The element is copied, so an embed with an id appears in both lists.
        if (element.has ("id"))
            page.elementsWithId.push_back (element);

        if (element.tag == "embed")
        {
            page.embeds.push_back (element);
        }
        else if (element.tag == "script")
        {
            // The script text runs to the first "</script", whatever it contains, as in HTML.
            const auto end = html.indexOfIgnoreCase (i, "</script");
            const auto textEnd = end < 0 ? length : end;
            // The line number is that of the first character after the script tag's ">", where the
            // script text starts.
            page.scripts.push_back ({ html.substring (i, textEnd), element.get ("src"), lineOf (html, i) });
            // Searching for the ">" separately also accepts "</script >" with a space.
            const auto close = end < 0 ? -1 : html.indexOfChar (end, '>');
            i = close < 0 ? length : close + 1;
        }
    }

    return page;
}
