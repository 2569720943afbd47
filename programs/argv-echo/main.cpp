#include <cstdio>

#include "protocol/EmbeddedFileVersion.h"

// The same version as argv-echo.rc, for systems without version resources.
HY_EMBED_FILE_VERSION (1, 2, 3, 4);

/*  argv-echo OUTPUT-FILE [ARGUMENT...]

    Writes each ARGUMENT, as the C runtime handed it to main, followed by a zero byte to OUTPUT-FILE.
    Tests start it to see exactly how a command line was split into arguments.
*/
int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::fputs ("usage: argv-echo OUTPUT-FILE [ARGUMENT...]\n", stderr);
        return 2;
    }

    auto* out = std::fopen (argv[1], "wb");

    if (out == nullptr)
        return 1;

    for (int i = 2; i < argc; ++i)
    {
        std::fputs (argv[i], out);
        std::fputc (0, out);
    }

    return std::fclose (out) == 0 ? 0 : 1;
}
