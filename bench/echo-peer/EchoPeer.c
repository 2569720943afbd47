/* The raw reference for the link's figures: a separate process that answers a fixed-size request with
   a fixed-size answer over loopback TCP, with nothing between the socket calls.

   Usage: bench-echo-peer <request bytes> <answer bytes>
   Listens on 127.0.0.1 (a port the system picks), prints the port on a line of its own, serves one
   connection until the client closes it, then exits. */

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int readFully (int handle, char* buffer, size_t size)
{
    while (size > 0)
    {
        const ssize_t n = recv (handle, buffer, size, 0);

        if (n <= 0)
            return 0;

        buffer += n;
        size -= (size_t)n;
    }

    return 1;
}

static int writeFully (int handle, const char* buffer, size_t size)
{
    while (size > 0)
    {
        const ssize_t n = send (handle, buffer, size, MSG_NOSIGNAL);

        if (n <= 0)
            return 0;

        buffer += n;
        size -= (size_t)n;
    }

    return 1;
}

int main (int argc, char** argv)
{
    if (argc != 3 || atoi (argv[1]) <= 0 || atoi (argv[2]) <= 0)
    {
        fprintf (stderr, "usage: %s <request bytes> <answer bytes>\n", argv[0]);
        return 2;
    }

    const size_t requestSize = (size_t)atoi (argv[1]), answerSize = (size_t)atoi (argv[2]);
    const int listener = socket (AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    socklen_t addressSize = sizeof (address);
    memset (&address, 0, sizeof (address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

    if (listener < 0 || bind (listener, (struct sockaddr*)&address, sizeof (address)) != 0 || listen (listener, 1) != 0
        || getsockname (listener, (struct sockaddr*)&address, &addressSize) != 0)
    {
        perror ("bench-echo-peer: listen");
        return 1;
    }

    printf ("%d\n", ntohs (address.sin_port));
    fflush (stdout);

    const int connection = accept (listener, NULL, NULL);
    close (listener);

    if (connection < 0)
    {
        perror ("bench-echo-peer: accept");
        return 1;
    }

    const int noDelay = 1;
    setsockopt (connection, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof (noDelay));

    char* request = malloc (requestSize);
    char* answer = calloc (1, answerSize);

    while (request != NULL && answer != NULL && readFully (connection, request, requestSize))
        if (! writeFully (connection, answer, answerSize))
            break;

    free (request);
    free (answer);
    close (connection);
    return 0;
}
