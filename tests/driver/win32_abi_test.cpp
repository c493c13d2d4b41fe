// The binary interface of the DLL as a Windows host meets it. On x86 DllFun
// is cdecl, so the caller pops its argument. On x64 there is one calling
// convention, and the driver must keep to it both ways: DllFun keeps the
// registers its caller owns, and it calls the host's callback with the
// arguments where the convention puts them, on an aligned stack, with the
// room the callback may scribble on. On both, the export table holds the one
// plain name DllFun.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>

#include "testhost.h"

namespace {

using testhost::DllFunPtr;
using testhost::Host;

}  // namespace

#if defined(__i386__)

namespace {

Host* bound = nullptr;
int bindcalls = 0;

void PLCRTU_CDECL BindHost(unsigned char** sendcell, PlcRequest** requestcell, unsigned char**, unsigned char**,
                           void**, void**, PlcRequest**) {
    ++bindcalls;
    *sendcell = bound->send;
    *requestcell = reinterpret_cast<PlcRequest*>(bound->rec);
}

}  // namespace

// Calls fn(cb) and records the stack pointer just before the argument is
// pushed and just after the call returns. Under cdecl the argument is still
// there afterwards (4 bytes); a callee-pops convention would have removed it.
// The stack pointer is restored from the frame, whatever the callee did.
extern "C" std::int32_t CallMeasured(DllFunPtr fn, BindFun cb, std::uint32_t* espbefore, std::uint32_t* espafter);
asm(R"(
    .text
    .globl _CallMeasured
    .def _CallMeasured; .scl 2; .type 32; .endef
_CallMeasured:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 8(%ebp), %eax
    movl 12(%ebp), %ecx
    movl 16(%ebp), %esi
    movl 20(%ebp), %edi
    movl %esp, (%esi)
    pushl %ecx
    call *%eax
    movl %esp, (%edi)
    leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
)");

namespace {

TEST(Win32Abi, DllFunLeavesItsArgumentOnTheStackForTheCaller) {
    Host h;
    bound = &h;
    h.Request('N', 1, 100, 10, OP_READ);
    std::uint32_t before = 0, after = 0;
    const int calls = bindcalls;
    EXPECT_EQ(CallMeasured(testhost::LoadDriver(), BindHost, &before, &after), 0);
    EXPECT_EQ(bindcalls, calls + 1);
    EXPECT_EQ(before - after, 4u) << "ESP moved by " << static_cast<std::int32_t>(after - before)
                                  << " bytes across the call; cdecl leaves the 4-byte argument for the caller";
    // The call did its work, so the measurement is of a real call.
    EXPECT_EQ(testhost::ToHex(h.send, 8), "01 03 00 64 00 0A 84 12");
}

}  // namespace

#elif defined(__x86_64__)

