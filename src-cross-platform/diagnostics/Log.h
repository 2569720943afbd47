#pragma once

#include <juce_core/juce_core.h>
#include "ScopeTrace.h"

/*  The logging functions every file uses.

    A message is an area prefix ("IPC: ", "ClientAPI: ", ...), the text, and the suffix
    "\t(" + qualified function name + ":" + source line + ")". The macros below add the suffix, so a
    call site only writes the prefix and the text:

        HY_LOG_TRACE ("IPC: Got RPC connection " + logAddress (this));

    and a scope guard is one line at the top of a function:

        HY_SCOPE_TRACE;

    The text is only built when some registered logger takes the level, so a disabled line costs one
    atomic read. A line that cannot be built or written (a failed allocation) throws to its caller, so
    that the operation fails as a whole and its host entry's catch reports it; inside a destructor or a
    noexcept entry, which a throw would end the process from, a LoggingNeverThrows drops the line instead.
*/

/** The level bits tested against a logger's registration mask. */
enum class LogLevel : juce::uint32
{
    error = 1,
    warning = 2,
    trace = 4,
    scope = 8,
    closeAtTeardown = 16, // not a level: marks a logger to flush and close at plug-in teardown
    debug = 32
};

void logError (const juce::String& message);
void logWarning (const juce::String& message);
void logTrace (const juce::String& message);
void logScope (const juce::String& message);
void logDebug (const juce::String& message);

/** True when at least one registered logger's mask contains the level (cheap; no lock). */
bool isLogLevelEnabled (LogLevel level) noexcept;

/** "Class::method" (or a free function's bare name) from the compiler's __PRETTY_FUNCTION__ text. */
juce::String qualifiedFunctionName (const char* prettyFunction);

/** "\t(" + function + ":" + line + ")": the suffix of every message, and a ScopeTrace's identity. */
juce::String logSuffix (const juce::String& function, int line);

/** An object's address as a decimal number, the way log texts name objects. */
juce::String logAddress (const void* object);

/** While one is open on a thread, a log line that fails is dropped instead of thrown. Opened at the top
    of destructors and noexcept entries; nests.
*/
class LoggingNeverThrows
{
public:
    LoggingNeverThrows() noexcept;
    ~LoggingNeverThrows();

    /** Called inside a catch block of a failed line: rethrows unless one is open on this thread. */
    static void rethrowUnlessOpen();

private:
    JUCE_DECLARE_NON_COPYABLE (LoggingNeverThrows)
};

#define HY_LOG_FUNCTION_NAME                                                                                           \
    []() -> const juce::String&                                                                                        \
    {                                                                                                                  \
        static const juce::String name (qualifiedFunctionName (__PRETTY_FUNCTION__));                                  \
        return name;                                                                                                   \
    }()

// A call site's suffix and scope lines are built once, the first time the site runs, not per line.
#define HY_LOG_SUFFIX                                                                                                  \
    []() -> const juce::String&                                                                                        \
    {                                                                                                                  \
        static const juce::String suffix (logSuffix (qualifiedFunctionName (__PRETTY_FUNCTION__), __LINE__));          \
        return suffix;                                                                                                 \
    }()

#define HY_LOG_AT(levelEnum, levelFunction, text)                                                                      \
    do                                                                                                                 \
    {                                                                                                                  \
        if (isLogLevelEnabled (levelEnum))                                                                             \
        {                                                                                                              \
            try                                                                                                        \
            {                                                                                                          \
                levelFunction (juce::String (text) + HY_LOG_SUFFIX);                                                   \
            }                                                                                                          \
            catch (...)                                                                                                \
            {                                                                                                          \
                LoggingNeverThrows::rethrowUnlessOpen();                                                               \
            }                                                                                                          \
        }                                                                                                              \
    } while (false)

#define HY_LOG_ERROR(text) HY_LOG_AT (LogLevel::error, logError, text)
#define HY_LOG_WARNING(text) HY_LOG_AT (LogLevel::warning, logWarning, text)
#define HY_LOG_TRACE(text) HY_LOG_AT (LogLevel::trace, logTrace, text)
#define HY_LOG_DEBUG(text) HY_LOG_AT (LogLevel::debug, logDebug, text)

#define HY_SCOPE_TRACE                                                                                                 \
    ScopeTrace hyScopeTrace_ (                                                                                         \
        []() -> const ScopeTrace::Site&                                                                                \
        {                                                                                                              \
            static const ScopeTrace::Site site (qualifiedFunctionName (__PRETTY_FUNCTION__), __LINE__);                \
            return site;                                                                                               \
        }())
