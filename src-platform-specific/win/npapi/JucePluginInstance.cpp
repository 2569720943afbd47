#include "win/npapi/JucePluginInstance.h"

#include "diagnostics/Log.h"
#include "win/npapi/BrowserPluginHolderComponent.h"
#include "win/npapi/NPAPIProcessState.h"
#include "win/npapi/scripting/BrowserFunctions.h"
#include "win/npapi/scripting/NPObjectWrappingDynamicObject.h"

#include <cstring>
#include <limits>

JucePluginInstance::JucePluginInstance (NPP instance)
    : npp (instance)
    , embedParameter (NPAPIProcessState::get().lastEmbedParameter)
{
    HY_SCOPE_TRACE;
    holder = std::make_unique<BrowserPluginHolderComponent> (npp, embedParameter);
}

JucePluginInstance::~JucePluginInstance()
{
    HY_SCOPE_TRACE;
    setWindow (nullptr);
}

bool JucePluginInstance::setWindow (const NPWindow* window)
{
    HY_SCOPE_TRACE;

    if (window != nullptr)
    {
        if (holder == nullptr)
            holder = std::make_unique<BrowserPluginHolderComponent> (npp, embedParameter);

        holder->setWindow (window);
    }
    else
    {
        HY_LOG_TRACE ("Window was 0, time to delete and zero!");
        holder.reset();
        scriptObject = nullptr;
    }

    return true;
}

NPObject* JucePluginInstance::getScriptableObject()
{
    HY_SCOPE_TRACE;

    if (scriptObject == nullptr && holder != nullptr)
        scriptObject = wrapForBrowser (npp, holder->getObject());

    if (scriptObject == nullptr)
        return nullptr;

    if (shouldRetainBrowserObject())
        BrowserFunctions::retainObject (scriptObject);

    return scriptObject;
}

bool JucePluginInstance::shouldRetainBrowserObject()
{
    HY_SCOPE_TRACE;
    return shouldRetainForUserAgent (BrowserFunctions::userAgent (npp));
}

bool JucePluginInstance::shouldRetainForUserAgent (const char* userAgent)
{
    static constexpr char marker[] = " AppleWebKit/";

    if (userAgent == nullptr)
        return true;

    const auto* found = std::strstr (userAgent, marker);

    if (found == nullptr)
        return true;

    // Like the C library's integer reading (blanks, a sign, digits), but a number too long for an int only needs
    // to be known as "at least 420" or "negative", so it stops growing instead of overflowing.
    const auto* c = found + sizeof (marker) - 1;

    while (*c == ' ' || (*c >= '\t' && *c <= '\r'))
        ++c;

    const bool negative = *c == '-';

    if (*c == '-' || *c == '+')
        ++c;

    long long version = 0;

    for (; *c >= '0' && *c <= '9'; ++c)
        version = std::min<long long> (version * 10 + (*c - '0'), std::numeric_limits<int>::max());

    if (negative)
        version = -version;

    const bool oldWebKit = version != 0 && version < 420;
    return ! oldWebKit;
}
