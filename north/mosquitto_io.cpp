/*
 * Replaces three entries in libmosquitto's import table with hooks that send socket traffic
 * through a per-thread Socket. Install looks up the C library's functions first and then lets
 * Patch rewrite the slots, because the hooks call those pointers unchecked. From then on a library
 * call lands in a hook, which consults the thread's attached Socket and either serves the call
 * from its buffers or passes it on. Written bytes stay in user space until Flush runs, so whoever
 * drives the connection has to call it.
 */
#include "north/mosquitto_io.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plcnorth::mosqio {

namespace {

using ReadFn = ssize_t (*)(int, void*, size_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using SocketpairFn = int (*)(int, int, int, int[2]);

// The C library's own (or a sanitizer's, which wraps them), found by name:
// the library's import slots may still point at its lazy-binding stubs.
ReadFn realread = nullptr;
WriteFn realwrite = nullptr;
SocketpairFn realsocketpair = nullptr;

// Not owned: the Socket must outlive its attachment. Being thread-local, it needs no lock, and a
// thread that never attached sees null and gets the plain calls.
thread_local Socket* current = nullptr;

ssize_t HookRead(int fd, void* buf, size_t n) {
    Socket* s = current;
    if (!s || s->bypass_ || fd != s->Fd()) return realread(fd, buf, n);
    return s->Read(buf, n);
}

// Bypass is tested before either shortcut, so once it is set even the wake-up byte goes to the
// kernel.
ssize_t HookWrite(int fd, const void* buf, size_t n) {
    Socket* s = current;
    if (s && !s->bypass_) {
        if (fd == s->Fd()) return s->Write(buf, n);
        // The wake-up byte for a select() loop we do not run.
        if (n == 1 && fd >= 0 && (fd == s->wakefd_[0] || fd == s->wakefd_[1])) return 1;
    }
    return realwrite(fd, buf, n);
}

// Notes the library's wake-up pair, made on the network thread when the
// mosquitto object is.
int HookSocketpair(int domain, int type, int protocol, int sv[2]) {
    // The pair is recorded only if a Socket is already attached, so Attach has to precede the
    // creation of the mosquitto object. A later pair replaces the earlier one.
    const int rc = realsocketpair(domain, type, protocol, sv);
    if (rc == 0 && current) current->wakefd_[0] = sv[0], current->wakefd_[1] = sv[1];
    return rc;
}

#if defined(__x86_64__)
// The two relocation kinds an imported function can have: a jump slot for calls through the PLT, a
// GOT entry for calls or address loads that skip it.
constexpr unsigned kJumpSlot = R_X86_64_JUMP_SLOT, kGlobDat = R_X86_64_GLOB_DAT;
#elif defined(__aarch64__)
constexpr unsigned kJumpSlot = R_AARCH64_JUMP_SLOT, kGlobDat = R_AARCH64_GLOB_DAT;
#endif

#if defined(__x86_64__) || defined(__aarch64__)
// Carries the search in and out of FindObject. Any address inside a loaded segment serves as base;
// Patch passes that of mosquitto_lib_version.
struct Target {
    const void* base = nullptr;  // libmosquitto's load address, from dladdr
    bool found = false;
    ElfW(Addr) addr = 0;
    const ElfW(Phdr)* phdr = nullptr;
    ElfW(Half) phnum = 0;
};

// Called by dl_iterate_phdr for each loaded object; returning 1 ends the walk. A segment at
// p_vaddr 0x1000 with p_memsz 0x5000 in an object loaded at 0x7f0000000000 matches addresses from
// 0x7f0000001000 up to, but not including, 0x7f0000006000.
int FindObject(struct dl_phdr_info* info, size_t, void* data) {
    Target* t = static_cast<Target*>(data);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& p = info->dlpi_phdr[i];
        if (p.p_type != PT_LOAD) continue;
        const auto lo = info->dlpi_addr + p.p_vaddr;
        const auto at = reinterpret_cast<ElfW(Addr)>(t->base);
        if (at >= lo && at < lo + p.p_memsz) {
            t->found = true;
            t->addr = info->dlpi_addr;
            t->phdr = info->dlpi_phdr;
            t->phnum = info->dlpi_phnum;
            return 1;
        }
    }
    return 0;
}

// Points libmosquitto's import slots for read, write and socketpair at the
// hooks. Every slot is found before any is written, so it is all or
// nothing.
bool Patch(std::string& why) {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&mosquitto_lib_version), &info) || !info.dli_fbase) {
        why = "libmosquitto not found among the loaded objects";
        return false;
    }
    Target t;
    t.base = reinterpret_cast<const void*>(&mosquitto_lib_version);
    dl_iterate_phdr(FindObject, &t);
    if (!t.found) {
        why = "libmosquitto's program headers not found";
        return false;
    }
    const ElfW(Dyn)* dyn = nullptr;
    // The range the loader makes read-only after relocation. It stays 0 to 0 when there is no such
    // segment, and then no slot counts as read-only.
    ElfW(Addr) relrolo = 0, relrohi = 0;
    for (ElfW(Half) i = 0; i < t.phnum; ++i) {
        if (t.phdr[i].p_type == PT_DYNAMIC) dyn = reinterpret_cast<const ElfW(Dyn)*>(t.addr + t.phdr[i].p_vaddr);
        if (t.phdr[i].p_type == PT_GNU_RELRO) {
            relrolo = t.addr + t.phdr[i].p_vaddr;
            relrohi = relrolo + t.phdr[i].p_memsz;
        }
    }
    if (!dyn) {
        why = "libmosquitto has no dynamic section";
        return false;
    }
    // The loader has usually made these absolute already; some do not.
    const auto abs = [&](ElfW(Addr) v) { return v < t.addr ? v + t.addr : v; };
    const ElfW(Sym)* symtab = nullptr;
    const char* strtab = nullptr;
    const ElfW(Rela)* jmprel = nullptr;
    const ElfW(Rela)* rela = nullptr;
    std::size_t jmpsize = 0, relasize = 0;
    bool isrela = true;
    // Table addresses (d_ptr) go through abs; sizes (d_val) are byte counts and are taken as they
    // are.
    for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; ++d) {
        switch (d->d_tag) {
        case DT_SYMTAB: symtab = reinterpret_cast<const ElfW(Sym)*>(abs(d->d_un.d_ptr)); break;
        case DT_STRTAB: strtab = reinterpret_cast<const char*>(abs(d->d_un.d_ptr)); break;
        case DT_JMPREL: jmprel = reinterpret_cast<const ElfW(Rela)*>(abs(d->d_un.d_ptr)); break;
        case DT_PLTRELSZ: jmpsize = d->d_un.d_val; break;
        case DT_RELA: rela = reinterpret_cast<const ElfW(Rela)*>(abs(d->d_un.d_ptr)); break;
        case DT_RELASZ: relasize = d->d_un.d_val; break;
        case DT_PLTREL: isrela = d->d_un.d_val == DT_RELA; break;
        default: break;
        }
    }
    // REL entries have no addend and so a different size; walking them as RELA would read garbage,
    // hence the refusal.
    if (!symtab || !strtab || !isrela) {
        why = "libmosquitto's relocations are not in the expected form";
        return false;
    }
    struct Slot {
        const char* name;
        void* hook;
        void** at = nullptr;
    } slots[] = {{"read", reinterpret_cast<void*>(&HookRead)},
                 {"write", reinterpret_cast<void*>(&HookWrite)},
                 {"socketpair", reinterpret_cast<void*>(&HookSocketpair)}};
    // Works on either table, and a null one is skipped. An entry is 24 bytes, so 240 bytes give 10
    // entries. The first match for a name stands, which puts jmprel ahead of rela.
    const auto scan = [&](const ElfW(Rela)* r, std::size_t bytes) {
        for (std::size_t i = 0; r && i < bytes / sizeof(ElfW(Rela)); ++i) {
            const unsigned type = static_cast<unsigned>(ELF64_R_TYPE(r[i].r_info));
            if (type != kJumpSlot && type != kGlobDat) continue;
            const char* name = strtab + symtab[ELF64_R_SYM(r[i].r_info)].st_name;
            for (Slot& s : slots)
                if (!s.at && std::strcmp(name, s.name) == 0) s.at = reinterpret_cast<void**>(t.addr + r[i].r_offset);
        }
    };
    scan(jmprel, jmpsize);
    scan(rela, relasize);
    for (const Slot& s : slots) {
        if (!s.at) {
            why = std::string("libmosquitto does not import ") + s.name;
            return false;
        }
    }
    const long page = sysconf(_SC_PAGESIZE);
    for (Slot& s : slots) {
        const auto a = reinterpret_cast<ElfW(Addr)>(s.at);
        const bool ro = a >= relrolo && a < relrohi;  // made read-only after relocation
        // mprotect needs a page-aligned address: with 4096-byte pages, a slot at 0x3f18 gives
        // 0x3000. A slot is an aligned pointer and cannot straddle two pages, so one page is
        // enough.
        void* pg = reinterpret_cast<void*>(a & ~static_cast<ElfW(Addr)>(page - 1));
        if (ro && mprotect(pg, static_cast<size_t>(page), PROT_READ | PROT_WRITE) != 0) {
            why = std::string("cannot unprotect libmosquitto's import of ") + s.name + ": " + std::strerror(errno);
            return false;  // the ones before stay patched, and work as well
        }
        // Atomic because another thread may be calling through the slot: it sees the old pointer
        // or the new one, never a mix.
        __atomic_store_n(s.at, s.hook, __ATOMIC_SEQ_CST);
        if (ro) mprotect(pg, static_cast<size_t>(page), PROT_READ);
    }
    return true;
}
#else
bool Patch(std::string& why) {
    why = "not on this architecture";
    return false;
}
#endif

