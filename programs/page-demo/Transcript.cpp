/*
 * Stamps each text with the seconds since construction and writes it to standard output and, after
 * a successful copyTo(), to a file.
 */
#include "Transcript.h"

#include <cstdio>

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
    // 0.412 gives "[  0.412 s] ", 12 characters, so further lines are indented by 12.
    const auto stamp = "[" + juce::String (getElapsedSeconds(), 3).paddedLeft (' ', 7) + " s] ";

    // Further lines of a text (a script error's stack) line up under its first.
    const auto body =
        text.replace ("\r\n", "\n").replace ("\n", "\n" + juce::String::repeatedString (" ", stamp.length()));
    const auto stamped = stamp + body + "\n";
    std::fputs (stamped.toRawUTF8(), stdout);
    std::fflush (stdout);

    if (copy != nullptr)
    {
        copy->writeText (stamped, false, false, nullptr);
        copy->flush();
    }
}

bool Transcript::copyTo (const juce::File& file)
{
    const juce::ScopedLock sl (lock);
    auto stream = std::make_unique<juce::FileOutputStream> (file);

    // FileOutputStream opens an existing file at its end, so replacing it takes the rewind and the
    // truncation. On failure an earlier copy stays in use.
    if (! stream->openedOk() || ! stream->setPosition (0) || ! stream->truncate().wasOk())
        return false;

    copy = std::move (stream);
    return true;
}
