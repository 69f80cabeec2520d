#include "frame/lifetime.hpp"

#include <cstring>
#include <map>
#include <vector>

namespace orvex::frame {
namespace {

constexpr const char* kRegistryKey = "orvex.frame.registry";
constexpr int kRegistryVersion = 4;

struct Arena {
    PyObject* owner;  // borrowed: the owner forgets its arenas before it dies
    const char* begin;
    const char* end;
    uint64_t serial;  // unique to this registration
};

struct Binding {
    PyObject* obj;    // null: free slot
    PyObject* owner;  // strong
    uint32_t offset;
    uint32_t size;
};

// Bindings are made and dropped once per wrapper handed out (a key read in a
// loop binds a new Keyframe each time), so they live in one open-addressing
// table without per-entry allocation; closing a scene scans it, which is rare.
class BindingTable {
public:
    BindingTable() : slots_(1024) {}

    Binding* find(PyObject* obj) {
        for (size_t i = home(obj);; i = next(i)) {
            if (slots_[i].obj == obj) return &slots_[i];
            if (!slots_[i].obj) return nullptr;
        }
    }

    void insert(const Binding& b) {
        if ((used_ + 1) * 4 > slots_.size() * 3) grow();
        size_t i = home(b.obj);
        while (slots_[i].obj) i = next(i);
        slots_[i] = b;
        ++used_;
    }

    // Removes the entry at `slot` with backward-shift deletion (no tombstones).
    void erase(Binding* slot) {
        size_t hole = static_cast<size_t>(slot - slots_.data());
        slots_[hole].obj = nullptr;
        --used_;
        for (size_t i = next(hole); slots_[i].obj; i = next(i)) {
            size_t h = home(slots_[i].obj);
            // Move the entry back if its home is not in (hole, i].
            bool stays = hole < i ? (hole < h && h <= i) : (hole < h || h <= i);
            if (stays) continue;
            slots_[hole] = slots_[i];
            slots_[i].obj = nullptr;
            hole = i;
        }
    }

