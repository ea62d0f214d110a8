/*
** Lexer and recursive-descent parser of the template language.
**
** The lexer keeps no state besides the Scanner inside the Parser: every
** lookahead is "copy the scanner, read, assign the copy back". Reading a
** string literal twice therefore builds its body twice; the first copy is
** simply left in the arena.
**
** Every parse function returns null after a message has been stored
** (by itself or a callee) and its callers return null at once: the first
** error ends the parse, and only the first message is kept.
**
** Recursion is bounded by PARSE_DEPTH_LIMIT, counted on entry to
** parse_stmt, parse_atom, parse_html and every nested climb of
** parse_expr_inner, which are the only ways the parser descends.
**
** Recursive functions keep their frames small: anything that needs the
** 256-byte token text buffer is done in a separate, non-inlined helper.
*/
#include "parse.h"

#include <assert.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

using tesk_internal::Scanner;

#define TOKEN_TEXT_MAX 256

/* ---- Lexer ---------------------------------------------------------- */

static Token make_token(TokType type)
{
    Token t;
    memset(&t, 0, sizeof t);
    t.type = type;
    return t;
}

bool consume_str(Scanner *s, String x)
{
    if (x.len == 0 || s->len - s->cur < x.len) return false;
    if (memcmp(s->src + s->cur, x.ptr, (size_t)x.len) != 0) return false;
    s->cur += x.len;
    return true;
}

/* The lexer's byte classes, one table lookup per byte. Bytes from 0x80 up
** belong to no class, as in basic.h. */
enum : uint8_t {
    LEX_SPACE = 1,
    LEX_ALPHA = 2,
    LEX_DIGIT = 4,
    LEX_WORD = 8
}; /* WORD: letter, digit or _ */

struct LexClasses {
    uint8_t of[256];
};

static constexpr LexClasses make_lex_classes()
{
    LexClasses t = {};
    /* The classes of is_space, is_alpha and is_digit. */
    t.of[(int)' '] = t.of[(int)'\t'] = t.of[(int)'\r'] = t.of[(int)'\n'] = LEX_SPACE;
    for (int c = 'a'; c <= 'z'; c++) t.of[c] = LEX_ALPHA | LEX_WORD;
    for (int c = 'A'; c <= 'Z'; c++) t.of[c] = LEX_ALPHA | LEX_WORD;
    for (int c = '0'; c <= '9'; c++) t.of[c] = LEX_DIGIT | LEX_WORD;
    t.of[(int)'_'] = LEX_WORD;
    return t;
}

static constexpr LexClasses lex_classes = make_lex_classes();

static inline uint8_t lex_class(char c)
{
    return lex_classes.of[(uint8_t)c];
}

/* A comment is "<!--" up to and including the next "-->"; one that is
** never closed runs to the end of the text. */
static inline bool at_comment(const char *src, int cur, int len)
{
    return len - cur >= 4 && memcmp(src + cur, "<!--", 4) == 0;
}

/* The offset after the comment whose opener starts at cur. */
static int skip_comment(const char *src, int cur, int len)
{
    cur += 4;
    for (;;) {
        const char *dash = (const char *)memchr(src + cur, '-', (size_t)(len - cur));
        if (!dash || len - (int)(dash - src) < 3) return len;
        cur = (int)(dash - src);
        if (dash[1] == '-' && dash[2] == '>') return cur + 3;
        cur++;
    }
}

static void skip_blanks_and_comments(Scanner *s)
{
    const char *src = s->src;
    int cur = s->cur, len = s->len;
    for (;;) {
        while (cur < len && (lex_class(src[cur]) & LEX_SPACE)) cur++;
        if (!at_comment(src, cur, len)) break;
        cur = skip_comment(src, cur, len);
    }
    s->cur = cur;
}

/* The keyword spelled by the n bytes at w, or TOKEN_IDENT. */
static TokType keyword_type(const char *w, int n)
{
    switch (n) {
    case 2:
        if (w[0] == 'i' && w[1] == 'f') return TOKEN_KWORD_IF;
        if (w[0] == 'i' && w[1] == 'n') return TOKEN_KWORD_IN;
        break;
    case 3:
        if (memcmp(w, "for", 3) == 0) return TOKEN_KWORD_FOR;
        if (memcmp(w, "fun", 3) == 0) return TOKEN_KWORD_FUN;
        if (memcmp(w, "let", 3) == 0) return TOKEN_KWORD_LET;
        break;
    case 4:
        if (memcmp(w, "else", 4) == 0) return TOKEN_KWORD_ELSE;
        if (memcmp(w, "none", 4) == 0) return TOKEN_KWORD_NONE;
        if (memcmp(w, "true", 4) == 0) return TOKEN_KWORD_TRUE;
        break;
    case 5:
        if (memcmp(w, "while", 5) == 0) return TOKEN_KWORD_WHILE;
        if (memcmp(w, "print", 5) == 0) return TOKEN_KWORD_PRINT;
        if (memcmp(w, "false", 5) == 0) return TOKEN_KWORD_FALSE;
        break;
    case 7:
        if (memcmp(w, "include", 7) == 0) return TOKEN_KWORD_INCLUDE;
        break;
    }
    return TOKEN_IDENT;
}

static Token lex_word(Scanner *s)
{
    const char *src = s->src;
    int start = s->cur, cur = s->cur, len = s->len;
    while (cur < len && (lex_class(src[cur]) & LEX_WORD)) cur++;
    s->cur = cur;
    TokType type = keyword_type(src + start, cur - start);
    Token t = make_token(type);
    if (type == TOKEN_IDENT) t.sval = String{s->src + start, cur - start};
    return t;
}

/* A float needs a digit right after the point: "1." is an integer and a
** dot, ".5" a dot and an integer. The float is accumulated digit by digit
** in doubles, which may differ from correct rounding in the last bit. */
static Token lex_number(Parser *p)
{
    Scanner *s = &p->s;
    int start = s->cur, end = s->cur;
    while (end < s->len && is_digit(s->src[end])) end++;

    if (s->len - end >= 2 && s->src[end] == '.' && is_digit(s->src[end + 1])) {
        double value = 0.0;
        for (int i = start; i < end; i++) value = value * 10 + (s->src[i] - '0');
        s->cur = end + 1;
        double divisor = 1.0;
        while (s->cur < s->len && is_digit(s->src[s->cur])) {
            divisor /= 10;
            value += (s->src[s->cur] - '0') * divisor;
            s->cur++;
        }
        Token t = make_token(TOKEN_VALUE_FLOAT);
        t.dval = value;
        return t;
    }

    s->cur = end;
    uint64_t value = 0;
    for (int i = start; i < end; i++) {
        uint64_t d = (uint64_t)(s->src[i] - '0');
        if (value > (UINT64_MAX - d) / 10) {
            parser_report(p, "Integer literal overflow");
            return make_token(TOKEN_ERROR);
        }
        value = value * 10 + d;
    }
    Token t = make_token(TOKEN_VALUE_INT);
    t.uval = value;
    return t;
}

