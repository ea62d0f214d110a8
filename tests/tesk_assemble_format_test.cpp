// Program header checks and the listing printer on hand-built programs.
#include <gtest/gtest.h>

#include <string.h>
#include <string>

#include "tesk/assemble.h"

namespace {

// Programs are built here byte by byte, then handed to the header check and the listing printer,
// and the results are compared with exact pointers, offsets and text. op, u32, s64 and f64 give
// the encoded pieces, and build puts the header in front of them in a Built. A Built owns its
// buffer and frees it at the end of its scope, while program() is just a view, so the Built has to
// outlive what was parsed from it. Printed text is read by capturing standard output. The last
// test works on the OutputBuffer itself.
struct Built {
    OutputBuffer buf = {};
    ~Built() { output_buffer_free(&buf); }
    TESK_Program program() { return TESK_Program{buf.ptr, buf.len}; }
};

// A program with the given code and data sections and a correct header.
void build(Built &b, const std::string &code, const std::string &data)
{
    // The header is three u32 values in this order: magic, code length, data length. The code
    // therefore starts at byte 12 and the data at 12 plus the code length.
    append_u32(&b.buf, PROGRAM_MAGIC);
    append_u32(&b.buf, (uint32_t)code.size());
    append_u32(&b.buf, (uint32_t)data.size());
    append_mem(&b.buf, code.data(), (int)code.size());
    append_mem(&b.buf, data.data(), (int)data.size());
    // A fatal assertion needs a function returning void, and it leaves only build: the calling
    // test carries on after a failure here.
    ASSERT_FALSE(b.buf.err);
}

std::string listing(TESK_Program p)
{
    testing::internal::CaptureStdout();
    print_program(p);
    return testing::internal::GetCapturedStdout();
}

// Also used for one-byte operands such as slot numbers. The count of 1 keeps a zero byte, which a
// C string would drop.
std::string op(uint8_t code)
{
    return std::string(1, (char)code);
}

std::string u32(uint32_t x)
{
    // Copies the bytes as they lie in memory, in the host's byte order; the explicit length keeps
    // zero bytes.
    return std::string((const char *)&x, 4);
}

std::string s64(int64_t x)
{
    return std::string((const char *)&x, 8);
}

std::string f64(double x)
{
    return std::string((const char *)&x, 8);
}

TEST(ProgramHeader, RejectsShortWrongMagicAndWrongLength)
{
    Built ok;
    build(ok, op(OPCODE_EXIT), "ab");
    // 15 bytes: 12 of header, 1 of code, 2 of data. The length must match the header exactly, so
    // both 16 and 14 bytes are refused below.
    std::string good(ok.buf.ptr, ok.buf.len);

    std::string wrong_magic = good;
    wrong_magic[0] = (char)0xEE;
    std::string extra = good + "x";
    std::string missing = good.substr(0, good.size() - 1);
    std::string huge = good;  // section sizes that wrap around 32 bits
    // Added in 32 bits the two sizes give 0xFFFFFFE0, so the check can't rely on a 32-bit sum.
    // Bytes 4 to 7 hold the code size and bytes 8 to 11 the data size.
    uint32_t big = 0xFFFFFFF0u;
    memcpy(&huge[4], &big, 4);
    memcpy(&huge[8], &big, 4);

    struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"eleven bytes", good.substr(0, 11)},
        {"wrong magic", wrong_magic},
        {"one byte too many", extra},
        {"one byte missing", missing},
        {"wrapping sizes", huge},
    };
    for (auto &c : cases) {
        // The initial text shows that the message was really written on each failure.
        char err[64] = "untouched";
        String code = {}, data = {};
        TESK_Program p = {c.bytes.data() ? (char *)c.bytes.data() : nullptr, (int)c.bytes.size()};
        EXPECT_EQ(parse_program_header(p, &code, &data, err, sizeof err), -1) << c.what;
        EXPECT_STREQ(err, "Invalid program") << c.what;
    }

    // Eight bytes hold the seven letters of the first word and the terminator.
    char err[8];
    String code, data;
    TESK_Program bad = {wrong_magic.data(), (int)wrong_magic.size()};
    EXPECT_EQ(parse_program_header(bad, &code, &data, err, sizeof err), -1);
    EXPECT_STREQ(err, "Invalid");  // truncated like snprintf
}

TEST(ProgramHeader, GivesViewsOfBothSections)
{
    Built b;
    build(b, op(OPCODE_NOPE) + op(OPCODE_EXIT), "xyz");
    String code = {}, data = {};
    char err[16] = "";
    ASSERT_EQ(parse_program_header(b.program(), &code, &data, err, sizeof err), 0);
    // The views point into the program's own buffer, nothing is copied: 12 header bytes, then 2
    // bytes of code, so the data starts at 14.
    EXPECT_EQ(code.ptr, b.buf.ptr + 12);
    EXPECT_EQ(code.len, 2);
    EXPECT_EQ(data.ptr, b.buf.ptr + 14);
    EXPECT_EQ(data.len, 3);

    Built empty;
    build(empty, op(OPCODE_EXIT), "");
    ASSERT_EQ(parse_program_header(empty.program(), &code, &data, err, sizeof err), 0);
    // An empty data section still gets a pointer, one past the single code byte: 12 + 1 = 13,
    // which is the end of the buffer.
    EXPECT_EQ(data.len, 0);
    EXPECT_EQ(data.ptr, empty.buf.ptr + 13);
}

