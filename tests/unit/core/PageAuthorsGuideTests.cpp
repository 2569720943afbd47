// docs/page-authors.md against the code, so that the guide cannot drift: every script method, page
// callback, login result, error code, status value and whitelist entry the guide names is the code's, the
// code has none the guide leaves out, and the guide's complete page is examples/call.html.

#include "core/PageCallbackNames.h"
#include "core/PluginConfig.h"
#include "core/VelmoPluginJuceAdapter.h"
#include "protocol/StatusCodes.h"
#include "unit/core/PluginTestKit.h"

using namespace PluginTestKit;

namespace
{
juce::File besideTests (const char* relativePath)
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile)
        .getParentDirectory()
        .getChildFile (relativePath);
}

/** The text of a "## " section of the guide, without its heading. */
juce::String section (const juce::String& title)
{
    const auto guide = besideTests ("docs/page-authors.md").loadFileAsString().replace ("\r\n", "\n");
    const auto heading = "\n## " + title + "\n";
    const auto start = guide.indexOf (heading);

    if (start < 0)
        return {};

    const auto body = guide.substring (start + heading.length());
    const auto end = body.indexOf ("\n## ");
    return end < 0 ? body : body.substring (0, end);
}

/** The names a column of the section's tables gives in backticks, in order (header rows have none). */
juce::StringArray namesInColumn (const juce::String& sectionText, int column)
{
    juce::StringArray names, lines;
    lines.addLines (sectionText);

    for (const auto& line : lines)
    {
        if (! line.startsWith ("|"))
            continue;

        juce::StringArray cells;
        cells.addTokens (line.substring (1), "|", {});
        const auto cell = cells[column].trim();

        if (cell.length() > 2 && cell.startsWithChar ('`') && cell.endsWithChar ('`'))
            names.add (cell.substring (1, cell.length() - 1));
    }

    return names;
}

/** The names in order, as one text (which a failed comparison shows whole). */
juce::String sorted (juce::StringArray names)
{
    names.sort (false);
    return names.joinIntoString (", ");
}

template <typename Names>
juce::StringArray namesOf (const Names& names)
{
    juce::StringArray list;

    for (const char* name : names)
        list.add (name);

    return list;
}

class PageAuthorsGuide : public PluginCoreTest
{
};
} // namespace

TEST_F (PageAuthorsGuide, NamesEveryScriptMethodThePluginHas)
{
    TestHost host;
    HostedPlugin plugin (&host);
    const auto script = plugin.script();
    dynamic_cast<VelmoPluginJuceAdapter*> (script.getDynamicObject())->PublishAPI();
    juce::StringArray methods;

    for (const auto& property : script.getDynamicObject()->getProperties())
        methods.add (property.name.toString());

    const auto documented = namesInColumn (section ("Script methods"), 0);
    EXPECT_EQ (documented.size(), 19);
    EXPECT_EQ (sorted (documented), sorted (methods));
}

TEST_F (PageAuthorsGuide, NamesEveryPageCallbackAndLoginResult)
{
    // The callbacks' table, then the login function's results.
    const auto text = section ("Page callbacks");
    const auto loginMarker = "The login function given to";
    ASSERT_TRUE (text.contains (loginMarker));
    EXPECT_EQ (sorted (namesInColumn (text.upToFirstOccurrenceOf (loginMarker, false, false), 0)),
               sorted (namesOf (PageCallbackNames::all)));

    // What the plug-in hands a login function, for every login status and for an external login request.
    TestHost host;
    HostedPlugin plugin (&host);
    auto calls = std::make_shared<CallLog>();
    juce::StringArray results;

    for (int status = -1; status <= 1000; ++status)
    {
        calls->clear();
        plugin->tryLogin ("call-1", "alice", juce::var (new LoginFunction ("f", calls)));
        plugin->OnLoginStatusChange (status, "alice");

        if (! calls->empty())
            results.addIfNotAlreadyThere (calls->front().arguments[0]);
    }

    calls->clear();
    plugin->tryLogin ("call-2", "bob", juce::var (new LoginFunction ("f", calls)));
    plugin->OnExternalLoginRequest ("bob", "data");
    ASSERT_EQ (calls->size(), 1u);
    results.add (calls->front().arguments[0]);

    EXPECT_EQ (sorted (namesInColumn (text.fromFirstOccurrenceOf (loginMarker, false, false), 0)), sorted (results));
}

TEST_F (PageAuthorsGuide, NamesEveryErrorCode)
{
    EXPECT_EQ (sorted (namesInColumn (section ("Error codes"), 0)), sorted (namesOf (ErrorCode::all)));
}

TEST_F (PageAuthorsGuide, StatusValuesAreTheCodesNamesAndCallbacks)
{
    const auto text = section ("Status values");
    const auto callPart = text.upToFirstOccurrenceOf ("Login status:", false, false);
    const auto loginPart = text.fromFirstOccurrenceOf ("Login status:", false, false);

    // Every row: the number, its name as the code gives it; and every number the code names has a row.
    const auto expectRows = [] (const juce::String& part, juce::String (*nameOf) (int))
    {
        juce::StringArray lines, documented, named;
        lines.addLines (part);

        for (const auto& line : lines)
        {
            juce::StringArray cells;
            cells.addTokens (line.substring (1), "|", {});

            if (line.startsWith ("| ") && cells[0].trim().containsOnly ("0123456789"))
            {
                const auto code = cells[0].trim().getIntValue();
                EXPECT_EQ ("`" + nameOf (code) + "`", cells[1].trim()) << line;
                documented.add (juce::String (code));
            }
        }

        for (int code = -1; code <= 1000; ++code)
            if (nameOf (code) != juce::String (code))
                named.add (juce::String (code));

        EXPECT_EQ (sorted (documented), sorted (named));
    };

    expectRows (callPart, callStatusName);
    expectRows (loginPart, loginStatusName);

    // The callbacks and login results the tables give are ones the guide lists.
    const auto callbacks = namesOf (PageCallbackNames::all);

    for (const auto& name : namesInColumn (callPart, 2))
        EXPECT_TRUE (callbacks.contains (name)) << name;
}

TEST_F (PageAuthorsGuide, WhitelistIsTheBuiltInOne)
{
    EXPECT_EQ (namesInColumn (section ("The whitelist"), 0).joinIntoString (", "),
               VelmoWebPlugin::PluginConfig().allowedDomains.joinIntoString (", "));
}

TEST_F (PageAuthorsGuide, CompletePageIsTheExampleInExamples)
{
    const auto example = besideTests ("examples/call.html").loadFileAsString();
    ASSERT_TRUE (example.isNotEmpty());

    const auto text = section ("A complete page");
    const auto block =
        text.fromFirstOccurrenceOf ("```html\n", false, false).upToLastOccurrenceOf ("```", false, false);
    EXPECT_EQ (block, example);
}
