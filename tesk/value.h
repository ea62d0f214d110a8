/*
** Values of the template machine.
**
** A Value is one 64-bit word. Its low three bits are a tag:
**
**   0 none, 1 true, 2 false, 6 error (the constructors' out-of-memory result)
**   3 an inline integer x in [-2^60, 2^60 - 1], stored as x * 8 + 3
**   7 a pointer (+7) to an 8-aligned object in the arena whose first field
**     is its Type: boxed integers, floats, strings, arrays and maps
**
** Floats have single precision everywhere: stored widened to a double, read
** back narrowed to a float. Arrays and maps grow in fixed batches chained
** from an embedded first batch, so appending never moves an element and slot
** pointers handed out by array_select / map_select_by_index stay valid.
** Every batch but the last is full. A map is an insertion-ordered list of
** entries: inserting never looks for the key, lookups find the earliest one.
**
** Nothing is freed: objects live as long as the arena they came from.
*/
#ifndef TESK_VALUE_H
#define TESK_VALUE_H

#include <stdint.h>
#include "tesk/basic.h"

typedef uint64_t Value;

enum Type : int32_t {
    TYPE_NONE = 0,
    TYPE_BOOL = 1,
    TYPE_INT = 2,
    TYPE_FLOAT = 3,
    TYPE_MAP = 4,
    TYPE_ARRAY = 5,
    TYPE_STRING = 6,
    TYPE_ERROR = 7,
};

#define VALUE_NONE ((Value)0)
#define VALUE_TRUE ((Value)1)
#define VALUE_FALSE ((Value)2)
#define VALUE_ERROR ((Value)6)

#define VALUE_INLINE_MIN (-((int64_t)1 << 60))
#define VALUE_INLINE_MAX (((int64_t)1 << 60) - 1)

#define ITEMS_PER_ARRAY_BATCH 16
#define ITEMS_PER_MAP_BATCH 8

struct IntValue {
    Type type;
    int64_t raw;
};

struct FloatValue {
    Type type;
    double raw;
};

/* The len bytes of the text follow the 8-byte header directly. */
struct StringValue {
    Type type;
    int len;
};

struct ArrayItems {
    ArrayItems *next;
    Value items[ITEMS_PER_ARRAY_BATCH];
};

struct ArrayValue {
    Type type;
    int count;
    int tail_count;
    ArrayItems head;
    ArrayItems *tail;
};

struct MapItems {
    MapItems *next;
    Value keys[ITEMS_PER_MAP_BATCH];
    Value items[ITEMS_PER_MAP_BATCH];
};

struct MapValue {
    Type type;
    int count;
    int tail_count;
    MapItems head;
    MapItems *tail;
};

/* Nested containers deeper than this, and a container met again inside
** itself, convert to the empty text: a template can build cycles through
** assignments into containers, and the conversion must end. */
#define TOSTR_DEPTH_LIMIT 64
/* Bound on the values visited by one conversion; shared sub-containers can
** make a text exponentially long. Past it the length saturates. */
#define TOSTR_VISIT_LIMIT (1 << 22)

Type type_of(Value v);

Value make_int(TESK_Arena *a, int64_t x);
Value make_float(TESK_Arena *a, float x);
Value make_str(TESK_Arena *a, String x);
Value make_map(TESK_Arena *a);
Value make_array(TESK_Arena *a);

int64_t get_int(Value v);
float get_float(Value v);
String get_str(Value v);
ArrayValue *get_array(Value v);

int map_select(Value map, Value key, Value *val);
Value *map_select_by_index(Value map, int index);
int map_insert(TESK_Arena *a, Value map, Value key, Value val);
Value *array_select(Value array, int index);
int array_append(TESK_Arena *a, Value array, Value val);

bool valeq(Value a, Value b);
bool valgrt(Value a, Value b);
int value_length(Value v);

/* Writes the first max bytes of v's text to dst (no terminator) and
** returns the length of the whole text; INT_MAX when it does not fit an
** int or the walk visits more than TOSTR_VISIT_LIMIT values. */
int value_to_string(Value v, char *dst, int max);

/* The same, giving up as soon as the text is known to be longer than limit
** bytes or the walk has visited more than max_visits values: the result is
** then INT_MAX. It lets a caller stop a conversion at the room it has for
** the text instead of measuring a text it cannot keep. */
int value_to_string_bounded(Value v, char *dst, int max, int limit, int max_visits);

#endif /* TESK_VALUE_H */