TEST(Listing, EveryInstructionText)
{
    // Two strings in one section: the first 4 bytes (with a quote and a newline, which are printed
    // unescaped) and "query" at offset 4 with length 5.
    std::string data = "hi\"\nquery";
    std::string code;
    std::string want;
    // The prefix must be made before the bytes are appended, because code.size() is then the
    // instruction's offset. NOPE is at 0, the first PUSHI at 1 and, being 9 bytes long, the second
    // at 10.
    auto add = [&](const std::string &bytes, const std::string &text) {
        char prefix[16];
        snprintf(prefix, sizeof prefix, " %-3d: ", (int)code.size());
        want += prefix + text + "\n";
        code += bytes;
    };
    add(op(OPCODE_NOPE), "NOPE");
    add(op(OPCODE_PUSHI) + s64(-1), "PUSHI 18446744073709551615");
    add(op(OPCODE_PUSHI) + s64(42), "PUSHI 42");
    add(op(OPCODE_PUSHF) + f64(2.5), "PUSHF 2.500000");
    add(op(OPCODE_PUSHS) + u32(0) + u32(4), "PUSHS \"hi\"\n\"");
    add(op(OPCODE_PUSHV) + op(7), "PUSHV 7");
    add(op(OPCODE_PUSHA) + u32(3), "PUSHA 3");
    add(op(OPCODE_PUSHM) + u32(2), "PUSHM 2");
    const char *plain[] = {"POP", "NEG", "EQL", "NQL", "LSS", "GRT",
                           "ADD", "SUB", "MUL", "DIV", "MOD"};
    // Relies on these eleven opcodes having consecutive values from OPCODE_POP on, in the order of
    // the names.
    for (int i = 0; i < 11; i++) add(op((uint8_t)(OPCODE_POP + i)), plain[i]);
    add(op(OPCODE_SETV) + op(255), "SETV 255");
    add(op(OPCODE_JUMP) + u32(100), "JUMP 100");
    add(op(OPCODE_JIFP) + u32(7), "JIFP 7");
    add(op(OPCODE_CALL) + u32(4000000000u), "CALL 4000000000");
    add(op(OPCODE_RET), "RET");
    add(op(OPCODE_APPEND), "APPEND");
    add(op(OPCODE_INSERT1), "INSERT1");
    add(op(OPCODE_INSERT2), "INSERT2");
    add(op(OPCODE_SELECT), "SELECT");
    add(op(OPCODE_PUSHN), "PUSHN");
    add(op(OPCODE_EXIT), "EXIT");
    add(op(OPCODE_PRINT), "PRINT");
    add(op(OPCODE_GROUP), "GROUP");
    add(op(OPCODE_GPOP), "GPOP");
    add(op(OPCODE_GPRINT), "GPRINT");
    add(op(OPCODE_GTRUNC) + u32(2), "GTRUNC 2");
    add(op(OPCODE_GCOALESCE), "GCOALESCE");
    add(op(OPCODE_GOVERWRITE), "GOVERWRITE");
    add(op(OPCODE_GPACK), "GPACK");
    add(op(OPCODE_SYSVAR) + u32(4) + u32(5), "SYSVAR \"query\"");
    add(op(OPCODE_SYSCALL) + u32(4) + u32(5), "SYSCALL \"query\"");
    // Three one-byte slots come before the u32 target, which makes this instruction 8 bytes long.
    add(op(OPCODE_FOR) + op(2) + op(0) + op(1) + u32(1234), "FOR 2 0 1 1234");
    add(op(OPCODE_PUSHT), "PUSHT");
    add(op(OPCODE_PUSHFL), "PUSHFL");

    Built b;
    build(b, code, data);
    EXPECT_EQ(listing(b.program()), want);
}

