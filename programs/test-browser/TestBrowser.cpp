/*
 * Runs one page with its plug-ins in a real window and turns what happened into an exit code.
 * run() parses the page, creates the window and the script engine, loads the libraries, creates
 * the instances, runs the script blocks and then pumps messages until the page closes, the window
 * is closed or the deadline passes. Timers, window messages and the calls from the engine and the
 * browser table all meet in this object, mostly through the instance list and the done flag.
 * tearDown() then takes everything apart in a fixed order, and report() judges the counts it
 * leaves.
 */
#include "TestBrowser.h"
#include "PluginFinder.h"

#include <utility>

namespace
{
const wchar_t* const mainWindowClass = L"HalcyraTestBrowserWindow";
const wchar_t* const pluginWindowClass = L"HalcyraTestBrowserPluginWindow";
const char* const pluginMimeType = "application/velmosdk-plugin";

// The browser's own timers; the page's timers use the ids PageScript gives them, which start at 1.
const UINT_PTR deadlineTimer = 0x7fff0001;
const UINT_PTR resizeTimer = 0x7fff0002;

// Reads a pixel size from an attribute: "300" and "300px" give 300. A missing value, one with
// other characters such as "50%", or one above 10000 gives the fallback.
int dimension (const HtmlPage::Element& element, const char* name, int fallback)
{
    const auto value = element.get (name).trim();
    const auto number = value.getIntValue();
    return value.isNotEmpty() && value.containsOnly ("0123456789px") && number >= 0 && number <= 10000 ? number
                                                                                                       : fallback;
}

/** Where a plug-in window sits in its parent, the browser window, as "(x, y)". */
juce::String placeInPage (HWND window)
{
    RECT area {};
    GetWindowRect (window, &area);
    // A RECT is laid out as two POINTs, so both corners are converted in one call, from screen to
    // parent coordinates.
    MapWindowPoints (HWND_DESKTOP, GetParent (window), reinterpret_cast<POINT*> (&area), 2);
    return "(" + juce::String ((int)area.left) + ", " + juce::String ((int)area.top) + ")";
}

void registerClasses()
{
    static bool registered = false;

    // Window classes are registered per process, so a second browser object in the same process
    // must not register them again.
    if (registered)
        return;

    WNDCLASSEXW main {};
    main.cbSize = sizeof (main);
    main.lpfnWndProc = DefWindowProcW; // replaced once the window knows its browser
    main.hInstance = GetModuleHandleW (nullptr);
    main.hCursor = LoadCursorW (nullptr, reinterpret_cast<LPCWSTR> (IDC_ARROW));
    main.hbrBackground = reinterpret_cast<HBRUSH> (COLOR_WINDOW + 1);
    main.lpszClassName = mainWindowClass;
    RegisterClassExW (&main);

    // Copies the main class, so plug-in windows start with the default window procedure as well;
    // only the name and the background differ.
    WNDCLASSEXW plugin = main;
    plugin.lpszClassName = pluginWindowClass;
    plugin.hbrBackground = reinterpret_cast<HBRUSH> (COLOR_BTNFACE + 1);
    RegisterClassExW (&plugin);
    registered = true;
}
} // namespace

//==============================================================================
TestBrowser::TestBrowser (const BrowserOptions& optionsToUse, Transcript& transcriptToUse)
    : options (optionsToUse)
    , transcript (transcriptToUse)
    , browser (*this)
    , userAgent (optionsToUse.userAgent.toStdString())
{
}

TestBrowser::~TestBrowser()
{
    // Comes before the main window goes, because the plug-in windows are its children and the
    // plug-ins should be destroyed while those still exist. After run() there is nothing left for
    // it to do.
    tearDown();

    if (mainWindow != nullptr)
        DestroyWindow (mainWindow);
}

