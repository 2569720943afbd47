// The test programs' main: the main thread is JUCE's message thread, as the browser's thread is
// for the plug-in, so posted messages and timers are delivered while a test pumps the loop.

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <cstdlib>
#include <cstring>

namespace
{
/** A test may run one scenario of this program in a child process, naming it with --gtest_filter. The child
    inherits the parent's environment, so it would also inherit the parent's share of a sharded run and run
    nothing: a run that names its tests is never a shard. */
void leaveShardingToWholeRuns (int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
    {
        if (std::strncmp (argv[i], "--gtest_filter", 14) == 0)
        {
#if defined(_WIN32)
            _putenv ("GTEST_TOTAL_SHARDS=");
            _putenv ("GTEST_SHARD_INDEX=");
#else
            unsetenv ("GTEST_TOTAL_SHARDS");
            unsetenv ("GTEST_SHARD_INDEX");
#endif
            return;
        }
    }
}
} // namespace

int main (int argc, char** argv)
{
    leaveShardingToWholeRuns (argc, argv);
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    const auto result = RUN_ALL_TESTS();
    juce::DeletedAtShutdown::deleteAll();
    return result;
}