TEST(Listing, UnknownOpcodesGoOnWithTheNextByte)
{
    Built b;
    // 255 has to show as 0xff, so the byte must not be sign-extended when it is printed.
    build(b, op(26) + op(OPCODE_PUSHN) + op(34) + op(49) + op(255) + op(OPCODE_EXIT), "");
    EXPECT_EQ(listing(b.program()), " 0  : (unknown opcode 0x1a)\n"
                                    " 1  : PUSHN\n"
                                    " 2  : (unknown opcode 0x22)\n"
                                    " 3  : (unknown opcode 0x31)\n"
                                    " 4  : (unknown opcode 0xff)\n"
                                    " 5  : EXIT\n");

    // print_instruction itself steps one byte past an unknown opcode and a
    // whole instruction past a known one.
    char code[] = {26, OPCODE_GTRUNC, 1, 0, 0, 0};
    testing::internal::CaptureStdout();
    const char *next = print_instruction(code, nullptr);
    EXPECT_EQ(next, code + 1);
    // GTRUNC is one opcode byte and a four-byte operand, so the step goes from 1 to 6.
    next = print_instruction(next, nullptr);
    EXPECT_EQ(next, code + 6);
    // No offset and no newline here: print_program adds those around each instruction.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "(unknown opcode 0x1a)GTRUNC 1");
}

TEST(Listing, ReadsNothingOutsideTheProgram)
{
    // A code section that ends inside an instruction: the listing stops
    // there. The program is copied into a block of exactly its size so that
    // the address sanitizer catches any read past it.
    struct {
        std::string code;
        std::string want;
    } cases[] = {
        {op(OPCODE_PUSHN) + op(OPCODE_PUSHI) + "\1\2\3",
         " 0  : PUSHN\n 1  : (truncated instruction 0x1)\n"},
        {op(OPCODE_FOR) + op(1) + op(2), " 0  : (truncated instruction 0x2e)\n"},
        {op(OPCODE_PUSHV), " 0  : (truncated instruction 0x4)\n"},
        // Data references outside the data section.
        {op(OPCODE_PUSHS) + u32(1) + u32(3), " 0  : PUSHS (invalid data 1 3)\n"},
        {op(OPCODE_SYSVAR) + u32(0xFFFFFFFFu) + u32(2),
         " 0  : SYSVAR (invalid data 4294967295 2)\n"},
        {op(OPCODE_PUSHS) + u32(1) + u32(2), " 0  : PUSHS \"bc\"\n"},
    };
    // The data is "abc" in each case. Offset 1 with length 2 ends exactly at 3 and is printed,
    // length 3 would end at 4 and is refused. 0xFFFFFFFF + 2 is 1 in 32 bits, so the bounds check
    // must not wrap.
    for (auto &c : cases) {
        Built b;
        build(b, c.code, "abc");
        char *exact = (char *)malloc(b.buf.len);
        memcpy(exact, b.buf.ptr, b.buf.len);
        EXPECT_EQ(listing(TESK_Program{exact, b.buf.len}), c.want);
        free(exact);
    }
}

TEST(Listing, InvalidHeaderPrintsTheMessage)
{
    // Four bytes are less than the 12-byte header, and both entry points must report that alike.
    char bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(listing(TESK_Program{bytes, 4}), "Invalid program\n");
    testing::internal::CaptureStdout();
    TESK_dump_program(TESK_Program{bytes, 4});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid program\n");
}

TEST(OutputBuffer, AppendsPatchesAndOffsets)
{
    OutputBuffer out = {};
    // An append returns the offset its value was written at, which is the length before it: 0,
    // then 1, 1 + 4 = 5, 5 + 8 = 13, and 21 at the end.
    EXPECT_EQ(append_u8(&out, 7), 0);
    EXPECT_EQ(append_u32(&out, 0), 1);
    EXPECT_EQ(append_s64(&out, -2), 5);
    EXPECT_EQ(append_f64(&out, 1.5), 13);
    EXPECT_EQ(current_offset(&out), 21);
    patch_u32(&out, 1, 0xAABBCCDDu);
    // Four bytes from 19 would end at 23, but the buffer holds 21.
    patch_u32(&out, 19, 1);  // would run past the end: ignored
    // Overwrites the value patched in at 1 above with the current length, 21.
    patch_with_current_offset(&out, 1);
    uint32_t x;
    // Offset 1 is not aligned for a uint32_t, hence the memcpy.
    memcpy(&x, out.ptr + 1, 4);
    EXPECT_EQ(x, 21u);
    int64_t y;
    memcpy(&y, out.ptr + 5, 8);
    EXPECT_EQ(y, -2);
    for (int i = 0; i < 1000; i++) append_u8(&out, (uint8_t)i);
    EXPECT_EQ(out.len, 1021);
    EXPECT_GE(out.cap, out.len);
    // The buffer grew from 21 to 1021 bytes, and the last byte holds 999 modulo 256, which is 231.
    EXPECT_EQ((uint8_t)out.ptr[1020], (uint8_t)999);
    EXPECT_FALSE(out.err);
    output_buffer_free(&out);

    // Once growing failed everything is ignored.
    OutputBuffer failed = {};
    // Setting the flag by hand stands for a failed allocation. The append must leave the buffer
    // unallocated, so there is nothing to free.
    failed.err = true;
    append_u32(&failed, 5);
    EXPECT_EQ(failed.len, 0);
    EXPECT_EQ(failed.ptr, nullptr);
}

}  // namespace