int TestBrowser::run()
{
    HtmlPage page;

    if (! loadPage (page) || ! createWindow())
        return 1;

    transcript.say ("browser: page " + options.pageFile + " at " + options.pageURL + ", user agent \"" +
                    options.userAgent + "\"");

    // The page's script engine exists first: a plug-in may ask for the window object while it is created.
    NPP pageInstance = nullptr;
    script = std::make_unique<PageScript> (static_cast<PageScript::Host&> (*this), browser, transcript, pageInstance,
                                           options.pageURL, options.userAgent);
    script->setNumbersAsDoubles (options.numbersAsDoubles);

    // A failed load is remembered for report(), but the page still runs with the plug-ins that did
    // load.
    if (! loadPlugins (page))
        failedToStart = true;

    // loadPlugins() has put every instance in the list before the first is created, so the list
    // does not grow while a plug-in calls back into the browser.
    for (auto& instance : instances)
        createInstance (*instance);

    // Stops between blocks once the page has closed itself. A block that throws does not stop the
    // next one; the engine counts its errors.
    for (size_t i = 0; i < page.scripts.size() && ! done; ++i)
    {
        const auto& block = page.scripts[i];
        const auto name = juce::File (options.pageFile).getFileName() + ", script " + juce::String ((int)i + 1) +
                          " (line " + juce::String (block.line) + ")";

        if (block.source.isNotEmpty())
            transcript.say ("browser: " + name + " names the file " + block.source + ", which is not fetched");
        else
            script->run (block.text, name);
    }

    // Started after the script blocks, so the limit covers the message loop and not their running
    // time. A timeout of 30 seconds becomes 30000 ms.
    SetTimer (mainWindow, deadlineTimer, (UINT)options.timeoutSeconds * 1000u, nullptr);

    // A negative width means that no resize was asked for, while 0 is a size like any other.
    if (options.resizeWidth >= 0)
        SetTimer (mainWindow, resizeTimer, (UINT)options.resizeAfterMs, nullptr);

    pumpMessages();
    tearDown();
    return report();
}

bool TestBrowser::loadPage (HtmlPage& page)
{
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (options.pageFile);

    if (! file.existsAsFile())
    {
        transcript.say ("browser: the page " + file.getFullPathName() + " does not exist");
        return false;
    }

    page = HtmlPage::parse (file.loadFileAsString());
    // Kept beyond this call because elementObject() must also answer for elements that are not
    // plug-ins, after the parsed page has gone.
    elementsWithId = page.elementsWithId;
    return true;
}

bool TestBrowser::createWindow()
{
    registerClasses();
    mainWindow =
        CreateWindowExW (0, mainWindowClass, L"Halcyra test browser", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                         CW_USEDEFAULT, CW_USEDEFAULT, 900, 700, nullptr, nullptr, GetModuleHandleW (nullptr), nullptr);

    if (mainWindow == nullptr)
    {
        transcript.say ("browser: the browser window could not be created (error " +
                        juce::String ((int)GetLastError()) + "); is there a display?");
        return false;
    }

    // The pointer is stored before the window procedure is exchanged, so windowProc() finds its
    // browser from the first message on.
    SetWindowLongPtrW (mainWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR> (this));
    SetWindowLongPtrW (mainWindow, GWLP_WNDPROC, reinterpret_cast<LONG_PTR> (&TestBrowser::windowProc));
    // Shows the window without taking the focus from whatever the user is working in.
    ShowWindow (mainWindow, SW_SHOWNOACTIVATE);
    return true;
}

