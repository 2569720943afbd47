#pragma once

// Windows only: a process that other processes may not open, standing in for another user's process
// where every process runs as one user (Wine).

#include "support/MessageLoop.h"

#include <windows.h>

#include <string>

/** A process of this user that no other process may open (its DACL is empty), held suspended. */
struct UnopenableProcess
{
    UnopenableProcess()
    {
        SECURITY_DESCRIPTOR descriptor {};
        InitializeSecurityDescriptor (&descriptor, SECURITY_DESCRIPTOR_REVISION);
        ACL emptyAcl {};
        InitializeAcl (&emptyAcl, sizeof (emptyAcl), ACL_REVISION);
        SetSecurityDescriptorDacl (&descriptor, TRUE, &emptyAcl, FALSE);
        SECURITY_ATTRIBUTES attributes { sizeof (attributes), &descriptor, FALSE };

        const auto program = siblingProgram ("argv-echo").getFullPathName();
        std::wstring commandLine (("\"" + program + "\"").toWideCharPointer());
        STARTUPINFOW startup {};
        startup.cb = sizeof (startup);

        if (CreateProcessW (program.toWideCharPointer(), commandLine.data(), &attributes, nullptr, FALSE,
                            CREATE_SUSPENDED, nullptr, nullptr, &startup, &info))
            CloseHandle (info.hThread);
    }

    ~UnopenableProcess()
    {
        if (info.hProcess != nullptr)
        {
            TerminateProcess (info.hProcess, 0);
            WaitForSingleObject (info.hProcess, 10000);
            CloseHandle (info.hProcess);
        }
    }

    /** True when another process's open of it is refused, as for a process of another user. */
    bool isUnopenable() const
    {
        auto* opened = OpenProcess (SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, info.dwProcessId);

        if (opened != nullptr)
            CloseHandle (opened);

        return info.hProcess != nullptr && opened == nullptr;
    }

    PROCESS_INFORMATION info {};
};
