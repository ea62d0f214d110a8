/*
** Lexer and parser of the TESK template language.
**
** parse() turns one template text into a tree of Node records plus the
** list of the file's include statements. The lexer is not a pass of its
** own: the parser pulls tokens one at a time from a Scanner and looks
** ahead by copying the Scanner and assigning the copy back.
**
** Memory: every node and every string-literal body comes from the
** caller's arena; identifiers, names and the literal text of element
** bodies point into the template text. So the text and the arena must
** both outlive the tree. Nothing in the tree is NUL-terminated.
**
** Errors: only the first message of a parse is kept, in the caller's
** buffer, as "Error (line N): " followed by the message, cut to the
** buffer and always NUL-terminated. A message stored while looking ahead
** stays stored even when the parse then goes on and succeeds.
**
** Nodes are not cleared: each kind has exactly the fields listed next to
** NodeType set, and nothing reads any other field. `next` is set only on
** members of a list; every list ends with a null `next`.
*/
#ifndef TESK_PARSE_H
#define TESK_PARSE_H

#include <stdint.h>
#include "basic.h"

/* Bound on nesting, applied twice: to the parser's own recursion
** (statements, elements, operands and right-associative chains each count
** one level) and to the height of the finished tree (long chains such as
** a+a+a... or a.b.c... are deep trees though flat text). Keeps any input
** from overflowing the stack, here and in the passes that walk the tree
** recursively: a walker needs at most this many nested calls. */
#define PARSE_DEPTH_LIMIT 1000

enum TokType {
    TOKEN_END,
    TOKEN_ERROR,
    TOKEN_IDENT,
    TOKEN_KWORD_IF,
    TOKEN_KWORD_ELSE,
    TOKEN_KWORD_WHILE,
    TOKEN_KWORD_FOR,
    TOKEN_KWORD_IN,
    TOKEN_KWORD_FUN,
    TOKEN_KWORD_LET,
    TOKEN_KWORD_PRINT,
    TOKEN_KWORD_NONE,
    TOKEN_KWORD_TRUE,
    TOKEN_KWORD_FALSE,
    TOKEN_KWORD_INCLUDE,
    TOKEN_VALUE_FLOAT,
    TOKEN_VALUE_INT,
    TOKEN_VALUE_STR,
    TOKEN_OPER_EQL,
    TOKEN_OPER_NQL,
    TOKEN_OPER_LSS,
    TOKEN_OPER_GRT,
    TOKEN_OPER_ADD,
    TOKEN_OPER_SUB,
    TOKEN_OPER_MUL,
    TOKEN_OPER_DIV,
    TOKEN_OPER_MOD,
    TOKEN_OPER_ASS,
    TOKEN_PAREN_OPEN,
    TOKEN_PAREN_CLOSE,
    TOKEN_BRACKET_OPEN,
    TOKEN_BRACKET_CLOSE,
    TOKEN_CURLY_OPEN,
    TOKEN_CURLY_CLOSE,
    TOKEN_DOT,
    TOKEN_COMMA,
    TOKEN_COLON,
    TOKEN_DOLLAR,
    TOKEN_NEWLINE,
};

/* uval for integers, dval for floats, sval for identifiers and strings;
** all zero for every other kind. An identifier points into the text, a
** string literal's body into the arena (escapes already replaced). */
struct Token {
    TokType type;
    union {
        int64_t ival;
        uint64_t uval;
        double dval;
        String sval;
    };
};

/* The read position in one template's text. The HTTP library has a
** Scanner of its own; each lives in its library's namespace, so the two
** stay distinct types in a program (and a file) that has both. */
namespace tesk_internal {
struct Scanner {
    char *src; /* the template text, not owned, not NUL-terminated */
    int len;
    int cur; /* next unread byte, 0 <= cur <= len */
};
}  // namespace tesk_internal

struct Node;

/* The last token read, for the lookaheads that read it again: lexing is a
** function of the text and the position alone, so a token found at the
** same position of the same text is the same token. String literals (whose
** bodies are built in the arena on every reading) and errors (which report)
** are never kept. A zeroed record holds nothing. */
struct TokenMemo {
    const char *src;
    int len;
    int from; /* position of the reading, plus one; 0: nothing kept */
    int to;   /* position after the token */
    Token token;
};

