/*
 * Opens a shared library once per LazyLibrary and looks symbols up in it; symbol() passes through
 * load(), so the call_once has settled handle_ and error_ before any thread reads them.
 */
#include "quoralin/lazy_library/lazy_library.hpp"

#include <dlfcn.h>

namespace quoralin::inline lazy_library {

namespace {
std::string loader_error() {
    const char* text = dlerror();
    return text ? text : "unknown loader error";
}
}  // namespace

Status LazyLibrary::load() {
    std::call_once(once_, [this] {
        handle_ = dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) error_ = "cannot load " + soname_ + ": " + loader_error();
    });
    if (!handle_) return fail(error_);
    return {};
}

Result<void*> LazyLibrary::symbol(const char* name) {
    if (auto loaded = load(); !loaded) return fail(loaded.error());
    // Drops an older loader error, so that the text read after a failed dlsym belongs to this
    // lookup.
    dlerror();
    void* address = dlsym(handle_, name);
    if (!address) return fail("cannot find " + std::string(name) + " in " + soname_ + ": " + loader_error());
    return address;
}

}  // namespace quoralin::inline lazy_library
