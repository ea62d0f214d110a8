/*
** Tagged scalar values for binding SQL statement parameters.
**
** VARG(x) wraps one value into a VArg whose tag is chosen from the static
** type of x at compile time; a value of any type without a tag does not
** compile, so nothing is converted behind the caller's back (a pointer
** never silently becomes a bool). VARGS(...) wraps one to five values into
** a counted view of a temporary array that lives until the end of the
** full expression that contains it: pass it straight to the callee.
*/
#ifndef VARIADIC_H
#define VARIADIC_H

#include <type_traits>

#include "src/basic.h"

enum VArgType {
    VARG_TYPE_C,
    VARG_TYPE_S,
    VARG_TYPE_I,
    VARG_TYPE_L,
    VARG_TYPE_LL,
    VARG_TYPE_SC,
    VARG_TYPE_SS,
    VARG_TYPE_SI,
    VARG_TYPE_SL,
    VARG_TYPE_SLL,
    VARG_TYPE_UC,
    VARG_TYPE_US,
    VARG_TYPE_UI,
    VARG_TYPE_UL,
    VARG_TYPE_ULL,
    VARG_TYPE_F,
    VARG_TYPE_D,
    VARG_TYPE_B,
    VARG_TYPE_STR,
};

struct VArg {
    VArgType type;
    union {
        char c;
        short s;
        int i;
        long l;
        long long ll;
        signed char sc;
        signed short ss;
        signed int si;
        signed long sl;
        signed long long sll;
        unsigned char uc;
        unsigned short us;
        unsigned int ui;
        unsigned long ul;
        unsigned long long ull;
        float f;
        double d;
        bool b;
        HTTP_String str;
    };
};

struct VArgs {
    int len;
    VArg *ptr;
};

VArg varg_from_c(char x);
VArg varg_from_s(short x);
VArg varg_from_i(int x);
VArg varg_from_l(long x);
VArg varg_from_ll(long long x);
VArg varg_from_sc(signed char x);
VArg varg_from_ss(signed short x);
VArg varg_from_si(signed int x);
VArg varg_from_sl(signed long x);
VArg varg_from_sll(signed long long x);
VArg varg_from_uc(unsigned char x);
VArg varg_from_us(unsigned short x);
VArg varg_from_ui(unsigned int x);
VArg varg_from_ul(unsigned long x);
VArg varg_from_ull(unsigned long long x);
VArg varg_from_f(float x);
VArg varg_from_d(double x);
VArg varg_from_b(bool x);
VArg varg_from_str(HTTP_String x);

/* The constructor for each taggable type. Only exact types qualify; the
** primary template has no constructor, which is what makes other types
** fail to compile. */
template <typename T> struct VArgCtor;
#define VARG_CTOR(T, F)                                                                            \
    template <> struct VArgCtor<T> {                                                               \
        static VArg make(T x) { return F(x); }                                                     \
    };
VARG_CTOR(char, varg_from_c)
VARG_CTOR(short, varg_from_s)
VARG_CTOR(int, varg_from_i)
VARG_CTOR(long, varg_from_l)
VARG_CTOR(long long, varg_from_ll)
VARG_CTOR(signed char, varg_from_sc)
VARG_CTOR(unsigned char, varg_from_uc)
VARG_CTOR(unsigned short, varg_from_us)
VARG_CTOR(unsigned int, varg_from_ui)
VARG_CTOR(unsigned long, varg_from_ul)
VARG_CTOR(unsigned long long, varg_from_ull)
VARG_CTOR(float, varg_from_f)
VARG_CTOR(double, varg_from_d)
VARG_CTOR(bool, varg_from_b)
VARG_CTOR(HTTP_String, varg_from_str)
#undef VARG_CTOR

template <typename T>
concept VArgTaggable = requires(T x)
{
    VArgCtor<std::remove_cvref_t<T>>::make(x);
};

template <VArgTaggable T> VArg varg_of(const T &x)
{
    return VArgCtor<std::remove_cvref_t<T>>::make(x);
}

#define VARG(x) varg_of(x)

template <int N> struct VArgArray {
    VArg items[N];
};

template <VArgTaggable... T>
requires(sizeof...(T) >= 1 && sizeof...(T) <= 5) VArgArray<sizeof...(T)> varg_array(const T &...x)
{
    return {{varg_of(x)...}};
}

template <int N> VArgs varg_view(VArgArray<N> &&arr)
{
    return VArgs{N, arr.items};
}

#define VARGS(...) varg_view(varg_array(__VA_ARGS__))

#endif