struct Parser {
    tesk_internal::Scanner s;
    TESK_Arena *a;
    char *errbuf;
    int errmax; /* 0: no message wanted */
    int errlen; /* 0 until the first message is stored */
    Node *include_head;
    Node **include_tail; /* where the next include is linked */
    int depth;           /* current recursion depth, see PARSE_DEPTH_LIMIT */
    TokenMemo memo;
};

enum NodeType {
    NODE_FUNC_DECL,    /* func_name, func_args (NODE_FUNC_ARG list), func_body */
    NODE_FUNC_ARG,     /* sval: parameter name */
    NODE_FUNC_CALL,    /* left: callee (VAR or SYSVAR), right: argument list */
    NODE_VAR_DECL,     /* var_name, var_value (or null) */
    NODE_PRINT,        /* left */
    NODE_BLOCK,        /* left: statement list (null when empty) */
    NODE_GLOBAL_BLOCK, /* left: statement list; only the root of a file */
    NODE_IFELSE,       /* cond, left: then, right: else (or null) */
    NODE_FOR,          /* for_var1, for_var2 (len 0 if absent), for_set, left: body */
    NODE_WHILE,        /* cond, left: body */
    NODE_INCLUDE,      /* include_path, include_next, include_root (null from parse) */
    NODE_SELECT,       /* left: container, right: key */
    NODE_NESTED,       /* left */
    NODE_OPER_POS,     /* left */
    NODE_OPER_NEG,     /* left */
    NODE_OPER_ASS,     /* left, right */
    NODE_OPER_EQL,     /* left, right, likewise down to NODE_OPER_MOD */
    NODE_OPER_NQL,
    NODE_OPER_LSS,
    NODE_OPER_GRT,
    NODE_OPER_ADD,
    NODE_OPER_SUB,
    NODE_OPER_MUL,
    NODE_OPER_DIV,
    NODE_OPER_MOD,
    NODE_VALUE_INT,   /* ival */
    NODE_VALUE_FLOAT, /* dval */
    NODE_VALUE_STR,   /* sval */
    NODE_VALUE_NONE,
    NODE_VALUE_TRUE,
    NODE_VALUE_FALSE,
    NODE_VALUE_VAR,    /* sval: name */
    NODE_VALUE_SYSVAR, /* sval: name without the dollar sign */
    NODE_VALUE_HTML,   /* tagname, params (NODE_HTML_PARAM list), child (body items), no_body */
    NODE_VALUE_ARRAY,  /* child: element list */
    NODE_VALUE_MAP,    /* child: value list, each value's key in `key` */
    NODE_HTML_PARAM,   /* attr_name, attr_value (or null) */
};

struct Node {
    NodeType type;
    Node *next;
    Node *key;
    Node *left;
    Node *right;
    uint64_t ival;
    double dval;
    String sval;
    Node *params;
    Node *child;
    bool no_body;
    Node *cond;
    String tagname;
    String attr_name;
    Node *attr_value;
    String for_var1;
    String for_var2;
    Node *for_set;
    String func_name;
    Node *func_args;
    Node *func_body;
    String var_name;
    Node *var_value;
    String include_path;
    Node *include_next;
    Node *include_root;
    int height; /* nodes on the longest downward path, leaves 1 */
};

struct ParseResult {
    Node *node;     /* NODE_GLOBAL_BLOCK root, or null on failure */
    Node *includes; /* first include statement (source order), or null */
    int errlen;     /* -1 on success, else the stored message's length */
};

/* Operators that the statements around an expression switch off, so
** that the expression stops in front of surrounding HTML markup. */
enum {
    IGNORE_GRT = 1,
    IGNORE_LSS = 2,
    IGNORE_DIV = 4,
};

/* Lexer */
Token next_token(Parser *p);
Token next_token_or_newline(Parser *p);
bool consume_str(tesk_internal::Scanner *s, String x);
String tok2str(Token token, char *buf, int max);
void parser_report(Parser *p, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Parser: statements, elements and expressions */
ParseResult parse(String src, TESK_Arena *a, char *errbuf, int errmax);

/* Debug dump of a subtree on one line to standard output. */
void print_node(Node *node);

#endif