std::once_flag once;
bool installed = false;
std::string installwhy;

}  // namespace

// Later calls return the first call's outcome and reason, so changing the environment variable
// afterwards has no effect.
bool Install(std::string& why) {
    std::call_once(once, [] {
        const char* off = std::getenv("PLCRTU_MQTT_PLAIN_IO");
        // Unset, empty and exactly "0" leave the layer on; any other text, even "no", turns it
        // off.
        if (off && *off && std::strcmp(off, "0") != 0) {
            installwhy = "PLCRTU_MQTT_PLAIN_IO is set";
            return;
        }
        realread = reinterpret_cast<ReadFn>(dlsym(RTLD_DEFAULT, "read"));
        realwrite = reinterpret_cast<WriteFn>(dlsym(RTLD_DEFAULT, "write"));
        realsocketpair = reinterpret_cast<SocketpairFn>(dlsym(RTLD_DEFAULT, "socketpair"));
        if (!realread || !realwrite || !realsocketpair) {
            installwhy = "the C library's read and write not found";
            return;
        }
        installed = Patch(installwhy);
    });
    why = installwhy;
    return installed;
}

bool Installed() { return installed; }

void Socket::Attach(Socket* s) { current = s; }

// Leftover bytes belong to the old connection's stream and would corrupt the new one. The same
// descriptor again keeps the buffers, so repeated calls are harmless.
void Socket::Use(int fd) {
    if (fd == fd_) return;
    fd_ = fd;
    inpos_ = inlen_ = 0;
    drained_ = false;
    out_.clear();
    outpos_ = 0;
}

