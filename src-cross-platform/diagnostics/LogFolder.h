#pragma once

#include <juce_core/juce_core.h>

/** Where the plug-in's log file goes.

    The log is named beside the library, but a per-machine install puts the library in a folder that standard
    users cannot write. Then the file goes, under the same name, to the user's own log folder (the platform's
    per-user application-data folder, "Halcyra Video Calling/Logs" below it), so that a page author still
    gets the log.

    Stateless; callable from any thread.
*/
struct LogFolder
{
    /** The folder names below the user's application-data folder. */
    static constexpr const char* productFolderName = "Halcyra Video Calling";
    static constexpr const char* logsFolderName = "Logs";

    /** The user's own log folders, most preferred first (platform code: on Windows below %LOCALAPPDATA%, then
        below LocalLow, the one a low-integrity browser may write; elsewhere below $XDG_STATE_HOME, by default
        ~/.local/state).
    */
    static juce::Array<juce::File> userLogFolders();

    /** The file to log to: the wanted one if it can be written, otherwise the file of that name in the first
        user log folder where it can be. The wanted file when none can (its lines are then lost).
        Whether a file can be written is found by opening it for appending (creating it and its folder if
        absent): access rights, read-only folders and impossible paths all show that way, which a check of
        the folder's attributes would not.
    */
    static juce::File chooseFile (const juce::File& wanted);

    /** Opens the file for appending, creating it and its folder if needed; true if that worked. */
    static bool canAppendTo (const juce::File& file);
};
