#pragma once

#include <juce_core/juce_core.h>

/** Runs the test browser (built beside this test program) on a page and collects its transcript. The page and
    the transcript live in a private temporary folder that goes with the object.
*/
class BrowserRun
{
public:
    BrowserRun()
        : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                      .getNonexistentChildFile ("hy test browser", "", false))
    {
        folder.createDirectory();
    }

    ~BrowserRun()
    {
        folder.deleteRecursively();
    }

    static juce::File program()
    {
        return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile ("test-browser.exe");
    }

    static juce::File buildFolder()
    {
        return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory();
    }

    juce::File getFolder() const
    {
        return folder;
    }

    /** Writes the page text into the folder and returns its file. */
    juce::File writePage (const juce::String& html, const juce::String& name = "page.html") const
    {
        const auto page = folder.getChildFile (name);
        page.replaceWithText (html);
        return page;
    }

    /** Runs the browser; false if it could not be started or did not end in time. */
    bool run (const juce::File& page, const juce::File& pluginFolder, const juce::StringArray& options = {},
              int timeoutMs = 120000)
    {
        const auto transcriptFile = folder.getChildFile ("transcript.txt");
        juce::StringArray commandLine { program().getFullPathName(), "--plugins", pluginFolder.getFullPathName(),
                                        "--transcript", transcriptFile.getFullPathName() };
        commandLine.addArray (options);
        commandLine.add (page.getFullPathName());

        // No pipes unless asked for: a runtime the plug-in starts inherits the browser's handles and may outlive
        // it. Without a standard output each transcript line costs the browser a failed write, which adds up on
        // a page that writes thousands of them.
        juce::ChildProcess browser;

        if (! browser.start (commandLine, readOutput ? juce::ChildProcess::wantStdOut : 0))
            return false;

        if (readOutput)
        {
            const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32)timeoutMs;
            char buffer[4096];

            while (browser.isRunning() && juce::Time::getMillisecondCounter() < deadline)
                if (browser.readProcessOutput (buffer, sizeof (buffer)) <= 0)
                    juce::Thread::sleep (5);
        }

        const auto ended = browser.waitForProcessToFinish (timeoutMs);

        if (! ended)
            browser.kill();

        exitCode = ended ? (int)browser.getExitCode() : -1;
        transcript = transcriptFile.loadFileAsString();
        return ended;
    }

    /** Whether the lines appear in the transcript in this order. */
    bool saysInOrder (const juce::StringArray& fragments) const
    {
        int from = 0;

        for (const auto& fragment : fragments)
        {
            const auto at = transcript.indexOf (from, fragment);

            if (at < 0)
                return false;

            from = at + fragment.length();
        }

        return true;
    }

    int exitCode = -1;

    /** Whether the browser gets a standard output (read and dropped here); only for plug-ins that start nothing. */
    bool readOutput = false;
    juce::String transcript;

private:
    juce::File folder;
};
