// Leased file mappings and the watcher thread that keeps them (see file_map.hpp).
#include "file_map.hpp"

#include <atomic>
#include <csignal>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvex::fbx {

namespace {

struct Mapping {
    uint8_t* address;
    size_t size;
    int fd;  // the leased descriptor; -1 once the mapping is a private copy
};

// Every live mapping of this process and the thread that guards them. Never
// destroyed: the watcher may wake while the process exits.
struct Registry {
    std::mutex mutex;
    std::vector<Mapping> mappings;
    pid_t watcher = 0;  // thread id of the watcher, 0 until it runs in this process
    std::atomic<size_t> copied{0};
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// Replaces the mapping with a private copy of its bytes at the same address
// (one atomic mremap), so that nothing the file does later reaches it.
bool make_private(Mapping& m) {
    void* copy = mmap(nullptr, m.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (copy == MAP_FAILED) return false;
#ifdef MADV_HUGEPAGE
    madvise(copy, m.size, MADV_HUGEPAGE);
#endif
    std::memcpy(copy, m.address, m.size);
    mprotect(copy, m.size, PROT_READ);
    if (mremap(copy, m.size, m.size, MREMAP_MAYMOVE | MREMAP_FIXED, m.address) == MAP_FAILED) {
        munmap(copy, m.size);
        return false;
    }
    return true;
}

// Gives the lease back and closes the descriptor.
void let_go(Mapping& m) {
    fcntl(m.fd, F_SETLEASE, F_UNLCK);
    close(m.fd);
    m.fd = -1;
}

// Copies a leased mapping and lets go of its lease, or (when the copy
// fails) keeps the lease.
void detach(Registry& r, Mapping& m) {
    if (!make_private(m)) return;
    r.copied.fetch_add(1, std::memory_order_relaxed);
    let_go(m);
}

// The watcher's loop: the kernel signals (SIGIO, sent to this thread only)
// when a lease is to be broken; every mapping whose lease is no longer a
// plain read lease is copied, then let go, which lets the writer proceed.
// A copy that fails (no memory) keeps its lease: the writer then waits for
// the kernel's lease-break timeout instead.
[[noreturn]] void watch(const sigset_t& signals) {
    Registry& r = registry();
    for (;;) {
        siginfo_t info;
        if (sigwaitinfo(&signals, &info) < 0) continue;
        std::lock_guard lock(r.mutex);
        for (Mapping& m : r.mappings) {
            if (m.fd >= 0 && fcntl(m.fd, F_GETLEASE) != F_RDLCK) detach(r, m);
        }
    }
}

// A forked child has no watcher, and its parent lets go of a lease as soon
// as it has copied its own mapping, not the child's. So before a fork the
// parent copies its mappings and lets go of their leases: parent and child
// then share private pages, which nothing the file does reaches. (A copy
// that fails leaves that mapping on the file in the child.)
void before_fork() {
    Registry& r = registry();
    r.mutex.lock();
    for (Mapping& m : r.mappings)
        if (m.fd >= 0) detach(r, m);
}
void after_fork_in_parent() { registry().mutex.unlock(); }
void after_fork_in_child() {
    Registry& r = registry();
    r.watcher = 0;
    for (Mapping& m : r.mappings)
        if (m.fd >= 0) {
            close(m.fd);  // the lease is the parent's to give back
            m.fd = -1;
        }
    r.mutex.unlock();
}

// Starts the watcher in this process if it is not running; needs r.mutex.
bool start_watcher(Registry& r) {
    if (r.watcher) return true;
    static bool fork_handlers = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
    if (!fork_handlers) return false;
    std::promise<pid_t> started;
    std::future<pid_t> tid = started.get_future();
    try {
        std::thread([&started] {
            sigset_t signals;
            sigemptyset(&signals);
            sigaddset(&signals, SIGIO);
            pthread_sigmask(SIG_BLOCK, &signals, nullptr);
            started.set_value(gettid());  // `started` is gone after this
            watch(signals);
        }).detach();
    } catch (const std::exception&) {
        return false;
    }
    r.watcher = tid.get();
    return true;
}

// Unmaps a mapping of map_file and gives its lease back.
void unmap(uint8_t* address) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (size_t i = 0; i < r.mappings.size(); ++i) {
        Mapping& m = r.mappings[i];
        if (m.address != address) continue;
        munmap(m.address, m.size);
        if (m.fd >= 0) let_go(m);
        r.mappings[i] = r.mappings.back();
        r.mappings.pop_back();
        return;
    }
}

}  // namespace

std::shared_ptr<uint8_t> map_file(int fd, size_t size) {
    if (size < kMapFilesFrom) return {};
    Registry& r = registry();
    // Held from the lease on: a break arriving meanwhile waits for the mapping's entry.
    std::unique_lock lock(r.mutex);
    if (!start_watcher(r)) return {};
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return {};
    f_owner_ex owner{F_OWNER_TID, r.watcher};
    struct stat st {};
    if (fcntl(own, F_SETOWN_EX, &owner) != 0 || fcntl(own, F_SETLEASE, F_RDLCK) != 0) {
        close(own);  // no lease: someone writes the file, it is not ours, or leases are off
        return {};
    }
    Mapping m{nullptr, size, own};
    if (fstat(own, &st) != 0 || uint64_t(st.st_size) != size) {
        let_go(m);
        return {};
    }
    void* address = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, own, 0);
    if (address == MAP_FAILED) {
        let_go(m);
        return {};
    }
    m.address = static_cast<uint8_t*>(address);
    try {
        r.mappings.push_back(m);
    } catch (const std::bad_alloc&) {
        munmap(m.address, size);
        let_go(m);
        return {};
    }
    lock.unlock();  // the deleter takes it (also when making the pointer fails)
    return std::shared_ptr<uint8_t>(m.address, unmap);
}

size_t mappings_copied() noexcept { return registry().copied.load(std::memory_order_relaxed); }

}  // namespace orvex::fbx
