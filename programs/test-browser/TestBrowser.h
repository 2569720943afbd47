#pragma once

#include "BrowserTable.h"
#include "BrowserOptions.h"
#include "HtmlPage.h"
#include "PageScript.h"
#include "PluginModule.h"
#include "bridge/Transcript.h"

#include <windows.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

/** Plays an NPAPI browser for one page, on the thread that calls run(), which is also the plug-ins' thread:
    finds the plug-ins, loads the one each <embed> needs, creates the instances (NPP_New with the element's
    attributes as parameters, in order), gives each a child window of the element's size (NPP_SetWindow),
    runs the page's scripts and pumps the window's messages until the page calls window.close() or the time
    is up. Then it destroys the instances, drops the page, calls NP_Shutdown, and counts the NPObjects and
    NPN_MemAlloc blocks that are still alive, which only the plug-in can be holding, before it unloads the
    library.
*/
class TestBrowser : private BrowserTable::Client, private PageScript::Host
{
public:
    TestBrowser (const BrowserOptions& options, Transcript& transcript);
    ~TestBrowser() override;

    /** Plays the page; returns the exit code (0: the page closed itself and everything was clean). */
    int run();

private:
    struct Instance
    {
        HtmlPage::Element element;
        PluginModule* module = nullptr;
        NPP_t npp {};
        HWND window = nullptr;
        NPWindow npWindow {};
        bool created = false;
        bool destroyedDuringQuery = false;
        bool askedForObject = false;
        NPObject* scriptable = nullptr; // the browser's reference
        std::vector<std::string> names, values;
    };

    // BrowserTable::Client
    const char* userAgentFor (NPP instance) override;
    NPObject* windowObjectFor (NPP instance) override;
    void browserNote (const juce::String& text) override;
    void browserQuery (NPP instance, const std::string& what) override;

    // PageScript::Host
    NPObject* elementObject (const juce::String& id, bool& found, juce::String& tag) override;
    void startTimer (int timerId, int delayMs) override;
    void stopTimer (int timerId) override;
    void pageClosed() override;

    bool loadPage (HtmlPage& page);
    bool createWindow();
    bool loadPlugins (const HtmlPage& page);
    void createInstance (Instance& instance);
    void setWindow (Instance& instance, int width, int height);
    void destroyInstance (Instance& instance);
    void resizeInstances();
    void pumpMessages();
    void tearDown();
    int report();

    static LRESULT CALLBACK windowProc (HWND, UINT, WPARAM, LPARAM);
    void timerFired (UINT_PTR timerId);

    const BrowserOptions& options;
    Transcript& transcript;
    BrowserTable browser;
    const std::string userAgent;

    HWND mainWindow = nullptr;
    std::map<juce::String, std::unique_ptr<PluginModule>> modules; // by library path
    std::vector<std::unique_ptr<Instance>> instances;
    std::unique_ptr<PageScript> script;
    std::vector<HtmlPage::Element> elementsWithId;

    bool closedByPage = false, timedOut = false, done = false, failedToStart = false;
    int liveObjectsLeft = 0, pageObjectsLeft = 0, blocksLeft = 0, scriptErrors = 0;

    JUCE_DECLARE_NON_COPYABLE (TestBrowser)
};
