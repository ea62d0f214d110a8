/*
** Values and containers of the template machine: constructors, accessors,
** the batch-chained arrays and maps, equality, ordering and the conversion
** of any value to text (which is how values become page output).
**
** Objects are carved from the caller's arena with alignment 8 so that the
** low three bits of their address are free for the tag 7. A constructor
** that cannot get memory returns VALUE_ERROR (containers: -1) and changes
** nothing; the machine turns that into "Out of memory".
**
** The text conversion always ends, whatever a template built: a container
** met again inside itself, or nested deeper than TOSTR_DEPTH_LIMIT, gives
** the empty text, and the walk stops at a bound on the text's length and
** on the values visited (value_to_string_bounded), after which the result
** is INT_MAX. Only the first max bytes of the text are ever written.
*/
#include <assert.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include "tesk/value.h"

static Value tag_object(void *v)
{
    assert(((uintptr_t)v & 7) == 0);
    return (Value)(uintptr_t)v + 7;
}

static void *object_of(Value v)
{
    return (void *)(uintptr_t)(v - 7);
}

Type type_of(Value v)
{
    switch (v & 7) {
    case 0: return TYPE_NONE;
    case 1:
    case 2: return TYPE_BOOL;
    case 3: return TYPE_INT;
    case 7: return *(Type *)object_of(v);
    default: return TYPE_ERROR;
    }
}

/* ---- Constructors and accessors ------------------------------------- */

Value make_int(TESK_Arena *a, int64_t x)
{
    if (x >= VALUE_INLINE_MIN && x <= VALUE_INLINE_MAX) return ((uint64_t)x << 3) | 3;
    IntValue *v = (IntValue *)alloc(a, sizeof(IntValue), 8);
    if (v == NULL) return VALUE_ERROR;
    v->type = TYPE_INT;
    v->raw = x;
    return tag_object(v);
}

Value make_float(TESK_Arena *a, float x)
{
    FloatValue *v = (FloatValue *)alloc(a, sizeof(FloatValue), 8);
    if (v == NULL) return VALUE_ERROR;
    v->type = TYPE_FLOAT;
    v->raw = x;
    return tag_object(v);
}

Value make_str(TESK_Arena *a, String x)
{
    StringValue *v = (StringValue *)alloc(a, (int)sizeof(StringValue) + x.len, 8);
    if (v == NULL) return VALUE_ERROR;
    v->type = TYPE_STRING;
    v->len = x.len;
    if (x.len > 0) memcpy(v + 1, x.ptr, x.len);
    return tag_object(v);
}

Value make_map(TESK_Arena *a)
{
    MapValue *v = (MapValue *)alloc(a, sizeof(MapValue), 8);
    if (v == NULL) return VALUE_ERROR;
    v->type = TYPE_MAP;
    v->count = 0;
    v->tail_count = 0;
    v->head.next = NULL;
    v->tail = &v->head;
    return tag_object(v);
}

Value make_array(TESK_Arena *a)
{
    ArrayValue *v = (ArrayValue *)alloc(a, sizeof(ArrayValue), 8);
    if (v == NULL) return VALUE_ERROR;
    v->type = TYPE_ARRAY;
    v->count = 0;
    v->tail_count = 0;
    v->head.next = NULL;
    v->tail = &v->head;
    return tag_object(v);
}

int64_t get_int(Value v)
{
    assert(type_of(v) == TYPE_INT);
    if ((v & 7) == 3) return (int64_t)v >> 3;
    return ((IntValue *)object_of(v))->raw;
}

float get_float(Value v)
{
    assert(type_of(v) == TYPE_FLOAT);
    return (float)((FloatValue *)object_of(v))->raw;
}

String get_str(Value v)
{
    assert(type_of(v) == TYPE_STRING);
    StringValue *s = (StringValue *)object_of(v);
    String r;
    r.ptr = (char *)(s + 1);
    r.len = s->len;
    return r;
}

static MapValue *get_map(Value v)
{
    assert(type_of(v) == TYPE_MAP);
    return (MapValue *)object_of(v);
}

ArrayValue *get_array(Value v)
{
    assert(type_of(v) == TYPE_ARRAY);
    return (ArrayValue *)object_of(v);
}

/* ---- Containers ------------------------------------------------------ */

/* Entries held by a batch: all of them unless it is the last one. */
#define BATCH_COUNT(batch, full, tail_count) ((batch)->next ? (full) : (tail_count))

