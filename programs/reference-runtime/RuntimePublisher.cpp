/*
 * Sends one info line to the destinations the options select and later takes it back. publish()
 * tries each destination even after another has failed, and remembers the line's prefix and which
 * files it wrote. withdraw() works from that record, and the destructor calls it too. The options
 * are held by reference and read again on withdrawal, so they must outlive this object and stay
 * unchanged.
 */
#include "RuntimePublisher.h"
#include "RuntimePlatform.h"
#include "diagnostics/Log.h"
#include "protocol/SystemUtils.h"

#include <cstdio>

namespace
{
/** True when the file's first line is the line this runtime wrote. */
bool holdsOurLine (const juce::File& file, const juce::String& prefix)
{
    // Every string starts with an empty prefix, so that case is ruled out first. The prefix ends
    // in a colon, so "12:80:" does not match a line beginning "12:8080:".
    return prefix.isNotEmpty() && SystemUtils::readFirstLine (file.getFullPathName()).startsWith (prefix);
}
} // namespace

RuntimePublisher::RuntimePublisher (const RuntimeOptions& o)
    : options (o)
{
}

RuntimePublisher::~RuntimePublisher()
{
    withdraw();
}

juce::File RuntimePublisher::defaultPortFile()
{
    // The runtime lies in the plug-in's folder, so the plug-in's Common folder is beside the runtime's.
    const auto runtimeFolder = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory();
    return runtimeFolder.getParentDirectory()
        .getChildFile (SystemUtils::commonFolderName)
        .getChildFile (SystemUtils::portFileName);
}

juce::String RuntimePublisher::makeInfoLine (int processId, int port, const juce::MemoryBlock& key)
{
    // Group size 1 puts a space between bytes: 0a and ff become "0a ff", and 72 bytes give 144
    // digits plus 71 spaces, 215 characters.
    return juce::String (processId) + ":" + juce::String (port) + ":" +
           juce::String::toHexString (key.getData(), (int)key.getSize(), 1);
}

juce::File RuntimePublisher::portFile() const
{
    // getChildFile() returns an absolute path as it is and resolves a relative one against the
    // working directory. This happens on each call, so the directory must not change between
    // publish() and withdraw().
    return options.portFile.isNotEmpty() ? juce::File::getCurrentWorkingDirectory().getChildFile (options.portFile)
                                         : defaultPortFile();
}

bool RuntimePublisher::publish (const juce::String& infoLine, int controlPort)
{
    // Hexadecimal digits hold no colon, so the last colon is the one before the key: "12:5000:0a
    // ff" gives "12:5000:". The key itself is not kept here.
    publishedPrefix = infoLine.upToLastOccurrenceOf (":", true, false);
    const auto forTests = infoLine + "\n" + (controlPort > 0 ? "control:" + juce::String (controlPort) + "\n" : "");
    bool ok = true;

    if (options.publishesPortFile())
    {
        const auto file = portFile();
        wrotePortFile =
            file.getParentDirectory().createDirectory() && RuntimePlatform::writePrivateFile (file, infoLine + "\n");

        if (! wrotePortFile)
        {
            HY_LOG_ERROR ("Runtime: cannot write the port file " + file.getFullPathName());
            ok = false;
        }
    }
    else if (options.publishesSharedMemory())
    {
        // Needed only when the section is published alone; with both destinations, the port file
        // has just been rewritten above.
        clearStalePortFile();
    }

    if (options.publishesSharedMemory())
    {
        const auto name = juce::String (SystemUtils::sharedMemoryPrefix) + options.sharedMemKey;

        if (! section.publish (name, infoLine))
        {
            HY_LOG_ERROR ("Runtime: cannot publish the shared-memory section " + name);
            ok = false;
        }
    }

    if (options.infoFile.isNotEmpty())
    {
        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (options.infoFile);
        wroteInfoFile = RuntimePlatform::writePrivateFile (file, forTests);

        if (! wroteInfoFile)
        {
            HY_LOG_ERROR ("Runtime: cannot write the info file " + file.getFullPathName());
            ok = false;
        }
    }

    if (options.printInfo)
    {
        std::fputs (forTests.toRawUTF8(), stdout);
        // Standard output to a pipe is usually buffered in blocks, so a waiting parent process
        // might not see the line without this.
        std::fflush (stdout);
    }

    return ok;
}

void RuntimePublisher::clearStalePortFile()
{
    // A port file with content wins over the section; one left by a runtime that is gone would hide ours.
    const auto file = portFile();
    const auto line = SystemUtils::readFirstLine (file.getFullPathName());

    // getIntValue() stops at the first colon, so "12:5000:..." gives process id 12. The file of a
    // runtime that is still running is left in place.
    if (line.isNotEmpty() && ! SystemUtils::isProcessRunning (line.getIntValue()))
    {
        HY_LOG_TRACE ("Runtime: removing the stale port file " + file.getFullPathName());
        file.deleteFile();
    }
}

void RuntimePublisher::withdraw()
{
    section.withdraw();

    if (wrotePortFile)
    {
        const auto file = portFile();

        // Another runtime may have replaced the file since; its line has a different prefix, so
        // the file stays.
        if (holdsOurLine (file, publishedPrefix))
            file.deleteFile();

        // Cleared so that a second call, such as the destructor's after an explicit withdraw(),
        // does not look at the file again.
        wrotePortFile = false;
    }

    if (wroteInfoFile)
    {
        juce::File::getCurrentWorkingDirectory().getChildFile (options.infoFile).deleteFile();
        wroteInfoFile = false;
    }
}