/* The byte an escape stands for, or -1 for an unknown escape character.
** \x is handled by the caller since it consumes two more bytes. */
static int escape_byte(char c)
{
    switch (c) {
    case '"': return '"';
    case '\'': return '\'';
    case '\\': return '\\';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    }
    return -1;
}

/* Bytes that end a run of a string literal's body: anything not printable
** (0x20 to 0x7E), the closing quote and the backslash. Eight bytes are
** tested at a time while none of them ends the run (SQL texts of a few
** hundred bytes are common), the rest one by one. */
static inline int plain_string_run(const char *src, int cur, int len, char quote)
{
    const uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const uint64_t quotes = ones * (uint8_t)quote, slashes = ones * (uint8_t)'\\';
    const uint64_t dels = ones * 0x7F;
    while (len - cur >= 8) {
        uint64_t w;
        memcpy(&w, src + cur, 8);
        uint64_t q = w ^ quotes, b = w ^ slashes, d = w ^ dels;
        uint64_t stop = (w & highs)                        /* 0x80 and above */
                        | ((w - ones * 0x20) & ~w & highs) /* below 0x20 */
                        | ((q - ones) & ~q & highs)        /* the quote */
                        | ((b - ones) & ~b & highs)        /* the backslash */
                        | ((d - ones) & ~d & highs);       /* DEL */
        if (stop) break;
        cur += 8;
    }
    while (cur < len) {
        char c = src[cur];
        if (!is_printable(c) || c == quote || c == '\\') break;
        cur++;
    }
    return cur;
}

/* The body is one arena allocation grown in place run by run; it always
** keeps one spare byte at its end, where the next escape's byte goes. */
static Token lex_string(Parser *p)
{
    Scanner *s = &p->s;
    char quote = s->src[s->cur++];
    char *body = nullptr;
    int blen = 0;

    for (;;) {
        int start = s->cur;
        s->cur = plain_string_run(s->src, s->cur, s->len, quote);
        int run = s->cur - start;
        bool room = body ? grow_alloc(p->a, body, blen + run + 1)
                         : (body = alloc(p->a, run + 1, 1)) != nullptr;
        if (!room) {
            parser_report(p, "Out of memory");
            return make_token(TOKEN_ERROR);
        }
        memcpy(body + blen, s->src + start, (size_t)run);
        blen += run;

        if (s->cur == s->len) {
            parser_report(p, "String literal wasn't closed");
            return make_token(TOKEN_ERROR);
        }
        char c = s->src[s->cur];
        if (!is_printable(c)) {
            parser_report(p, "Invalid byte in string literal");
            return make_token(TOKEN_ERROR);
        }
        s->cur++;
        if (c == quote) {
            Token t = make_token(TOKEN_VALUE_STR);
            t.sval = String{body, blen};
            return t;
        }

        /* A backslash. */
        if (s->cur == s->len) {
            parser_report(p, "Missing special character after escape character \\");
            return make_token(TOKEN_ERROR);
        }
        char e = s->src[s->cur++];
        int byte;
        if (e == 'x') {
            if (s->len - s->cur < 2 || !is_hex_digit(s->src[s->cur]) ||
                !is_hex_digit(s->src[s->cur + 1])) {
                parser_report(p, "Missing two hexadecimal digits after escape \\x");
                return make_token(TOKEN_ERROR);
            }
            byte = hex_digit_to_int(s->src[s->cur]) * 16 + hex_digit_to_int(s->src[s->cur + 1]);
            s->cur += 2;
        } else {
            byte = escape_byte(e);
            if (byte < 0) {
                parser_report(p, "Invalid character after escape character \\");
                return make_token(TOKEN_ERROR);
            }
        }
        body[blen++] = (char)byte;
    }
}

static Token lex_token(Parser *p);

Token next_token(Parser *p)
{
    TokenMemo *m = &p->memo;
    int from = p->s.cur;
    if (m->from == from + 1 && m->src == p->s.src && m->len == p->s.len) {
        p->s.cur = m->to;
        return m->token;
    }
    Token t = lex_token(p);
    if (t.type != TOKEN_VALUE_STR && t.type != TOKEN_ERROR)
        *m = TokenMemo{p->s.src, p->s.len, from + 1, p->s.cur, t};
    return t;
}

static Token lex_token(Parser *p)
{
    Scanner *s = &p->s;
    skip_blanks_and_comments(s);
    if (s->cur == s->len) return make_token(TOKEN_END);

    char c = s->src[s->cur];
    uint8_t cls = lex_class(c);
    if (cls & LEX_WORD) return (cls & LEX_DIGIT) ? lex_number(p) : lex_word(s);
    if (c == '"' || c == '\'') return lex_string(p);
    /* Punctuation by its first byte; the table order (two-byte operators
    ** first) is what the switch reproduces. */
    TokType type = TOKEN_ERROR;
    int width = 1;
    bool twin = s->len - s->cur >= 2 && s->src[s->cur + 1] == '=';
    switch (c) {
    case '=':
        type = twin ? TOKEN_OPER_EQL : TOKEN_OPER_ASS;
        width = twin ? 2 : 1;
        break;
    case '!':
        if (twin) {
            type = TOKEN_OPER_NQL;
            width = 2;
        }
        break;
    case '<': type = TOKEN_OPER_LSS; break;
    case '>': type = TOKEN_OPER_GRT; break;
    case '+': type = TOKEN_OPER_ADD; break;
    case '-': type = TOKEN_OPER_SUB; break;
    case '*': type = TOKEN_OPER_MUL; break;
    case '/': type = TOKEN_OPER_DIV; break;
    case '%': type = TOKEN_OPER_MOD; break;
    case '(': type = TOKEN_PAREN_OPEN; break;
    case ')': type = TOKEN_PAREN_CLOSE; break;
    case '[': type = TOKEN_BRACKET_OPEN; break;
    case ']': type = TOKEN_BRACKET_CLOSE; break;
    case '{': type = TOKEN_CURLY_OPEN; break;
    case '}': type = TOKEN_CURLY_CLOSE; break;
    case '.': type = TOKEN_DOT; break;
    case ',': type = TOKEN_COMMA; break;
    case ':': type = TOKEN_COLON; break;
    case '$': type = TOKEN_DOLLAR; break;
    }
    if (type != TOKEN_ERROR) {
        s->cur += width;
        return make_token(type);
    }

    parser_report(p, "Invalid character '%c'", c);
    return make_token(TOKEN_ERROR);
}

