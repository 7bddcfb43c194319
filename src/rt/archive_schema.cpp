// The archive's layout fingerprint: the header and the payload described as a token stream and
// hashed into 32 bits at compile time. A reader refuses a file of any other fingerprint, and a
// change of layout that does not change the description here fails the build.
#include <cstdint>
#include <string_view>

#include "rt/archive.hpp"

namespace zel::rt {

namespace {

// The layout as a token stream hashed into 32 bits. Name and punctuation tokens mix each character
// with the FNV prime and then their length with a second odd constant; type widths mix as numbers.
class SchemaHash {
public:
    constexpr explicit SchemaHash(std::uint32_t h) : h_(h) {}
    constexpr std::uint32_t value() const { return h_; }

    constexpr SchemaHash& token(std::string_view t) {
        for (char c : t) h_ = (h_ ^ static_cast<std::uint8_t>(c)) * 0x01000193u;
        return number(static_cast<std::uint32_t>(t.size()));
    }
    constexpr SchemaHash& number(std::uint32_t n) {
        h_ = (h_ ^ n) * 0x502C3F11u;
        return *this;
    }
    constexpr SchemaHash& u(std::uint32_t bytes) { return token("u").number(bytes); }
    constexpr SchemaHash& f(std::uint32_t bytes) { return token("f").number(bytes); }
    constexpr SchemaHash& open() { return token("{"); }
    constexpr SchemaHash& close() { return token("}"); }
    constexpr SchemaHash& vec_begin() { return token("vec<"); }
    constexpr SchemaHash& vec_end() { return token(">"); }
    /// `name ":"`, then the caller writes the type, then end() writes the ";".
    constexpr SchemaHash& field(std::string_view name) { return token(name).token(":"); }
    constexpr SchemaHash& end() { return token(";"); }

    constexpr SchemaHash& field_u(std::string_view name, std::uint32_t bytes) { return field(name).u(bytes).end(); }
    constexpr SchemaHash& field_vec_u(std::string_view name, std::uint32_t bytes) {
        return field(name).vec_begin().u(bytes).vec_end().end();
    }
    constexpr SchemaHash& codegen() {
        open();
        field("lanes").open().field_u("width_", 4).close().end();
        field_u("opt_level", 1).field_u("codegen_level", 1).field_u("slp", 1).field_u("loop_vectorize", 1);
        field_u("veclib", 1).field_u("contract", 1);
        return close();
    }

private:
    std::uint32_t h_;
};

// The header record opens with `magic` (str) and `version` (u4); the format fixes the state those
// leading fields fold to, and the rest of the description continues from it.
constexpr std::uint32_t header_lead = 0x41E3FA09u;

constexpr std::uint32_t compute_schema_fingerprint() {
    SchemaHash h(header_lead);
    // Header, from the type of `version` on.
    h.u(4).end();
    h.field_u("schema", 4).field_u("scalar_size", 1).field_u("scalar_kind", 1);
    h.field_u("model_nodes", 4).field_u("model_digest", 8).field_u("payload_crc", 4);
    h.close();
    // Payload image.
    h.open();
    h.field("symbols").vec_begin().token("str").vec_end().end();
    h.field("nodes").vec_begin().open();
    h.field_u("op", 1).field_u("a", 4).field_u("b", 4).field_u("c", 4);
    h.field("value").f(8).end();
    h.field_u("slot", 4);
    h.close().vec_end().end();
    h.field_vec_u("roots", 4);
    h.field("jacobian").open();
    h.field_vec_u("value", 4).field_vec_u("partial", 4);
    h.field("pattern").open().field_vec_u("rowptr", 8).field_vec_u("col", 4).field_u("columns", 8).close().end();
    h.field_u("zero", 4);
    h.close().end();
    h.field("hessians").vec_begin().open();
    h.field_u("value", 4).field_vec_u("partial", 4).field_vec_u("compressed", 4);
    h.field("coloring").open().field_vec_u("color", 8).field_vec_u("scatter", 8).field_vec_u("cell", 8).close().end();
    h.field_u("zero", 4);
    h.close().vec_end().end();
    h.field("hvp").open().field_u("value", 4).field_vec_u("partial", 4).field_vec_u("product", 4).close().end();
    h.field("vjp").open().field_vec_u("value", 4).field_vec_u("product", 4).close().end();
    h.field("jvp").open().field_vec_u("value", 4).field_vec_u("product", 4).close().end();
    h.field("options").open();
    h.field_u("backend", 1).field_u("points", 8);
    h.field("codegen").codegen().end();
    h.field_u("warm_points", 8).field_u("hot_points", 8).field_u("time_passes", 1).field_u("retain_object", 1);
    h.close().end();
    h.field_u("model_nodes", 4);
    h.field("objects").vec_begin().open();
    h.field_u("want", 1).field("symbol").token("str").end().field("host").token("str").end();
    h.field_u("digest", 8).field("codegen").codegen().end().field("code").token("blob").end();
    h.close().vec_end().end();
    h.close();
    return h.value();
}

constexpr std::uint32_t fingerprint_value = compute_schema_fingerprint();
static_assert(fingerprint_value == 0x888E6453u, "the archive layout changed: its description no longer hashes to the format's fingerprint");

} // namespace

std::uint32_t schema_fingerprint() noexcept { return fingerprint_value; }

} // namespace zel::rt
