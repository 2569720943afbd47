/*
 * Ties the lifetime of one plug-in holder and one reference on its script object to the browser's
 * window and destroy calls. A window creates or updates the holder; a null window takes both away,
 * which the destructor reuses. The script object is wrapped on first request, so it needs a holder
 * whose browser instance still exists.
 */
#include "win/npapi/JucePluginInstance.h"

#include "diagnostics/Log.h"
#include "win/npapi/BrowserPluginHolderComponent.h"
#include "win/npapi/NPAPIProcessState.h"
#include "win/npapi/scripting/BrowserFunctions.h"
#include "win/npapi/scripting/NPObjectWrappingDynamicObject.h"
#include "win/npapi/scripting/UserAgentRules.h"

#include <utility>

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

void JucePluginInstance::browserDestroyed()
{
    HY_SCOPE_TRACE;

    // The holder is told first, so nothing run by the releases below can make it query the
    // browser.
    if (holder != nullptr)
        holder->browserDestroyed();

    NPObjectWrappingDynamicObject::dropPageValues (scriptObject);
    // The field is null afterwards, so the destructor's setWindow (nullptr) cannot give this
    // reference back twice.
    BrowserFunctions::releaseObject (std::exchange (scriptObject, nullptr));
}

bool JucePluginInstance::setWindow (const NPWindow* window)
{
    HY_SCOPE_TRACE;

    if (window != nullptr)
    {
        // A null window drops the holder, so a later window builds a new one from the kept embed
        // parameter.
        if (holder == nullptr)
            holder = std::make_unique<BrowserPluginHolderComponent> (npp, embedParameter);

        holder->setWindow (window);
    }
    else
    {
        HY_LOG_TRACE ("Window was 0, time to delete and zero!");
        holder.reset();
        NPObjectWrappingDynamicObject::dropPageValues (scriptObject);

        // The creation reference is the instance's own; the browser's references keep the object alive as long as
        // the page holds it.
        BrowserFunctions::releaseObject (std::exchange (scriptObject, nullptr));
    }

    return true;
}

NPObject* JucePluginInstance::getScriptableObject()
{
    HY_SCOPE_TRACE;

    if (scriptObject == nullptr && holder != nullptr && ! holder->isBrowserDestroyed())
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