/* Comments are not looked past here, so a comment after an operand hides
** the line break behind it. */
Token next_token_or_newline(Parser *p)
{
    Scanner *s = &p->s;
    int i = s->cur;
    while (i < s->len && s->src[i] != '\n' && is_space(s->src[i])) i++;
    if (i < s->len && s->src[i] == '\n') {
        s->cur = i + 1;
        return make_token(TOKEN_NEWLINE);
    }
    return next_token(p);
}

static String formatted(char *buf, int max, int n)
{
    if (n < 0) n = 0;
    return String{buf, MIN(n, max - 1)};
}

String tok2str(Token token, char *buf, int max)
{
    assert(max > 0);
    switch (token.type) {
    case TOKEN_END: return S("EOF");
    case TOKEN_ERROR: return S("ERROR");
    case TOKEN_IDENT:
        return formatted(buf, max,
                         snprintf(buf, (size_t)max, "%.*s", token.sval.len, token.sval.ptr));
    case TOKEN_KWORD_IF: return S("if");
    case TOKEN_KWORD_ELSE: return S("else");
    case TOKEN_KWORD_WHILE: return S("while");
    case TOKEN_KWORD_FOR: return S("for");
    case TOKEN_KWORD_IN: return S("in");
    case TOKEN_KWORD_FUN: return S("fun");
    case TOKEN_KWORD_LET: return S("let");
    case TOKEN_KWORD_PRINT: return S("print");
    case TOKEN_KWORD_NONE: return S("none");
    case TOKEN_KWORD_TRUE: return S("true");
    case TOKEN_KWORD_FALSE: return S("false");
    case TOKEN_KWORD_INCLUDE: return S("include");
    case TOKEN_VALUE_FLOAT:
        return formatted(buf, max, snprintf(buf, (size_t)max, "%lf", token.dval));
    case TOKEN_VALUE_INT:
        return formatted(buf, max, snprintf(buf, (size_t)max, "%" LLU, token.uval));
    case TOKEN_VALUE_STR:
        return formatted(buf, max,
                         snprintf(buf, (size_t)max, "\"%.*s\"", token.sval.len, token.sval.ptr));
    case TOKEN_OPER_EQL: return S("==");
    case TOKEN_OPER_NQL: return S("!=");
    case TOKEN_OPER_LSS: return S("<");
    case TOKEN_OPER_GRT: return S(">");
    case TOKEN_OPER_ADD: return S("+");
    case TOKEN_OPER_SUB: return S("-");
    case TOKEN_OPER_MUL: return S("*");
    case TOKEN_OPER_DIV: return S("/");
    case TOKEN_OPER_MOD: return S("%");
    case TOKEN_OPER_ASS: return S("=");
    case TOKEN_PAREN_OPEN: return S("(");
    case TOKEN_PAREN_CLOSE: return S(")");
    case TOKEN_BRACKET_OPEN: return S("[");
    case TOKEN_BRACKET_CLOSE: return S("]");
    case TOKEN_CURLY_OPEN: return S("{");
    case TOKEN_CURLY_CLOSE: return S("}");
    case TOKEN_DOT: return S(".");
    case TOKEN_COMMA: return S(",");
    case TOKEN_COLON: return S(":");
    case TOKEN_DOLLAR: return S("$");
    case TOKEN_NEWLINE: return S("\\n");
    }
    return S("???");
}

void parser_report(Parser *p, const char *fmt, ...)
{
    if (p->errmax <= 0 || p->errlen > 0) return;

    /* A lookahead past the end of an expression stores a message in many
    ** a parse that then succeeds: the lines are counted with memchr. */
    int line = 1;
    const char *at = p->s.src, *end = p->s.src + p->s.cur;
    while (at < end && (at = (const char *)memchr(at, '\n', (size_t)(end - at))) != nullptr) {
        line++;
        at++;
    }

    int n = snprintf(p->errbuf, (size_t)p->errmax, "Error (line %d): ", line);
    int used = MIN(n, p->errmax - 1);
    va_list ap;
    va_start(ap, fmt);
    int m = vsnprintf(p->errbuf + used, (size_t)(p->errmax - used), fmt, ap);
    va_end(ap);
    p->errlen = n + MAX(m, 0);
}

/* Kept out of line so that the recursive parse functions do not carry the
** text buffer in their frames. */
__attribute__((noinline)) static void report_token(Parser *p, const char *fmt, Token t)
{
    char buf[TOKEN_TEXT_MAX];
    String text = tok2str(t, buf, (int)sizeof buf);
    parser_report(p, fmt, text.len, text.ptr);
}

static Node *alloc_node(Parser *p)
{
    Node *n = (Node *)alloc(p->a, (int)sizeof(Node), 8);
    if (!n) parser_report(p, "Out of memory");
    return n;
}

/* ---- Small helpers -------------------------------------------------- */

static Token peek_token(Parser *p)
{
    Scanner saved = p->s;
    Token t = next_token(p);
    p->s = saved;
    return t;
}

/* Reads the next token and tells whether it has the given kind; when not,
** the token is un-read. */
static bool accept(Parser *p, TokType type)
{
    Scanner saved = p->s;
    if (next_token(p).type == type) return true;
    p->s = saved;
    return false;
}

/* Reads the next token, into *t unless t is null, and tells whether it has
** the given kind; when not, msg is reported. The token is consumed either
** way: a parse that fails here ends. */
static bool expect(Parser *p, TokType type, const char *msg, Token *t)
{
    Token tok = next_token(p);
    if (t) *t = tok;
    if (tok.type == type) return true;
    parser_report(p, "%s", msg);
    return false;
}

