// The model digest: what identifies the model an archive holds, stored in its header, checked
// against its payload on reading and compared with a freshly built arena by the equation() cache.
// Derivative nodes appended after the model do not enter it.
#include <algorithm>
#include <bit>

#include "rt/archive.hpp"
#include "zel/fnv.hpp"

namespace zel::rt {

std::uint64_t model_digest(std::span<const std::string> symbols, std::span<const Node> nodes,
                           std::uint64_t model_nodes) noexcept {
    Fnv f;
    for (const std::string& s : symbols) {
        for (char c : s) f.byte(static_cast<std::uint8_t>(c));
        f.put(static_cast<std::uint32_t>(s.size()));
    }
    f.put(static_cast<std::uint32_t>(symbols.size()));
    f.put(model_nodes);
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(nodes.size(), model_nodes));
    for (const Node& n : nodes.first(count)) {
        f.byte(static_cast<std::uint8_t>(n.op));
        f.put(n.a);
        f.put(n.b);
        f.put(n.c);
        f.put(std::bit_cast<std::uint64_t>(n.value));
        f.put(n.slot);
    }
    return f.value();
}

} // namespace zel::rt
