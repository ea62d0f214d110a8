// The host interface: answering system variables and calls through peeks,
// pops and pushes, container building, and the protocol's edges.
#include <gtest/gtest.h>
#include <memory>
#include "tesk_eval_program.h"

namespace {

using Strings = std::vector<std::string>;

static TESK_String view(const char *s)
{
    // The result only points at the caller's characters, so they must outlive its use. The length
    // leaves out the terminating zero.
    return TESK_String{s, (int)strlen(s)};
}
static std::string str(TESK_String s)
{
    return std::string(s.ptr, s.len);
}

// Top level: "before", f("a", 5) with all its results, "after".
static Prog call_program(int num_results = -1)
{
    Prog p;
    p.begin().pushs("before").op(OPCODE_GROUP).pushs("a").pushi(5).syscall("f");
    // With num_results 1 the call's group is cut to a single value, or filled with none if the
    // host returned nothing. With -1 this step is left out and every result stays.
    if (num_results == 1) p.gtrunc(1);
    p.op(OPCODE_GCOALESCE).pushs("after").end();
    return p;
}

struct HostTest : ::testing::Test {
    // Held by pointer so that a test can swap in a fresh machine halfway. A state loaded from the
    // old machine must not be used after the swap; call load again.
    std::unique_ptr<Machine> m = std::make_unique<Machine>();

    TESK_State *load(const Prog &p)
    {
        TESK_State *s = m->load(p);
        // ASSERT_NE cannot be used in a function that returns a value, so after a failed load the
        // caller still receives the null pointer.
        EXPECT_NE(s, nullptr) << m->err;
        return s;
    }