// CallChecked(fn, cb, out) calls fn(cb) the way any x64 caller may: with a
// pattern in every register the callee must keep (rbx, rbp, rsi, rdi,
// r12-r15, xmm6-xmm15), 32 bytes of shadow space and a 16-byte aligned stack.
// Afterwards out[0..7] hold rbx rbp rsi rdi r12 r13 r14 r15, out[8..27] xmm6
// to xmm15 (two halves each), out[28] and out[29] the stack pointer before and
// after the call. The caller's own registers are restored from its frame.
extern "C" std::int32_t CallChecked(DllFunPtr fn, BindFun cb, std::uint64_t* out);
asm(R"(
    .text
    .globl CallChecked
    .def CallChecked; .scl 2; .type 32; .endef
CallChecked:
    pushq %rbp
    pushq %rbx
    pushq %rsi
    pushq %rdi
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $216, %rsp
    movdqu %xmm6, 48(%rsp)
    movdqu %xmm7, 64(%rsp)
    movdqu %xmm8, 80(%rsp)
    movdqu %xmm9, 96(%rsp)
    movdqu %xmm10, 112(%rsp)
    movdqu %xmm11, 128(%rsp)
    movdqu %xmm12, 144(%rsp)
    movdqu %xmm13, 160(%rsp)
    movdqu %xmm14, 176(%rsp)
    movdqu %xmm15, 192(%rsp)
    movq %r8, 32(%rsp)
    movq %rsp, 224(%r8)
    movq %rcx, %rax
    movq %rdx, %rcx
    movabsq $0x0101010101010101, %rbx
    movabsq $0x0202020202020202, %rbp
    movabsq $0x0303030303030303, %rsi
    movabsq $0x0404040404040404, %rdi
    movabsq $0x0505050505050505, %r12
    movabsq $0x0606060606060606, %r13
    movabsq $0x0707070707070707, %r14
    movabsq $0x0808080808080808, %r15
    movabsq $0x1616161616161616, %rdx
    movq %rdx, %xmm6
    punpcklqdq %xmm6, %xmm6
    movabsq $0x1717171717171717, %rdx
    movq %rdx, %xmm7
    punpcklqdq %xmm7, %xmm7
    movabsq $0x1818181818181818, %rdx
    movq %rdx, %xmm8
    punpcklqdq %xmm8, %xmm8
    movabsq $0x1919191919191919, %rdx
    movq %rdx, %xmm9
    punpcklqdq %xmm9, %xmm9
    movabsq $0x1A1A1A1A1A1A1A1A, %rdx
    movq %rdx, %xmm10
    punpcklqdq %xmm10, %xmm10
    movabsq $0x1B1B1B1B1B1B1B1B, %rdx
    movq %rdx, %xmm11
    punpcklqdq %xmm11, %xmm11
    movabsq $0x1C1C1C1C1C1C1C1C, %rdx
    movq %rdx, %xmm12
    punpcklqdq %xmm12, %xmm12
    movabsq $0x1D1D1D1D1D1D1D1D, %rdx
    movq %rdx, %xmm13
    punpcklqdq %xmm13, %xmm13
    movabsq $0x1E1E1E1E1E1E1E1E, %rdx
    movq %rdx, %xmm14
    punpcklqdq %xmm14, %xmm14
    movabsq $0x1F1F1F1F1F1F1F1F, %rdx
    movq %rdx, %xmm15
    punpcklqdq %xmm15, %xmm15
    call *%rax
    movq 32(%rsp), %r11
    movq %rbx, 0(%r11)
    movq %rbp, 8(%r11)
    movq %rsi, 16(%r11)
    movq %rdi, 24(%r11)
    movq %r12, 32(%r11)
    movq %r13, 40(%r11)
    movq %r14, 48(%r11)
    movq %r15, 56(%r11)
    movdqu %xmm6, 64(%r11)
    movdqu %xmm7, 80(%r11)
    movdqu %xmm8, 96(%r11)
    movdqu %xmm9, 112(%r11)
    movdqu %xmm10, 128(%r11)
    movdqu %xmm11, 144(%r11)
    movdqu %xmm12, 160(%r11)
    movdqu %xmm13, 176(%r11)
    movdqu %xmm14, 192(%r11)
    movdqu %xmm15, 208(%r11)
    movq %rsp, 232(%r11)
    movdqu 48(%rsp), %xmm6
    movdqu 64(%rsp), %xmm7
    movdqu 80(%rsp), %xmm8
    movdqu 96(%rsp), %xmm9
    movdqu 112(%rsp), %xmm10
    movdqu 128(%rsp), %xmm11
    movdqu 144(%rsp), %xmm12
    movdqu 160(%rsp), %xmm13
    movdqu 176(%rsp), %xmm14
    movdqu 192(%rsp), %xmm15
    addq $216, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rdi
    popq %rsi
    popq %rbx
    popq %rbp
    ret
)");

// BindProbe is a callback that reads its seven arguments straight from where
// the convention puts them (rcx, rdx, r8, r9, then the stack above the return
// address and the 32-byte shadow space) into probe_seen[0..6], and its entry
// stack pointer into probe_seen[7]. It binds probe_send and probe_request, then
// uses everything a callee may: it overwrites its shadow space and every
// volatile register before it returns.
extern "C" {
void* probe_seen[8];
unsigned char* probe_send;
PlcRequest* probe_request;
void BindProbe(unsigned char**, PlcRequest**, unsigned char**, unsigned char**, void**, void**, PlcRequest**);
}
asm(R"(
    .text
    .globl BindProbe
    .def BindProbe; .scl 2; .type 32; .endef
BindProbe:
    leaq probe_seen(%rip), %rax
    movq %rcx, 0(%rax)
    movq %rdx, 8(%rax)
    movq %r8, 16(%rax)
    movq %r9, 24(%rax)
    movq 40(%rsp), %r10
    movq %r10, 32(%rax)
    movq 48(%rsp), %r10
    movq %r10, 40(%rax)
    movq 56(%rsp), %r10
    movq %r10, 48(%rax)
    movq %rsp, 56(%rax)
    movq probe_send(%rip), %r10
    movq %r10, (%rcx)
    movq probe_request(%rip), %r10
    movq %r10, (%rdx)
    movabsq $0xCCCCCCCCCCCCCCCC, %r10
    movq %r10, 8(%rsp)
    movq %r10, 16(%rsp)
    movq %r10, 24(%rsp)
    movq %r10, 32(%rsp)
    movq %r10, %rax
    movq %r10, %rcx
    movq %r10, %rdx
    movq %r10, %r8
    movq %r10, %r9
    movq %r10, %r11
    movq %r10, %xmm0
    movq %r10, %xmm1
    movq %r10, %xmm2
    movq %r10, %xmm3
    movq %r10, %xmm4
    movq %r10, %xmm5
    ret
)");

