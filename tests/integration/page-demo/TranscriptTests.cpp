// The transcript that the page demo and the test browser write: what a reader of the copy file sees
// while the program still runs (a test reads it after killing a program that hung).

#include "bridge/Transcript.h"

#include <gtest/gtest.h>

namespace
{
/** The lines of the file without their time stamps. */
juce::StringArray unstampedLines (const juce::File& file)
{
    juce::StringArray lines;
    lines.addLines (file.loadFileAsString());
    lines.removeEmptyStrings();

    for (auto& line : lines)
        line = line.fromFirstOccurrenceOf ("s] ", false, false);

    return lines;
}
} // namespace

TEST (Transcript, TheCopyFileHoldsEachLineAsSoonAsItIsSaid)
{
    const juce::TemporaryFile copy (".txt");
    ASSERT_TRUE (copy.getFile().replaceWithText ("an older run's text that is replaced\n"));

    Transcript transcript;
    ASSERT_TRUE (transcript.copyTo (copy.getFile()));

    transcript.say ("page: loaded");
    transcript.say ("page -> plugin.setup() = false");
    transcript.say ("page -> plugin.setup() = false");
    transcript.say ("page -> plugin.setup() = false");
    transcript.beginCall ("page -> plugin.setup()");
    transcript.say ("plugin -> page onConnected()");
    transcript.endCall ("page <- plugin.setup returned", "true");

    // Read while the transcript is still open: nothing may wait in a buffer.
    const juce::StringArray expected { "page: loaded",
                                       "page -> plugin.setup() = false",
                                       "(the line above 2 more times)",
                                       "page -> plugin.setup() ...",
                                       "    plugin -> page onConnected()",
                                       "page <- plugin.setup returned true" };
    EXPECT_EQ (unstampedLines (copy.getFile()), expected);
}
