// zel's own loader of the object code its JIT emits, so that retained kernels run in a process
// that never loads LLVM. It knows exactly what the code generator produces for a kernel, a
// relocatable x86-64 ELF object (position-independent, small code model), and refuses everything
// else with a refusal that names it, leaving that object to the code generator's linker:
//
//   sections   allocated code and read-only data (PROGBITS, NOBITS), loaded; the unwind tables
//              (.eh_frame; kernels raise nothing and call nothing that unwinds through them),
//              notes, comments, LLVM's address-significance table, the symbol and string tables
//              and RELA relocations, read or skipped. A writable, thread-local or grouped section,
//              REL relocations, or any other kind is refused.
//   relocations R_X86_64_64, PC32, PLT32, PC64 and the GOT-relative GOTPCREL, GOTPCRELX and
//              REX_GOTPCRELX; NONE. Any other kind is refused.
//   externals  exactly what the code generator's linker resolves (native/link.cpp): the C
//              library functions of the operation list, fma, fmod, the roundings, sincos,
//              libmvec's AVX2 and AVX-512 variants of the list, and the kernels' scratch memory.
//              Any other name is refused.
//
// Nothing is mapped executable before the seal verifies (load_sealed). The object is laid out in
// one anonymous mapping, read and write: code sections first, then a stub per called external
// (an absolute jump, so that a call reaches its target wherever the library was mapped), then,
// from the next page, read-only data and a slot per external reached through the GOT. After the
// relocations are applied the code pages become read and execute, the rest read-only: no page is
// ever writable and executable at once. The mapping lives as long as the last copy of the kernel.
// Externals are the addresses this library's own calls reach (libmvec is linked in for its
// variants): the loader never calls into the dynamic loader, which may be busy for a tenth of a
// second loading LLVM on another thread.
#include <elf.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "zel/kernel_externals.hpp"
#include "zel/kernel_scratch.hpp"
#include "zel/op.hpp"
#include "zel/sealed_object.hpp"

// libmvec's variants under the x86-64 vector function ABI. Declared only to take their addresses:
// kernels call them, this library never does.
#define ZEL_DECLARE_VARIANTS_1(name) extern "C" void _ZGVdN4v_##name(), _ZGVeN8v_##name();
#define ZEL_DECLARE_VARIANTS_2(name) extern "C" void _ZGVdN4vv_##name(), _ZGVeN8vv_##name();
ZEL_LIBM_UNARY(ZEL_DECLARE_VARIANTS_1)
ZEL_LIBM_BINARY(ZEL_DECLARE_VARIANTS_2)
#undef ZEL_DECLARE_VARIANTS_1
#undef ZEL_DECLARE_VARIANTS_2

