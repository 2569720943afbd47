#include "diagnostics/Log.h"

#include "diagnostics/LoggerRegistry.h"

#include <string>
#include <string_view>
#include <vector>

void logError (const juce::String& message)
{
    LoggerRegistry::writeToRegistry ("ERROR", message, LogLevel::error);
}

void logWarning (const juce::String& message)
{
    LoggerRegistry::writeToRegistry ("WARNING", message, LogLevel::warning);
}

void logTrace (const juce::String& message)
{
    LoggerRegistry::writeToRegistry ("TRACE", message, LogLevel::trace);
}

void logScope (const juce::String& message)
{
    LoggerRegistry::writeToRegistry ("SCOPE", message, LogLevel::scope);
}

void logDebug (const juce::String& message)
{
    LoggerRegistry::writeToRegistry ("DEBUG", message, LogLevel::debug);
}

bool isLogLevelEnabled (LogLevel level) noexcept
{
    return (LoggerRegistry::enabledLevels.load (std::memory_order_acquire) & (juce::uint32)level) != 0;
}

namespace
{
thread_local int openNeverThrowScopes = 0;
} // namespace

LoggingNeverThrows::LoggingNeverThrows() noexcept
{
    ++openNeverThrowScopes;
}

LoggingNeverThrows::~LoggingNeverThrows()
{
    --openNeverThrowScopes;
}

void LoggingNeverThrows::rethrowUnlessOpen()
{
    if (openNeverThrowScopes == 0)
        throw;
}

juce::String logSuffix (const juce::String& function, int line)
{
    juce::String suffix;
    suffix.preallocateBytes (function.getNumBytesAsUTF8() + 16);
    suffix << "\t(" << function << ":" << line << ")";
    return suffix;
}

juce::String logAddress (const void* object)
{
    return juce::String ((juce::uint64) reinterpret_cast<juce::pointer_sized_uint> (object));
}

