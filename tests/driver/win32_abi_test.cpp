// The binary interface of the DLL as a Windows host meets it: DllFun is
// cdecl, so the caller pops its argument, and the export table holds the one
// plain name DllFun.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>

#include "testhost.h"

namespace {

using testhost::DllFunPtr;
using testhost::Host;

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

TEST(Win32Abi, ExportTableHoldsOnlyDllFun) {
    const DllFunPtr fn = testhost::LoadDriver();
    HMODULE mod = nullptr;
    ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCSTR>(reinterpret_cast<void*>(fn)), &mod));
    const unsigned char* base = reinterpret_cast<const unsigned char*>(mod);
    IMAGE_DOS_HEADER dos;
    std::memcpy(&dos, base, sizeof dos);
    ASSERT_EQ(dos.e_magic, IMAGE_DOS_SIGNATURE);
    IMAGE_NT_HEADERS32 nt;
    std::memcpy(&nt, base + dos.e_lfanew, sizeof nt);
    ASSERT_EQ(nt.Signature, static_cast<DWORD>(IMAGE_NT_SIGNATURE));
    ASSERT_EQ(nt.OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR32_MAGIC);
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
