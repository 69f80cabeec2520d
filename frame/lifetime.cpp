#include "frame/lifetime.hpp"

#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace orvex::frame {
namespace {

constexpr const char* kRegistryKey = "orvex.frame.registry";
constexpr int kRegistryVersion = 2;

struct Arena {
    PyObject* owner;  // borrowed: the owner unregisters itself before it dies
    const char* begin;
    const char* end;
};

struct Binding {
    PyObject* owner;  // strong
    uint32_t offset;
    uint32_t size;
};

// All state lives in the module that created the registry.
std::map<const char*, Arena>* arenas;  // keyed by begin
std::unordered_map<PyObject*, Binding>* bindings;
std::unordered_map<PyObject*, std::unordered_set<PyObject*>>* by_owner;

const Arena* find_arena(const void* addr) {
    auto p = static_cast<const char*>(addr);
    auto it = arenas->upper_bound(p);
    if (it == arenas->begin()) return nullptr;
    --it;
    return p < it->second.end ? &it->second : nullptr;
}

int add_arena(PyObject* owner, const void* begin, size_t size) {
    if (size == 0) return 0;
    auto b = static_cast<const char*>(begin);
    (*arenas)[b] = Arena{owner, b, b + size};
    return 0;
}

void untrack(PyObject* obj) {
    auto it = bindings->find(obj);
    if (it == bindings->end()) return;
    PyObject* owner = it->second.owner;
    bindings->erase(it);
    auto set = by_owner->find(owner);
    if (set != by_owner->end()) set->second.erase(obj);
    Py_DECREF(owner);
}

void forget_owner(const void* owner);

void close_arena(PyObject* owner) {
    Py_INCREF(owner);  // the last binding may hold the last reference
    auto set = by_owner->find(owner);
    if (set != by_owner->end()) {
        std::vector<PyObject*> objs(set->second.begin(), set->second.end());
        for (PyObject* obj : objs) {
            auto it = bindings->find(obj);
            if (it == bindings->end()) continue;
            std::memset(reinterpret_cast<char*>(obj) + it->second.offset, 0, it->second.size);
            untrack(obj);
        }
        by_owner->erase(owner);
    }
    forget_owner(owner);
    Py_DECREF(owner);
}

int track(PyObject* obj, const void* record, uint32_t offset, uint32_t size) {
    const Arena* arena = record ? find_arena(record) : nullptr;
    if (!arena) return 0;
    untrack(obj);
    Py_INCREF(arena->owner);
    (*bindings)[obj] = Binding{arena->owner, offset, size};
    (*by_owner)[arena->owner].insert(obj);
    return 0;
}

void forget_owner(const void* owner) {
    for (auto it = arenas->begin(); it != arenas->end();) {
        if (it->second.owner == owner) it = arenas->erase(it);
        else ++it;
    }
}

PyObject* owner_of(const void* addr) {
    const Arena* arena = find_arena(addr);
    return arena ? arena->owner : nullptr;
}

size_t tracked_count(PyObject* owner) {
    auto set = by_owner->find(owner);
    return set == by_owner->end() ? 0 : set->second.size();
}

Registry the_registry = {kRegistryVersion, add_arena, close_arena, track, untrack, owner_of, forget_owner, tracked_count};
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
        bindings = new std::unordered_map<PyObject*, Binding>();
        by_owner = new std::unordered_map<PyObject*, std::unordered_set<PyObject*>>();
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

}  // namespace orvex::frame
