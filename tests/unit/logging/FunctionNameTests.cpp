/*
 * Checks how a compiler's function signature is reduced to a short qualified name, and how that
 * name reaches the log. A table of signatures goes straight into qualifiedFunctionName, while the
 * probes use the logging macros in real functions, so that the running compiler's own spelling is
 * tested too. The last tests write to a real log file and compare it with the line number that the
 * probe returns. That number is computed with __LINE__, so it depends on the layout of the probe's
 * code.
 */
#include "LoggingTestFixture.h"

namespace
{
// Real call sites: their names come from the compiler, as in production code.
struct NameProbe
{
    // A constructor has no return value, so the name is kept in a member for the test to read.
    NameProbe()
    {
        constructorName = HY_LOG_FUNCTION_NAME;
    }

    juce::String method (int) const
    {
        return HY_LOG_FUNCTION_NAME;
    }

    juce::String fromNestedLambda()
    {
        // The macro stands two lambdas deep, and both are called on the spot. The expected name is
        // still that of the enclosing method.
        return [] { return [] { return HY_LOG_FUNCTION_NAME; }(); }();
    }

    static juce::String staticMethod()
    {
        return HY_LOG_FUNCTION_NAME;
    }

    int logWithSuffix()
    {
        // The macro has to stay on the very next line: a line put between them would make the
        // returned number differ from the logged one.
        const auto line = __LINE__ + 1;
        HY_LOG_TRACE ("Probe: value " + juce::String (42));
        return line;
    }

    int scoped()
    {
        const auto line = __LINE__ + 1;
        // Both scope lines carry the number of this line. The leave line is written when the
        // function returns, so after the message below.
        HY_SCOPE_TRACE;
        HY_LOG_TRACE ("Probe: inside");
        return line;
    }

    juce::String constructorName;
};

template <typename Value>
struct TemplateProbe
{
    // The return type has a comma and nested angle brackets ahead of the method name, which makes
    // its signature harder to cut. The name goes into a mutable member because the method is
    // const.
    std::vector<std::pair<Value, int>> method (const Value&) const
    {
        lastName = HY_LOG_FUNCTION_NAME;
        return {};
    }

    mutable juce::String lastName;
};

juce::String freeFunction()
{
    return HY_LOG_FUNCTION_NAME;
}
} // namespace

using FunctionNameTest = LoggingTestFixture;

TEST_F (FunctionNameTest, ParsesCompilerSignatures)
{
    // Each pair is a signature and the name expected from it. Return types, parameters, template
    // arguments, anonymous namespaces, the juce:: prefix and everything from a lambda onwards are
    // dropped, but enclosing classes stay: juce::JuceActiveXObject::close becomes
    // JuceActiveXObject::close, whereas Outer::Inner::g keeps both levels. Operators need care
    // because their names can contain brackets, parentheses or a space.
    const std::pair<const char*, const char*> cases[] = {
        { "bool RPCClientConnection::sendMessage(const juce::MemoryBlock&)", "RPCClientConnection::sendMessage" },
        { "CryptUtils::CryptUtils(int, const void*)", "CryptUtils::CryptUtils" },
        { "virtual CryptUtils::~CryptUtils()", "CryptUtils::~CryptUtils" },
        { "RPCClientConnection::sendMessage(const juce::MemoryBlock&)::<lambda()>",
          "RPCClientConnection::sendMessage" },
        { "void VelmoWebPlugin::Initialize()::<lambda(int)>::<lambda()>", "VelmoWebPlugin::Initialize" },
        { "static juce::String SystemUtils::readSharedMemWin32()", "SystemUtils::readSharedMemWin32" },
        { "int {anonymous}::proxyIsProcessRunning(int)", "proxyIsProcessRunning" },
        { "void {anonymous}::Helper::run()", "Helper::run" },
        { "void juce::JuceActiveXObject::close()", "JuceActiveXObject::close" },
        { "std::map<int, std::vector<T> > Box<T>::get(T) const [with T = std::__cxx11::basic_string<char>]",
          "Box::get" },
        { "const std::pair<juce::String, juce::Array<int> >& Table::find(const juce::String&) const", "Table::find" },
        { "void tf(T) [with T = int]", "tf" },
        { "NPError NPP_New(NPMIMEType, NPP, uint16_t, int16_t, char**, char**, NPSavedData*)", "NPP_New" },
        { "long int NP_GetEntryPoints(void*)", "NP_GetEntryPoints" },
        { "bool CryptUtils::operator<(const CryptUtils&) const", "CryptUtils::operator<" },
        { "void CryptUtils::operator()()", "CryptUtils::operator()" },
        { "CryptUtils::operator bool() const", "CryptUtils::operator bool" },
        { "Outer::Inner& Outer::Inner::operator=(const Outer::Inner&)", "Outer::Inner::operator=" },
        { "void (* getCallback())(int)", "getCallback" },
        { "void Outer::Inner::g()", "Outer::Inner::g" },
        // clang spells a few things differently
        { "auto RPCClientConnection::sendMessage(const juce::MemoryBlock &)::(anonymous class)::operator()() const",
          "RPCClientConnection::sendMessage" },
        { "int (anonymous namespace)::helper(int)", "helper" },
        { "std::map<int, std::vector<T>> Box<std::basic_string<char>>::get(T) const [T = std::basic_string<char>]",
          "Box::get" },
        { "void (*getCb())(int)", "getCb" },
        // malformed UTF-8 never reaches juce::String as it is
        { "void caf\xc0(int)", "caf?" },
        // not a signature at all: kept as it is
        { "<lambda()>", "<lambda()>" },
        { "", "" },
    };

    for (const auto& [signature, expected] : cases)
        EXPECT_EQ (qualifiedFunctionName (signature), expected) << signature;

    // A null signature is accepted and gives an empty name, like the empty string in the table.
    EXPECT_EQ (qualifiedFunctionName (nullptr), "");
}

