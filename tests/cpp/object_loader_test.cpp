// zel's own loader of retained object code: kernels it links compute the bits the code
// generator's linker gives, seals are verified as before, and whatever it does not know (a
// relocation, a section, a file kind) is refused by name rather than loaded. Host records name
// the identity retained code was tagged for, and only under the key that wrote them.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "hand_plan.hpp"
#include "jit/lane_rule.hpp"
#include "rt/builder.hpp"
#include "test_compiler.hpp"
#include "zel/plan_view.hpp"
#include "zel/sealed_object.hpp"

namespace zel::test {
namespace {

namespace fs = std::filesystem;
using rt::Builder;
using rt::Graph;
using rt::Node;
using rt::Op;
using rt::hand::plan_of;

// The seal appends this many bytes after the object. The tests read the first 32 of them as the
// HMAC tag and treat everything before them as the object, so the remaining 8 are the mark.
constexpr std::size_t trailer = 40;  // tag and mark

/// Every operation of the list applied to x (and y, and z for select), as one plan of many
/// roots, over a grid of ordinary and special values.
struct EveryOperation {
    Builder arena;
    std::shared_ptr<const Graph<double>> plan;
    // Three input columns, one per symbol x, y and z, filled point by point by the constructor.
    std::vector<std::vector<double>> in = std::vector<std::vector<double>>(3);

    // Gives one root per operation, in Op order, choosing operands by shape: a unary operation
    // takes x, a binary one takes y then x, and select takes x, y, z.
    EveryOperation() {
        const auto x = arena.symbol("x"), y = arena.symbol("y"), z = arena.symbol("z");
        std::vector<std::uint32_t> roots;
        for (std::size_t o = 0; o < rt::op_count; ++o) {
            const Op op = static_cast<Op>(o);
            if (rt::shape(op) == rt::OpShape::unary) roots.push_back(arena.intern(Node{op, x}));
            if (rt::shape(op) == rt::OpShape::binary) roots.push_back(arena.intern(Node{op, y, x}));
            if (rt::shape(op) == rt::OpShape::select) roots.push_back(arena.intern(Node{op, x, y, z}));
        }
        // Held by shared pointer because compile_async takes the plan that way, and every kernel
        // and adopt call below reads this one plan.
        plan = std::make_shared<const Graph<double>>(plan_of(arena, roots));
        // The grid mixes both signs, both zeros, values near 1, the large 1e300 and the subnormal
        // -1e-310. Each pair (a, b) is one point, 12 × 12 = 144 in all, with z = a − b, so z is
        // +0.0 along the diagonal.
        const double values[] = {-3.5, -1.0, -0.25, -0.0, 0.0, 0.3, 0.999, 1.0, 2.5, 40.0, 1e300, -1e-310};
        for (double a : values)
            for (double b : values) {
                in[0].push_back(a);
                in[1].push_back(b);
                in[2].push_back(a - b);
            }
    }

