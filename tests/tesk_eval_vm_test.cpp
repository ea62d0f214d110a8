// The virtual machine on hand-assembled programs: every operator, control
// flow, containers, loops, the trace, the limits and every run-time error.
#include <gtest/gtest.h>
#include <memory>
#include "tesk_eval_program.h"

namespace {

using Strings = std::vector<std::string>;

// Runs each hand-assembled program on a Machine and compares the output pieces, the way it ended
// and the message. The Machine is kept by pointer because a table-driven test needs a fresh one
// for each case: an error is final, and the arena fills up as values are made.
struct VmTest : ::testing::Test {
    std::unique_ptr<Machine> m = std::make_unique<Machine>();

    RunResult run(const Prog &p)
    {
        EXPECT_NE(m->load(p), nullptr) << m->err;
        // A program that fails to load becomes an ordinary error result, so nothing is run without
        // a state.
        if (!m->state) return RunResult{{}, TESK_ERROR, m->err};
        return m->run();
    }
};

TEST_F(VmTest, SmallestProgramOutputsAndEnds)
{
    Prog p;
    // GPRINT outputs the values of the current group and leaves them there, and GPOP then drops
    // the group before the exit.
    p.op(OPCODE_GROUP).pushi(5).op(OPCODE_GPRINT).op(OPCODE_GPOP).op(OPCODE_EXIT);
    RunResult r = run(p);
    EXPECT_EQ(r.out, Strings{"5"});
    EXPECT_EQ(r.end, TESK_DONE);
    EXPECT_EQ(r.err, "");
}

// One binary operation on two pushed operands; the result is printed.
struct BinCase {
    const char *what;
    // Pushes the left operand first and the right one on top of it.
    std::function<void(Prog &)> operands;
    uint8_t op;
    bool as_bool;        // print the boolean result as T / F
    const char *expect;  // output text, or the error message
    bool error;
};

TEST_F(VmTest, Operators)
{
    // Each helper returns a function that runs only later, so it captures its numbers by value.
    auto ints = [](int64_t a, int64_t b) { return [=](Prog &p) { p.pushi(a).pushi(b); }; };
    auto mixed = [](int64_t a, double b) { return [=](Prog &p) { p.pushi(a).pushf(b); }; };
    auto floats = [](double a, double b) { return [=](Prog &p) { p.pushf(a).pushf(b); }; };
    auto strs = [](Prog &p) { p.pushs("a").pushs("b"); };
    // One message serves arithmetic on strings, booleans and none. Ordering gives it too when a
    // float is involved.
    const char *numeric = "Error: Invalid operation on non-numeric value";
    // Integer division truncates toward zero, so -7 / 2 is -3, and the remainder takes the sign of
    // the left side. Equality compares kinds too, which makes 1 and 1.0 different. Addition wraps
    // around, but the most negative integer divided by -1 is an error because 2^63 doesn't fit,
    // while its remainder is simply 0. Dividing by zero fails for integers and gives inf for
    // floats. The boxed case adds 2^61 twice and expects 2^62.
    BinCase cases[] = {
        {"7 / 2", ints(7, 2), OPCODE_DIV, false, "3", false},
        {"-7 / 2", ints(-7, 2), OPCODE_DIV, false, "-3", false},
        {"-7 % 2", ints(-7, 2), OPCODE_MOD, false, "-1", false},
        {"7 % -2", ints(7, -2), OPCODE_MOD, false, "1", false},
        {"7 / 2.0", mixed(7, 2.0), OPCODE_DIV, false, "3.500000", false},
        {"1 + 2.5", mixed(1, 2.5), OPCODE_ADD, false, "3.500000", false},
        {"2.5 - 1", [](Prog &p) { p.pushf(2.5).pushi(1); }, OPCODE_SUB, false, "1.500000", false},
        {"0.1 * 3.0 single precision", floats(0.1, 3.0), OPCODE_MUL, false, "0.300000", false},
        {"1.0 / 0.0", floats(1, 0), OPCODE_DIV, false, "inf", false},
        {"3 * -4", ints(3, -4), OPCODE_MUL, false, "-12", false},
        {"2 - 5", ints(2, 5), OPCODE_SUB, false, "-3", false},
        {"wrap-around add", ints(INT64_MAX, 1), OPCODE_ADD, false, "-9223372036854775808", false},
        {"boxed operands", ints((int64_t)1 << 61, (int64_t)1 << 61), OPCODE_ADD, false,
         "4611686018427387904", false},
        {"most negative % -1", ints(INT64_MIN, -1), OPCODE_MOD, false, "0", false},
        {"1 < 2", ints(1, 2), OPCODE_LSS, true, "T", false},
        {"2 < 2", ints(2, 2), OPCODE_LSS, true, "F", false},
        {"3 > 2", ints(3, 2), OPCODE_GRT, true, "T", false},
        {"2 > 2", ints(2, 2), OPCODE_GRT, true, "F", false},
        {"1 == 1", ints(1, 1), OPCODE_EQL, true, "T", false},
        {"1 == 1.0", mixed(1, 1.0), OPCODE_EQL, true, "F", false},
        {"1 != 1.0", mixed(1, 1.0), OPCODE_NQL, true, "T", false},
        {"'a' == 'a'", [](Prog &p) { p.pushs("a").pushs("a"); }, OPCODE_EQL, true, "T", false},
        {"'a' != 'b'", strs, OPCODE_NQL, true, "T", false},
        {"none == none", [](Prog &p) { p.op(OPCODE_PUSHN).op(OPCODE_PUSHN); }, OPCODE_EQL, true,
         "T", false},
        {"1 < 2.0", mixed(1, 2.0), OPCODE_LSS, false, numeric, true},
        {"1.0 > 2.0", floats(1, 2), OPCODE_GRT, false, numeric, true},
        {"'a' + 'b'", strs, OPCODE_ADD, false, numeric, true},
        {"true * 1", [](Prog &p) { p.op(OPCODE_PUSHT).pushi(1); }, OPCODE_MUL, false, numeric,
         true},
        {"none - 1", [](Prog &p) { p.op(OPCODE_PUSHN).pushi(1); }, OPCODE_SUB, false, numeric,
         true},
        {"1.5 % 2", mixed(2, 1.5), OPCODE_MOD, false,
         "Error: Invalid modulo operation on non-integer value", true},
        {"7 / 0", ints(7, 0), OPCODE_DIV, false, "Error: Division by zero", true},
        {"7 % 0", ints(7, 0), OPCODE_MOD, false, "Error: Division by zero", true},
        {"most negative / -1", ints(INT64_MIN, -1), OPCODE_DIV, false,
         "Error: Integer overflow in division", true},
    };
    for (auto &c : cases) {
        m = std::make_unique<Machine>();
        Prog p;
        p.op(OPCODE_GROUP);
        c.operands(p);
        p.op(c.op);
        // A boolean prints as empty text, so it is turned into T or F first. Otherwise true and
        // false would look the same.
        if (c.as_bool) p.bool_text();
        p.op(OPCODE_GPRINT).op(OPCODE_GPOP).op(OPCODE_EXIT);
        RunResult r = run(p);
        if (c.error) {
            EXPECT_EQ(r.end, TESK_ERROR) << c.what;
            EXPECT_EQ(r.err, c.expect) << c.what;
            // The operator fails before GPRINT is reached, so no piece may have been output.
            EXPECT_TRUE(r.out.empty()) << c.what;
        } else {
            EXPECT_EQ(r.end, TESK_DONE) << c.what << ": " << r.err;
            EXPECT_EQ(r.out, Strings{c.expect}) << c.what;
        }
    }
}

TEST_F(VmTest, Negation)
{
    Prog p;
    // The three results gather in one group and come out in the order they were made. Negating the
    // most negative integer wraps back to itself, because 2^63 has no 64-bit signed form.
    p.op(OPCODE_GROUP)
        .pushi(5)
        .op(OPCODE_NEG)
        .pushf(2.5)
        .op(OPCODE_NEG)
        .pushi(INT64_MIN)
        .op(OPCODE_NEG)
        .op(OPCODE_GPRINT)
        .op(OPCODE_GPOP)
        .op(OPCODE_EXIT);
    RunResult r = run(p);
    EXPECT_EQ(r.out, (Strings{"-5", "-2.500000", "-9223372036854775808"}));

    m = std::make_unique<Machine>();
    Prog q;
    q.op(OPCODE_GROUP).pushs("x").op(OPCODE_NEG).op(OPCODE_EXIT);
    EXPECT_EQ(run(q).err, "Error: Invalid operation on non-numeric value");
}

TEST_F(VmTest, ConditionMustBeBoolean)
{
    Prog p;
    // The integer 1 is not taken as true. If it were, the jump would be skipped and the program
    // would reach EXIT without an error.
    p.op(OPCODE_GROUP).pushi(1).op(OPCODE_JIFP).u32(0).op(OPCODE_EXIT);
    RunResult r = run(p);
    EXPECT_EQ(r.end, TESK_ERROR);
    EXPECT_EQ(r.err, "Error: Invalid operation on non-boolean value");
}

TEST_F(VmTest, OutputTextsOfEveryKind)
{
    Prog p;
    p.op(OPCODE_GROUP)
        .pushf(2.5)
        .op(OPCODE_PUSHN)
        .op(OPCODE_PUSHT)
        .pushs("<b>")
        .pushi(-1234567890123LL);
    // INSERT1 takes the value and then the key from above the map, and leaves the map on the
    // stack.
    p.op(OPCODE_PUSHM).u32(1).pushi(3).pushs("id").op(OPCODE_INSERT1);
    // APPEND likewise leaves the array, so calls can be chained. The two elements print as a
    // single piece with no separator.
    p.op(OPCODE_PUSHA).u32(2).pushs("<i>").op(OPCODE_APPEND).pushf(0.1).op(OPCODE_APPEND);
    p.op(OPCODE_GPRINT).op(OPCODE_GPOP).op(OPCODE_EXIT);
    RunResult r = run(p);
    EXPECT_EQ(r.end, TESK_DONE) << r.err;
    // None and true give empty pieces but still count as pieces. Markup in strings is passed
    // through unescaped.
    EXPECT_EQ(r.out,
              (Strings{"2.500000", "", "", "<b>", "-1234567890123", "{ id: 3 }", "<i>0.100000"}));
}

TEST_F(VmTest, PrintOutputsBeforeAccumulatedOutput)
{
    // Top-level values accumulate in the output group; a print statement's
    // group is output at once.
    Prog p;
    p.begin()
        .pushs("page")
        .op(OPCODE_GROUP)
        .pushs("p1")
        .pushs("p2")
        .op(OPCODE_GPRINT)
        .op(OPCODE_GPOP)
        .pushs("more")
        .op(OPCODE_PRINT)
        .end();
    RunResult r = run(p);
    // p1 and p2 come first and are dropped with their group. PRINT outputs "more" at once but
    // leaves it in the output group, so it appears again behind "page" at the end.
    EXPECT_EQ(r.out, (Strings{"p1", "p2", "more", "page", "more"}));
}

TEST_F(VmTest, VariablesAndFunctionCall)
{
    // var x = 4; f(x, 3, 99) where f(a, b) = a - b, b; the call's two
    // results stay in the output group.
    Prog p;
    // Reserves one variable slot. SETV then moves the 4 from the stack into it.
    p.begin(1).pushi(4).setv(0);
    p.op(OPCODE_GROUP).pushv(0).pushi(3).pushi(99);
    // The function's address isn't known yet, so the call gets a target to be filled in by patch.
    int call = p.forward(OPCODE_CALL);
    // The main program ends here, so the function's code after it is reached only through the
    // call.
    p.op(OPCODE_GCOALESCE).end();
    p.patch(call, p.here());
    // The first cut drops the surplus argument 99 and keeps 4 and 3. The second sizes the group to
    // the function's variable slots, which here are just the two parameters.
    p.gtrunc(2)
        .gtrunc(2)
        .op(OPCODE_GROUP)
        .pushv(0)
        .pushv(1)
        .op(OPCODE_SUB)
        .pushv(1)
        .op(OPCODE_GOVERWRITE)
        .op(OPCODE_RET);
    RunResult r = run(p);
    EXPECT_EQ(r.end, TESK_DONE) << r.err;
    // 4 - 3 = 1, then b = 3. GOVERWRITE put this result group in place of the arguments before the
    // return.
    EXPECT_EQ(r.out, (Strings{"1", "3"}));
}

TEST_F(VmTest, RecursionThroughArgumentGroups)
{
    // fact(n) = if n < 2 { 1 } else { n * fact(n - 1) }, results cut to one.
    Prog p;
    p.begin().op(OPCODE_GROUP).pushi(10);
    int call_main = p.forward(OPCODE_CALL);
    // Fixes the call to one result and merges it into the output group.
    p.gtrunc(1).op(OPCODE_GCOALESCE).end();
    int entry = p.here();
    p.patch(call_main, entry);
    // After the two cuts, slot 0 holds n. The new group collects the result and keeps it apart
    // from the parameter.
    p.gtrunc(1).gtrunc(1).op(OPCODE_GROUP).pushv(0).pushi(2).op(OPCODE_LSS);
    // Taken when n < 2 is false, and leads to the multiplying branch.
    int jifp = p.forward(OPCODE_JIFP);
    p.pushi(1);
    int skip = p.forward(OPCODE_JUMP);
    p.patch(jifp, p.here());
    // n is pushed first and waits in the result group while an inner group carries n - 1 into the
    // recursive call. Merging the cut result puts fact(n - 1) right above n, where MUL finds both.
    // Without the merge, MUL would see only one value in its group.
    p.pushv(0)
        .op(OPCODE_GROUP)
        .pushv(0)
        .pushi(1)
        .op(OPCODE_SUB)
        .op(OPCODE_CALL)
        .u32(entry)
        .gtrunc(1)
        .op(OPCODE_GCOALESCE)
        .op(OPCODE_MUL);
    // Both branches meet here with exactly one value in the result group.
    p.patch(skip, p.here());
    p.op(OPCODE_GOVERWRITE).op(OPCODE_RET);
    RunResult r = run(p);
    EXPECT_EQ(r.end, TESK_DONE) << r.err;
    // 10! = 3628800, after ten nested calls.
    EXPECT_EQ(r.out, Strings{"3628800"});
}

TEST_F(VmTest, ContainersSelectAndInsert)
{
    // arr = [1, 2, 3]; map = {a: 1, a: 2}; arr[1] = 20 leaves 20; then
    // arr[1], map["a"] and arr itself are output.
    Prog p;
    p.begin(2);
    p.op(OPCODE_PUSHA).u32(3);
    // Each append consumes the number and leaves the array, so one array is on the stack after the
    // loop.
    for (int i = 1; i <= 3; i++) p.pushi(i).op(OPCODE_APPEND);
    p.setv(0);
    p.op(OPCODE_PUSHM)
        .u32(2)
        .pushi(1)
        .pushs("a")
        .op(OPCODE_INSERT1)
        .pushi(2)
        .pushs("a")
        .op(OPCODE_INSERT1)
        .setv(1);
    // INSERT2 expects the value below the container and the key, and leaves the value, as an
    // assignment used as an expression needs. INSERT1 expects the container lowest and leaves the
    // container.
    p.pushi(20).pushv(0).pushi(1).op(OPCODE_INSERT2);  // leaves 20
    p.pushv(0).pushi(1).op(OPCODE_SELECT);             // 20
    p.pushv(1).pushs("a").op(OPCODE_SELECT);           // 1 (first entry)
    // Slot 0 still refers to the array that the insert changed, so it prints 1, 20, 3 run together
    // as 1203.
    p.pushv(0).pushv(1).end();
    RunResult r = run(p);
    EXPECT_EQ(r.end, TESK_DONE) << r.err;
    EXPECT_EQ(r.out, (Strings{"20", "20", "1", "1203", "{ a: 1, a: 2 }"}));
}

TEST_F(VmTest, ContainerErrors)
{
    // Leaves [0, 1, 2] on the stack, so the valid indexes are 0 to 2.
    auto array3 = [](Prog &p) {
        p.op(OPCODE_PUSHA).u32(3);
        for (int i = 0; i < 3; i++) p.pushi(i).op(OPCODE_APPEND);
    };
    struct {
        const char *what;
        // A std::function, since some of the cases capture array3 and others capture nothing.
        std::function<void(Prog &)> code;
        const char *err;
    } cases[] = {
        {"index 3 of three",
         [&](Prog &p) {
             array3(p);
             p.pushi(3).op(OPCODE_SELECT);
         },
         "Error: Index out of range"},
        {"index -1",
         [&](Prog &p) {
             array3(p);
             // Negative indexes don't count from the end.
             p.pushi(-1).op(OPCODE_SELECT);
         },
         "Error: Index out of range"},
        {"huge index",
         [&](Prog &p) {
             array3(p);
             // The low 32 bits of 2^40 are all zero, so an index narrowed to 32 bits before the
             // check would wrongly select element 0.
             p.pushi((int64_t)1 << 40).op(OPCODE_SELECT);
         },
         "Error: Index out of range"},
        {"string key on array",
         [&](Prog &p) {
             array3(p);
             p.pushs("0").op(OPCODE_SELECT);
         },
         "Error: Index out of range"},
        {"float key on array",
         [&](Prog &p) {
             array3(p);
             // A float is no index even when its value is a whole number in range.
             p.pushf(0).op(OPCODE_SELECT);
         },
         "Error: Index out of range"},
        {"missing map key",
         [](Prog &p) {
             p.op(OPCODE_PUSHM)
                 .u32(0)
                 .pushi(1)
                 .pushs("a")
                 .op(OPCODE_INSERT1)
                 .pushs("b")
                 .op(OPCODE_SELECT);
         },
         "Error: Key not contained in map"},
        {"select from string", [](Prog &p) { p.pushs("abc").pushi(0).op(OPCODE_SELECT); },
         "Error: Invalid selection from non-array and non-map value"},
        {"append to map", [](Prog &p) { p.op(OPCODE_PUSHM).u32(0).pushi(1).op(OPCODE_APPEND); },
         "Error: Invalid operation on non-array value"},
        {"insert past the end",
         [&](Prog &p) {
             array3(p);
             // Index 3 is one past the last element. An insert only replaces, so growing the array
             // takes an append.
             p.pushi(9).pushi(3).op(OPCODE_INSERT1);
         },
         "Error: Index out of range"},
        {"insert with string key into array",
         [&](Prog &p) {
             array3(p);
             p.pushi(9).pushs("x").op(OPCODE_INSERT1);
         },
         "Error: Index out of range"},
        {"insert into none",
         [](Prog &p) { p.pushi(9).op(OPCODE_PUSHN).pushi(0).op(OPCODE_INSERT2); },
         "Error: Invalid insertion on non-array and non-map value"},
        {"insert into int", [](Prog &p) { p.pushi(1).pushi(9).pushi(0).op(OPCODE_INSERT1); },
         "Error: Invalid insertion on non-array and non-map value"},
    };
    for (auto &c : cases) {
        m = std::make_unique<Machine>();
        Prog p;
        p.op(OPCODE_GROUP);
        c.code(p);
        // Not reached when the case fails as it should. It lets a wrongly accepted operation end
        // normally, so that the check on r.end catches it.
        p.op(OPCODE_GPRINT).op(OPCODE_GPOP).op(OPCODE_EXIT);
        RunResult r = run(p);
        EXPECT_EQ(r.end, TESK_ERROR) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
}

// for e, i in <collection> { e } with slots 0 collection, 1 element, 2 index;
// body() may add code after pushing the element.
static Prog for_loop(const std::function<void(Prog &)> &collection,
                     const std::function<void(Prog &)> &body = nullptr)
{
    Prog p;
    p.begin(3);
    collection(p);
    // The index must be an integer before the first FOR, which rejects other kinds.
    p.setv(0).pushi(0).setv(2);
    // The back jump returns to the FOR instruction itself and not to the setup, or the index would
    // start over on every round.
    int start = p.here();
    p.op(OPCODE_FOR).u8(0).u8(1).u8(2);
    // Position of the four-byte exit address behind the three slot numbers. It holds 0 until the
    // end of the loop is known.
    int end = p.here();
    p.u32(0);
    // The element stays in the output group, so the elements seen can be read from the program's
    // output.
    p.pushv(1);
    // Comes after the push, so a body that spoils the index still leaves the current element in
    // the group.
    if (body) body(p);
    p.jump(start);
    p.patch(end, p.here());
    p.end();
    return p;
}

TEST_F(VmTest, ForLoopsOverArraysMapsAndNonContainers)
{
    // Twenty elements are enough to need a second batch of items.
    auto array = [](Prog &p) {
        p.op(OPCODE_PUSHA).u32(0);
        for (int i = 0; i < 20; i++) p.pushi(i).op(OPCODE_APPEND);
    };
    // A loop over a map gives its keys in insertion order, and the repeated "x" comes up twice.
    auto map = [](Prog &p) {
        p.op(OPCODE_PUSHM)
            .u32(0)
            .pushi(1)
            .pushs("x")
            .op(OPCODE_INSERT1)
            .pushi(2)
            .pushs("y")
            .op(OPCODE_INSERT1)
            .pushi(3)
            .pushs("x")
            .op(OPCODE_INSERT1);
    };
    Strings twenty;
    for (int i = 0; i < 20; i++) twenty.push_back(std::to_string(i));

    // FOR takes the element at the index and moves the index on before the body runs. In the
    // skipping case the body therefore sees 1, adds 4 and continues at element 5, then 10 and 15,
    // and 20 ends the loop. An index beyond the end, up to the largest integer, is a normal end,
    // while a negative one or a string is an error. Values that are not containers give no rounds.
    struct {
        const char *what;
        Prog prog;
        Strings out;
        const char *err;
    } cases[] = {
        {"array across two batches", for_loop(array), twenty, ""},
        {"map keys with duplicates", for_loop(map), Strings{"x", "y", "x"}, ""},
        {"empty array", for_loop([](Prog &p) { p.op(OPCODE_PUSHA).u32(0); }), Strings{}, ""},
        {"none is skipped", for_loop([](Prog &p) { p.op(OPCODE_PUSHN); }), Strings{}, ""},
        {"integer is skipped", for_loop([](Prog &p) { p.pushi(7); }), Strings{}, ""},
        {"string is skipped", for_loop([](Prog &p) { p.pushs("abc"); }), Strings{}, ""},
        {"index moved past the end ends the loop",
         for_loop(array, [](Prog &p) { p.pushi(100).setv(2); }), Strings{"0"}, ""},
        {"index moved to the largest integer",
         for_loop(array, [](Prog &p) { p.pushi(INT64_MAX).setv(2); }), Strings{"0"}, ""},
        {"index skipping ahead",
         for_loop(array, [](Prog &p) { p.pushv(2).pushi(4).op(OPCODE_ADD).setv(2); }),
         Strings{"0", "5", "10", "15"}, ""},
        {"index made a string", for_loop(array, [](Prog &p) { p.pushs("i").setv(2); }), Strings{},
         "Error: Invalid loop index"},
        {"index made negative", for_loop(array, [](Prog &p) { p.pushi(-5).setv(2); }), Strings{},
         "Error: Invalid loop index"},
    };
    for (auto &c : cases) {
        m = std::make_unique<Machine>();
        // FOR writes a line to standard output on each step. The capture keeps it out of the test
        // log and makes it available for the check below.
        testing::internal::CaptureStdout();
        RunResult r = run(c.prog);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.err, c.err) << c.what;
        // An empty message in the table marks a case that has to finish normally.
        EXPECT_EQ(r.end, *c.err ? TESK_ERROR : TESK_DONE) << c.what;
        if (!*c.err) {
            EXPECT_EQ(r.out, c.out) << c.what;
        }
        // Holds even for empty and skipped collections, since FOR runs at least once before the
        // loop can end.
        EXPECT_NE(printed.find("for end "), std::string::npos) << c.what;
    }
}

TEST_F(VmTest, ForLineIsPrintedOnEveryStep)
{
    Prog p = for_loop([](Prog &p) { p.op(OPCODE_PUSHA).u32(0).pushi(1).op(OPCODE_APPEND); });
    ASSERT_NE(m->load(p), nullptr);
    testing::internal::CaptureStdout();
    m->run();
    // The line shows the loop's exit address. end() adds four bytes after it, so it lies four
    // before the end of the code.
    std::string line = "for end " + std::to_string(p.here() - 4) + "\n";
    // One step yields the single element and the second finds the end, both printing the same
    // address.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), line + line);
}

TEST_F(VmTest, TracePrintsEachInstructionBeforeRunningIt)
{
    Prog p;
    // GROUP takes one byte, PUSHI nine and PUSHS nine with its two four-byte operands, which gives
    // the offsets 0, 1, 10 and 19. The quote inside the string appears unescaped in the trace.
    p.op(OPCODE_GROUP).pushi(5).pushs("a\"b").op(OPCODE_GPRINT).op(OPCODE_GPOP).op(OPCODE_EXIT);
    ASSERT_NE(m->load(p), nullptr);
    // Tracing is set on the loaded state, so it has to be switched on between loading and running.
    TESK_State_trace(m->state, 1);
    testing::internal::CaptureStdout();
    RunResult r = m->run();
    std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.out, (Strings{"5", "a\"b"}));
    EXPECT_EQ(trace, "0  : GROUP\n"
                     "1  : PUSHI 5\n"
                     "10 : PUSHS \"a\"b\"\n"
                     "19 : GPRINT\n"
                     "20 : GPOP\n"
                     "21 : EXIT\n");