static void report_too_deep(Parser *p)
{
    parser_report(p, "Template nested too deeply (more than %d levels)", PARSE_DEPTH_LIMIT);
}

static bool enter(Parser *p)
{
    if (p->depth >= PARSE_DEPTH_LIMIT) {
        report_too_deep(p);
        return false;
    }
    p->depth++;
    return true;
}

/* A new node of the given kind with the height of a leaf. */
static Node *node_of(Parser *p, NodeType type)
{
    Node *n = alloc_node(p);
    if (!n) return nullptr;
    n->type = type;
    n->height = 1;
    return n;
}

static int height_of(Node *n)
{
    return n ? n->height : 0;
}

static int list_height(Node *head)
{
    int h = 0;
    for (; head; head = head->next) h = MAX(h, head->height);
    return h;
}

/* Sets the height of a node whose children are all in place, and fails
** when the tree would grow taller than the passes that walk it
** recursively can afford. Takes null through. */
static Node *finish(Parser *p, Node *n)
{
    if (!n) return nullptr;
    int h = 0;
    switch (n->type) {
    case NODE_FUNC_DECL: h = MAX(list_height(n->func_args), height_of(n->func_body)); break;
    case NODE_FUNC_CALL: h = MAX(height_of(n->left), list_height(n->right)); break;
    case NODE_VAR_DECL: h = height_of(n->var_value); break;
    case NODE_BLOCK:
    case NODE_GLOBAL_BLOCK: h = list_height(n->left); break;
    case NODE_IFELSE:
        h = MAX(height_of(n->cond), MAX(height_of(n->left), height_of(n->right)));
        break;
    case NODE_FOR: h = MAX(height_of(n->for_set), height_of(n->left)); break;
    case NODE_WHILE: h = MAX(height_of(n->cond), height_of(n->left)); break;
    case NODE_VALUE_HTML: h = MAX(list_height(n->params), list_height(n->child)); break;
    case NODE_VALUE_ARRAY: h = list_height(n->child); break;
    case NODE_VALUE_MAP:
        for (Node *v = n->child; v; v = v->next) h = MAX(h, MAX(v->height, height_of(v->key)));
        break;
    case NODE_HTML_PARAM: h = height_of(n->attr_value); break;
    case NODE_PRINT:
    case NODE_NESTED:
    case NODE_OPER_POS:
    case NODE_OPER_NEG: h = height_of(n->left); break;
    case NODE_SELECT:
    case NODE_OPER_ASS:
    case NODE_OPER_EQL:
    case NODE_OPER_NQL:
    case NODE_OPER_LSS:
    case NODE_OPER_GRT:
    case NODE_OPER_ADD:
    case NODE_OPER_SUB:
    case NODE_OPER_MUL:
    case NODE_OPER_DIV:
    case NODE_OPER_MOD: h = MAX(height_of(n->left), height_of(n->right)); break;
    default: break; /* leaves */
    }
    n->height = h + 1;
    if (n->height > PARSE_DEPTH_LIMIT) {
        report_too_deep(p);
        return nullptr;
    }
    return n;
}

static Node *unary_node(Parser *p, NodeType type, Node *left)
{
    Node *n = node_of(p, type);
    if (!n) return nullptr;
    n->left = left;
    return finish(p, n);
}

static Node *binary_node(Parser *p, NodeType type, Node *left, Node *right)
{
    Node *n = node_of(p, type);
    if (!n) return nullptr;
    n->left = left;
    n->right = right;
    return finish(p, n);
}

static Node *string_node(Parser *p, NodeType type, String s)
{
    Node *n = node_of(p, type);
    if (n) n->sval = s;
    return n;
}

static void append(Node ***tail, Node *n)
{
    n->next = nullptr;
    **tail = n;
    *tail = &n->next;
}

/* The entries of a bracketed list, after its opening token, up to and
** with its closing one: each read by entry, into a chain at *head. With
** missing_comma null, commas between entries are optional and one may
** trail the last (parameters, arrays, maps); otherwise one is required
** between entries and its absence is reported with that text (a call's
** arguments). */
static bool parse_entries(Parser *p, TokType close, Node *(*entry)(Parser *),
                          const char *missing_comma, Node **head)
{
    Node **tail = head;
    *head = nullptr;
    if (accept(p, close)) return true;
    for (;;) {
        Node *e = entry(p);
        if (!e) return false;
        append(&tail, e);
        if (!missing_comma) {
            accept(p, TOKEN_COMMA);
            if (accept(p, close)) return true;
            continue;
        }
        TokType t = next_token(p).type;
        if (t == close) return true;
        if (t != TOKEN_COMMA) {
            parser_report(p, "%s", missing_comma);
            return false;
        }
    }
}

/* ---- Statements ----------------------------------------------------- */

/* The grammar is recursive: blocks hold statements, statements hold
** expressions and blocks, expressions hold HTML elements and those hold
** statements again. */
static Node *parse_block_stmt(Parser *p, bool curly);
static Node *parse_stmt(Parser *p, int opflags);
static Node *parse_ifelse_stmt(Parser *p, int opflags);
static Node *parse_while_stmt(Parser *p, int opflags);
static Node *parse_for_stmt(Parser *p, int opflags);
static Node *parse_func_decl(Parser *p, int opflags);
static Node *parse_var_decl(Parser *p, int opflags);
static Node *parse_print_stmt(Parser *p, int opflags);
static Node *parse_expr_stmt(Parser *p, int opflags);
static Node *parse_include_stmt(Parser *p);
static Node *parse_html(Parser *p);
static Node *parse_expr(Parser *p, int flags);
static Node *parse_expr_inner(Parser *p, Node *left, int min_prec, int flags);
static Node *parse_atom(Parser *p);

ParseResult parse(String src, TESK_Arena *a, char *errbuf, int errmax)
{
    Parser p;
    p.s = Scanner{src.ptr, src.len, 0};
    p.a = a;
    p.errbuf = errbuf;
    p.errmax = errmax;
    p.errlen = 0;
    p.include_head = nullptr;
    p.include_tail = &p.include_head;
    p.depth = 0;
    p.memo = TokenMemo{};

    Node *root = parse_block_stmt(&p, false);
    if (!root) return ParseResult{nullptr, nullptr, p.errlen};
    root->type = NODE_GLOBAL_BLOCK;
    *p.include_tail = nullptr;
    return ParseResult{root, p.include_head, -1};
}

