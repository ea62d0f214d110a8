/*
** Constructors of the tagged statement arguments. Each zeroes the whole
** record first, so that the bytes outside the member in use are zero.
*/
#include "forum/variadic.h"

#include <string.h>

// Builds the records that VARG and VARGS hand on: VArgCtor picks one of these functions by the
// argument's exact type, and the function returns a tagged union by value. The tag is the only
// record of which member holds the value, so TAG and MEMBER must name the same one; the compiler
// does not check that they do.
#define VARG_DEFINE(NAME, TAG, T, MEMBER)                                                          \
    VArg NAME(T x)                                                                                 \
    {                                                                                              \
        VArg v;                                                                                    \
        memset(&v, 0, sizeof v);                                                                   \
        v.type = TAG;                                                                              \
        v.MEMBER = x;                                                                              \
        return v;                                                                                  \
    }

// Each constructor has its own name because int and signed int are one type in C++, so overloads
// for both would be a redefinition. The string constructor stores only the pointer and length, so
// the characters must outlive the VArg.
VARG_DEFINE(varg_from_c, VARG_TYPE_C, char, c)
VARG_DEFINE(varg_from_s, VARG_TYPE_S, short, s)
VARG_DEFINE(varg_from_i, VARG_TYPE_I, int, i)
VARG_DEFINE(varg_from_l, VARG_TYPE_L, long, l)
VARG_DEFINE(varg_from_ll, VARG_TYPE_LL, long long, ll)
VARG_DEFINE(varg_from_sc, VARG_TYPE_SC, signed char, sc)
VARG_DEFINE(varg_from_ss, VARG_TYPE_SS, signed short, ss)
VARG_DEFINE(varg_from_si, VARG_TYPE_SI, signed int, si)
VARG_DEFINE(varg_from_sl, VARG_TYPE_SL, signed long, sl)
VARG_DEFINE(varg_from_sll, VARG_TYPE_SLL, signed long long, sll)
VARG_DEFINE(varg_from_uc, VARG_TYPE_UC, unsigned char, uc)
VARG_DEFINE(varg_from_us, VARG_TYPE_US, unsigned short, us)
VARG_DEFINE(varg_from_ui, VARG_TYPE_UI, unsigned int, ui)
VARG_DEFINE(varg_from_ul, VARG_TYPE_UL, unsigned long, ul)
VARG_DEFINE(varg_from_ull, VARG_TYPE_ULL, unsigned long long, ull)
VARG_DEFINE(varg_from_f, VARG_TYPE_F, float, f)
VARG_DEFINE(varg_from_d, VARG_TYPE_D, double, d)
VARG_DEFINE(varg_from_b, VARG_TYPE_B, bool, b)
VARG_DEFINE(varg_from_str, VARG_TYPE_STR, HTTP_String, str)
