/*
 * Settles on a log path by trial: chooseFile runs canAppendTo on one candidate after another and
 * stops at the first success.
 */
#include "diagnostics/LogFolder.h"

bool LogFolder::canAppendTo (const juce::File& file)
{
    if (! file.getParentDirectory().createDirectory().wasOk())
        return false;

    // juce::FileOutputStream appends to an existing file: nothing already logged is touched.
    juce::FileOutputStream stream (file);
    // The stream closes on return, so a successful probe leaves a new file behind, empty.
    return stream.openedOk();
}

juce::File LogFolder::chooseFile (const juce::File& wanted)
{
    if (canAppendTo (wanted))
        return wanted;

    for (const auto& folder : userLogFolders())
    {
        const auto candidate = folder.getChildFile (wanted.getFileName());

        if (canAppendTo (candidate))
            return candidate;
    }

    return wanted;
}