bool TestBrowser::loadPlugins (const HtmlPage& page)
{
    const auto folder =
        options.pluginFolder.isNotEmpty()
            ? juce::File::getCurrentWorkingDirectory().getChildFile (options.pluginFolder)
            : juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile ("plugins");
    const auto found = PluginFinder::find (folder);

    transcript.say ("browser: plug-in folder " + folder.getFullPathName() + ": " + juce::String ((int)found.size()) +
                    " plug-in" + (found.size() == 1 ? "" : "s"));

    for (const auto& plugin : found)
        transcript.say ("browser:     " + plugin.file.getFullPathName() + " (" + plugin.foundBy + ") handles " +
                        plugin.mimeTypes.joinIntoString (", "));

    auto allLoaded = true;

    for (const auto& element : page.embeds)
    {
        const auto type = element.get ("type");
        const auto* plugin = PluginFinder::forType (found, type);

        if (plugin == nullptr)
        {
            transcript.say ("browser: no plug-in handles the <embed> type \"" + type + "\"");
            allLoaded = false;
            continue;
        }

        // Keyed by full path, so several elements served by the same library share one module and
        // NP_Initialize runs once for it.
        auto& module = modules[plugin->file.getFullPathName()];

        if (module == nullptr)
        {
            module = std::make_unique<PluginModule>();
            juce::String error;

            if (! module->open (plugin->file, browser.getTable(), error))
            {
                transcript.say ("browser: loading " + plugin->file.getFileName() + " failed: " + error);
                allLoaded = false;
                continue;
            }

            transcript.say ("browser: loaded " + plugin->file.getFileName() +
                            ": NP_GetEntryPoints and NP_Initialize answered 0, plug-in table of " +
                            juce::String (module->functions().size) + " bytes, version " +
                            juce::String (module->functions().version));
        }

        // A module that failed to open stays in the map. A later element of the same type ends up
        // here and gets no instance, and the load is not tried again.
        if (! module->isOpen())
            continue;

        auto instance = std::make_unique<Instance>();
        instance->element = element;
        instance->module = module.get();
        // Held by pointer, so an instance keeps its address when the vector grows. The plug-in is
        // given the address of its npp, and browserQuery() compares against it.
        instances.push_back (std::move (instance));
    }

    return allLoaded;
}

void TestBrowser::createInstance (Instance& instance)
{
    juce::StringArray shown;

    for (const auto& attribute : instance.element.attributes)
    {
        // The texts are stored in the instance because NPP_New takes writable char pointers, and
        // the strings then live as long as the instance does.
        instance.names.push_back (attribute.name.toStdString());
        instance.values.push_back (attribute.value.toStdString());
        shown.add (attribute.name + "=\"" + attribute.value + "\"");
    }

    std::vector<char*> names, values;

    // The pointers are taken in a second pass, once both vectors have reached their final size;
    // growing them could move the strings.
    for (size_t i = 0; i < instance.names.size(); ++i)
    {
        names.push_back (&instance.names[i][0]);
        values.push_back (&instance.values[i][0]);
    }

    instance.npp.ndata = &instance;
    auto type = instance.element.get ("type").toStdString();
    const auto answer = instance.module->functions().newp (&type[0], &instance.npp, NP_EMBED, (int16_t)names.size(),
                                                           names.empty() ? nullptr : names.data(),
                                                           values.empty() ? nullptr : values.data(), nullptr);
    transcript.say ("browser: NPP_New(" + shown.joinIntoString (" ") + ") = " + juce::String (answer));
    // Stays false while NPP_New runs, so browserQuery() passes over an instance that is still
    // being created.
    instance.created = answer == NPERR_NO_ERROR;

    if (! instance.created)
        return;

    const auto width = dimension (instance.element, "width", 300);
    const auto height = dimension (instance.element, "height", 150);
    int top = 10;

    // Stacks the plug-in windows downwards with gaps of 10 pixels. Below one window of height 150,
    // the next starts at 10 + 150 + 10 = 170.
    for (const auto& other : instances)
        if (other.get() != &instance && other->window != nullptr)
            top += (int)other->npWindow.height + 10;

    instance.window = CreateWindowExW (0, pluginWindowClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 10, top,
                                       width, height, mainWindow, nullptr, GetModuleHandleW (nullptr), nullptr);
    setWindow (instance, width, height);
}

void TestBrowser::setWindow (Instance& instance, int width, int height)
{
    if (instance.window == nullptr || instance.module->functions().setwindow == nullptr)
        return;

    auto& window = instance.npWindow;
    window.window = instance.window;
    window.x = 0;
    window.y = 0;
    window.width = (uint32_t)width;
    window.height = (uint32_t)height;
    // NPRect lists top, left, bottom, right, so the height comes before the width.
    window.clipRect = { 0, 0, (uint16_t)height, (uint16_t)width };
    window.type = NPWindowTypeWindow;

    // The window's place in the page is the browser's: a plug-in may size it, never move it.
    const auto placeBefore = placeInPage (instance.window);
    const auto answer = instance.module->functions().setwindow (&instance.npp, &window);
    transcript.say ("browser: NPP_SetWindow(" + juce::String (width) + "x" + juce::String (height) + ") for " +
                    instance.element.get ("id") + " = " + juce::String (answer));

    // The window is tested again because the plug-in may have asked the browser something during
    // the call, and browserQuery() may have destroyed the instance in answer.
    if (instance.window != nullptr && placeInPage (instance.window) != placeBefore)
    {
        browser.fault ("the plug-in moved the plug-in window of " + instance.element.get ("id") + " from " +
                       placeBefore + " to " + placeInPage (instance.window));
    }
}

