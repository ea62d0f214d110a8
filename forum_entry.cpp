/*
** The forum program's entry point and nothing else. The application itself
** (start-up, accounts, sessions, the request loop, the pages) is forum_main
** in main.cpp, built once into the forum_core library that the tests link
** as well.
*/
#include "main.h"

int main(int argc, char **argv)
{
    return forum_main(argc, argv);
}