    template <class F>
    void for_each(F&& f) {
        for (Binding& b : slots_)
            if (b.obj) f(b);
    }

private:
    size_t home(PyObject* obj) const {
        auto key = reinterpret_cast<uintptr_t>(obj) >> 4;
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    size_t next(size_t i) const { return (i + 1) & (slots_.size() - 1); }

    void grow() {
        std::vector<Binding> old(slots_.size() * 2);
        old.swap(slots_);
        --shift_;
        used_ = 0;
        for (const Binding& b : old)
            if (b.obj) insert(b);
    }

    std::vector<Binding> slots_;
    size_t used_ = 0;
    int shift_ = 64 - 10;  // log2 of the slot count, from the top bits of the hash
};

// All state lives in the module that created the registry.
std::map<const char*, Arena>* arenas;  // keyed by begin
BindingTable* bindings;
const Arena* last_arena;  // most binds land in the arena of the previous one

const Arena* find_arena(const void* addr) {
    auto p = static_cast<const char*>(addr);
    if (last_arena && last_arena->begin <= p && p < last_arena->end) return last_arena;
    auto it = arenas->upper_bound(p);
    if (it == arenas->begin()) return nullptr;
    --it;
    if (p >= it->second.end) return nullptr;
    return last_arena = &it->second;
}

int add_arena(PyObject* owner, const void* begin, size_t size) {
    if (size == 0) return 0;
    auto b = static_cast<const char*>(begin);
    static uint64_t last_serial = 0;
    (*arenas)[b] = Arena{owner, b, b + size, ++last_serial};
    last_arena = nullptr;
    return 0;
}

void untrack(PyObject* obj) {
    Binding* b = bindings->find(obj);
    if (!b) return;
    PyObject* owner = b->owner;
    bindings->erase(b);
    Py_DECREF(owner);
}

void forget_owner(const void* owner) {
    for (auto it = arenas->begin(); it != arenas->end();) {
        if (it->second.owner == owner) it = arenas->erase(it);
        else ++it;
    }
    last_arena = nullptr;
}

void close_arena(PyObject* owner) {
    Py_INCREF(owner);  // the last binding may hold the last reference
    std::vector<PyObject*> objs;
    bindings->for_each([&](const Binding& b) {
        if (b.owner == owner) objs.push_back(b.obj);
    });
    for (PyObject* obj : objs) {
        Binding* b = bindings->find(obj);
        std::memset(reinterpret_cast<char*>(obj) + b->offset, 0, b->size);
        untrack(obj);
    }
    forget_owner(owner);
    Py_DECREF(owner);
}

int track(PyObject* obj, const void* record, uint32_t offset, uint32_t size) {
    const Arena* arena = record ? find_arena(record) : nullptr;
    if (!arena) return 0;
    untrack(obj);
    Py_INCREF(arena->owner);
    bindings->insert(Binding{obj, arena->owner, offset, size});
    return 0;
}

PyObject* owner_of(const void* addr) {
    const Arena* arena = find_arena(addr);
    return arena ? arena->owner : nullptr;
}

uint64_t arena_serial(const void* addr) {
    const Arena* arena = find_arena(addr);
    return arena ? arena->serial : 0;
}

size_t tracked_count(PyObject* owner) {
    size_t n = 0;
    bindings->for_each([&](const Binding& b) { n += b.owner == owner; });
    return n;
}

Registry the_registry = {kRegistryVersion, add_arena,    close_arena,   track,       untrack,
                         owner_of,         forget_owner, tracked_count, arena_serial};
Registry* cached = nullptr;

}  // namespace

Registry* registry() {
    if (cached) return cached;
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!dict) {
        PyErr_SetString(PyExc_RuntimeError, "no interpreter state dict");
        return nullptr;
    }
    PyObject* capsule = PyDict_GetItemString(dict, kRegistryKey);  // borrowed
    if (!capsule) {
        arenas = new std::map<const char*, Arena>();
        bindings = new BindingTable();
        capsule = PyCapsule_New(&the_registry, kRegistryKey, nullptr);
        if (!capsule) return nullptr;
        int rc = PyDict_SetItemString(dict, kRegistryKey, capsule);
        Py_DECREF(capsule);
        if (rc < 0) return nullptr;
        cached = &the_registry;
        return cached;
    }
    auto r = static_cast<Registry*>(PyCapsule_GetPointer(capsule, kRegistryKey));
    if (!r) return nullptr;
    if (r->version != kRegistryVersion) {
        PyErr_SetString(PyExc_RuntimeError, "orvex modules of different builds are mixed in one process");
        return nullptr;
    }
    cached = r;
    return cached;
}

int bind(PyObject* wrapper, const void* record) {
    Registry* r = registry();
    if (!r) return -1;
    reinterpret_cast<Wrapper*>(wrapper)->record = record;
    return r->track(wrapper, record, offsetof(Wrapper, record), sizeof(void*));
}

PyObject* close_owned(PyObject* self, const ClassDef& cls, void (*release)(PyObject* owner)) {
    const void* record = record_of(self);
    if (!record) Py_RETURN_NONE;
    Registry* r = registry();
    PyObject* owner = r ? r->owner_of(record) : nullptr;
    if (!owner) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_SystemError, "%s memory is not registered", cls.name);
        add_method_traceback(cls, "close");
        return nullptr;
    }
    Py_INCREF(owner);  // the object's own binding may hold the last reference
    r->close_arena(owner);
    release(owner);
    Py_DECREF(owner);
    Py_RETURN_NONE;
}

PyObject* context_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* context_exit(PyObject* self, PyObject* const*, Py_ssize_t) {
    PyObject* done = PyObject_CallMethod(self, "close", nullptr);
    if (!done) return nullptr;
    Py_DECREF(done);
    Py_RETURN_FALSE;
}

}  // namespace orvex::frame