// Say 500 bytes are waiting and the library asks for 1: the kernel read takes all 500 and the next
// 499 come from memory. The call after that gets EAGAIN without a system call, and the one after
// asks the kernel again.
long Socket::Read(void* buf, std::size_t n) {
    if (inpos_ == inlen_) {
        // The library reads until it is told EAGAIN; a read that did not
        // fill the buffer took all there was, so it is told so without
        // asking the kernel again. Bytes that came since are seen by the
        // next poll.
        if (drained_) {
            drained_ = false;
            errno = EAGAIN;
            return -1;
        }
        // Nothing is buffered at this point, so a large read can go straight to the caller's
        // memory without overtaking earlier bytes.
        if (n >= kIn) return realread(fd_, buf, n);
        const ssize_t r = realread(fd_, in_.get(), kIn);
        // End of stream (0) and errors (-1 with errno) reach the library unchanged.
        if (r <= 0) return r;
        inpos_ = 0;
        inlen_ = static_cast<std::size_t>(r);
        // A completely filled buffer may mean more is waiting, so only a short read counts as
        // having emptied the socket.
        drained_ = inlen_ < kIn;
    }
    // May return less than asked, as read() may: with 2 bytes left and 10 wanted, it gives 2.
    const std::size_t k = std::min(n, inlen_ - inpos_);
    std::memcpy(buf, in_.get() + inpos_, k);
    inpos_ += k;
    return static_cast<long>(k);
}

// Takes all n bytes or none, except for a packet larger than kOut. Success means buffered, not
// sent, so a socket error may only surface in a later Flush.
long Socket::Write(const void* buf, std::size_t n) {
    // Counts unsent bytes only. With 262,000 waiting, a 200-byte packet would make 262,200, over
    // the limit of 262,144, and forces a flush.
    if (out_.size() - outpos_ + n > kOut) {
        // Full: what is there goes to the kernel first; if it will not
        // take it, the library waits (it keeps the packet and retries).
        if (!Flush()) return -1;
        if (Pending()) {
            errno = EAGAIN;
            return -1;
        }
        // Reached only with an empty buffer, so writing directly keeps the byte order.
        if (n > kOut) return realwrite(fd_, buf, n);
    }
    if (outpos_ == out_.size()) out_.clear(), outpos_ = 0;
    const char* p = static_cast<const char*>(buf);
    out_.insert(out_.end(), p, p + n);
    return static_cast<long>(n);
}

// outpos_ records partial progress, so the next call resumes at the first unsent byte. True does
// not mean empty: check Pending to learn whether to wait for POLLOUT.
bool Socket::Flush() {
    while (outpos_ < out_.size()) {
        const ssize_t w = realwrite(fd_, out_.data() + outpos_, out_.size() - outpos_);
        if (w > 0) {
            outpos_ += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
    out_.clear();
    outpos_ = 0;
    return true;
}

}  // namespace plcnorth::mosqio
