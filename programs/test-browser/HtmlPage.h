#pragma once

#include <juce_core/juce_core.h>

#include <vector>

/** The parts of an HTML page the test browser plays: the plug-in elements (<embed>) with their attributes in
    document order, the ids of the other elements (for document.getElementById), and the inline <script>
    blocks. It is a scanner, not a full HTML parser: comments are skipped, attribute values may be quoted
    with " or ' or left bare, and the usual character references (&amp; &lt; &gt; &quot; &#39; &#NN;) are
    decoded. A <script src=...> block is noted, not fetched.
*/
struct HtmlPage
{
    struct Attribute
    {
        juce::String name, value;
    };

    struct Element
    {
        juce::String tag; // lower case
        std::vector<Attribute> attributes;

        /** The attribute's value (names compare ignoring case, as HTML's do); empty if it is absent. */
        juce::String get (const juce::String& name) const;
        bool has (const juce::String& name) const;
    };

    struct Script
    {
        juce::String text;
        juce::String source; // the src attribute, when the block names a file instead
        int line = 1;        // where the script text starts, for error messages
    };

    std::vector<Element> embeds;
    std::vector<Element> elementsWithId; // every element with an id, embeds included
    std::vector<Script> scripts;

    /** Scans the page text. */
    static HtmlPage parse (const juce::String& html);
};
