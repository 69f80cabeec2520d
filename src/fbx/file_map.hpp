// Large files mapped straight from the page cache instead of read into fresh
// memory: no copy, and no zeroing of hundreds of megabytes a new process has
// never touched. The document and the numpy arrays viewing its raw arrays
// then point into the mapping, so it must stay what the file was at load
// time for as long as any of them lives.
//
// A plain mapping does not: a program that truncates the file makes the next
// touch of a page past the new end fault (SIGBUS, the end of the process),
// one that rewrites it changes the arrays under their owner. So a file is
// mapped only under a read lease (fcntl F_SETLEASE), which the kernel grants
// only while nobody has the file open for writing and which makes any later
// open for writing or truncation wait until the holder lets go. A watcher
// thread takes the kernel's lease-break signal, copies each threatened
// mapping into private memory at the same address and only then lets go, so
// the writer proceeds and the views keep the bytes of load time. A fork
// copies every mapping first (the child has no watcher of its own).
//
// Where no lease is granted (a file of another user, a file open for writing,
// a file system without leases) and for small files the caller reads the
// file instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace orvex::fbx {

// Files from this size on are worth mapping.
inline constexpr size_t kMapFilesFrom = size_t{8} << 20;

// The `size` bytes of the open file `fd` (opened read-only), mapped
// read-only and kept as they are now as long as the returned pointer or a
// copy of it lives. Empty when the file cannot be mapped safely (see above) or has
// another size than `size`. Does not take `fd` over.
std::shared_ptr<uint8_t> map_file(int fd, size_t size);

// How many mappings were turned into private copies because their file was
// about to change (for tests and diagnostics).
size_t mappings_copied() noexcept;

}  // namespace orvex::fbx