TEST_F (FunctionNameTest, NamesRealCallSites)
{
    NameProbe probe;
    EXPECT_EQ (probe.constructorName, "NameProbe::NameProbe");
    EXPECT_EQ (probe.method (1), "NameProbe::method");
    EXPECT_EQ (probe.fromNestedLambda(), "NameProbe::fromNestedLambda");
    EXPECT_EQ (NameProbe::staticMethod(), "NameProbe::staticMethod");
    EXPECT_EQ (freeFunction(), "freeFunction");

    TemplateProbe<juce::String> templateProbe;
    // Called only for its side effect on lastName; the returned vector is not needed.
    templateProbe.method ({});
    EXPECT_EQ (templateProbe.lastName, "TemplateProbe::method");
}

TEST_F (FunctionNameTest, MessagesEndWithFunctionAndLine)
{
    auto* logger = addFileLogger();
    openLog (*logger, logFile());

    NameProbe probe;
    const auto line = probe.logWithSuffix();

    const auto lines = parsedLinesAfterBanner (logFile());
    ASSERT_EQ (lines.size(), 1u);
    EXPECT_EQ (lines[0].level, "TRACE");
    // If the probe returns 30, the message has to be "Probe: value 42", a tab and
    // "(NameProbe::logWithSuffix:30)".
    EXPECT_EQ (lines[0].message, "Probe: value 42\t(NameProbe::logWithSuffix:" + std::to_string (line) + ")");
}

TEST_F (FunctionNameTest, ScopeTraceWritesEnterAndLeaveAroundTheBody)
{
    auto* logger = addFileLogger();
    openLog (*logger, logFile());

    NameProbe probe;
    const auto line = probe.scoped();
    const auto identity = "\t(NameProbe::scoped:" + std::to_string (line) + ")";

    const auto lines = parsedLinesAfterBanner (logFile());
    ASSERT_EQ (lines.size(), 3u);
    EXPECT_EQ (lines[0].level, "SCOPE");
    EXPECT_EQ (lines[0].message, "\t\tEnter: " + identity);
    EXPECT_EQ (lines[1].level, "TRACE");
    // Searching backwards from position 0 is a test for "starts with". The number is left out
    // because this message is logged one line below the scope, so it does not equal the returned
    // one.
    EXPECT_EQ (lines[1].message.rfind ("Probe: inside\t(NameProbe::scoped:", 0), 0u);
    EXPECT_EQ (lines[2].level, "SCOPE");
    EXPECT_EQ (lines[2].message, "\t\tLeave: " + identity);
}

// The scope looks for loggers again when it ends: its enter line is lost because no logger exists
// yet, but the leave line finds the one added meanwhile.
TEST_F (FunctionNameTest, ScopeOpenedBeforeTheLoggerStillWritesItsLeaveLine)
{
    const auto file = logFile();
    {
        const ScopeTrace::Site site ("VelmoWebPlugin::Initialize", 12);
        const ScopeTrace scope (site);
        // The log is opened inside the block so that the scope ends afterwards. The file may only
        // be read once the block is closed, as the leave line is written there.
        openLog (*addFileLogger(), file);
    }

    const auto lines = parsedLinesAfterBanner (file);
    ASSERT_EQ (lines.size(), 1u);
    EXPECT_EQ (lines[0].message, "\t\tLeave: \t(VelmoWebPlugin::Initialize:12)");
}
