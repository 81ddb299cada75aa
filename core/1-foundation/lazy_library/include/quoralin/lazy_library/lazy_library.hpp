#pragma once
// A shared library opened on first use instead of by the loader at start, for libraries that
// only some features need: the start stays short, and a missing library fails that feature
// alone, with the loader's own words.
#include <mutex>
#include <string>

#include <quoralin/common/result.hpp>

namespace quoralin::inline lazy_library {

// Once open, the library stays for the life of the process: objects that outlive their owner
// (streams held by leaked singletons) may still call into it at exit.
class LazyLibrary {
public:
    explicit LazyLibrary(std::string soname) : soname_(std::move(soname)) {}
    LazyLibrary(const LazyLibrary&) = delete;
    LazyLibrary& operator=(const LazyLibrary&) = delete;

    const std::string& soname() const { return soname_; }

    // Opens the library on the first call from any thread; later calls answer that outcome.
    Status load();

    // The named symbol's address, loading the library first.
    Result<void*> symbol(const char* name);

    // Resolves `name` into a typed function pointer, declared as decltype(&function).
    template <typename Pointer>
    Status bind(Pointer& slot, const char* name) {
        auto address = symbol(name);
        if (!address) return fail(address.error());
        slot = reinterpret_cast<Pointer>(*address);
        return {};
    }

private:
    std::string soname_;
    std::once_flag once_;
    void* handle_ = nullptr;
    std::string error_;
};

// The outcome of `Resolve` (a function filling a table of a library's functions), worked out
// on the first call and never destroyed: objects a static's destructor frees at exit may still
// call into the library.
template <auto Resolve>
const auto& resolved_once() {
    using Outcome = decltype(Resolve());
    static const Outcome* const resolved = new Outcome(Resolve());
    return *resolved;
}

}  // namespace quoralin::inline lazy_library

// In a function returning a Result: binds `table.name` to the symbol of that name in `library`,
// or returns the failure.
#define QUORALIN_LAZY_BIND(library, table, name) \
    if (auto bound_ = (library).bind((table).name, #name); !bound_) return ::quoralin::fail(bound_.error())

// A library's functions listed once, as LIST(X) expanding X(library, name) for each: a table
// struct holds QUORALIN_LAZY_FIELD for each, and a resolve step with a table named `table`
// binds them all with QUORALIN_LAZY_BIND_TABLE.
#define QUORALIN_LAZY_FIELD(library, name) decltype(&::name) name = nullptr;
#define QUORALIN_LAZY_BIND_TABLE(library, name) QUORALIN_LAZY_BIND(library, table, name);