/* The text of v when it is a string; false otherwise. */
static inline bool string_of(Value v, String *s)
{
    if ((v & 7) != 7 || *(Type *)object_of(v) != TYPE_STRING) return false;
    StringValue *sv = (StringValue *)object_of(v);
    s->ptr = (char *)(sv + 1);
    s->len = sv->len;
    return true;
}

int map_select(Value map, Value key, Value *val)
{
    MapValue *m = get_map(map);
    String ks;
    if (string_of(key, &ks)) {
        /* Rows and records are selected by name: valeq's test for two
        ** strings, with the lengths compared before any byte. */
        for (MapItems *b = &m->head; b; b = b->next) {
            int n = BATCH_COUNT(b, ITEMS_PER_MAP_BATCH, m->tail_count);
            for (int i = 0; i < n; i++) {
                String s;
                if (string_of(b->keys[i], &s) && s.len == ks.len &&
                    (s.len == 0 || memcmp(s.ptr, ks.ptr, (size_t)s.len) == 0)) {
                    *val = b->items[i];
                    return 0;
                }
            }
        }
        return -1;
    }
    for (MapItems *b = &m->head; b; b = b->next) {
        int n = BATCH_COUNT(b, ITEMS_PER_MAP_BATCH, m->tail_count);
        for (int i = 0; i < n; i++) {
            if (valeq(b->keys[i], key)) {
                *val = b->items[i];
                return 0;
            }
        }
    }
    return -1;
}

Value *map_select_by_index(Value map, int index)
{
    MapValue *m = get_map(map);
    if (index < 0 || index >= m->count) return NULL;
    MapItems *b = &m->head;
    while (index >= ITEMS_PER_MAP_BATCH) {
        b = b->next;
        index -= ITEMS_PER_MAP_BATCH;
    }
    return &b->keys[index];
}

int map_insert(TESK_Arena *a, Value map, Value key, Value val)
{
    MapValue *m = get_map(map);
    if (m->tail_count == ITEMS_PER_MAP_BATCH) {
        MapItems *b = (MapItems *)alloc(a, sizeof(MapItems), 8);
        if (b == NULL) return -1;
        b->next = NULL;
        m->tail->next = b;
        m->tail = b;
        m->tail_count = 0;
    }
    m->tail->keys[m->tail_count] = key;
    m->tail->items[m->tail_count] = val;
    m->tail_count++;
    m->count++;
    return 0;
}

Value *array_select(Value array, int index)
{
    ArrayValue *arr = get_array(array);
    if (index < 0 || index >= arr->count) return NULL;
    ArrayItems *b = &arr->head;
    while (index >= ITEMS_PER_ARRAY_BATCH) {
        b = b->next;
        index -= ITEMS_PER_ARRAY_BATCH;
    }
    return &b->items[index];
}

int array_append(TESK_Arena *a, Value array, Value val)
{
    ArrayValue *arr = get_array(array);
    if (arr->tail_count == ITEMS_PER_ARRAY_BATCH) {
        ArrayItems *b = (ArrayItems *)alloc(a, sizeof(ArrayItems), 8);
        if (b == NULL) return -1;
        b->next = NULL;
        arr->tail->next = b;
        arr->tail = b;
        arr->tail_count = 0;
    }
    arr->tail->items[arr->tail_count++] = val;
    arr->count++;
    return 0;
}

/* ---- Comparison ------------------------------------------------------ */

bool valeq(Value a, Value b)
{
    Type t = type_of(a);
    if (t != type_of(b)) return false;
    switch (t) {
    case TYPE_NONE: return true;
    case TYPE_BOOL: return a == b;
    case TYPE_INT: return get_int(a) == get_int(b);
    case TYPE_FLOAT: return get_float(a) == get_float(b);
    case TYPE_STRING: {
        String sa = get_str(a);
        String sb = get_str(b);
        return sa.len == sb.len && (sa.len == 0 || memcmp(sa.ptr, sb.ptr, sa.len) == 0);
    }
    case TYPE_MAP:
    case TYPE_ARRAY: return false;
    case TYPE_ERROR: return true;
    }
    return false;
}

bool valgrt(Value a, Value b)
{
    Type t = type_of(a);
    if (t != type_of(b)) return false;
    if (t == TYPE_INT) return get_int(a) > get_int(b);
    if (t == TYPE_FLOAT) return get_float(a) > get_float(b);
    return false;
}

int value_length(Value v)
{
    switch (type_of(v)) {
    case TYPE_ARRAY: return get_array(v)->count;
    case TYPE_MAP: return get_map(v)->count;
    default: return -1;
    }
}

/* ---- Text conversion ------------------------------------------------- */

