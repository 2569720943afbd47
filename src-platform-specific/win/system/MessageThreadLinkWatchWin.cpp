#include "protocol/MessageThreadLinkWatch.h"

#include <winsock2.h>
#include <windows.h>

// Each watched socket sends its FD_READ and FD_CLOSE to a message-only window of the message thread, which
// whatever loop runs there (the browser's, or JUCE's) dispatches. Taking a socket out selects no messages;
// one already posted then finds the socket taken (or forgotten) and reads nothing.

struct MessageThreadLinkWatchWindow
{
    static constexpr UINT socketMessage = WM_APP + 0x1c7;

    static LRESULT CALLBACK windowProc (HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        if (message != socketMessage)
            return DefWindowProcW (window, message, wParam, lParam);

        if (auto* watch = reinterpret_cast<MessageThreadLinkWatch*> (GetWindowLongPtrW (window, GWLP_USERDATA)))
        {
            watch->readReady ((int)wParam);            // the read tells whether it was bytes, the end or an error
            MessageThreadLinkWatch::runKeptMessages(); // without the watch: what runs may destroy it
        }

        return 0;
    }

    static HINSTANCE module()
    {
        HMODULE handle = nullptr;
        GetModuleHandleExW (GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR> (&windowProc), &handle);
        return handle;
    }

    static HWND windowOf (juce::pointer_sized_int handle) noexcept
    {
        return reinterpret_cast<HWND> (handle);
    }

    // One watch at a time: the class is registered for it and goes with it, so that no class of this
    // module outlives the module.
    static constexpr const wchar_t* className = L"HalcyraVideoCallingLinkWatch";
};

bool MessageThreadLinkWatch::openReadiness()
{
    using W = MessageThreadLinkWatchWindow;
    WNDCLASSEXW windowClass {};
    windowClass.cbSize = sizeof (windowClass);
    windowClass.lpfnWndProc = &W::windowProc;
    windowClass.hInstance = W::module();
    windowClass.lpszClassName = W::className;

    if (RegisterClassExW (&windowClass) == 0)
        return false;

    // Seen under Wine: once this window has been made and destroyed, the library's unload also unloads
    // imm32, whose default IME window of the thread is still there, and the process crashes at its exit.
    // Kept for the process, as the system keeps it anyway.
    {
        HMODULE imm = nullptr;
        GetModuleHandleExW (GET_MODULE_HANDLE_EX_FLAG_PIN, L"imm32.dll", &imm);
    }

    const auto window =
        CreateWindowExW (0, W::className, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, W::module(), nullptr);

    if (window == nullptr)
    {
        UnregisterClassW (W::className, W::module());
        return false;
    }

    SetWindowLongPtrW (window, GWLP_USERDATA, reinterpret_cast<LONG_PTR> (this));
    readinessHandle = reinterpret_cast<juce::pointer_sized_int> (window);
    return true;
}

void MessageThreadLinkWatch::closeReadiness()
{
    using W = MessageThreadLinkWatchWindow;

    if (readinessHandle == noReadiness)
        return;

    // Messages still queued for the window go with it. Should it outlive this call (it can be destroyed
    // only on its own thread, and the library's unload may come on another one), it no longer calls into
    // this library.
    const auto window = W::windowOf (readinessHandle);
    SetWindowLongPtrW (window, GWLP_USERDATA, 0);
    SetWindowLongPtrW (window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR> (&DefWindowProcW));
    DestroyWindow (window);
    UnregisterClassW (W::className, W::module());
    readinessHandle = noReadiness;
}

void MessageThreadLinkWatch::removeFromReadiness (int)
{
    // Nothing to do, and nothing may be done: any WSAAsyncSelect would also end the reading thread's
    // selection. A link takes its socket out itself when it leaves the watch (watchEnding), or has it
    // closed (a message still queued for it then finds no link).
}

bool MessageThreadLinkWatch::setWatching (int socketHandle, bool shouldWatch) noexcept
{
    using W = MessageThreadLinkWatchWindow;

    // Selecting the messages again posts FD_READ at once if bytes are pending, so nothing that came
    // meanwhile is missed.
    return readinessHandle != noReadiness &&
           WSAAsyncSelect ((SOCKET)socketHandle, W::windowOf (readinessHandle), shouldWatch ? W::socketMessage : 0,
                           shouldWatch ? FD_READ | FD_CLOSE : 0) == 0;
}