namespace zel::jit {

namespace {

Refusal unknown(const std::string& what) {
    return Refusal{errc::jit_module, "zel's object loader does not load " + what};
}


/// The externals a kernel may call, by name.
const std::unordered_map<std::string, const void*>& externals() {
    static const auto* table = [] {
        auto* t = new std::unordered_map<std::string, const void*>;
        auto add = [&](std::string name, const void* address) { t->emplace(std::move(name), address); };
        for_each_kernel_external([&](const char* name, const void* address) { add(name, address); });
        // glibc's vector variants, linked into this library.
#define ZEL_EXTERNAL_1(name)                                                        \
    add("_ZGVdN4v_" #name, reinterpret_cast<const void*>(&_ZGVdN4v_##name));        \
    add("_ZGVeN8v_" #name, reinterpret_cast<const void*>(&_ZGVeN8v_##name));
#define ZEL_EXTERNAL_2(name)                                                        \
    add("_ZGVdN4vv_" #name, reinterpret_cast<const void*>(&_ZGVdN4vv_##name));      \
    add("_ZGVeN8vv_" #name, reinterpret_cast<const void*>(&_ZGVeN8vv_##name));
        ZEL_LIBM_UNARY(ZEL_EXTERNAL_1)
        ZEL_LIBM_BINARY(ZEL_EXTERNAL_2)
#undef ZEL_EXTERNAL_1
#undef ZEL_EXTERNAL_2
        return t;
    }();
    return *table;
}

/// One anonymous mapping, unmapped with the last kernel that runs from it.
struct Mapping {
    std::byte* base = nullptr;
    std::size_t size = 0;
    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() {
        if (base) ::munmap(base, size);
    }
};

constexpr std::uint32_t sht_llvm_addrsig = 0x6fff4c03;
constexpr std::size_t stub_size = 16;  // jmp *0(%rip); .quad target; padding

std::size_t align_up(std::size_t n, std::size_t a) { return (n + a - 1) & ~(a - 1); }

/// The object's bytes with bounds-checked reads.
class Bytes {
public:
    explicit Bytes(std::span<const std::byte> b) : b_(b) {}
    bool holds(std::uint64_t offset, std::uint64_t n) const {
        return offset <= b_.size() && n <= b_.size() - offset;
    }
    template <class T>
    T at(std::uint64_t offset) const {
        T v;
        std::memcpy(&v, b_.data() + offset, sizeof v);
        return v;
    }
    const std::byte* data() const { return b_.data(); }

private:
    std::span<const std::byte> b_;
};

class Loader {
public:
    explicit Loader(std::span<const std::byte> object) : bytes_(object) {}

    KernelResult load(std::string_view symbol) {
        if (auto r = read_headers(); !r) return std::unexpected(r.error());
        if (auto r = classify(); !r) return std::unexpected(r.error());
        if (auto r = plan_externals(); !r) return std::unexpected(r.error());
        if (auto r = map(); !r) return std::unexpected(r.error());
        if (auto r = relocate(); !r) return std::unexpected(r.error());
        auto entry = find(symbol);
        if (!entry) return std::unexpected(entry.error());
        if (::mprotect(mapping_->base, code_end_, PROT_READ | PROT_EXEC) != 0 ||
            (mapping_->size > code_end_ &&
             ::mprotect(mapping_->base + code_end_, mapping_->size - code_end_, PROT_READ) != 0))
            return std::unexpected(Refusal{errc::jit_module, std::string("cannot protect a loaded kernel: ") +
                                                                 std::strerror(errno)});
        Kernel k;
        k.entry = reinterpret_cast<KernelEntry>(*entry);
        k.owner = std::shared_ptr<const Mapping>(std::move(mapping_));
        return k;
    }

private:
    Bytes bytes_;
    std::vector<Elf64_Shdr> sections_;
    std::vector<std::size_t> place_;     ///< per section: its offset in the mapping, or npos
    std::size_t symtab_ = 0;             ///< the symbol table's section (0: none)
    std::size_t code_end_ = 0;           ///< the code pages' end in the mapping
    std::size_t total_ = 0;
    std::unordered_map<std::uint32_t, std::size_t> stub_of_, got_of_;  ///< symbol index -> offset
    std::unique_ptr<Mapping> mapping_;

    static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();

    std::string name_of(const Elf64_Shdr& s) const {
        const Elf64_Shdr& names = sections_[bytes_.at<Elf64_Ehdr>(0).e_shstrndx];
        return string_at(names, s.sh_name);
    }

    std::string string_at(const Elf64_Shdr& table, std::uint64_t offset) const {
        if (offset >= table.sh_size) return "?";
        const char* first = reinterpret_cast<const char*>(bytes_.data() + table.sh_offset + offset);
        const std::size_t most = table.sh_size - offset;
        return std::string(first, ::strnlen(first, most));
    }

    std::expected<void, Refusal> read_headers() {
        if (!bytes_.holds(0, sizeof(Elf64_Ehdr))) return std::unexpected(unknown("an object shorter than its header"));
        const auto h = bytes_.at<Elf64_Ehdr>(0);
        if (std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0 || h.e_ident[EI_CLASS] != ELFCLASS64 ||
            h.e_ident[EI_DATA] != ELFDATA2LSB || h.e_type != ET_REL || h.e_machine != EM_X86_64)
            return std::unexpected(unknown("what is not a relocatable x86-64 ELF object"));
        if (h.e_shentsize != sizeof(Elf64_Shdr) || h.e_shnum == 0 || h.e_shstrndx >= h.e_shnum ||
            !bytes_.holds(h.e_shoff, std::uint64_t{h.e_shnum} * sizeof(Elf64_Shdr)))
            return std::unexpected(unknown("an object whose section headers it cannot read"));
        sections_.resize(h.e_shnum);
        for (std::size_t i = 0; i < sections_.size(); ++i)
            sections_[i] = bytes_.at<Elf64_Shdr>(h.e_shoff + i * sizeof(Elf64_Shdr));
        for (const Elf64_Shdr& s : sections_)
            if (s.sh_type != SHT_NOBITS && !bytes_.holds(s.sh_offset, s.sh_size))
                return std::unexpected(unknown("an object with a section beyond its end"));
        return {};
    }

    /// Which sections are loaded, where; the rest are checked to be of kinds that need nothing.
    std::expected<void, Refusal> classify() {
        place_.assign(sections_.size(), npos);
        std::vector<std::size_t> code, data;
        for (std::size_t i = 1; i < sections_.size(); ++i) {
            const Elf64_Shdr& s = sections_[i];
            const std::string name = name_of(s);
            if (s.sh_type == SHT_SYMTAB) {
                if (symtab_ != 0 || s.sh_entsize != sizeof(Elf64_Sym) || s.sh_link >= sections_.size())
                    return std::unexpected(unknown("an object with a symbol table it cannot read"));
                symtab_ = i;
                continue;
            }
            if (s.sh_type == SHT_X86_64_UNWIND || name == ".eh_frame") continue;  // unwind tables: not registered
            if (s.sh_flags & SHF_ALLOC) {
                if (s.sh_flags & (SHF_WRITE | SHF_TLS | SHF_GROUP))
                    return std::unexpected(unknown("the writable or thread-local section " + name));
                if (s.sh_type != SHT_PROGBITS && s.sh_type != SHT_NOBITS)
                    return std::unexpected(unknown("the section " + name + " of kind " + std::to_string(s.sh_type)));
                if (s.sh_addralign > 4096 || (s.sh_addralign & (s.sh_addralign - 1)) != 0)
                    return std::unexpected(unknown("the section " + name + " aligned to " + std::to_string(s.sh_addralign)));
                (s.sh_flags & SHF_EXECINSTR ? code : data).push_back(i);
                continue;
            }
            switch (s.sh_type) {
            case SHT_STRTAB:
            case SHT_RELA:
            case SHT_NOTE:
            case SHT_PROGBITS:  // .comment and other unallocated text
            case sht_llvm_addrsig:
                continue;
            default:
                return std::unexpected(unknown("the section " + name + " of kind " + std::to_string(s.sh_type)));
            }
        }
        if (symtab_ == 0) return std::unexpected(unknown("an object without a symbol table"));
        for (std::size_t i : code) {
            total_ = align_up(total_, std::max<std::size_t>(1, sections_[i].sh_addralign));
            place_[i] = total_;
            total_ += sections_[i].sh_size;
        }
        code_end_ = align_up(total_, 16);  // the stubs follow, then a page boundary (plan_externals)
        data_ = data;
        return {};
    }

    std::vector<std::size_t> data_;

    std::expected<Elf64_Sym, Refusal> symbol(std::uint32_t index) const {
        const Elf64_Shdr& t = sections_[symtab_];
        if (index >= t.sh_size / sizeof(Elf64_Sym)) return std::unexpected(unknown("a relocation of a symbol it cannot find"));
        return bytes_.at<Elf64_Sym>(t.sh_offset + std::uint64_t{index} * sizeof(Elf64_Sym));
    }

    /// The relocation sections that apply to loaded sections.
    template <class F>
    std::expected<void, Refusal> for_each_relocation(F&& f) const {
        for (std::size_t i = 1; i < sections_.size(); ++i) {
            const Elf64_Shdr& r = sections_[i];
            if (r.sh_type == SHT_REL) return std::unexpected(unknown("REL relocations (" + name_of(r) + ")"));
            if (r.sh_type != SHT_RELA || r.sh_info >= sections_.size() || place_[r.sh_info] == npos) continue;
            if (r.sh_entsize != sizeof(Elf64_Rela) || r.sh_link != symtab_)
                return std::unexpected(unknown("the relocation section " + name_of(r)));
            for (std::uint64_t at = 0; at + sizeof(Elf64_Rela) <= r.sh_size; at += sizeof(Elf64_Rela))
                if (auto done = f(r.sh_info, bytes_.at<Elf64_Rela>(r.sh_offset + at)); !done) return done;
        }
        return {};
    }

    /// A stub for every external a call reaches, a GOT slot for every symbol reached through the
    /// GOT; then the data's layout.
    std::expected<void, Refusal> plan_externals() {
        std::size_t stubs = 0, slots = 0;
        auto planned = for_each_relocation([&](std::size_t, const Elf64_Rela& r) -> std::expected<void, Refusal> {
            const std::uint32_t index = ELF64_R_SYM(r.r_info);
            const auto sym = symbol(index);
            if (!sym) return std::unexpected(sym.error());
            switch (ELF64_R_TYPE(r.r_info)) {
            case R_X86_64_PC32:
            case R_X86_64_PLT32:
                if (sym->st_shndx == SHN_UNDEF && stub_of_.emplace(index, stubs).second) ++stubs;
                return {};
            case R_X86_64_GOTPCREL:
            case R_X86_64_GOTPCRELX:
            case R_X86_64_REX_GOTPCRELX:
                if (got_of_.emplace(index, slots).second) ++slots;
                return {};
            default: return {};  // known or not, relocate() decides
            }
        });
        if (!planned) return planned;
        for (auto& [index, n] : stub_of_) n = code_end_ + n * stub_size;
        code_end_ = align_up(code_end_ + stubs * stub_size, static_cast<std::size_t>(::getpagesize()));
        total_ = code_end_;
        for (std::size_t i : data_) {
            total_ = align_up(total_, std::max<std::size_t>(1, sections_[i].sh_addralign));
            place_[i] = total_;
            total_ += sections_[i].sh_size;
        }
        total_ = align_up(total_, 8);
        for (auto& [index, n] : got_of_) n = total_ + n * 8;
        total_ = align_up(total_ + slots * 8, static_cast<std::size_t>(::getpagesize()));
        return {};
    }

    std::expected<void, Refusal> map() {
        void* at = ::mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED)
            return std::unexpected(Refusal{errc::jit_module, std::string("cannot map a kernel: ") + std::strerror(errno)});
        mapping_ = std::make_unique<Mapping>();
        mapping_->base = static_cast<std::byte*>(at);
        mapping_->size = total_;
        for (std::size_t i = 1; i < sections_.size(); ++i)
            if (place_[i] != npos && sections_[i].sh_type == SHT_PROGBITS)
                std::memcpy(mapping_->base + place_[i], bytes_.data() + sections_[i].sh_offset, sections_[i].sh_size);
        return {};
    }

    /// The address of symbol `index`: a loaded section's place, or an external's.
    std::expected<std::uintptr_t, Refusal> address_of(std::uint32_t index, const Elf64_Sym& sym) const {
        if (sym.st_shndx == SHN_UNDEF) {
            const std::string name = string_at(sections_[sections_[symtab_].sh_link], sym.st_name);
            const auto& table = externals();
            const auto found = table.find(name);
            if (found == table.end()) return std::unexpected(unknown("an object calling the unknown external " + name));
            return reinterpret_cast<std::uintptr_t>(found->second);
        }
        if (sym.st_shndx == SHN_ABS) return sym.st_value;
        if (sym.st_shndx >= sections_.size() || place_[sym.st_shndx] == npos)
            return std::unexpected(unknown("a relocation against a section it did not load"));
        (void)index;
        return reinterpret_cast<std::uintptr_t>(mapping_->base + place_[sym.st_shndx]) + sym.st_value;
    }

    std::expected<void, Refusal> relocate() {
        // Stubs and GOT slots first: relocations point at them.
        for (const auto& [index, offset] : stub_of_) {
            const auto sym = symbol(index);
            const auto target = address_of(index, *sym);
            if (!target) return std::unexpected(target.error());
            static constexpr unsigned char jump[6] = {0xff, 0x25, 0, 0, 0, 0};  // jmp *0(%rip)
            std::memcpy(mapping_->base + offset, jump, sizeof jump);
            std::memcpy(mapping_->base + offset + sizeof jump, &*target, sizeof *target);
        }
        for (const auto& [index, offset] : got_of_) {
            const auto sym = symbol(index);
            const auto target = address_of(index, *sym);
            if (!target) return std::unexpected(target.error());
            std::memcpy(mapping_->base + offset, &*target, sizeof *target);
        }
        return for_each_relocation([&](std::size_t section, const Elf64_Rela& r) -> std::expected<void, Refusal> {
            const std::uint32_t index = ELF64_R_SYM(r.r_info);
            const std::uint32_t type = ELF64_R_TYPE(r.r_info);
            const Elf64_Shdr& s = sections_[section];
            const std::size_t width = type == R_X86_64_64 || type == R_X86_64_PC64 ? 8 : 4;
            if (type == R_X86_64_NONE) return {};
            if (r.r_offset > s.sh_size || width > s.sh_size - r.r_offset || s.sh_type == SHT_NOBITS)
                return std::unexpected(unknown("a relocation outside its section " + name_of(s)));
            std::byte* at = mapping_->base + place_[section] + r.r_offset;
            const auto p = reinterpret_cast<std::intptr_t>(at);
            const auto sym = symbol(index);
            if (!sym) return std::unexpected(sym.error());
            auto put32 = [&](std::intptr_t v) -> std::expected<void, Refusal> {
                if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
                    return std::unexpected(unknown("a 32-bit relocation whose target is out of reach"));
                const auto narrow = static_cast<std::int32_t>(v);
                std::memcpy(at, &narrow, sizeof narrow);
                return {};
            };
            switch (type) {
            case R_X86_64_GOTPCREL:
            case R_X86_64_GOTPCRELX:
            case R_X86_64_REX_GOTPCRELX:
                return put32(reinterpret_cast<std::intptr_t>(mapping_->base + got_of_.at(index)) + r.r_addend - p);
            case R_X86_64_PC32:
            case R_X86_64_PLT32:
                if (const auto stub = stub_of_.find(index); stub != stub_of_.end())
                    return put32(reinterpret_cast<std::intptr_t>(mapping_->base + stub->second) + r.r_addend - p);
                [[fallthrough]];
            case R_X86_64_64:
            case R_X86_64_PC64: {
                const auto target = address_of(index, *sym);
                if (!target) return std::unexpected(target.error());
                const std::intptr_t s_plus_a = static_cast<std::intptr_t>(*target) + r.r_addend;
                if (type == R_X86_64_PC32 || type == R_X86_64_PLT32) return put32(s_plus_a - p);
                const std::int64_t v = type == R_X86_64_64 ? s_plus_a : s_plus_a - p;
                std::memcpy(at, &v, sizeof v);
                return {};
            }
            default:
                return std::unexpected(unknown("a relocation of kind " + std::to_string(type) + " (in " + name_of(s) + ")"));
            }
        });
    }

    std::expected<std::uintptr_t, Refusal> find(std::string_view name) const {
        const Elf64_Shdr& t = sections_[symtab_];
        const Elf64_Shdr& strings = sections_[t.sh_link];
        for (std::uint32_t i = 1; i < t.sh_size / sizeof(Elf64_Sym); ++i) {
            const auto sym = *symbol(i);
            if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF) continue;
            if (string_at(strings, sym.st_name) != name) continue;
            if (sym.st_shndx >= sections_.size() || place_[sym.st_shndx] == npos ||
                !(sections_[sym.st_shndx].sh_flags & SHF_EXECINSTR) || sym.st_value >= sections_[sym.st_shndx].sh_size)
                break;
            return reinterpret_cast<std::uintptr_t>(mapping_->base + place_[sym.st_shndx]) + sym.st_value;
        }
        return std::unexpected(Refusal{errc::jit_lookup, "the object has no function " + std::string(name)});
    }
};

} // namespace

KernelResult load_sealed(std::span<const std::byte> sealed, std::string_view symbol, std::string_view identity,
                         const rt::Graph<double>& plan) {
    auto object = unseal(sealed, identity, plan, symbol);
    if (!object) return std::unexpected(std::move(object.error()));
    KernelResult kernel = Loader(*object).load(symbol);
    if (!kernel) return kernel;
    kernel->object.assign(sealed.begin(), sealed.end());
    kernel->symbol = symbol;
    return kernel;
}

} // namespace zel::jit
