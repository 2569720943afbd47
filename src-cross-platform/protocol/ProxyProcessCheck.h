#pragma once

/** Asks the COM proxy whether a process is alive: the connection timer's second opinion when it
    cannot open the runtime's process itself. False where there is no proxy.
*/
bool proxyIsProcessRunning (int processId);