namespace {

struct CheckedCall {
    std::int32_t result = -1;
    std::uint64_t out[30] = {};
};

// One call of DllFun through CallChecked with BindProbe, binding h's send
// buffer and record.
CheckedCall CallWithProbe(Host& h) {
    std::memset(probe_seen, 0, sizeof probe_seen);
    probe_send = h.send;
    probe_request = reinterpret_cast<PlcRequest*>(h.rec);
    CheckedCall c;
    c.result = CallChecked(testhost::LoadDriver(), BindProbe, c.out);
    return c;
}

TEST(Win64Abi, DllFunKeepsTheRegistersItsCallerOwns) {
    Host h;
    h.Request('N', 1, 100, 10, OP_READ);
    const CheckedCall c = CallWithProbe(h);
    EXPECT_EQ(c.result, 0);
    static const char* names[] = {"rbx", "rbp", "rsi", "rdi", "r12", "r13", "r14", "r15"};
    for (unsigned i = 0; i < 8; ++i)
        EXPECT_EQ(c.out[i], 0x0101010101010101ull * (i + 1)) << names[i] << " was not kept";
    for (unsigned i = 0; i < 10; ++i) {
        const std::uint64_t want = 0x0101010101010101ull * (0x16 + i);
        EXPECT_EQ(c.out[8 + 2 * i], want) << "xmm" << 6 + i << " (low half) was not kept";
        EXPECT_EQ(c.out[9 + 2 * i], want) << "xmm" << 6 + i << " (high half) was not kept";
    }
    EXPECT_EQ(c.out[28], c.out[29]) << "the stack pointer moved across the call";
    // The call did its work, so the registers are those of a real call.
    EXPECT_EQ(testhost::ToHex(h.send, 8), "01 03 00 64 00 0A 84 12");
}

TEST(Win64Abi, CallbackGetsItsArgumentsWhereTheConventionPutsThem) {
    // The driver's cells stay where they are from call to call, so a callback
    // compiled by the compiler shows which address belongs in which argument.
    Host h;
    h.Request('N', 1, 100, 10, OP_READ);
    ASSERT_EQ(h.Call(), 0);
    for (unsigned i = 0; i < 7; ++i) ASSERT_NE(h.cells[i], nullptr) << "cell " << i + 1;

    Host probed;
    probed.Request('d', 1, 100, 32, OP_READ);
    const CheckedCall c = CallWithProbe(probed);
    EXPECT_EQ(c.result, 0);
    static const char* where[] = {"rcx", "rdx", "r8", "r9", "[rsp+40]", "[rsp+48]", "[rsp+56]"};
    for (unsigned i = 0; i < 7; ++i)
        EXPECT_EQ(probe_seen[i], h.cells[i]) << "argument " << i + 1 << ", read from " << where[i];
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(probe_seen[7]) % 16, 8u)
        << "the stack was not 16-byte aligned at the call of the callback";
    // The cells the probe wrote through rcx and rdx are the ones the build
    // used, and the table read from the stack is the one the driver fills.
    EXPECT_EQ(testhost::ToHex(probed.send, 8), "01 03 A0 64 00 20 27 CD");
    PlcRequest* table[REQTABLE_ENTRIES];
    std::memcpy(table, probe_seen[6], sizeof table);
    EXPECT_EQ(table[1], reinterpret_cast<PlcRequest*>(probed.rec));
}

}  // namespace

#else
#error "the Windows ABI test knows x86 and x64"
#endif

namespace {

TEST(Win32Abi, ExportTableHoldsOnlyDllFun) {
    const DllFunPtr fn = testhost::LoadDriver();
    HMODULE mod = nullptr;
    ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCSTR>(reinterpret_cast<void*>(fn)), &mod));
    const unsigned char* base = reinterpret_cast<const unsigned char*>(mod);
    IMAGE_DOS_HEADER dos;
    std::memcpy(&dos, base, sizeof dos);
    ASSERT_EQ(dos.e_magic, IMAGE_DOS_SIGNATURE);
    IMAGE_NT_HEADERS nt;  // of this program's width, which is the DLL's
    std::memcpy(&nt, base + dos.e_lfanew, sizeof nt);
    ASSERT_EQ(nt.Signature, static_cast<DWORD>(IMAGE_NT_SIGNATURE));
    ASSERT_EQ(nt.OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR_MAGIC);
    ASSERT_EQ(nt.FileHeader.Machine, sizeof(void*) == 8 ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386);
    const IMAGE_DATA_DIRECTORY dir = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    ASSERT_NE(dir.VirtualAddress, 0u) << "the DLL has no export directory";
    IMAGE_EXPORT_DIRECTORY exp;
    std::memcpy(&exp, base + dir.VirtualAddress, sizeof exp);

    ASSERT_EQ(exp.NumberOfNames, 1u);
    EXPECT_EQ(exp.NumberOfFunctions, 1u);
    DWORD name;
    WORD ordinal;
    DWORD rva;
    std::memcpy(&name, base + exp.AddressOfNames, sizeof name);
    std::memcpy(&ordinal, base + exp.AddressOfNameOrdinals, sizeof ordinal);
    ASSERT_LT(ordinal, exp.NumberOfFunctions);
    std::memcpy(&rva, base + exp.AddressOfFunctions + 4 * ordinal, sizeof rva);
    EXPECT_STREQ(reinterpret_cast<const char*>(base + name), "DllFun");
    EXPECT_EQ(reinterpret_cast<const void*>(base + rva), reinterpret_cast<const void*>(fn));
    // No decorated names either.
    EXPECT_EQ(GetProcAddress(mod, "_DllFun"), nullptr);
    EXPECT_EQ(GetProcAddress(mod, "DllFun@4"), nullptr);
}

}  // namespace