    m = std::make_unique<Machine>();
    ASSERT_NE(m->load(p), nullptr);
    TESK_State_trace(m->state, 1);
    // Switching tracing off again before the run must leave no output at all.
    TESK_State_trace(m->state, 0);
    testing::internal::CaptureStdout();
    m->run();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(VmTest, FrameLimit)
{
    // A function that calls itself without opening groups: frame 0 plus
    // 127 calls fit, the 128th call fails.
    Prog p;
    p.op(OPCODE_GROUP);
    // GROUP fills offset 0, so this instruction at offset 1 calls itself.
    p.op(OPCODE_CALL).u32(1);
    RunResult r = run(p);
    EXPECT_EQ(r.end, TESK_ERROR);
    EXPECT_EQ(r.err, "Error: Frame limit reached");
    // The call that failed added no frame.
    EXPECT_EQ(m->state->num_frames, FRAME_LIMIT);
}

TEST_F(VmTest, StackAndGroupLimits)
{
    // The first programs are endless, so only a limit can stop them. The two large gtrunc cases
    // check that padding a group obeys the stack limit too, and 2^32 - 1 must not pass as -1 or
    // wrap when added to the depth.
    struct {
        const char *what;
        std::function<void(Prog &)> code;
        const char *err;
    } cases[] = {
        {"pushes",
         [](Prog &p) {
             p.op(OPCODE_GROUP);
             // Goes back to the PUSHN at offset 1, past the one-byte GROUP, so values pile up in a
             // single group.
             p.op(OPCODE_PUSHN).jump(1);
         },
         "Error: Stack limit reached"},
        {"strings",
         [](Prog &p) {
             p.op(OPCODE_GROUP);
             p.pushs("s").jump(1);
         },
         "Error: Stack limit reached"},
        {"groups", [](Prog &p) { p.op(OPCODE_GROUP).jump(0); }, "Error: Group limit reached"},
        {"gtrunc beyond the stack", [](Prog &p) { p.op(OPCODE_GROUP).gtrunc(129); },
         "Error: Stack limit reached"},
        {"gtrunc of 2^32 - 1", [](Prog &p) { p.op(OPCODE_GROUP).pushi(1).gtrunc(0xFFFFFFFFu); },
         "Error: Stack limit reached"},
        // f() { f() } as the assembler lays it out: two groups per call and
        // the callee's slots; with one slot the groups run out first, with
        // three the stack does.
        {"deep recursion, one slot",
         [](Prog &p) {
             // The two groups use offsets 0 and 1, the call 2 to 6 and EXIT 7, so the function
             // starts at 8.
             p.op(OPCODE_GROUP).op(OPCODE_GROUP).op(OPCODE_CALL).u32(8).op(OPCODE_EXIT);
             p.gtrunc(0).gtrunc(1).op(OPCODE_GROUP).op(OPCODE_GROUP).op(OPCODE_CALL).u32(8);
         },
         "Error: Group limit reached"},
        {"deep recursion, three slots",
         [](Prog &p) {
             p.op(OPCODE_GROUP).op(OPCODE_GROUP).op(OPCODE_CALL).u32(8).op(OPCODE_EXIT);
             // Each level pads its empty argument group to three values, so the stack grows faster
             // than in the case above.
             p.gtrunc(0).gtrunc(3).op(OPCODE_GROUP).op(OPCODE_GROUP).op(OPCODE_CALL).u32(8);
         },
         "Error: Stack limit reached"},
    };
    for (auto &c : cases) {
        m = std::make_unique<Machine>();
        Prog p;
        c.code(p);
        RunResult r = run(p);
        EXPECT_EQ(r.end, TESK_ERROR) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        // A limit is checked before anything is stored, so a failed run leaves both counters
        // within their arrays.
        EXPECT_LE(m->state->eval_depth, EVAL_STACK_LIMIT) << c.what;
        EXPECT_LE(m->state->num_groups, GROUP_LIMIT) << c.what;
    }
}

TEST_F(VmTest, MalformedCodeFailsWithoutLeavingThePrograms)
{
    // The machine checks the code as it runs. GROUP(1) and CALL(5) make six bytes, so target 6 is
    // the first offset outside. Offset 2^32 - 1 plus length 2 wraps to 1 in 32 bits, which would
    // look valid against three bytes of data. After gtrunc(2) the slots are 0 and 1, so 2 is
    // refused. A pop may not reach into an outer group, even though a value lies there.
    struct {
        const char *what;
        std::function<void(Prog &)> code;
        const char *err;
    } cases[] = {
        {"unknown opcode", [](Prog &p) { p.op(OPCODE_GROUP).op(26); },
         "Error: Invalid opcode (offset 1)"},
        {"opcode 34", [](Prog &p) { p.op(OPCODE_NOPE).op(OPCODE_NOPE).op(34); },
         "Error: Invalid opcode (offset 2)"},
        {"truncated operand", [](Prog &p) { p.op(OPCODE_GROUP).op(OPCODE_PUSHI).u32(1); },
         "Error: Invalid program"},
        {"no exit", [](Prog &p) { p.op(OPCODE_GROUP).pushi(1); }, "Error: Invalid program"},
        {"jump past the end", [](Prog &p) { p.jump(1000); }, "Error: Invalid program"},
        {"call past the end", [](Prog &p) { p.op(OPCODE_GROUP).op(OPCODE_CALL).u32(6); },
         "Error: Invalid program"},
        {"data past the end", [](Prog &p) { p.op(OPCODE_GROUP).op(OPCODE_PUSHS).u32(0).u32(5); },
         "Error: Invalid program"},
        {"data offset wraps",
         [](Prog &p) { p.pushs("abc").op(OPCODE_PUSHS).u32(0xFFFFFFFFu).u32(2); },
         "Error: Invalid program"},
        {"slot outside the variables", [](Prog &p) { p.op(OPCODE_GROUP).gtrunc(2).pushv(2); },
         "Error: Invalid program"},
        {"setv before any group", [](Prog &p) { p.pushi(1).setv(0); }, "Error: Invalid program"},
        {"pop of empty stack", [](Prog &p) { p.op(OPCODE_ADD); }, "Error: Invalid program"},
        {"pop below the current group",
         [](Prog &p) { p.op(OPCODE_GROUP).pushi(1).op(OPCODE_GROUP).op(OPCODE_NEG); },
         "Error: Invalid program"},
        {"setv from an empty group",
         [](Prog &p) { p.op(OPCODE_GROUP).gtrunc(1).op(OPCODE_GROUP).setv(0); },
         "Error: Invalid program"},
        {"gpop without group", [](Prog &p) { p.op(OPCODE_GPOP); }, "Error: Invalid program"},
        {"goverwrite with one group", [](Prog &p) { p.op(OPCODE_GROUP).op(OPCODE_GOVERWRITE); },
         "Error: Invalid program"},
        {"return from the top level", [](Prog &p) { p.op(OPCODE_GROUP).op(OPCODE_RET); },
         "Error: Invalid program"},
        {"empty system variable name", [](Prog &p) { p.op(OPCODE_GROUP).sysvar(""); },
         "Error: Invalid program"},
    };
    for (auto &c : cases) {
        m = std::make_unique<Machine>();
        Prog p;
        c.code(p);
        RunResult r = run(p);
        EXPECT_EQ(r.end, TESK_ERROR) << c.what;
        // The offset in an opcode message is that of the bad byte itself: 1 after one GROUP, 2
        // after two NOPEs.
        EXPECT_EQ(r.err, c.err) << c.what;
    }
}

TEST_F(VmTest, InvalidHeaderGivesNoState)
{
    Prog p;
    p.op(OPCODE_EXIT);
    // One surplus byte is enough for the program to be refused when the state is created.
    std::string bytes = p.bytes() + "x";
    char err[64] = {0};
    // Uses the machine's memory directly instead of load, because here the failure of
    // TESK_State_init is what is tested.
    TESK_Arena arena{m->mem, (int)sizeof(m->mem), 0};
    EXPECT_EQ(TESK_State_init(&arena, TESK_Program{&bytes[0], (int)bytes.size()}, err, sizeof(err)),
              nullptr);
    EXPECT_STREQ(err, "Invalid program");

    // An arena too small for the state: null, no message.
    char tiny_err[64] = {0};
    // The same program without the surplus byte, so the small arena is the only reason left to
    // fail.
    std::string ok = p.bytes();
    TESK_Arena tiny{m->mem, 64, 0};
    EXPECT_EQ(TESK_State_init(&tiny, TESK_Program{&ok[0], (int)ok.size()}, tiny_err, 64), nullptr);
    EXPECT_STREQ(tiny_err, "");
}

TEST_F(VmTest, OnlyTheFirstMessageIsKeptAndTruncated)
{
    Prog p;
    p.op(OPCODE_GROUP).pushs("x").op(OPCODE_NEG).op(OPCODE_EXIT);
    std::string bytes = p.bytes();
    // The buffer is larger than the 12 bytes announced below, and the filler shows whether
    // anything is written past them.
    char err[16];
    memset(err, '#', sizeof(err));
    TESK_Arena arena{m->mem, (int)sizeof(m->mem), 0};
    TESK_State *s = TESK_State_init(&arena, TESK_Program{&bytes[0], (int)bytes.size()}, err, 12);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(TESK_eval(s).type, TESK_ERROR);
    // Eleven characters and the terminator fill the 12 bytes.
    EXPECT_EQ(std::string(err, 12), std::string("Error: Inva\0", 12));
    EXPECT_EQ(err[12], '#');
    // The length counts the whole message and not only the part that fitted.
    EXPECT_EQ(s->errlen, (int)strlen("Error: Invalid operation on non-numeric value"));
    // A later report must not replace the first message, which names the cause.
    eval_report(s, "second %d", 2);
    EXPECT_EQ(std::string(err), "Error: Inva");
    EXPECT_EQ(TESK_eval(s).type, TESK_ERROR);

    // No buffer at all: the run still fails.
    TESK_State *quiet =
        TESK_State_init(&arena, TESK_Program{&bytes[0], (int)bytes.size()}, nullptr, 0);
    // The second state is made in the same arena, behind the first one.
    ASSERT_NE(quiet, nullptr);
    EXPECT_EQ(TESK_eval(quiet).type, TESK_ERROR);
}

TEST_F(VmTest, OutOfMemory)
{
    // Each program keeps taking arena space until it runs out. POP removes a value from the stack
    // but gives no memory back, so even discarded values add up.
    struct {
        const char *what;
        std::function<void(Prog &)> code;
    } cases[] = {
        {"string push", [](Prog &p) { p.pushs(std::string(400, 's')); }},
        {"boxed integers",
         [](Prog &p) {
             // Integers this large don't fit in a stack value and are boxed in the arena. At eight
             // bytes or more each, a hundred need at least 800.
             for (int i = 0; i < 100; i++) p.pushi(INT64_MAX - i).op(OPCODE_POP);
         }},
        {"floats",
         [](Prog &p) {
             for (int i = 0; i < 100; i++) p.pushf(i).op(OPCODE_POP);
         }},
        {"arrays",
         [](Prog &p) {
             for (int i = 0; i < 10; i++) p.op(OPCODE_PUSHA).u32(0).op(OPCODE_POP);
         }},
        {"array batches",
         [](Prog &p) {
             p.op(OPCODE_PUSHA).u32(0);
             // None takes no memory of its own, so it is the array's further batches that use up
             // the space.
             for (int i = 0; i < 60; i++) p.op(OPCODE_PUSHN).op(OPCODE_APPEND);
         }},
        {"packing",
         [](Prog &p) {
             // GPACK turns the group into an array value, which is a new allocation in each round.
             for (int i = 0; i < 10; i++)
                 p.op(OPCODE_GROUP).op(OPCODE_PUSHN).op(OPCODE_GPACK).op(OPCODE_POP);
         }},
        {"output text",
         [](Prog &p) {
             p.op(OPCODE_PUSHA).u32(0);
             // Thirty numbers of seven digits make 210 characters of text, which must fit beside
             // the array that holds them.
             for (int i = 0; i < 30; i++) p.pushi(1000000 + i).op(OPCODE_APPEND);
             p.op(OPCODE_PRINT);
         }},
    };
    for (auto &c : cases) {
        m = std::make_unique<Machine>();
        Prog p;
        p.op(OPCODE_GROUP);
        c.code(p);
        p.op(OPCODE_GPOP).op(OPCODE_EXIT);
        // Leaves 328 bytes beyond the state, enough to load each program but not to finish it.
        ASSERT_NE(m->load(p, (int)sizeof(TESK_State) + 8 + 320), nullptr) << c.what;
        RunResult r = m->run();
        EXPECT_EQ(r.end, TESK_ERROR) << c.what;
        EXPECT_EQ(r.err, "Error: Out of memory") << c.what;
        // A refused allocation must not have moved the arena's position past its end.
        EXPECT_LE(m->arena.cur, m->arena.len) << c.what;
    }
}

TEST_F(VmTest, PrintingASharedSubArrayIsBoundedByTheArena)
{
    // Each level holds the previous one twice, so the walk over the leaves
    // doubles with every level while the memory grows by one array. With
    // empty leaves the text stays empty however long the walk. Twelve
    // levels visit 2^13 - 1 = 8191 values, within the one per 8 bytes of
    // the 64 KiB arena (plus the printed value: 8193); thirteen visit 16383.
    struct {
        int levels;
        TESK_ResultType end;
    } cases[] = {{12, TESK_DONE}, {13, TESK_ERROR}};
    for (auto c : cases) {
        m = std::make_unique<Machine>();
        Prog p;
        // The empty string is the leaf that each path through the nested arrays ends at.
        p.begin(1).pushs("").setv(0);
        for (int i = 0; i < c.levels; i++)
            p.op(OPCODE_PUSHA).u32(0).pushv(0).op(OPCODE_APPEND).pushv(0).op(OPCODE_APPEND).setv(0);
        // Puts the outermost array in the output group, so the walk happens when the program ends.
        p.pushv(0).end();
        RunResult r = run(p);
        EXPECT_EQ(r.end, c.end) << c.levels;
        if (c.end == TESK_DONE) {
            EXPECT_EQ(r.out, Strings{""});
        } else {
            EXPECT_EQ(r.err, "Error: Out of memory");
            // Shows that the limit on visited values stopped the walk and not an arena that was
            // really full.
            EXPECT_LT(m->arena.cur, m->arena.len / 4) << "failed with most of the arena free";
        }
    }
}

TEST_F(VmTest, LongOutputTextGrowsInPlace)
{
    Prog p;
    p.op(OPCODE_GROUP)
        .op(OPCODE_PUSHM)
        .u32(0)
        .pushi(123456789)
        .pushs("key")
        .op(OPCODE_INSERT1)
        .pushi(7)
        .op(OPCODE_GPRINT)
        .op(OPCODE_GPOP)
        .op(OPCODE_EXIT);
    ASSERT_NE(m->load(p), nullptr);
    // Calls TESK_eval directly, because both results have to be held at once and the arena
    // position is needed between them.
    TESK_Result first = TESK_eval(m->state);
    ASSERT_EQ(first.type, TESK_OUTPUT);
    int after_first = m->arena.cur;
    TESK_Result second = TESK_eval(m->state);
    ASSERT_EQ(second.type, TESK_OUTPUT);
    // Read only after the second output was built, so it also shows that the first text was not
    // overwritten.
    EXPECT_EQ(std::string(first.str.ptr, first.str.len), "{ key: 123456789 }");
    EXPECT_EQ(std::string(second.str.ptr, second.str.len), "7");
    // "7" is one character, so the arena moves by one byte, without padding or a terminator.
    EXPECT_EQ(m->arena.cur, after_first + 1);  // the short text gives its tail back
    EXPECT_EQ(TESK_eval(m->state).type, TESK_DONE);
}

}  // namespace
