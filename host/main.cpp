/*
 * Hands the command line to runHost; its result is the exit status.
 */
#include "host/host_entry.h"

int main(int argc, char **argv)
{
    return quillmere::host::runHost(argc, argv);
}
