/*
** Lexer and parser of the template language (being written; this first
** version only fixes the interface and reports every parse as failed).
*/
#include "parse.h"

#include <stdio.h>

ParseResult parse(String src, TESK_Arena *a, char *errbuf, int errmax)
{
    (void)src; (void)a;
    if (errmax > 0) snprintf(errbuf, (size_t)errmax, "Error: parser not built yet");
    return ParseResult{nullptr, nullptr, 0};
}

void print_node(Node *node)
{
    (void)node;
}