    /// The bits of every root at every point, as `k` computes them.
    std::vector<std::uint64_t> run(const jit::Kernel& k) const {
        const std::size_t points = in[0].size();
        // Only the value columns are allocated, one of `points` doubles per value root; the two
        // derivative column arguments go in as null.
        std::vector<std::vector<double>> out(plan->value_count, std::vector<double>(points));
        std::vector<double*> values;
        for (auto& c : out) values.push_back(c.data());
        const double* cols[] = {in[0].data(), in[1].data(), in[2].data()};
        k.entry(cols, values.data(), nullptr, nullptr, points);
        std::vector<std::uint64_t> bits;
        // Compared as raw bits, so NaNs, which never compare equal as doubles, and the sign of
        // zero must match too.
        for (auto& c : out)
            for (double v : c) bits.push_back(std::bit_cast<std::uint64_t>(v));
        return bits;
    }
};

// Sets the compiled backend, `points` and a lane width, then passes the options through
// jit::with_lane_rule. The cases pass width 0 for the host's own lanes.
jit::Options with_lanes(std::uint32_t width, std::uint64_t points) {
    jit::Options o;
    o.backend = jit::Backend::COMPILE;
    o.points = points;
    o.codegen.lanes.width_ = width;
    return jit::with_lane_rule(o);
}

/// The JIT's private knob for the size of a kernel's parts, set for a scope.
class PartWeight {
public:
    // compiler() runs first so the library is already loaded. RTLD_NOLOAD only finds a loaded
    // library; otherwise dlopen returns null, the knob stays unset, and the case runs at the
    // default weight.
    explicit PartWeight(std::uint64_t bound) {
        compiler();  // loads libzel-jit.so.1
        void* jit = dlopen("libzel-jit.so.1", RTLD_NOW | RTLD_NOLOAD);
        set_ = jit ? reinterpret_cast<Set>(dlsym(jit, "zel_jit_part_weight")) : nullptr;
        // The setter returns the bound it replaces, which is kept for the destructor.
        if (set_) previous_ = set_(bound);
    }
    ~PartWeight() {
        // Restores the earlier bound, and only if the setter was found. Copying is deleted so the
        // restore happens once.
        if (set_) set_(previous_);
    }
    PartWeight(const PartWeight&) = delete;
    PartWeight& operator=(const PartWeight&) = delete;

private:
    using Set = std::uint64_t (*)(std::uint64_t);
    Set set_ = nullptr;
    std::uint64_t previous_ = 0;
};

// Waits on the future, so compilation is finished on return. The kernel must carry retained object
// code: the sealed bytes the loaders below take.
jit::Kernel retained(const std::shared_ptr<const Graph<double>>& plan, const jit::Options& o) {
    auto k = compiler().compile_async(plan, o).get();
    EXPECT_TRUE(k) << k.error().text;
    EXPECT_FALSE(k->object.empty());
    return *k;
}

TEST(ObjectLoader, LinksRetainedCodeToTheBitsOfTheCodeGeneratorsLinker) {
    EveryOperation t;
    struct Case {
        const char* what;
        jit::Options options;
        std::uint64_t part_weight = 0;  // 0: the default
    };
    const Case cases[] = {
        {"scalar, one lane", with_lanes(1, 1)},
        {"four lanes (AVX2 vector math)", with_lanes(4, 1)},
        {"eight lanes", with_lanes(8, 1)},
        {"the host's lanes, a batch", with_lanes(0, 1000)},
        {"split into parts of a few steps (calls and scratch)", with_lanes(4, 1), 3},
    };
    const std::string host(compiler().host_identity());
    for (const Case& c : cases) {
        // Emplaced inside the loop body, so the small part weight holds only while this case
        // compiles and is restored before the next one.
        std::optional<PartWeight> small;
        if (c.part_weight) small.emplace(c.part_weight);
        const jit::Kernel k = retained(t.plan, c.options);
        // The same sealed object is linked twice: by the code generator's own adopt path and by
        // zel's loader, which also checks the seal against the host identity.
        const auto by_llvm = compiler().adopt(k.object, k.symbol, *t.plan);
        ASSERT_TRUE(by_llvm) << c.what << ": " << by_llvm.error().text;
        const auto ours = jit::load_sealed(k.object, k.symbol, host, *t.plan);
        ASSERT_TRUE(ours) << c.what << ": " << ours.error().text;
        // Both kernels run over all 144 points and must agree bit for bit on every root.
        EXPECT_EQ(t.run(*ours), t.run(*by_llvm)) << c.what;
        EXPECT_EQ(ours->object, k.object) << c.what << ": the sealed code is retained, to be saved again";
        EXPECT_EQ(ours->symbol, k.symbol);
    }
}

TEST(ObjectLoader, RefusesWhatDoesNotVerifyBeforeMappingIt) {
    EveryOperation t;
    const jit::Kernel k = retained(t.plan, with_lanes(4, 1));
    const std::string host(compiler().host_identity());
    // A copy of the sealed object with bit 2 of one byte flipped; the original stays intact for
    // the other cases.
    auto flipped = [&](std::size_t at) {
        std::vector<std::byte> c = k.object;
        c[at] ^= std::byte{0x04};
        return c;
    };
    struct Case {
        const char* what;
        std::vector<std::byte> code;
        std::string host;
    };
    // Each case breaks the seal one way. Offset 18 lies in the ELF header; size − trailer + 3 lies
    // in the tag; dropping the last byte shortens the trailer; a trailing space changes the host
    // identity the tag covers.
    const Case cases[] = {
        {"a bit of the code", flipped(k.object.size() / 2), host},
        {"a bit of the ELF header", flipped(18), host},
        {"a bit of the tag", flipped(k.object.size() - trailer + 3), host},
        {"cut short", std::vector<std::byte>(k.object.begin(), k.object.end() - 1), host},
        {"another host", k.object, host + " "},
    };
    for (const Case& c : cases) {
        const auto r = jit::load_sealed(c.code, k.symbol, c.host, *t.plan);
        ASSERT_FALSE(r) << c.what;
        // The seal's error, jit_object, rather than jit_module, which the content checks in the
        // next test give.
        EXPECT_EQ(r.error().code, errc::jit_object) << c.what;
    }
}

/// The object's section headers, to alter a copy of it.
struct Elf {
    std::vector<std::byte> bytes;
    // Copied out with memcpy because the byte vector promises no alignment for the header structs.
    Elf64_Ehdr header() const {
        Elf64_Ehdr h;
        std::memcpy(&h, bytes.data(), sizeof h);
        return h;
    }
    Elf64_Shdr section(std::size_t i) const {
        Elf64_Shdr s;
        // Section header i sits at e_shoff plus i header sizes. Nothing is bounds-checked, so i
        // must be below e_shnum.
        std::memcpy(&s, bytes.data() + header().e_shoff + i * sizeof s, sizeof s);
        return s;
    }
    void set_section(std::size_t i, const Elf64_Shdr& s) {
        std::memcpy(bytes.data() + header().e_shoff + i * sizeof s, &s, sizeof s);
    }
    /// The first section that is code, and the first relocation applying to it.
    std::size_t code() const {
        // Starts at 1 because ELF section 0 is the null section, which lets 0 mean that no code
        // section exists.
        for (std::size_t i = 1; i < header().e_shnum; ++i)
            if (section(i).sh_flags & SHF_EXECINSTR) return i;
        return 0;
    }
    // Returns the file offset of the first entry of a non-empty RELA section whose sh_info names
    // the code section, or 0 when there is none.
    std::size_t first_code_relocation() const {
        for (std::size_t i = 1; i < header().e_shnum; ++i) {
            const Elf64_Shdr s = section(i);
            if (s.sh_type == SHT_RELA && s.sh_info == code() && s.sh_size > 0) return s.sh_offset;
        }
        return 0;
    }
};

TEST(ObjectLoader, RefusesByNameWhatItDoesNotKnowEvenUnderAGoodSeal) {
    EveryOperation t;
    const jit::Kernel k = retained(t.plan, with_lanes(1, 1));
    const std::string host(compiler().host_identity());
    // unseal verifies and strips the seal, leaving the plain relocatable object the cases alter.
    const auto object = jit::unseal(k.object, host, *t.plan, k.symbol);
    ASSERT_TRUE(object) << object.error().text;
    const Elf original{std::vector<std::byte>(object->begin(), object->end())};
    ASSERT_NE(original.code(), 0u);
    ASSERT_NE(original.first_code_relocation(), 0u) << "the kernel calls libm";

    struct Case {
        const char* what;
        void (*alter)(Elf&);
        const char* named;  // in the refusal
    };
    const Case cases[] = {
        {"a thread-local relocation",
         [](Elf& e) {
             Elf64_Rela r;
             const std::size_t at = e.first_code_relocation();
             std::memcpy(&r, e.bytes.data() + at, sizeof r);
             // Keeps the relocation's symbol but changes its type to a thread-local one.
             r.r_info = ELF64_R_INFO(ELF64_R_SYM(r.r_info), R_X86_64_TPOFF32);
             std::memcpy(e.bytes.data() + at, &r, sizeof r);
         },
         "relocation of kind 23"},
        {"writable code",
         [](Elf& e) {
             Elf64_Shdr s = e.section(e.code());
             s.sh_flags |= SHF_WRITE;
             e.set_section(e.code(), s);
         },
         "writable"},
        {"a shared object",
         [](Elf& e) {
             Elf64_Ehdr h = e.header();
             h.e_type = ET_DYN;
             // Rewrites only the header's file type. The sections still describe the relocatable
             // object they were.
             std::memcpy(e.bytes.data(), &h, sizeof h);
         },
         "relocatable x86-64"},
    };
    for (const Case& c : cases) {
        // Each case alters its own copy of the unsealed object.
        Elf altered = original;
        c.alter(altered);
        // Sealed anew, as this user's zel would: the seal is good, the content is not.
        const auto sealed = jit::seal(altered.bytes, host, *t.plan, k.symbol);
        ASSERT_TRUE(sealed) << sealed.error().text;
        const auto r = jit::load_sealed(*sealed, k.symbol, host, *t.plan);
        ASSERT_FALSE(r) << c.what;
        // The seal passed, so the refusal comes from the loader's check of the content. Its text
        // must name what was refused.
        EXPECT_EQ(r.error().code, errc::jit_module) << c.what;
        EXPECT_NE(r.error().text.find(c.named), std::string::npos) << c.what << ": " << r.error().text;
    }
}

/// HMAC-SHA-256 of `message` under `key`, by the C library of cryptography.
std::vector<unsigned char> openssl_hmac(const std::vector<unsigned char>& key, const std::string& message) {
    // Sized for the largest digest. HMAC sets n, which is 32 for SHA-256, and only n bytes are
    // returned.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &n);
    return {out, out + n};
}

TEST(ObjectLoader, SealsAreTheTagsTheCryptographyLibraryComputes) {
    EveryOperation t;
    const std::string host(compiler().host_identity());
    // The test's own key, read whole. A file of the wrong length fails the size check before any
    // tag is compared.
    std::ifstream key_file(ZEL_TEST_KEY_FILE, std::ios::binary);
    std::vector<unsigned char> key((std::istreambuf_iterator<char>(key_file)), std::istreambuf_iterator<char>());
    ASSERT_EQ(key.size(), jit::key_size);

    // The tagged fields, laid out as the seal's comment says, each text with its length.
    auto expected_tag = [&](std::span<const std::byte> object, std::string_view symbol) {
        std::string message;
        // Appends v's raw bytes in host byte order.
        auto put = [&](auto v) { message.append(reinterpret_cast<const char*>(&v), sizeof v); };
        auto text = [&](std::string_view s) {
            put(std::uint64_t{s.size()});
            message.append(s);
        };
        // A fixed label text comes first, so the tag covers the format as well as the content.
        text("zel retained kernel object, version 2");
        text(host);
        text(symbol);
        rt::for_each_identity_field(*t.plan, [&](auto field) { put(field); });
        // The object gets the same 64-bit length prefix as each text.
        put(std::uint64_t{object.size()});
        message.append(reinterpret_cast<const char*>(object.data()), object.size());
        return openssl_hmac(key, message);
    };
    auto tag_of = [](const std::vector<std::byte>& sealed) {
        // The tag is the first 32 bytes of the trailer; the trailer's last 8 bytes are not
        // compared.
        const auto* tag = reinterpret_cast<const unsigned char*>(sealed.data() + sealed.size() - trailer);
        return std::vector<unsigned char>(tag, tag + 32);
    };

    // A kernel the JIT retained, and objects of every length across two blocks of the hash, so
    // that the padding falls at every place in its last block.
    const jit::Kernel k = retained(t.plan, with_lanes(1, 1));
    // The tag covers the sealed bytes minus the trailer.
    const std::span<const std::byte> object(k.object.data(), k.object.size() - trailer);
    EXPECT_EQ(tag_of(k.object), expected_tag(object, k.symbol));
    // Everything in the message except the object is fixed, so each step of n moves the message's
    // end by one byte. The 131 lengths cover every position in a 64-byte SHA-256 block at least
    // twice.
    for (std::size_t n = 0; n <= 130; ++n) {
        const std::vector<std::byte> bytes(n, std::byte{0x61});
        const auto sealed = jit::seal(bytes, host, *t.plan, "f");
        ASSERT_TRUE(sealed) << sealed.error().text;
        EXPECT_EQ(tag_of(*sealed), expected_tag(bytes, "f")) << n << " bytes";
    }
}

TEST(ObjectLoader, HostRecordsAreReadOnlyUnderTheKeyThatWroteThem) {
    // A fresh directory per process beside the test key, removed first so an earlier run leaves no
    // record behind.
    const fs::path dir = fs::path(ZEL_TEST_KEY_FILE).parent_path() / ("host-record-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string before = std::getenv("ZEL_KEY_FILE");
    const std::string mine = (dir / "mine.key").string(), theirs = (dir / "theirs.key").string();

    ::setenv("ZEL_KEY_FILE", mine.c_str(), 1);
    EXPECT_FALSE(jit::recorded_host_identity()) << "nothing recorded yet";
    jit::remember_host_identity("zel 0; LLVM 0; a processor");
    const auto recorded = jit::recorded_host_identity();
    ASSERT_TRUE(recorded) << recorded.error().text;
    EXPECT_EQ(*recorded, "zel 0; LLVM 0; a processor");
    // A second write replaces the first record rather than adding one.
    jit::remember_host_identity("zel 0; LLVM 0; replaced");
    EXPECT_EQ(jit::recorded_host_identity().value_or(""), "zel 0; LLVM 0; replaced");

    fs::path record;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("mine.key.host-")) record = e.path();
    ASSERT_FALSE(record.empty());
    const auto whole = fs::file_size(record);

    // Another user's key (the record's name follows the key file: copy it under theirs).
    ::setenv("ZEL_KEY_FILE", theirs.c_str(), 1);
    // Builds the theirs.key.host- name by swapping the key-file part, so the lookup under the
    // other key finds these exact bytes. Refusing them shows the record is bound to the key that
    // wrote it.
    fs::copy_file(record, theirs + record.filename().string().substr(std::string("mine.key").size()));
    EXPECT_FALSE(jit::recorded_host_identity()) << "a record under another key";

    // A changed identity under the right key.
    ::setenv("ZEL_KEY_FILE", mine.c_str(), 1);
    {
        std::fstream f(record, std::ios::binary | std::ios::in | std::ios::out);
        // Overwrites one byte at offset 5 in place, leaving the length unchanged. The inner scope
        // closes the stream before the next read.
        f.seekp(5);
        f.put('X');
    }
    EXPECT_FALSE(jit::recorded_host_identity()) << "a record changed in one byte";
    // The record then also loses its last byte.
    fs::resize_file(record, whole - 1);
    EXPECT_FALSE(jit::recorded_host_identity()) << "a record cut short";

    ::setenv("ZEL_KEY_FILE", before.c_str(), 1);
    fs::remove_all(dir);
}

} // namespace
} // namespace zel::test