struct ToStringContext {
    char *dst;
    int max;
    int len;   /* length of the full text so far; INT_MAX once past limit */
    int limit; /* longest text wanted: past it the walk stops */
    int visits;
    int max_visits; /* past it the walk stops as if the text were too long */
    int depth;      /* containers being converted */
    Value path[TOSTR_DEPTH_LIMIT];
};

static void value_to_string_inner(ToStringContext *ctx, Value v);

static void tostr_append_raw(ToStringContext *ctx, const char *ptr, int len)
{
    if (ctx->len < ctx->max) {
        int n = MIN(len, ctx->max - ctx->len);
        memcpy(ctx->dst + ctx->len, ptr, n);
    }
    ctx->len = len > ctx->limit - ctx->len ? INT_MAX : ctx->len + len;
}

static void tostr_appends(ToStringContext *ctx, String s)
{
    if (s.len > 0) tostr_append_raw(ctx, s.ptr, s.len);
}

static void tostr_appendi(ToStringContext *ctx, int64_t x)
{
    char buf[32];
    int n = snprintf(buf, sizeof(buf), "%" LLD, (long)x);
    tostr_append_raw(ctx, buf, n);
}

static void tostr_appendf(ToStringContext *ctx, float x)
{
    char buf[64]; /* "%f" of the largest float is 46 bytes */
    int n = snprintf(buf, sizeof(buf), "%f", (double)x);
    tostr_append_raw(ctx, buf, n);
}

/* Enters a container, refusing one that is already being converted (a
** cycle) or one nested deeper than TOSTR_DEPTH_LIMIT. */
static bool tostr_enter(ToStringContext *ctx, Value v)
{
    if (ctx->depth == TOSTR_DEPTH_LIMIT) return false;
    for (int i = 0; i < ctx->depth; i++)
        if (ctx->path[i] == v) return false;
    ctx->path[ctx->depth++] = v;
    return true;
}

static void tostr_array(ToStringContext *ctx, ArrayValue *arr)
{
    for (ArrayItems *b = &arr->head; b && ctx->len != INT_MAX; b = b->next) {
        int n = BATCH_COUNT(b, ITEMS_PER_ARRAY_BATCH, arr->tail_count);
        for (int i = 0; i < n; i++) value_to_string_inner(ctx, b->items[i]);
    }
}

static void tostr_map(ToStringContext *ctx, MapValue *m)
{
    tostr_appends(ctx, S("{ "));
    bool first = true;
    for (MapItems *b = &m->head; b && ctx->len != INT_MAX; b = b->next) {
        int n = BATCH_COUNT(b, ITEMS_PER_MAP_BATCH, m->tail_count);
        for (int i = 0; i < n; i++) {
            if (!first) tostr_appends(ctx, S(", "));
            first = false;
            value_to_string_inner(ctx, b->keys[i]);
            tostr_appends(ctx, S(": "));
            value_to_string_inner(ctx, b->items[i]);
        }
    }
    tostr_appends(ctx, S(" }"));
}

static void value_to_string_inner(ToStringContext *ctx, Value v)
{
    if (ctx->len == INT_MAX) return; /* the text is longer than wanted; stop walking */
    if (++ctx->visits > ctx->max_visits) {
        ctx->len = INT_MAX;
        return;
    }
    switch (type_of(v)) {
    case TYPE_NONE:
    case TYPE_BOOL: break;
    case TYPE_INT: tostr_appendi(ctx, get_int(v)); break;
    case TYPE_FLOAT: tostr_appendf(ctx, get_float(v)); break;
    case TYPE_STRING: tostr_appends(ctx, get_str(v)); break;
    case TYPE_ARRAY:
        if (tostr_enter(ctx, v)) {
            tostr_array(ctx, get_array(v));
            ctx->depth--;
        }
        break;
    case TYPE_MAP:
        if (tostr_enter(ctx, v)) {
            tostr_map(ctx, get_map(v));
            ctx->depth--;
        }
        break;
    case TYPE_ERROR: tostr_appends(ctx, S("error")); break;
    }
}

int value_to_string_bounded(Value v, char *dst, int max, int limit, int max_visits)
{
    assert(max >= 0 && limit >= 0 && max_visits >= 0);
    ToStringContext ctx;
    ctx.dst = dst;
    ctx.max = max;
    ctx.len = 0;
    ctx.limit = limit;
    ctx.visits = 0;
    ctx.max_visits = max_visits;
    ctx.depth = 0;
    value_to_string_inner(&ctx, v);
    return ctx.len;
}

int value_to_string(Value v, char *dst, int max)
{
    return value_to_string_bounded(v, dst, max, INT_MAX, TOSTR_VISIT_LIMIT);
}