static Node *parse_block_stmt(Parser *p, bool curly)
{
    if (curly) next_token(p); /* the opening brace, seen by the caller */
    TokType end = curly ? TOKEN_CURLY_CLOSE : TOKEN_END;

    Node *head = nullptr, **tail = &head;
    for (;;) {
        Scanner saved = p->s;
        if (next_token(p).type == end) break;
        p->s = saved;
        Node *stmt = parse_stmt(p, 0);
        if (!stmt) return nullptr;
        append(&tail, stmt);
    }
    return unary_node(p, NODE_BLOCK, head);
}

static Node *dispatch_stmt(Parser *p, int opflags)
{
    switch (peek_token(p).type) {
    case TOKEN_KWORD_IF: return parse_ifelse_stmt(p, opflags);
    case TOKEN_KWORD_WHILE: return parse_while_stmt(p, opflags);
    case TOKEN_KWORD_FOR: return parse_for_stmt(p, opflags);
    case TOKEN_KWORD_FUN: return parse_func_decl(p, opflags);
    case TOKEN_KWORD_LET: return parse_var_decl(p, opflags);
    case TOKEN_KWORD_PRINT: return parse_print_stmt(p, opflags);
    case TOKEN_KWORD_INCLUDE: return parse_include_stmt(p);
    case TOKEN_CURLY_OPEN: return parse_block_stmt(p, true);
    default: return parse_expr_stmt(p, opflags);
    }
}

static Node *parse_stmt(Parser *p, int opflags)
{
    if (!enter(p)) return nullptr;
    Node *n = dispatch_stmt(p, opflags);
    p->depth--;
    return n;
}

static Node *parse_ifelse_stmt(Parser *p, int opflags)
{
    next_token(p); /* "if" */
    Node *cond = parse_expr(p, 0);
    if (!cond) return nullptr;
    if (!expect(p, TOKEN_COLON, "Missing ':' after if condition", nullptr)) return nullptr;
    Node *then = parse_stmt(p, opflags);
    if (!then) return nullptr;
    Node *otherwise = nullptr;
    if (accept(p, TOKEN_KWORD_ELSE)) {
        otherwise = parse_stmt(p, opflags);
        if (!otherwise) return nullptr;
    }
    Node *n = node_of(p, NODE_IFELSE);
    if (!n) return nullptr;
    n->cond = cond;
    n->left = then;
    n->right = otherwise;
    return finish(p, n);
}

static Node *parse_while_stmt(Parser *p, int opflags)
{
    next_token(p); /* "while" */
    Node *cond = parse_expr(p, 0);
    if (!cond) return nullptr;
    if (!expect(p, TOKEN_COLON, "Missing token ':' after while statement condition", nullptr))
        return nullptr;
    Node *body = parse_stmt(p, opflags);
    if (!body) return nullptr;
    Node *n = node_of(p, NODE_WHILE);
    if (!n) return nullptr;
    n->cond = cond;
    n->left = body;
    return finish(p, n);
}

static Node *parse_for_stmt(Parser *p, int opflags)
{
    next_token(p); /* "for" */
    Token var1;
    if (!expect(p, TOKEN_IDENT, "Missing iteraion variable name in for statement", &var1))
        return nullptr;
    String var2 = {nullptr, 0};
    if (accept(p, TOKEN_COMMA)) {
        Token t;
        if (!expect(p, TOKEN_IDENT, "Missing iteration variable name after ',' in for statement",
                    &t))
            return nullptr;
        var2 = t.sval;
    }
    if (!expect(p, TOKEN_KWORD_IN,
                "Missing 'in' keyword after iteration variable name in for statement", nullptr))
        return nullptr;
    Node *set = parse_expr(p, 0);
    if (!set) return nullptr;
    if (!expect(p, TOKEN_COLON, "Missing ':' after for statement set expression", nullptr))
        return nullptr;
    Node *body = parse_stmt(p, opflags);
    if (!body) return nullptr;
    Node *n = node_of(p, NODE_FOR);
    if (!n) return nullptr;
    n->for_var1 = var1.sval;
    n->for_var2 = var2;
    n->for_set = set;
    n->left = body;
    return finish(p, n);
}

/* One parameter of a function declaration: its name. */
static Node *parse_param(Parser *p)
{
    Token t;
    if (!expect(p, TOKEN_IDENT, "Missing argument name in function declaration", &t))
        return nullptr;
    return string_node(p, NODE_FUNC_ARG, t.sval);
}

static Node *parse_func_decl(Parser *p, int opflags)
{
    next_token(p); /* "fun" */
    Token name;
    if (!expect(p, TOKEN_IDENT, "Missing function name after 'fun' keyword", &name)) return nullptr;
    if (!expect(p, TOKEN_PAREN_OPEN, "Missing '(' after function name in declaration", nullptr))
        return nullptr;
    Node *args; /* commas between parameters are optional, one may trail */
    if (!parse_entries(p, TOKEN_PAREN_CLOSE, parse_param, nullptr, &args)) return nullptr;
    Node *body = parse_stmt(p, opflags);
    if (!body) return nullptr;
    Node *n = node_of(p, NODE_FUNC_DECL);
    if (!n) return nullptr;
    n->func_name = name.sval;
    n->func_args = args;
    n->func_body = body;
    return finish(p, n);
}

static Node *parse_var_decl(Parser *p, int opflags)
{
    next_token(p); /* "let" */
    Token name;
    if (!expect(p, TOKEN_IDENT, "Missing variable name after 'let' keyword", &name)) return nullptr;
    Node *value = nullptr;
    if (accept(p, TOKEN_OPER_ASS)) {
        value = parse_expr(p, opflags);
        if (!value) return nullptr;
    }
    Node *n = node_of(p, NODE_VAR_DECL);
    if (!n) return nullptr;
    n->var_name = name.sval;
    n->var_value = value;
    return finish(p, n);
}

static Node *parse_print_stmt(Parser *p, int opflags)
{
    next_token(p); /* "print" */
    Node *e = parse_expr(p, opflags);
    if (!e) return nullptr;
    return unary_node(p, NODE_PRINT, e);
}

static Node *parse_expr_stmt(Parser *p, int opflags)
{
    return parse_expr(p, opflags);
}