void TestBrowser::destroyInstance (Instance& instance)
{
    // May run twice for one instance, from browserQuery() and later from tearDown(). The created
    // flag and the window pointer make each step happen once.
    const auto id = instance.element.get ("id");

    // Optional step in which the plug-in is told that its window is gone, through an NPWindow with
    // a null handle, while the real window still exists.
    if (instance.created && options.nullWindowBeforeDestroy && instance.module->functions().setwindow != nullptr)
    {
        NPWindow none {};
        none.type = NPWindowTypeWindow;
        const auto answer = instance.module->functions().setwindow (&instance.npp, &none);
        transcript.say ("browser: NPP_SetWindow(null window) for " + id + " = " + juce::String (answer));
    }

    if (instance.created)
    {
        // Marked first: the plug-in may ask the browser something during its destruction.
        instance.created = false;
        NPSavedData* saved = nullptr;
        const auto answer = instance.module->functions().destroy (&instance.npp, &saved);
        transcript.say ("browser: NPP_Destroy for " + id + " = " + juce::String (answer));
    }

    if (instance.window != nullptr)
    {
        // NPP_Destroy has run by now, so the plug-in could still use the window during its own
        // cleanup. The pointer is cleared before the call, so code run by the destruction already
        // sees no window.
        DestroyWindow (std::exchange (instance.window, nullptr));
    }
}

void TestBrowser::resizeInstances()
{
    for (auto& instance : instances)
    {
        if (instance->window == nullptr)
            continue;

        RECT area {};
        GetWindowRect (instance->window, &area);
        // SetWindowPos places a child in its parent's coordinates, so the screen position is
        // converted first. Passing the same corner back changes the size and leaves the place
        // alone.
        MapWindowPoints (HWND_DESKTOP, mainWindow, reinterpret_cast<POINT*> (&area), 2);
        transcript.say ("browser: resizing the plug-in window of " + instance->element.get ("id") + " to " +
                        juce::String (options.resizeWidth) + "x" + juce::String (options.resizeHeight));
        SetWindowPos (instance->window, nullptr, area.left, area.top, options.resizeWidth, options.resizeHeight,
                      SWP_NOZORDER | SWP_NOACTIVATE);
        // The window already has its new size when the plug-in hears of it through NPP_SetWindow.
        setWindow (*instance, options.resizeWidth, options.resizeHeight);

        RECT client {};
        // Measured again after the plug-in has answered, since it may have changed the size
        // itself.
        GetClientRect (instance->window, &client);
        transcript.say ("browser: the plug-in window of " + instance->element.get ("id") + " is now " +
                        juce::String ((int)client.right) + "x" + juce::String ((int)client.bottom));
    }
}

void TestBrowser::pumpMessages()
{
    MSG message {};

    // The flag is tested before waiting, so a page that closed itself in a script block does not
    // wait for a message. GetMessageW gives 0 for WM_QUIT and -1 for an error, and both end the
    // loop.
    while (! done && GetMessageW (&message, nullptr, 0, 0) > 0)
    {
        TranslateMessage (&message);
        DispatchMessageW (&message);
    }
}

//==============================================================================
LRESULT CALLBACK TestBrowser::windowProc (HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* self = reinterpret_cast<TestBrowser*> (GetWindowLongPtrW (window, GWLP_USERDATA));

    // All timers belong to the main window, so the id in wParam is enough to tell them apart.
    if (self != nullptr && message == WM_TIMER)
    {
        self->timerFired (wParam);
        return 0;
    }

    if (self != nullptr && message == WM_CLOSE)
    {
        self->transcript.say ("browser: the window was closed");
        self->done = true;
        // Not passed on to DefWindowProcW, which would destroy the window at once; tearDown()
        // still needs it as the parent of the plug-in windows.
        return 0;
    }

    return DefWindowProcW (window, message, wParam, lParam);
}

