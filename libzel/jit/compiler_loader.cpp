// The process-wide JIT as libzel.so.1 hands it out. The code generator and LLVM live in a
// private object beside this library, libzel-jit.so.1, loaded by its absolute path on the first
// Compiler::create() and never unloaded: importing the module, or using anything else of this
// library, never loads LLVM. Where the object is missing or cannot be loaded, creation refuses
// with jit_target and the loader's own text.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "zel/corelib.hpp"

namespace zel::jit {

namespace {

constexpr const char* jit_object = "libzel-jit.so.1";
constexpr const char* factory_symbol = "zel_jit_create";
using Factory = void (*)(std::expected<std::unique_ptr<Compiler>, Refusal>*);

/// The file this library was mapped from, as the kernel recorded it when it was mapped (an
/// absolute path, whatever the working directory has become since).
std::string mapped_file(std::uintptr_t address) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::uintptr_t begin = 0, end = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx", &begin, &end) != 2 || address < begin || address >= end) continue;
        const std::size_t slash = line.find('/');
        return slash == std::string::npos ? std::string() : line.substr(slash);
    }
    return {};
}

/// The absolute path of libzel-jit.so.1 beside this library, or a refusal.
std::expected<std::string, Refusal> jit_object_path() {
    Dl_info info{};
    const void* here = reinterpret_cast<const void*>(&jit_object_path);
    if (dladdr(here, &info) == 0 || info.dli_fname == nullptr)
        return std::unexpected(Refusal{errc::jit_target, "libzel.so.1 cannot find where it was loaded from"});
    std::string self = info.dli_fname;
    // A library found through a relative search path has a relative name: the directory it
    // names depends on the working directory, so ask what was actually mapped.
    if (self.empty() || self.front() != '/') self = mapped_file(reinterpret_cast<std::uintptr_t>(here));
    const std::size_t slash = self.rfind('/');
    if (self.empty() || self.front() != '/' || slash == std::string::npos)
        return std::unexpected(Refusal{errc::jit_target, "libzel.so.1 cannot find the directory it was loaded from"});
    return self.substr(0, slash + 1) + jit_object;
}

} // namespace

Compiler::~Compiler() = default;

std::expected<std::unique_ptr<Compiler>, Refusal> Compiler::create() {
    auto path = jit_object_path();
    if (!path) return std::unexpected(std::move(path.error()));
    // RTLD_LOCAL: LLVM's symbols stay inside the object and never bind anything else.
    void* object = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (object == nullptr) {
        const char* why = dlerror();
        return std::unexpected(Refusal{errc::jit_target, why ? why : "cannot load " + *path});
    }
    auto factory = reinterpret_cast<Factory>(dlsym(object, factory_symbol));
    if (factory == nullptr) {
        const char* why = dlerror();
        return std::unexpected(Refusal{errc::jit_target, why ? why : std::string(factory_symbol) + " is missing"});
    }
    std::expected<std::unique_ptr<Compiler>, Refusal> created =
        std::unexpected(Refusal{errc::jit_target, "the JIT's factory gave no answer"});
    factory(&created);
    return created;
}

} // namespace zel::jit