    // The values of the current group, as the machine holds them.
    int group_size() const
    {
        TESK_State *s = m->state;
        return s->eval_depth - s->groups[s->num_groups - 1];
    }
};

TEST_F(HostTest, CallSeesCountOnTopAndArgumentsBelow)
{
    TESK_State *s = load(call_program());
    // TESK_eval returns at the call and waits. The window then holds "a", 5 and the argument count
    // 2 at offsets -3, -2 and -1, while "before" at -4 belongs to the page.
    TESK_Result r = TESK_eval(s);
    ASSERT_EQ(r.type, TESK_CALL);
    EXPECT_EQ(str(r.str), "f");
    EXPECT_TRUE(in_syscall(s));

    long long n = 0;
    EXPECT_EQ(TESK_peekint(s, -1, &n), 1);
    EXPECT_EQ(n, 2);
    TESK_String sv;
    EXPECT_EQ(TESK_peekstr(s, -3, &sv), 1);
    EXPECT_EQ(str(sv), "a");
    // Offsets 0 and above, and below the window (the page's "before"), are out of reach.
    EXPECT_EQ(TESK_peekint(s, 0, &n), 0);
    EXPECT_EQ(TESK_peekint(s, 1, &n), 0);
    EXPECT_EQ(TESK_peekstr(s, -4, &sv), 0);
    // The lowest possible offset must also be refused, not wrap round into a valid index.
    EXPECT_EQ(TESK_peekstr(s, INT32_MIN, &sv), 0);
    // Wrong types leave the outputs alone.
    n = 77;
    EXPECT_EQ(TESK_peekint(s, -3, &n), 0);
    EXPECT_EQ(n, 77);
    EXPECT_EQ(TESK_peeknone(s, -1), 0);
    float f;
    EXPECT_EQ(TESK_peekfloat(s, -1, &f), 0);

    // Popping the count moves everything below it one offset nearer the top: "a" goes from -3 to
    // -2 and 5 from -2 to -1.
    ASSERT_EQ(TESK_popint(s, &n), 1);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(TESK_peekstr(s, -2, &sv), 1);
    EXPECT_EQ(str(sv), "a");
    EXPECT_EQ(TESK_peekint(s, -1, &n), 1);
    EXPECT_EQ(n, 5);

    // Three results and their count replace the arguments exactly.
    TESK_pushstr(s, view("x"));
    TESK_pushint(s, 7);
    TESK_pushfloat(s, 1.5f);
    // The count of results goes last, on top of the results it counts.
    TESK_pushint(s, 3);
    RunResult rest = m->run();
    EXPECT_EQ(rest.end, TESK_DONE) << rest.err;
    EXPECT_EQ(rest.out, (Strings{"before", "x", "7", "1.500000", "after"}));
}

TEST_F(HostTest, ResultsReplaceArgumentsWhetherPoppedOrNot)
{
    TESK_State *s = load(call_program());
    ASSERT_EQ(TESK_eval(s).type, TESK_CALL);
    // Taken before answering, as the depth at which the call's group begins. Nothing is popped
    // here, so the stack grows to "a", 5, 2, 10, 20, 30, 3, and the machine must keep just the
    // three values under the last count.
    int group_start = s->groups[s->num_groups - 1];
    TESK_pushint(s, 10);
    TESK_pushint(s, 20);
    TESK_pushint(s, 30);
    TESK_pushint(s, 3);
    TESK_Result first = TESK_eval(s);  // "before", first piece of the final output
    ASSERT_EQ(first.type, TESK_OUTPUT);
    // The call's group held exactly the three results, now part of the output group.
    EXPECT_EQ(s->eval_depth, group_start + 3 + 1);
    EXPECT_EQ(m->run().out, (Strings{"10", "20", "30", "after"}));
}

TEST_F(HostTest, ZeroResultsYieldNoneWhereOneIsWanted)
{
    TESK_State *s = load(call_program(1));
    ASSERT_EQ(TESK_eval(s).type, TESK_CALL);
    // The arguments are left in place under a count of 0. They are not taken for results: the one
    // value wanted becomes none, which comes out as an empty piece.
    TESK_pushint(s, 0);
    RunResult r = m->run();
    EXPECT_EQ(r.out, (Strings{"before", "", "after"}));

    m = std::make_unique<Machine>();
    s = load(call_program(-1));
    ASSERT_EQ(TESK_eval(s).type, TESK_CALL);
    long long n;
    // Only the count is popped this time. "a" and 5 stay on the stack and are still discarded, and
    // with no truncation there is not even an empty piece.
    TESK_popint(s, &n);
    TESK_pushint(s, 0);
    EXPECT_EQ(m->run().out, (Strings{"before", "after"}));
}

TEST_F(HostTest, SystemVariableTakesOnePushedValue)
{
    // 1 + $login_user_id
    Prog p;
    p.begin().pushi(1).sysvar("login_user_id").op(OPCODE_ADD).end();
    TESK_State *s = load(p);
    TESK_Result r = TESK_eval(s);
    ASSERT_EQ(r.type, TESK_VAR);
    EXPECT_EQ(str(r.str), "login_user_id");
    // A variable is answered with its value alone, without the count a call needs. The addition
    // then works on 1 and 41.
    TESK_pushint(s, 41);
    RunResult rest = m->run();
    EXPECT_EQ(rest.end, TESK_DONE) << rest.err;
    EXPECT_EQ(rest.out, Strings{"42"});
}

TEST_F(HostTest, PushesOutsideARequestChangeNothing)
{
    Prog p;
    p.begin().pushs("x").op(OPCODE_PRINT).op(OPCODE_GROUP).syscall("f").op(OPCODE_GCOALESCE).end();
    TESK_State *s = load(p);
    // Tries pushes, pops and a peek while no request is open, and checks that each pop and peek
    // reports 0 and that the depth does not move.
    auto poke = [&] {
        int depth = s->eval_depth;
        TESK_pushint(s, 1);
        TESK_pushnone(s);
        TESK_pushfloat(s, 1);
        TESK_pushstr(s, view("y"));
        TESK_pusharray(s, 4);
        TESK_pushmap(s, 4);
        long long n;
        EXPECT_EQ(TESK_popany(s), 0);
        EXPECT_EQ(TESK_popint(s, &n), 0);
        EXPECT_EQ(TESK_peeknone(s, -1), 0);
        EXPECT_EQ(s->eval_depth, depth);
    };
    EXPECT_FALSE(in_syscall(s));
    poke();  // before the first TESK_eval
    TESK_Result out = TESK_eval(s);
    ASSERT_EQ(out.type, TESK_OUTPUT);
    poke();  // after an output piece
    ASSERT_EQ(TESK_eval(s).type, TESK_CALL);
    TESK_pushint(s, 0);
    // The sole piece is "x", so none of the poked values leaked into the output.
    EXPECT_EQ(m->run().out, (Strings{"x"}));
}

TEST_F(HostTest, PopsCheckTypeAndWindow)
{
    TESK_State *s = load(call_program());
    ASSERT_EQ(TESK_eval(s).type, TESK_CALL);
    long long n;
    TESK_popint(s, &n);
    TESK_popint(s, &n);  // 5
    TESK_String sv;
    // A pop of the wrong type returns 0 and leaves the value where it was, so the host can test
    // for one type after another.
    EXPECT_EQ(TESK_popint(s, &n), 0);  // "a" is a string: stays
    EXPECT_EQ(TESK_peekstr(s, -1, &sv), 1);
    EXPECT_EQ(TESK_popnone(s), 0);
    float f;
    EXPECT_EQ(TESK_popfloat(s, &f), 0);
    EXPECT_EQ(TESK_popstr(s, &sv), 1);
    EXPECT_EQ(str(sv), "a");
    // The window is empty now: "before" below it is not the host's.
    EXPECT_EQ(TESK_popany(s), 0);
    EXPECT_EQ(TESK_popstr(s, &sv), 0);
    TESK_pushnone(s);
    TESK_pushfloat(s, 0.25f);
    EXPECT_EQ(TESK_popfloat(s, &f), 1);
    EXPECT_EQ(f, 0.25f);
    EXPECT_EQ(TESK_popnone(s), 1);
    TESK_pushint(s, 0);
    EXPECT_EQ(m->run().out, (Strings{"before", "after"}));
}

TEST_F(HostTest, QueryResultBuiltOfArraysAndMaps)
{
    TESK_State *s = load(call_program());
    ASSERT_EQ(TESK_eval(s).type, TESK_CALL);
    // The number given here is no upper bound: other tests pass 0 and go on adding items.
    TESK_pusharray(s, 2);
    for (int row = 0; row < 2; row++) {
        TESK_pushmap(s, 2);
        // The value is pushed first and its key second. TESK_insert takes both off and leaves the
        // map on top, ready for the next pair; TESK_append likewise moves the finished map into
        // the array below.
        TESK_pushstr(s, view(row ? "Eve" : "Bob"));
        TESK_pushstr(s, view("name"));
        TESK_insert(s);
        TESK_pushint(s, row + 3);
        TESK_pushstr(s, view("id"));
        TESK_insert(s);
        TESK_append(s);
    }
    // Select reads back without disturbing the container below.
    TESK_pushint(s, 1);
    // Select swaps the index for the chosen element and keeps the container under it. After both
    // selects the stack holds the array, the second row's map and "Eve", so two pops bring the
    // array back to the top.
    TESK_select(s);
    TESK_pushstr(s, view("name"));
    TESK_select(s);
    TESK_String sv;
    ASSERT_EQ(TESK_popstr(s, &sv), 1);
    EXPECT_EQ(str(sv), "Eve");
    EXPECT_EQ(TESK_popany(s), 1);  // the row map
    // Replace an array element through insert.
    TESK_pushstr(s, view("!"));
    TESK_pushint(s, 0);
    // With an array below, the key is an index and the old element is replaced: Bob's map at 0
    // gives way to "!".
    TESK_insert(s);
    TESK_pushint(s, 1);
    RunResult r = m->run();
    EXPECT_EQ(r.end, TESK_DONE) << r.err;
    EXPECT_EQ(r.out, (Strings{"before", "!{ name: Eve, id: 4 }", "after"}));
}

TEST_F(HostTest, InsertKeepsDuplicateKeysAndSelectFindsTheFirst)
{
    TESK_State *s = load(call_program());
    ASSERT_EQ(TESK_eval(s).type, TESK_CALL);
    TESK_pushmap(s, 0);
    TESK_pushint(s, 1);
    TESK_pushstr(s, view("k"));
    TESK_insert(s);
    TESK_pushint(s, 2);
    TESK_pushstr(s, view("k"));
    TESK_insert(s);
    TESK_pushstr(s, view("k"));
    TESK_select(s);
    long long n = 0;
    // Select returned the first "k", whose value is 1. Popping it leaves the map on top as the
    // call's only result.
    ASSERT_EQ(TESK_popint(s, &n), 1);
    EXPECT_EQ(n, 1);
    TESK_pushint(s, 1);
    EXPECT_EQ(m->run().out, (Strings{"before", "{ k: 1, k: 2 }", "after"}));
}

TEST_F(HostTest, FailedPushEndsTheRunAndIgnoresTheRest)
{
    Prog p = call_program();
    std::string bytes = p.bytes();
    // Beyond the state itself the arena has 512 bytes, too few for the 4096-byte string pushed
    // below.
    alignas(8) static char mem[sizeof(TESK_State) + 512];
    TESK_Arena arena{mem, (int)sizeof(mem), 0};
    char err[64] = {0};
    TESK_State *s = TESK_State_init(&arena, TESK_Program{&bytes[0], (int)bytes.size()}, err, 64);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(TESK_eval(s).type, TESK_CALL);
    int depth = s->eval_depth;
    std::string big(4096, 'b');
    TESK_pushstr(s, TESK_String{big.data(), (int)big.size()});
    // A failed push closes the request at once, but its message is reported by the next TESK_eval.
    // Until then further host calls do nothing, so a host need not check after each push.
    EXPECT_FALSE(in_syscall(s));
    EXPECT_EQ(s->eval_depth, depth);
    TESK_pusharray(s, 0);  // ignored
    TESK_pushint(s, 1);    // ignored
    TESK_append(s);        // nothing to combine: ignored, no crash
    TESK_insert(s);
    TESK_select(s);
    EXPECT_EQ(s->eval_depth, depth);
    long long n;
    EXPECT_EQ(TESK_popint(s, &n), 0);
    EXPECT_EQ(TESK_eval(s).type, TESK_ERROR);
    EXPECT_STREQ(err, "Error: Out of memory");
    EXPECT_EQ(TESK_eval(s).type, TESK_ERROR);
}

TEST_F(HostTest, FailedAppendAndVariableAnswerEndTheRun)
{
    Prog p;
    p.begin().sysvar("rows").end();
    std::string bytes = p.bytes();
    // Room for the state and one array with its first batch of items. The loop below fills that
    // batch exactly and the request stays open; one more append needs new memory and fails.
    alignas(8) static char mem[sizeof(TESK_State) + sizeof(ArrayValue) + 8];
    TESK_Arena arena{mem, (int)sizeof(mem), 0};
    char err[64] = {0};
    TESK_State *s = TESK_State_init(&arena, TESK_Program{&bytes[0], (int)bytes.size()}, err, 64);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(TESK_eval(s).type, TESK_VAR);
    TESK_pusharray(s, 0);
    for (int i = 0; i < ITEMS_PER_ARRAY_BATCH; i++) {
        TESK_pushint(s, i);
        TESK_append(s);
    }
    EXPECT_TRUE(in_syscall(s));
    TESK_pushint(s, 99);
    TESK_append(s);  // needs a second batch: no room
    EXPECT_FALSE(in_syscall(s));
    EXPECT_EQ(TESK_eval(s).type, TESK_ERROR);
    EXPECT_STREQ(err, "Error: Out of memory");
}

TEST_F(HostTest, PushingPastTheStackFailsCleanly)
{
    TESK_State *s = load(call_program());
    ASSERT_EQ(TESK_eval(s).type, TESK_CALL);
    // Twice the limit is certain to overrun, whatever the window held at the start. The depth
    // stops exactly at the limit and the surplus pushes are ignored.
    for (int i = 0; i < 2 * EVAL_STACK_LIMIT; i++) TESK_pushint(s, i);
    EXPECT_EQ(s->eval_depth, EVAL_STACK_LIMIT);
    EXPECT_EQ(TESK_eval(s).type, TESK_ERROR);
    EXPECT_STREQ(m->err, "Error: Stack limit reached");
}

// An answer's container lives in the arena, not on the stack: building an
// array of 300 maps (what the test's arena holds) takes four stack slots (the array, a map, a value and
// its key) however many rows it gets, so it fits even when those four are
// all the stack has left.
TEST_F(HostTest, AContainerOfAnySizeIsBuiltInFourStackSlots)
{
    TESK_State *s = load(call_program());
    ASSERT_EQ(TESK_eval(s).type, TESK_CALL);
    long long argc = 0;
    ASSERT_EQ(TESK_popint(s, &argc), 1);
    while (s->eval_depth < EVAL_STACK_LIMIT - 4) TESK_pushnone(s);
    const int rows = 300;
    TESK_pusharray(s, 0);
    for (int row = 0; row < rows; row++) {
        TESK_pushmap(s, 1);
        TESK_pushint(s, row);
        TESK_pushstr(s, view("id"));
        TESK_insert(s);
        TESK_append(s);
    }
    ASSERT_TRUE(in_syscall(s)) << m->err;
    // The array took the first of the four free slots, which leaves three. Each row uses those for
    // its map, value and key, and gives them back by the time it is appended.
    EXPECT_EQ(s->eval_depth, EVAL_STACK_LIMIT - 3);
    TESK_pushint(s, 1);  // the array alone is the result
    RunResult r = m->run();
    EXPECT_EQ(r.end, TESK_DONE) << r.err;
    ASSERT_EQ(r.out.size(), 3u);
    EXPECT_EQ(r.out[1].rfind("{ id: 0 }{ id: 1 }", 0), 0u);
    // "{ id: 299 }" is 11 characters long, so this checks that the last row arrived whole.
    EXPECT_EQ(r.out[1].substr(r.out[1].size() - 11), "{ id: 299 }");
}

TEST_F(HostTest, CallAnswerWithoutCountStopsTheProcess)
{
    // The block runs in a child process, so the fixture's machine is unchanged for the blocks that
    // follow. The empty pattern accepts any message. Breaking the protocol ends the process,
    // unlike running out of memory or stack, which ends only the run.
    EXPECT_DEATH(
        {
            TESK_State *s = load(call_program());
            TESK_eval(s);
            TESK_pushstr(s, view("no count"));
            TESK_eval(s);
        },
        "");
    // Under the pushed 5 the window holds three values, "a", 5 and the argument count 2, so five
    // results cannot be taken.
    EXPECT_DEATH(
        {
            TESK_State *s = load(call_program());
            TESK_eval(s);
            TESK_pushint(s, 5);  // more results than the window holds
            TESK_eval(s);
        },
        "");
    EXPECT_DEATH(
        {
            TESK_State *s = load(call_program());
            TESK_eval(s);
            TESK_pushint(s, 1);
            TESK_pushint(s, 2);
            TESK_append(s);  // not an array
        },
        "");
}

TEST(HostStreqTest, Comparisons)
{
    // A length of -1 means b ends at its zero byte; otherwise blen bytes count. Text past a's own
    // length is ignored, so "queryx" cut to 5 equals "query". A null pointer with length 0 equals
    // both null and "".
    struct {
        TESK_String a;
        const char *b;
        int blen;
        int eq;
    } cases[] = {
        {view("query"), "query", -1, 1},
        {view("query"), "queryx", -1, 0},
        {TESK_String{"queryx", 6}, "query", -1, 0},
        {TESK_String{"queryx", 5}, "query", 5, 1},
        {view("query"), "quer", 4, 0},
        {TESK_String{nullptr, 0}, nullptr, 0, 1},
        {TESK_String{nullptr, 0}, nullptr, -1, 1},
        {TESK_String{nullptr, 0}, "", -1, 1},
        {view("a"), nullptr, 5, 0},
        {view("ab"), "ax", 2, 0},
    };
    for (auto c : cases)
        EXPECT_EQ(TESK_streq(c.a, c.b, c.blen), c.eq) << str(c.a) << " / " << (c.b ? c.b : "null");
}

}  // namespace