void TestBrowser::timerFired (UINT_PTR timerId)
{
    // Windows timers repeat until they are killed, while each timer here is meant to fire once.
    // Killing it first also lets the page's code start a timer with the same id without losing it.
    KillTimer (mainWindow, timerId);

    if (timerId == deadlineTimer)
    {
        transcript.say ("browser: TIMED OUT after " + juce::String (options.timeoutSeconds) +
                        " s: the page did not close itself");
        timedOut = true;
        done = true;
    }
    else if (timerId == resizeTimer)
    {
        resizeInstances();
    }
    else if (script != nullptr)
    {
        // Any other id is one the engine passed to startTimer(). The engine may be gone by then,
        // hence the test above.
        script->runTimer ((int)timerId);
    }
}

void TestBrowser::startTimer (int timerId, int delayMs)
{
    // A zero delay still goes through the message loop, as in a browser.
    SetTimer (mainWindow, (UINT_PTR)timerId, (UINT)juce::jmax ((int)USER_TIMER_MINIMUM, delayMs), nullptr);
}

void TestBrowser::stopTimer (int timerId)
{
    KillTimer (mainWindow, (UINT_PTR)timerId);
}

void TestBrowser::pageClosed()
{
    transcript.say ("browser: the page called window.close()");
    closedByPage = true;
    done = true;
    // Wakes a GetMessageW that is still waiting, as when the page code ran inside a message sent
    // from another thread. Without it the loop would not look at the flag until the next message.
    PostMessageW (mainWindow, WM_NULL, 0, 0);
}

//==============================================================================
const char* TestBrowser::userAgentFor (NPP)
{
    // Points into a member string, so the text stays valid as long as the browser object.
    return userAgent.c_str();
}

NPObject* TestBrowser::windowObjectFor (NPP)
{
    // The caller receives a new reference. The answer is null before the engine exists and after
    // tearDown() has removed it.
    return script != nullptr ? script->windowObject() : nullptr;
}

void TestBrowser::browserNote (const juce::String& text)
{
    transcript.say (text);
}

void TestBrowser::browserQuery (NPP npp, const std::string& what)
{
    // Plays the case of a page removing the element while its plug-in is in the middle of a query.
    // It needs the option to name exactly this query; an empty option turns it off.
    if (options.destroyDuringQuery.isEmpty() || options.destroyDuringQuery.toStdString() != what)
        return;

    for (auto& instance : instances)
    {
        if (&instance->npp != npp || ! instance->created || instance->destroyedDuringQuery)
            continue;

        // Set before the destruction, because the plug-in may repeat the same query from inside
        // NPP_Destroy.
        instance->destroyedDuringQuery = true;
        transcript.say ("browser: the page removes " + instance->element.get ("id") + " while its plug-in asks for " +
                        juce::String (what));
        destroyInstance (*instance);
        return;
    }
}

NPObject* TestBrowser::elementObject (const juce::String& id, bool& found, juce::String& tag)
{
    found = false;

    for (auto& instance : instances)
    {
        // The first instance with the id wins. Plug-in elements are looked up before the rest of
        // the page.
        if (instance->element.get ("id") != id)
            continue;

        found = true;
        tag = instance->element.tag;

        if (instance->created && ! instance->askedForObject)
        {
            // The plug-in is asked once per instance, and the answer is kept even when it is no
            // object. Marking it first keeps a nested lookup from asking again.
            instance->askedForObject = true;
            NPObject* object = nullptr;
            const auto answer =
                instance->module->functions().getvalue (&instance->npp, NPPVpluginScriptableNPObject, &object);

            // The pointer is checked against the browser's live objects before it is kept. The
            // reference that comes with NPP_GetValue is held by the instance until tearDown()
            // releases it.
            if (answer == NPERR_NO_ERROR && browser.isLive (object))
                instance->scriptable = object;
            else
                transcript.say ("browser: NPP_GetValue(scriptable NPObject) for " + id + " = " + juce::String (answer) +
                                (object == nullptr ? ", no object" : ", not an NPObject"));
        }

        return instance->scriptable;
    }

    for (const auto& element : elementsWithId)
    {
        if (element.get ("id") == id)
        {
            found = true;
            tag = element.tag;
            // Tells the caller that the element exists but is not a plug-in: found is true and the
            // object null.
            return nullptr;
        }
    }

    return nullptr;
}

