#include "protocol/ProxyProcessCheck.h"

// There is no COM, and so no proxy, on POSIX systems.
bool proxyIsProcessRunning (int)
{
    return false;
}