static Node *parse_include_stmt(Parser *p)
{
    next_token(p); /* "include" */
    Token path;
    if (!expect(p, TOKEN_VALUE_STR, "Missing file path string after 'include' keyword", &path))
        return nullptr;
    Node *n = node_of(p, NODE_INCLUDE);
    if (!n) return nullptr;
    n->include_path = path.sval;
    n->include_next = nullptr;
    n->include_root = nullptr;
    *p->include_tail = n;
    p->include_tail = &n->include_next;
    return n;
}

/* ---- HTML elements -------------------------------------------------- */

/* Attributes up to the end of the start tag. *no_body is set for a
** self-closing tag. Attribute values stop at the tag's > and /. */
static bool parse_attributes(Parser *p, Node **head, bool *no_body)
{
    Node **tail = head;
    *head = nullptr;
    *no_body = false;
    for (;;) {
        Token t = next_token(p);
        switch (t.type) {
        case TOKEN_OPER_GRT: return true;
        case TOKEN_OPER_DIV:
            if (!expect(p, TOKEN_OPER_GRT, "Invalid token '/' inside an HTML tag", nullptr))
                return false;
            *no_body = true;
            return true;
        case TOKEN_IDENT: {
            Node *value = nullptr;
            if (accept(p, TOKEN_OPER_ASS)) {
                value = parse_expr(p, IGNORE_GRT | IGNORE_DIV);
                if (!value) return false;
            }
            Node *param = node_of(p, NODE_HTML_PARAM);
            if (!param) return false;
            param->attr_name = t.sval;
            param->attr_value = value;
            if (!finish(p, param)) return false;
            append(&tail, param);
            break;
        }
        default: parser_report(p, "Invalid token inside HTML tag"); return false;
        }
    }
}

/* Advances over literal body text: everything up to a '<' or a '\\',
** comments (closing tags inside them included) being part of the text. */
static void skip_body_text(Scanner *s)
{
    const char *src = s->src;
    int cur = s->cur, len = s->len;
    while (cur < len) {
        /* A backslash counts only before the next '<', which may open a
        ** comment that hides backslashes of its own. */
        const char *lt = (const char *)memchr(src + cur, '<', (size_t)(len - cur));
        int stop = lt ? (int)(lt - src) : len;
        const char *bs = (const char *)memchr(src + cur, '\\', (size_t)(stop - cur));
        if (bs) {
            cur = (int)(bs - src);
            break;
        }
        cur = stop;
        if (cur == len || !at_comment(src, cur, len)) break;
        cur = skip_comment(src, cur, len);
    }
    s->cur = cur;
}

/* After a '<' inside a body: is this the element's own closing tag? On
** true the closing tag's name has been consumed; on false the scanner is
** back right after the '<'. */
static bool at_closing_tag(Parser *p, String tagname)
{
    Scanner saved = p->s;
    if (next_token(p).type == TOKEN_OPER_DIV) {
        Token name = next_token(p);
        if (name.type == TOKEN_IDENT && streqcase(name.sval, tagname)) return true;
    }
    p->s = saved;
    return false;
}

static bool parse_body(Parser *p, String tagname, Node **head)
{
    Node **tail = head;
    *head = nullptr;
    for (;;) {
        int start = p->s.cur;
        skip_body_text(&p->s);
        if (p->s.cur > start) {
            Node *text = string_node(p, NODE_VALUE_STR, String{p->s.src + start, p->s.cur - start});
            if (!text) return false;
            append(&tail, text);
        }
        if (p->s.cur == p->s.len) {
            parser_report(p, "Missing closing HTML tag");
            return false;
        }
        char c = p->s.src[p->s.cur++];
        Node *item;
        if (c == '\\') {
            item = parse_stmt(p, IGNORE_LSS);
        } else {
            if (at_closing_tag(p, tagname))
                return expect(p, TOKEN_OPER_GRT, "Unexpected token in closing HTML tag", nullptr);
            item = parse_html(p);
        }
        if (!item) return false;
        append(&tail, item);
    }
}

static Node *parse_element(Parser *p)
{
    Token name = next_token(p);
    if (name.type != TOKEN_IDENT) {
        report_token(p, "HTML tag doesn't start with a name (got '%.*s' instead)", name);
        return nullptr;
    }
    Node *params, *child = nullptr;
    bool no_body;
    if (!parse_attributes(p, &params, &no_body)) return nullptr;
    if (!no_body && !parse_body(p, name.sval, &child)) return nullptr;

    Node *n = node_of(p, NODE_VALUE_HTML);
    if (!n) return nullptr;
    n->tagname = name.sval;
    n->params = params;
    n->child = child;
    n->no_body = no_body;
    return finish(p, n);
}

static Node *parse_html(Parser *p)
{
    if (!enter(p)) return nullptr;
    Node *n = parse_element(p);
    p->depth--;
    return n;
}

/* ---- Expressions ---------------------------------------------------- */

struct Operator {
    TokType token;
    NodeType node;
    int prec;
    int ignored_by;
};

static constexpr Operator infix_operators[] = {
    {TOKEN_OPER_ASS, NODE_OPER_ASS, 1, 0},          {TOKEN_OPER_EQL, NODE_OPER_EQL, 2, 0},
    {TOKEN_OPER_NQL, NODE_OPER_NQL, 2, 0},          {TOKEN_OPER_LSS, NODE_OPER_LSS, 2, IGNORE_LSS},
    {TOKEN_OPER_GRT, NODE_OPER_GRT, 2, IGNORE_GRT}, {TOKEN_OPER_ADD, NODE_OPER_ADD, 3, 0},
    {TOKEN_OPER_SUB, NODE_OPER_SUB, 3, 0},          {TOKEN_OPER_MUL, NODE_OPER_MUL, 4, 0},
    {TOKEN_OPER_DIV, NODE_OPER_DIV, 4, IGNORE_DIV}, {TOKEN_OPER_MOD, NODE_OPER_MOD, 4, 0},
};

/* The operator tokens are contiguous: every token after an operand is
** looked up here, so by its place in that range rather than by a search. */
struct OperatorsByToken {
    const Operator *of[TOKEN_OPER_ASS - TOKEN_OPER_EQL + 1];
};