//==============================================================================
void TestBrowser::tearDown()
{
    if (mainWindow != nullptr)
    {
        // Keeps a late deadline or resize from reaching instances that are being taken apart,
        // should a plug-in pump messages meanwhile.
        KillTimer (mainWindow, deadlineTimer);
        KillTimer (mainWindow, resizeTimer);
    }

    if (script != nullptr)
        script->collectGarbage();

    // As a browser leaves a page: the instances go first, then the page's objects, then the library.
    for (auto& instance : instances)
    {
        destroyInstance (*instance);

        if (instance->scriptable != nullptr)
        {
            browser.release (instance->scriptable);
            instance->scriptable = nullptr;
        }
    }

    instances.clear();

    // Read before the engine goes, as report() needs the number afterwards.
    if (script != nullptr)
        scriptErrors = script->getNumScriptErrors();

    script.reset();

    // Also ends the second call, from the destructor, before the counts below are taken again.
    if (modules.empty())
        return;

    for (auto& module : modules)
    {
        // A module whose load failed is still in the map but closed, and there is no NP_Shutdown
        // to report for it.
        if (module.second->isOpen())
        {
            const auto answer = module.second->close();
            transcript.say ("browser: NP_Shutdown = " + juce::String (answer) + ", library unloaded");
        }
    }

    // The browser holds nothing any more: what is alive was kept by the plug-in. Counted after NP_Shutdown,
    // while the code of the objects' classes was still loaded.
    liveObjectsLeft = browser.getNumLiveObjects();
    pageObjectsLeft = browser.getNumLiveObjectsOfClass (&PageScript::getPageObjectClass());
    blocksLeft = browser.getNumLiveBlocks();
    modules.clear();
}

int TestBrowser::report()
{
    transcript.flushRepeats();
    transcript.say ("browser: the plug-in left " + juce::String (liveObjectsLeft) + " NPObject" +
                    (liveObjectsLeft == 1 ? "" : "s") + " and " + juce::String (blocksLeft) + " NPN_MemAlloc block" +
                    (blocksLeft == 1 ? "" : "s") + " behind");

    if (liveObjectsLeft > 0)
    {
        // What does not wrap a page value comes from the plug-in's classes: 3 left with 1 wrapper
        // makes 2 of its own.
        const auto ownObjectsLeft = liveObjectsLeft - pageObjectsLeft;
        transcript.say ("browser:     of the NPObjects, " + juce::String (pageObjectsLeft) +
                        (pageObjectsLeft == 1 ? " wraps" : " wrap") + " page values and " +
                        juce::String (ownObjectsLeft) + (ownObjectsLeft == 1 ? " is" : " are") +
                        " of the plug-in's own classes");
    }

    juce::StringArray problems;

    if (failedToStart)
        problems.add ("a plug-in could not be loaded");
    // A timeout implies that the page did not close itself, so only one of the two is listed.
    // Closing the window by hand counts as the second.
    if (timedOut)
        problems.add ("the page timed out");
    else if (! closedByPage)
        problems.add ("the page did not close itself");
    if (scriptErrors > 0)
        problems.add (juce::String (scriptErrors) + " script error(s)");
    if (liveObjectsLeft + blocksLeft > 0)
        problems.add ("the plug-in left objects or blocks behind");
    if (browser.getNumUnexpectedCalls() > 0)
        problems.add (juce::String (browser.getNumUnexpectedCalls()) + " call(s) the plug-in must not make");
    if (browser.getNumFaults() > 0)
        problems.add (juce::String (browser.getNumFaults()) + " fault(s)");

    // The comma expression writes the list of problems and then yields 1, so the exit code is 0
    // only when the list is empty.
    return problems.isEmpty() ? 0 : (transcript.say ("browser: FAILED: " + problems.joinIntoString ("; ")), 1);
}
