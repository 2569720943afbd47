#pragma once

#include <windows.h>

/** True when a failed cross-process COM call means the other side is gone (its process ended, or it
    cut its objects off), rather than that one call failed. */
inline bool meansPeerGone (HRESULT result) noexcept
{
    return result == RPC_E_DISCONNECTED || result == CO_E_OBJNOTCONNECTED || result == RPC_E_SERVER_DIED ||
           result == RPC_E_SERVER_DIED_DNE || result == HRESULT_FROM_WIN32 (RPC_S_SERVER_UNAVAILABLE) ||
           result == HRESULT_FROM_WIN32 (RPC_S_CALL_FAILED) || result == HRESULT_FROM_WIN32 (RPC_S_CALL_FAILED_DNE);
}