static constexpr OperatorsByToken make_operators_by_token()
{
    OperatorsByToken t = {};
    for (const Operator &op : infix_operators) t.of[op.token - TOKEN_OPER_EQL] = &op;
    return t;
}

static constexpr OperatorsByToken operators_by_token = make_operators_by_token();

static const Operator *infix_operator(TokType t)
{
    if (t < TOKEN_OPER_EQL || t > TOKEN_OPER_ASS) return nullptr;
    return operators_by_token.of[t - TOKEN_OPER_EQL];
}

static int precedence(Token t, int flags)
{
    const Operator *op = infix_operator(t.type);
    if (!op || (op->ignored_by & flags)) return -1;
    return op->prec;
}

static bool right_associative(Token t)
{
    return t.type == TOKEN_OPER_ASS;
}

static Node *parse_expr(Parser *p, int flags)
{
    Node *atom = parse_atom(p);
    if (!atom) return nullptr;
    return parse_expr_inner(p, atom, 0, flags);
}

/* Precedence climbing. Operators are looked for with the newline-aware
** reader, so a line break after an operand ends the expression, while
** operands are read with next_token, so an operator at the end of a line
** continues on the next. */
static Node *parse_expr_inner(Parser *p, Node *left, int min_prec, int flags)
{
    for (;;) {
        Scanner saved = p->s;
        Token t1 = next_token_or_newline(p);
        int p1 = precedence(t1, flags);
        if (p1 < 0 || p1 < min_prec) {
            p->s = saved;
            return left;
        }
        Node *right = parse_atom(p);
        if (!right) return nullptr;

        for (;;) {
            Scanner before = p->s;
            Token t2 = next_token_or_newline(p);
            p->s = before;
            int p2 = precedence(t2, flags);
            if (p2 < 0 || p2 < p1 || (p2 == p1 && !right_associative(t2))) break;
            if (!enter(p)) return nullptr;
            right = parse_expr_inner(p, right, p2 > p1 ? p1 + 1 : p1, flags);
            p->depth--;
            if (!right) return nullptr;
        }
        left = binary_node(p, infix_operator(t1.type)->node, left, right);
        if (!left) return nullptr;
    }
}

/* Arrays and maps: commas between entries are optional and one may trail
** the last entry before the closing bracket. */
static Node *parse_entry_expr(Parser *p)
{
    return parse_expr(p, 0);
}

static Node *parse_array(Parser *p)
{
    Node *head;
    if (!parse_entries(p, TOKEN_BRACKET_CLOSE, parse_entry_expr, nullptr, &head)) return nullptr;
    Node *n = node_of(p, NODE_VALUE_ARRAY);
    if (!n) return nullptr;
    n->child = head;
    return finish(p, n);
}

/* A bare identifier as key is a string, never a variable. */
static Node *parse_map_key(Parser *p)
{
    Scanner saved = p->s;
    Token t = next_token(p);
    if (t.type == TOKEN_IDENT) return string_node(p, NODE_VALUE_STR, t.sval);
    p->s = saved;
    return parse_expr(p, 0);
}

/* One entry of a map literal: its value node, which holds its key. */
static Node *parse_map_entry(Parser *p)
{
    Node *key = parse_map_key(p);
    if (!key) return nullptr;
    if (!expect(p, TOKEN_COLON, "Missing ':' after key inside map literal", nullptr))
        return nullptr;
    Node *value = parse_expr(p, 0);
    if (!value) return nullptr;
    value->key = key;
    return value;
}

static Node *parse_map(Parser *p)
{
    Node *head;
    if (!parse_entries(p, TOKEN_CURLY_CLOSE, parse_map_entry, nullptr, &head)) return nullptr;
    Node *n = node_of(p, NODE_VALUE_MAP);
    if (!n) return nullptr;
    n->child = head;
    return finish(p, n);
}

/* Selections and calls after an atom. They are looked for across line
** breaks. Only a plain name or system variable can be called. */
static Node *parse_postfix(Parser *p, Node *chain)
{
    for (;;) {
        Scanner saved = p->s;
        Token t = next_token(p);
        Node *n;
        if (t.type == TOKEN_DOT) {
            Token name;
            if (!expect(p, TOKEN_IDENT, "Invalid token after '.' where an identifier was expected",
                        &name))
                return nullptr;
            Node *key = string_node(p, NODE_VALUE_STR, name.sval);
            if (!key) return nullptr;
            n = binary_node(p, NODE_SELECT, chain, key);
        } else if (t.type == TOKEN_BRACKET_OPEN) {
            Node *key = parse_expr(p, 0);
            if (!key) return nullptr;
            if (!expect(p, TOKEN_BRACKET_CLOSE, "Missing token ']'", nullptr)) return nullptr;
            n = binary_node(p, NODE_SELECT, chain, key);
        } else if (t.type == TOKEN_PAREN_OPEN &&
                   (chain->type == NODE_VALUE_VAR || chain->type == NODE_VALUE_SYSVAR)) {
            Node *args; /* commas are required between a call's arguments */
            if (!parse_entries(p, TOKEN_PAREN_CLOSE, parse_entry_expr,
                               "Expected ',' after argument in function call", &args))
                return nullptr;
            n = binary_node(p, NODE_FUNC_CALL, chain, args);
        } else {
            p->s = saved;
            return chain;
        }
        if (!n) return nullptr;
        chain = n;
    }
}

