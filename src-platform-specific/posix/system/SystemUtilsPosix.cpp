#include "protocol/SystemUtils.h"
#include "diagnostics/Log.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <map>
#include <vector>

extern char** environ;

/*  The POSIX side of the system utilities, for the native build (the reference runtime and tests):
    the same services with the nearest POSIX means. User and owner identities are written as the
    SIDs that Windows file servers give Unix ids: "S-1-22-1-" + uid for users, "S-1-22-2-" + gid for
    groups, so that they are stable per user, need no user database and read like Windows ones.
*/

namespace
{
void moduleAnchor() {}

juce::String userIdentity (uid_t uid)
{
    return "S-1-22-1-" + juce::String ((juce::uint64)uid);
}

juce::String groupIdentity (gid_t gid)
{
    return "S-1-22-2-" + juce::String ((juce::uint64)gid);
}

struct FileDescriptor
{
    explicit FileDescriptor (int f) noexcept
        : fd (f)
    {
    }
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close (fd);
    }

    int fd;

    JUCE_DECLARE_NON_COPYABLE (FileDescriptor)
};

juce::String executableOfProcess (int pid)
{
    const juce::String procFolder ("/proc/" + juce::String (pid));
    const juce::File exeLink (procFolder + "/exe");

    if (exeLink.isSymbolicLink())
    {
        const auto target = exeLink.getLinkedTarget().getFileName();

        if (target.isNotEmpty() && target != "exe")
            return target.upToLastOccurrenceOf (" (deleted)", false, false);
    }

    // Other users' processes hide their exe link; their command line is still readable.
    juce::MemoryBlock commandLine;

    if (juce::File (procFolder + "/cmdline").loadFileAsData (commandLine) && commandLine.getSize() > 0)
        return juce::File::createFileWithoutCheckingPath (
                   juce::String (juce::CharPointer_UTF8 (static_cast<const char*> (commandLine.getData()))))
            .getFileName();

    return {};
}

/** The fields of /proc/<pid>/stat after the process name (the state first), or none. */
juce::StringArray statFieldsAfterName (int pid)
{
    // "pid (name) S ...", and the name may itself hold parentheses.
    const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
    return juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false).trim(), " ", "");
}

/** When the process of that pid started (clock ticks since boot), or 0 when there is no such process:
    tells a pid's process from a later one that was given the same pid. */
juce::uint64 processStartTime (pid_t pid)
{
    const auto fields = statFieldsAfterName ((int)pid);
    return fields.size() > 19 ? (juce::uint64)fields[19].getLargeIntValue() : 0; // field 22 of the line
}

/** The children this library started, each with its start time. Only they are waited for: the host's
    other children are the host's to reap, and a wait here would take their exit status from it. A
    child the host reaped first is forgotten, and its pid, once given to another process, is never
    waited for. */
struct StartedChildren
{
    static StartedChildren& get()
    {
        static StartedChildren children;
        return children;
    }

    void add (pid_t pid)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        pids[pid] = processStartTime (pid);
    }

    /** True when pid is a child of ours that has ended and has just been reaped. */
    bool reapIfEnded (pid_t pid)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        const auto found = pids.find (pid);

        if (found == pids.end())
            return false;

        // Another process with this pid: ours was reaped by somebody else, and this one is not ours.
        if (processStartTime (pid) != found->second)
        {
            pids.erase (found);
            return false;
        }

        int status = 0;
        const auto waited = waitpid (pid, &status, WNOHANG);

        if (waited == 0)
            return false; // still running

        pids.erase (found); // reaped now, or by somebody else already
        return waited == pid;
    }

    std::mutex mutex;
    std::map<pid_t, juce::uint64> pids;
};

bool isZombie (int pid)
{
    const auto fields = statFieldsAfterName (pid);
    return ! fields.isEmpty() && (fields[0].startsWithChar ('Z') || fields[0].startsWithChar ('X'));
}
} // namespace

//==============================================================================
juce::String SystemUtils::getModuleDirectory()
{
    juce::File file;
    Dl_info info {};

    // A shared library reports its absolute path; the main program may report only argv[0].
    if (dladdr (reinterpret_cast<void*> (&moduleAnchor), &info) != 0 && info.dli_fname != nullptr &&
        juce::File::isAbsolutePath (juce::String (juce::CharPointer_UTF8 (info.dli_fname))))
        file = juce::File (juce::String (juce::CharPointer_UTF8 (info.dli_fname)));
    else
        file = juce::File::getSpecialLocation (juce::File::hostApplicationPath);

    if (file.isSymbolicLink())
        file = file.getLinkedTarget();

    return file.getParentDirectory().getFullPathName();
}

//==============================================================================
juce::String SystemUtils::readSharedMemWin32 (const juce::String& suffix)
{
    const auto name = sharedMemoryPrefix + suffix;
    HY_LOG_TRACE ("Reading from shared memory file: " + name);

    FileDescriptor object { shm_open (("/" + name).toRawUTF8(), O_RDONLY, 0) };

    if (object.fd < 0)
    {
        HY_LOG_TRACE ("Could not open file mapping object, reason: " + juce::String (errno));
        return {};
    }

    // Bytes past the object's end cannot be touched (SIGBUS), so the view is at most its size: up to a
    // page, like the view a Windows reader gets.
    struct stat status
    {
    };
    const auto pageSize = (size_t)juce::jmax (256L, sysconf (_SC_PAGESIZE));
    size_t viewSize = 0;

    if (fstat (object.fd, &status) == 0 && status.st_size > 0)
        viewSize = juce::jmin ((size_t)status.st_size, pageSize);

    void* view = viewSize > 0 ? mmap (nullptr, viewSize, PROT_READ, MAP_SHARED, object.fd, 0) : MAP_FAILED;

    if (view == MAP_FAILED)
    {
        HY_LOG_TRACE ("Could not map view of file, reason: " + juce::String (viewSize > 0 ? errno : EINVAL));
        return {};
    }

    // The text is UTF-16LE, up to its first zero unit.
    const auto text = textOfUtf16Units (view, viewSize / 2);
    munmap (view, viewSize);
    return text;
}

