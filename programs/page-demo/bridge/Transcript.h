#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <vector>

/** What a page and the plug-in say to each other, as a timed transcript: one line per event, stamped
    with the seconds since the transcript started, "[  0.412 s] page -> plugin.setup(...) = true".
    Lines are written to standard output at once, and to a copy file when one is given. Shared by the
    page demo and the test browser, so that both show a conversation the same way.

    A call of the page into the plug-in is opened with beginCall and closed with endCall. Lines said
    while a call is open (callbacks the plug-in makes before it returns) are indented under it, and
    the call then shows on its own line followed by its result line; a call during which nothing
    happened shows as one line with its result. A line said again at once outside any call (a page
    polling setup) is shown once, followed by "(the line above N more times)".

    line() may be called from any thread; the call bookkeeping (say, beginCall, endCall) belongs to
    the one thread that runs the page.
*/
class Transcript
{
public:
    Transcript();

    /** One stamped line, as it is. */
    void line (const juce::String& text);

    /** One line of the conversation: indented under the open calls, repeats folded. */
    void say (const juce::String& text);

    /** The page starts a call, shown as the text (e.g. "page -> plugin.setup(1, 2)"). */
    void beginCall (const juce::String& callText);

    /** The innermost open call returned. returnedText introduces the result on a line of its own
        ("page <- plugin.setup returned"); resultText is the result, empty when the call gave nothing.
    */
    void endCall (const juce::String& returnedText, const juce::String& resultText);

    /** Shows the count of a repeated line now (before the last line of a run, say). */
    void flushRepeats();

    /** Also writes every later line to this file (replacing it). False if it cannot be written. */
    bool copyTo (const juce::File& file);

    double getElapsedSeconds() const;

private:
    struct OpenCall
    {
        juce::String text;
        bool announced;
    };

    const double startMs;
    std::unique_ptr<juce::FileOutputStream> copy;
    juce::CriticalSection lock;

    // The page's calls in progress, outermost first; a call is announced on its own line only when
    // something happens before it returns.
    std::vector<OpenCall> openCalls;
    juce::String lastLine;
    int repeats = 0;

    JUCE_DECLARE_NON_COPYABLE (Transcript)
};