static Node *parse_operand(Parser *p)
{
    Token t = next_token(p);
    switch (t.type) {
    case TOKEN_IDENT: return string_node(p, NODE_VALUE_VAR, t.sval);
    case TOKEN_KWORD_NONE: return node_of(p, NODE_VALUE_NONE);
    case TOKEN_KWORD_TRUE: return node_of(p, NODE_VALUE_TRUE);
    case TOKEN_KWORD_FALSE: return node_of(p, NODE_VALUE_FALSE);
    case TOKEN_VALUE_STR: return string_node(p, NODE_VALUE_STR, t.sval);
    case TOKEN_VALUE_INT: {
        Node *n = node_of(p, NODE_VALUE_INT);
        if (n) n->ival = t.uval;
        return n;
    }
    case TOKEN_VALUE_FLOAT: {
        Node *n = node_of(p, NODE_VALUE_FLOAT);
        if (n) n->dval = t.dval;
        return n;
    }
    case TOKEN_OPER_LSS: return parse_html(p);
    case TOKEN_OPER_ADD:
    case TOKEN_OPER_SUB: {
        Node *operand = parse_atom(p);
        if (!operand) return nullptr;
        return unary_node(p, t.type == TOKEN_OPER_ADD ? NODE_OPER_POS : NODE_OPER_NEG, operand);
    }
    case TOKEN_PAREN_OPEN: {
        Node *e = parse_expr(p, 0);
        if (!e) return nullptr;
        if (!expect(p, TOKEN_PAREN_CLOSE, "Missing ')' after expression", nullptr)) return nullptr;
        return unary_node(p, NODE_NESTED, e);
    }
    case TOKEN_BRACKET_OPEN: return parse_array(p);
    case TOKEN_CURLY_OPEN: return parse_map(p);
    case TOKEN_DOLLAR: {
        Token name;
        if (!expect(p, TOKEN_IDENT, "Missing identifier after '$'", &name)) return nullptr;
        return string_node(p, NODE_VALUE_SYSVAR, name.sval);
    }
    default: report_token(p, "Invalid token '%.*s' inside expression", t); return nullptr;
    }
}

static Node *parse_atom(Parser *p)
{
    if (!enter(p)) return nullptr;
    Node *n = parse_operand(p);
    if (n) n = parse_postfix(p, n);
    p->depth--;
    return n;
}

/* ---- Debug dump ----------------------------------------------------- */

static void print_str(String s)
{
    if (s.len > 0) fwrite(s.ptr, 1, (size_t)s.len, stdout);
}

static void print_list(Node *head, const char *sep)
{
    for (Node *n = head; n; n = n->next) {
        print_node(n);
        if (n->next) printf("%s", sep);
    }
}

static const char *const oper_text[] = {"=", "==", "!=", "<", ">", "+", "-", "*", "/", "%"};

void print_node(Node *node)
{
    switch (node->type) {
    case NODE_FUNC_DECL:
        printf("fun %.*s(", node->func_name.len, node->func_name.ptr);
        print_list(node->func_args, ", ");
        putchar(')');
        print_node(node->func_body);
        break;
    case NODE_FUNC_ARG:
    case NODE_VALUE_VAR: print_str(node->sval); break;
    case NODE_FUNC_CALL:
        print_node(node->left);
        putchar('(');
        print_list(node->right, ", ");
        putchar(')');
        break;
    case NODE_VAR_DECL:
        printf("let %.*s", node->var_name.len, node->var_name.ptr);
        if (node->var_value) {
            printf(" = ");
            print_node(node->var_value);
        }
        break;
    case NODE_PRINT:
        printf("print ");
        print_node(node->left);
        break;
    case NODE_BLOCK:
    case NODE_GLOBAL_BLOCK:
        putchar('{');
        for (Node *n = node->left; n; n = n->next) {
            print_node(n);
            putchar(';');
        }
        putchar('}');
        break;
    case NODE_IFELSE:
        printf("if ");
        print_node(node->cond);
        putchar(':');
        print_node(node->left);
        if (node->right) {
            printf(" else ");
            print_node(node->right);
        }
        break;
    case NODE_FOR:
        printf("for %.*s", node->for_var1.len, node->for_var1.ptr);
        if (node->for_var2.len > 0) printf(", %.*s", node->for_var2.len, node->for_var2.ptr);
        printf(" in ");
        print_node(node->for_set);
        printf(": ");
        print_node(node->left);
        break;
    case NODE_WHILE:
        printf("while ");
        print_node(node->cond);
        putchar(':');
        print_node(node->left);
        break;
    case NODE_INCLUDE:
        printf("include \"%.*s\"", node->include_path.len, node->include_path.ptr);
        break;
    case NODE_SELECT:
        print_node(node->left);
        putchar('[');
        print_node(node->right);
        putchar(']');
        break;
    case NODE_NESTED:
    case NODE_OPER_POS:
    case NODE_OPER_NEG:
        putchar('(');
        if (node->type == NODE_OPER_POS) putchar('+');
        if (node->type == NODE_OPER_NEG) putchar('-');
        print_node(node->left);
        putchar(')');
        break;
    case NODE_OPER_ASS:
    case NODE_OPER_EQL:
    case NODE_OPER_NQL:
    case NODE_OPER_LSS:
    case NODE_OPER_GRT:
    case NODE_OPER_ADD:
    case NODE_OPER_SUB:
    case NODE_OPER_MUL:
    case NODE_OPER_DIV:
    case NODE_OPER_MOD:
        putchar('(');
        print_node(node->left);
        printf("%s", oper_text[node->type - NODE_OPER_ASS]);
        print_node(node->right);
        putchar(')');
        break;
    case NODE_VALUE_INT: printf("%" LLU, node->ival); break;
    case NODE_VALUE_FLOAT: printf("%f", node->dval); break;
    case NODE_VALUE_STR:
        putchar('"');
        print_str(node->sval);
        putchar('"');
        break;
    case NODE_VALUE_NONE: printf("none"); break;
    case NODE_VALUE_TRUE: printf("true"); break;
    case NODE_VALUE_FALSE: printf("false"); break;
    case NODE_VALUE_SYSVAR: printf("$%.*s", node->sval.len, node->sval.ptr); break;
    case NODE_VALUE_HTML:
        printf("<%.*s", node->tagname.len, node->tagname.ptr);
        for (Node *a = node->params; a; a = a->next) {
            if (a->attr_value) {
                printf(" %.*s=", a->attr_name.len, a->attr_name.ptr);
                print_node(a->attr_value);
            } else {
                printf(" %.*s", a->attr_name.len, a->attr_name.ptr);
            }
        }
        putchar('>');
        for (Node *c = node->child; c; c = c->next) print_node(c);
        printf("</%.*s>", node->tagname.len, node->tagname.ptr);
        break;
    case NODE_VALUE_ARRAY:
        putchar('[');
        for (Node *e = node->child; e; e = e->next) {
            print_node(e);
            printf(", ");
        }
        putchar(']');
        break;
    case NODE_VALUE_MAP:
        putchar('{');
        for (Node *v = node->child; v; v = v->next) {
            print_node(v->key);
            printf(": ");
            print_node(v);
            printf(", ");
        }
        putchar('}');
        break;
    case NODE_HTML_PARAM: printf("???"); break;
    default: printf("(invalid node type %x)", (unsigned)node->type); break;
    }
}