//==============================================================================
juce::String SystemUtils::getCurrentUserSID()
{
    return userIdentity (getuid());
}

juce::String SystemUtils::getObjectSID (int fileDescriptor)
{
    struct stat status
    {
    };

    if (fileDescriptor < 0 || fstat (fileDescriptor, &status) != 0)
    {
        HY_LOG_TRACE ("fstat() failed, error " + juce::String (fileDescriptor < 0 ? EBADF : errno));
        return "<unknown>";
    }

    return "O:" + userIdentity (status.st_uid) + "G:" + groupIdentity (status.st_gid);
}

juce::String SystemUtils::getFileSID (const juce::String& path)
{
    FileDescriptor file { ::open (path.toRawUTF8(), O_RDONLY | O_CLOEXEC) };
    return getObjectSID (file.fd);
}

juce::String SystemUtils::getProcessSID (int processId)
{
    // A process's /proc folder belongs to the process's effective user and group.
    FileDescriptor process { processId > 0 ? ::open (("/proc/" + juce::String (processId)).toRawUTF8(),
                                                     O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                           : -1 };
    return getObjectSID (process.fd);
}

juce::String SystemUtils::getFileOwnerSID (const juce::String& path)
{
    struct stat status
    {
    };

    return path.isNotEmpty() && ::stat (path.toRawUTF8(), &status) == 0 ? userIdentity (status.st_uid) : juce::String();
}

juce::String SystemUtils::getProcessUserSID (int processId)
{
    if (processId <= 0 || ! isProcessRunning (processId))
        return {};

    struct stat status
    {
    };

    // The process's /proc folder belongs to its effective user.
    if (::stat (("/proc/" + juce::String (processId)).toRawUTF8(), &status) != 0)
        return isProcessRunning (processId) ? "<unknown>" : "";

    return userIdentity (status.st_uid);
}

bool SystemUtils::isTrustedOwnerSID (const juce::String& sid)
{
    return sid.isNotEmpty() && (sid == getCurrentUserSID() || sid == userIdentity (0));
}

//==============================================================================
int SystemUtils::startProcess (const juce::String& path, const juce::StringArray& arguments)
{
    // An argument vector and no shell: every argument arrives as it is.
    std::vector<std::string> storage;
    storage.emplace_back (path.toStdString());

    for (auto& argument : arguments)
        storage.emplace_back (argument.toStdString());

    std::vector<char*> argv;

    for (auto& s : storage)
        argv.push_back (s.data());

    argv.push_back (nullptr);

    // Like a process created without handle inheritance: nothing of the caller's is passed on, not even
    // its standard streams (a runtime that outlives its host must not hold the host's pipes open), and
    // the signal mask is clear (the caller's threads may block signals).
    posix_spawn_file_actions_t fileActions;
    posix_spawn_file_actions_init (&fileActions);
    posix_spawn_file_actions_addopen (&fileActions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen (&fileActions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen (&fileActions, 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np (&fileActions, 3);
#endif

    posix_spawnattr_t attributes;
    posix_spawnattr_init (&attributes);
    sigset_t noSignals;
    sigemptyset (&noSignals);
    posix_spawnattr_setsigmask (&attributes, &noSignals);
    posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGMASK);

    pid_t pid = 0;
    const auto result = posix_spawn (&pid, storage.front().c_str(), &fileActions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy (&attributes);
    posix_spawn_file_actions_destroy (&fileActions);

    if (result != 0)
    {
        errno = result; // so that getLastSystemError() tells why
        return 0;
    }

    StartedChildren::get().add (pid);
    return (int)pid;
}

bool SystemUtils::isProcessRunning (int processId)
{
    if (processId <= 0)
        return false;

    // A child this library started that has ended stays a zombie until it is waited for: reap it here.
    if (StartedChildren::get().reapIfEnded ((pid_t)processId))
        return false;

    if (kill ((pid_t)processId, 0) != 0 && errno != EPERM)
        return false;

    return ! isZombie (processId);
}

int SystemUtils::findProcessByExeName (const juce::String& exeName)
{
    for (const auto& entry :
         juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
    {
        const auto name = entry.getFile().getFileName();

        if (! name.containsOnly ("0123456789"))
            continue;

        const auto pid = name.getIntValue();

        if (pid > 0 && executableOfProcess (pid).equalsIgnoreCase (exeName))
            return pid;
    }

    return 0;
}

int SystemUtils::getLastSystemError() noexcept
{
    return errno;
}

//==============================================================================
FileVersion SystemUtils::getFileVersion (const juce::String& path)
{
    if (path.isEmpty())
        return {};

    juce::MemoryMappedFile file (juce::File (path), juce::MemoryMappedFile::readOnly);

    if (file.getData() == nullptr)
        return {};

    return findFixedFileInfo (file.getData(), file.getSize());
}