//==============================================================================
/*  __PRETTY_FUNCTION__ looks like one of these (GCC; clang differs in small ways handled below):

        bool RPCClientConnection::sendMessage(const juce::MemoryBlock&)
        CryptUtils::CryptUtils(int, const void*)
        RPCClientConnection::sendMessage(const juce::MemoryBlock&)::<lambda()>
        std::map<int, std::vector<T> > Box<T>::get(T) const [with T = int]
        int {anonymous}::helper(int)
        bool CryptUtils::operator<(const CryptUtils&) const
        void (* getCallback())(int)

    The name is the scoped identifier right before the parameter list of the innermost real
    function, without namespaces "juce" and anonymous, and without template arguments.
*/
namespace
{
using View = std::string_view;

constexpr auto npos = View::npos;

bool isIdentifierChar (char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

bool isOpening (char c) noexcept
{
    return c == '(' || c == '<' || c == '{' || c == '[';
}

bool isClosing (char c) noexcept
{
    return c == ')' || c == '>' || c == '}' || c == ']';
}

View trimmed (View text) noexcept
{
    while (! text.empty() && text.front() == ' ')
        text.remove_prefix (1);

    while (! text.empty() && text.back() == ' ')
        text.remove_suffix (1);

    return text;
}

bool endsWith (View text, View end) noexcept
{
    return text.size() >= end.size() && text.substr (text.size() - end.size()) == end;
}

// The '(' that opens the parenthesised group whose ')' is at closeIndex.
size_t findOpeningParenthesis (View text, size_t closeIndex) noexcept
{
    int depth = 0;

    for (auto i = closeIndex + 1; i-- > 0;)
    {
        if (text[i] == ')')
            ++depth;
        else if (text[i] == '(' && --depth == 0)
            return i;
    }

    return npos;
}

// Start of the last "operator" keyword in text (a whole word), or npos.
size_t findOperatorKeyword (View text) noexcept
{
    constexpr View keyword ("operator");

    for (auto position = text.rfind (keyword); position != npos;
         position = position == 0 ? npos : text.rfind (keyword, position - 1))
    {
        const auto after = position + keyword.size();

        if ((position == 0 || ! isIdentifierChar (text[position - 1])) &&
            (after == text.size() || ! isIdentifierChar (text[after])))
            return position;
    }

    return npos;
}

View withoutTemplateArguments (View component) noexcept
{
    if (component.empty() || component.back() != '>')
        return component;

    int depth = 0;

    for (auto i = component.size(); i-- > 0;)
    {
        if (component[i] == '>')
            ++depth;
        else if (component[i] == '<' && --depth == 0)
            return component.substr (0, i);
    }

    return component;
}

std::string cleanScopedName (View scoped, View operatorName)
{
    std::vector<View> components;
    int depth = 0;
    size_t componentStart = 0;

    for (size_t i = 0; i <= scoped.size(); ++i)
    {
        const auto atEnd = i == scoped.size();

        if (! atEnd && isOpening (scoped[i]))
            ++depth;
        else if (! atEnd && isClosing (scoped[i]))
            --depth;

        if (atEnd || (depth == 0 && scoped.substr (i, 2) == "::"))
        {
            const auto component = withoutTemplateArguments (scoped.substr (componentStart, i - componentStart));

            if (! component.empty() && component != "juce" && component != "{anonymous}" &&
                component != "(anonymous namespace)")
                components.push_back (component);

            componentStart = i + 2;
            ++i;
        }
    }

    if (! operatorName.empty())
        components.push_back (operatorName);

    std::string name;

    for (auto component : components)
    {
        if (! name.empty())
            name += "::";

        name.append (component.data(), component.size());
    }

    return name;
}

// juce::String reads past the end of malformed UTF-8, so such bytes become '?' first.
juce::String toText (View text)
{
    if (juce::CharPointer_UTF8::isValidString (text.data(), (int)text.size()))
        return juce::String::fromUTF8 (text.data(), (int)text.size());

    std::string ascii (text);

    for (auto& c : ascii)
        if ((unsigned char)c >= 0x80)
            c = '?';

    return juce::String (ascii.c_str(), ascii.size());
}

std::string functionNameOf (View signature, int depthOfNesting)
{
    const auto close = signature.rfind (')');

    if (close == npos || depthOfNesting > 4)
        return {};

    const auto open = findOpeningParenthesis (signature, close);

    if (open == npos)
        return {};

    const auto head = trimmed (signature.substr (0, open));

    // "void (* getCallback())(int)": the last group holds the returned function pointer's parameters.
    if (! head.empty() && head.back() == ')' && ! endsWith (head, "operator()"))
    {
        const auto innerOpen = findOpeningParenthesis (head, head.size() - 1);

        if (innerOpen == npos)
            return {};

        return functionNameOf (head.substr (innerOpen + 1, head.size() - innerOpen - 2), depthOfNesting + 1);
    }

    // Operator names hold punctuation and spaces of their own ("operator<", "operator bool").
    const auto operatorStart = findOperatorKeyword (head);
    const auto scopeEnd = operatorStart != npos ? operatorStart : head.size();

    auto start = scopeEnd;
    int depth = 0;

    while (start > 0)
    {
        const auto c = head[start - 1];

        if (isClosing (c))
            ++depth;
        else if (isOpening (c) && depth-- == 0)
            return {}; // an unbalanced bracket: not a signature

        else if (depth == 0 && (c == ' ' || c == '*' || c == '&'))
            break;

        --start;
    }

    return cleanScopedName (head.substr (start, scopeEnd - start), head.substr (scopeEnd));
}
} // namespace

juce::String qualifiedFunctionName (const char* prettyFunction)
{
    if (prettyFunction == nullptr)
        return {};

    View signature (prettyFunction);

    // Template arguments noted after the signature: " [with T = int]" (GCC), " [T = int]" (clang).
    if (endsWith (signature, "]"))
    {
        const auto note = signature.rfind (" [");

        if (note != npos)
            signature = signature.substr (0, note);
    }

    // Inside a lambda the enclosing function is the one that matters.
    for (const View marker : { View ("::<lambda"), View ("::(anonymous class)") })
    {
        const auto position = signature.find (marker);

        if (position != npos)
            signature = signature.substr (0, position);
    }

    const auto name = functionNameOf (signature, 0);
    return toText (name.empty() ? View (prettyFunction) : View (name));
}
