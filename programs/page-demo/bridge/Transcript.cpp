#include "bridge/Transcript.h"

#include <cstdio>

namespace
{
juce::String indent (size_t depth)
{
    return juce::String::repeatedString ("    ", (int)depth);
}
} // namespace

Transcript::Transcript()
    : startMs (juce::Time::getMillisecondCounterHiRes())
{
}

double Transcript::getElapsedSeconds() const
{
    return (juce::Time::getMillisecondCounterHiRes() - startMs) / 1000.0;
}

void Transcript::line (const juce::String& text)
{
    const juce::ScopedLock sl (lock);
    const auto stamp = "[" + juce::String (getElapsedSeconds(), 3).paddedLeft (' ', 7) + " s] ";

    // Further lines of a text (a script error's stack) line up under its first.
    const auto body =
        text.replace ("\r\n", "\n").replace ("\n", "\n" + juce::String::repeatedString (" ", stamp.length()));
    const auto stamped = stamp + body + "\n";
    std::fputs (stamped.toRawUTF8(), stdout);
    std::fflush (stdout);

    if (copy != nullptr)
        copy->writeText (stamped, false, false, nullptr);
}

void Transcript::say (const juce::String& text)
{
    if (openCalls.empty() && text == lastLine)
    {
        ++repeats;
        return;
    }

    flushRepeats();

    for (size_t depth = 0; depth < openCalls.size(); ++depth)
    {
        if (! openCalls[depth].announced)
        {
            line (indent (depth) + openCalls[depth].text + " ...");
            openCalls[depth].announced = true;
        }
    }

    lastLine = openCalls.empty() ? text : juce::String();
    line (indent (openCalls.size()) + text);
}

void Transcript::beginCall (const juce::String& callText)
{
    openCalls.push_back ({ callText, false });
}

void Transcript::endCall (const juce::String& returnedText, const juce::String& resultText)
{
    if (openCalls.empty())
        return;

    const auto call = openCalls.back();
    openCalls.pop_back();

    if (call.announced)
        line (indent (openCalls.size()) + returnedText + (resultText.isEmpty() ? juce::String() : " " + resultText));
    else
        say (call.text + (resultText.isEmpty() ? juce::String() : " = " + resultText));
}

void Transcript::flushRepeats()
{
    if (repeats > 0)
        line ("(the line above " + juce::String (repeats) + " more time" + (repeats > 1 ? "s" : "") + ")");

    repeats = 0;
}

bool Transcript::copyTo (const juce::File& file)
{
    const juce::ScopedLock sl (lock);
    // Unbuffered, so each line reaches the file as it is said and a killed program leaves its transcript
    // whole. Never flush(): that syncs the file to disk, a wait per line that on a slow disk slows the page
    // and the plug-in's callbacks down to the disk's pace.
    auto stream = std::make_unique<juce::FileOutputStream> (file, 0);

    if (! stream->openedOk() || ! stream->setPosition (0) || ! stream->truncate().wasOk())
        return false;

    copy = std::move (stream);
    return true;
}
